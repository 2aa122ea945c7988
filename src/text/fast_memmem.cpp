// Byte substring search (memmem semantics) and a full-length equality test.
//
// A 1-byte needle is a memchr. With AVX2, longer needles are first looked
// for by their first and last byte together, 32 windows per compare, and
// only windows that match at both ends are compared in full. The portable
// path (and whatever the vector scan leaves) finds the needle's first byte a
// vector or a word at a time, then slides a packed window for needles of 2
// to 4 bytes and runs Two-Way (Crochemore-Perrin) for longer ones, which
// needs no allocation and compares each haystack byte a bounded number of
// times.
#include "text/fast_memmem.hpp"

#include <cstdint>
#include <cstring>

#include "base/common.hpp"
#include "wexil/wexil_bytes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;

// Byte by byte up to an 8-byte boundary, then words while 8 bytes remain.
const uint8_t *find_byte_words(const uint8_t *p, const uint8_t *end, uint8_t c) {
    while (p < end && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == c) return p;
        p++;
    }
    const uint64_t rep = ONES * c;
    while (end - p >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        w ^= rep;
        if (((w - ONES) & ~w & HIGHS) != 0) break;
        p += 8;
    }
    for (; p < end; p++)
        if (*p == c) return p;
    return nullptr;
}

// Needles of 2..4 bytes: compare a window of k bytes packed most significant
// first against the packed needle, shifting in one haystack byte per step.
const uint8_t *short_needle(const uint8_t *h, size_t hl, const uint8_t *n, size_t k) {
    if (hl < k) return nullptr;
    const uint32_t mask = k == 4 ? 0xffffffffu : (1u << (8 * k)) - 1;
    uint32_t nv = 0, hv = 0;
    for (size_t i = 0; i < k; i++) {
        nv = nv << 8 | n[i];
        hv = hv << 8 | h[i];
    }
    for (size_t i = k;; i++) {
        if (hv == nv) return h + i - k;
        if (i == hl) return nullptr;
        hv = ((hv << 8) | h[i]) & mask;
    }
}

// Start and period of the maximal suffix of n[0..l) under the byte order
// (reverse = false) or its opposite. The start is returned minus one, so a
// whole-needle suffix gives SIZE_MAX (all arithmetic on it is modular).
size_t maximal_suffix(const uint8_t *n, size_t l, bool reverse, size_t *period) {
    size_t ip = SIZE_MAX, jp = 0, k = 1, p = 1;
    while (jp + k < l) {
        uint8_t x = n[ip + k], y = n[jp + k];
        if (x == y) {
            if (k == p) {
                jp += p;
                k = 1;
            } else {
                k++;
            }
        } else if (reverse ? x < y : x > y) {
            jp += k;
            k = 1;
            p = jp - ip;
        } else {
            ip = jp++;
            k = p = 1;
        }
    }
    *period = p;
    return ip;
}

const uint8_t *two_way(const uint8_t *h, size_t hl, const uint8_t *n, size_t l) {
    if (hl < l) return nullptr;

    uint64_t byteset[4] = {0, 0, 0, 0};
    size_t last_pos[256]; // last position + 1 of each byte; read only for bytes in byteset
    for (size_t i = 0; i < l; i++) {
        byteset[n[i] >> 6] |= uint64_t{1} << (n[i] & 63);
        last_pos[n[i]] = i + 1;
    }

    // Critical factorisation: the later of the two maximal suffixes.
    size_t p1, p2;
    size_t ms1 = maximal_suffix(n, l, false, &p1);
    size_t ms2 = maximal_suffix(n, l, true, &p2);
    size_t ms = ms1, p = p1;
    if (ms2 + 1 > ms1 + 1) {
        ms = ms2;
        p = p2;
    }
    const size_t suffix = ms + 1; // length of the left half

    size_t mem0;
    if (memcmp(n, n + p, suffix) == 0) {
        // The whole needle has period p: after a full right-half match the
        // next window's first l - p bytes are already known to match.
        mem0 = l - p;
    } else {
        mem0 = 0;
        p = wexil_max(suffix, l - suffix) + 1;
    }

    size_t mem = 0;
    size_t j = 0;
    while (j <= hl - l) {
        const uint8_t *w = h + j;
        uint8_t c = w[l - 1];
        if ((byteset[c >> 6] >> (c & 63) & 1) == 0) {
            j += l;
            mem = 0;
            continue;
        }
        size_t k = l - last_pos[c];
        if (k != 0) {
            // In a periodic needle whose last period had this byte out of
            // place, no occurrence starts before the known-matched prefix ends.
            if (mem != 0 && k < p) k = l - p;
            j += k;
            mem = 0;
            continue;
        }
        size_t i = wexil_max(suffix, mem);
        while (i < l && n[i] == w[i]) i++;
        if (i < l) {
            j += i - ms;
            mem = 0;
            continue;
        }
        i = suffix;
        while (i > mem && n[i - 1] == w[i - 1]) i--;
        if (i <= mem) return w;
        j += p;
        mem = mem0;
    }
    return nullptr;
}

} // namespace

const uint8_t *memmem_find_byte_portable(const uint8_t *p, const uint8_t *end, uint8_t c) noexcept {
    return find_byte_words(p, end, c);
}

#if defined(__x86_64__)
// 32 bytes at a time while a whole vector lies inside the haystack; the
// tail goes to the word scan.
__attribute__((target("avx2"))) const uint8_t *memmem_find_byte_avx2(const uint8_t *p, const uint8_t *end,
                                                                      uint8_t c) noexcept {
    const __m256i rep = _mm256_set1_epi8(static_cast<char>(c));
    while (end - p >= 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, rep)));
        if (m != 0) return p + __builtin_ctz(m);
        p += 32;
    }
    return find_byte_words(p, end, c);
}

namespace {
__attribute__((target("avx512f,avx512bw"))) inline uint64_t byte_hits(const uint8_t *q, __m512i rep) {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(q), rep);
}
} // namespace

// 64 bytes per compare into a mask, four compares per step on aligned
// blocks: an unaligned 64-byte load straddles two cache lines, so only the
// first window (at p) and the last (ending at end) are unaligned. A window
// that overlaps bytes already scanned finds nothing there, so the first hit
// is still the first occurrence. Haystacks below 64 bytes go to memchr.
__attribute__((target("avx512f,avx512bw,bmi"))) const uint8_t *memmem_find_byte_avx512(const uint8_t *p,
                                                                                         const uint8_t *end,
                                                                                         uint8_t c) noexcept {
    if (end - p < 64) return static_cast<const uint8_t *>(memchr(p, c, static_cast<size_t>(end - p)));
    const __m512i rep = _mm512_set1_epi8(static_cast<char>(c));
    if (uint64_t m = byte_hits(p, rep)) return p + _tzcnt_u64(m);
    p = reinterpret_cast<const uint8_t *>((reinterpret_cast<uintptr_t>(p) + 64) & ~uintptr_t{63});
    while (end - p >= 256) {
        uint64_t m0 = byte_hits(p, rep), m1 = byte_hits(p + 64, rep), m2 = byte_hits(p + 128, rep), m3 = byte_hits(p + 192, rep);
        if (m0 | m1 | m2 | m3) {
            if (m0) return p + _tzcnt_u64(m0);
            if (m1) return p + 64 + _tzcnt_u64(m1);
            if (m2) return p + 128 + _tzcnt_u64(m2);
            return p + 192 + _tzcnt_u64(m3);
        }
        p += 256;
    }
    while (end - p >= 64) {
        if (uint64_t m = byte_hits(p, rep)) return p + _tzcnt_u64(m);
        p += 64;
    }
    if (p < end)
        if (uint64_t m = byte_hits(end - 64, rep)) return end - 64 + _tzcnt_u64(m);
    return nullptr;
}
#endif

namespace {

// Set at load with the other processor flags below.
bool g_bytes_avx512bw = false;

const uint8_t *find_byte(const uint8_t *p, const uint8_t *end, uint8_t c) {
#if defined(__x86_64__)
    if (bytes_have_avx2()) return memmem_find_byte_avx2(p, end, c);
#endif
    return find_byte_words(p, end, c);
}

} // namespace

const uint8_t *fast_memmem_portable(const uint8_t *h, size_t hl, const uint8_t *n, size_t l) noexcept {
    if (l == 0) return h;
    if (hl < l) return nullptr;
    const uint8_t *first = find_byte(h, h + hl, n[0]);
    if (first == nullptr) return nullptr;
    size_t rest = hl - static_cast<size_t>(first - h);
    if (l == 1) return first;
    if (l <= 4) return short_needle(first, rest, n, l);
    return two_way(first, rest, n, l);
}

#if defined(__x86_64__)
namespace {

// Byte k set when the window at w + k starts with first and ends with last.
__attribute__((target("avx2"))) inline __m256i ends_match(const uint8_t *w, size_t l, __m256i first, __m256i last) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + l - 1));
    return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
}

} // namespace

// Windows whose first and last bytes both equal the needle's, 64 window
// starts per step; only those are compared in full. A first byte that is
// common in the text is then rarely enough on its own to cost a compare.
// Full compares of a long needle can add up (a periodic needle in a periodic
// text matches at both ends everywhere), so once they outweigh the scan the
// kernel stops and leaves the rest to Two-Way, which stays linear.
__attribute__((target("avx2"))) const uint8_t *memmem_first_last_avx2(const uint8_t *h, size_t hl, const uint8_t *n,
                                                                       size_t l, size_t *done) noexcept {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(n[0]));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(n[l - 1]));
    const size_t starts = hl - l + 1; // window starts in the haystack
    size_t compared = 0;
    size_t j = 0;
    // The loads of a step end at h + j + 64 + l - 1 <= h + hl.
    for (; j + 64 <= starts; j += 64) {
        __m256i m0 = ends_match(h + j, l, first, last), m1 = ends_match(h + j + 32, l, first, last);
        __m256i any = _mm256_or_si256(m0, m1);
        if (_mm256_testz_si256(any, any)) continue;
        uint64_t m = static_cast<uint32_t>(_mm256_movemask_epi8(m0)) |
                     static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(m1))) << 32;
        do {
            const uint8_t *w = h + j + static_cast<size_t>(__builtin_ctzll(m));
            if (l <= 2 || memcmp(w + 1, n + 1, l - 2) == 0) return w;
            compared += l;
            m &= m - 1;
        } while (m);
        if (compared > 4 * j + 4096) {
            *done = j + 64;
            return nullptr;
        }
    }
    *done = j;
    return nullptr;
}
#endif

extern "C" WEXIL_EXPORT void *fast_memmem(const void *hay, size_t hay_len, const void *needle,
                                          size_t needle_len) noexcept {
    const uint8_t *h = static_cast<const uint8_t *>(hay);
    const uint8_t *n = static_cast<const uint8_t *>(needle);
    if (needle_len == 0) return const_cast<void *>(hay);
    if (hay_len < needle_len) return nullptr;
    if (needle_len == 1) {
#if defined(__x86_64__)
        if (g_bytes_avx512bw) return const_cast<uint8_t *>(memmem_find_byte_avx512(h, h + hay_len, n[0]));
#endif
        return const_cast<void *>(memchr(h, n[0], hay_len));
    }
#if defined(__x86_64__)
    if (bytes_have_avx2()) {
        size_t done = 0;
        const uint8_t *r = memmem_first_last_avx2(h, hay_len, n, needle_len, &done);
        if (r) return const_cast<uint8_t *>(r);
        // No window before done matches; the first one from there on is the answer.
        h += done;
        hay_len -= done;
    }
#endif
    return const_cast<uint8_t *>(fast_memmem_portable(h, hay_len, n, needle_len));
}

bool fast_memcmp_portable(const void *a, const void *b, size_t len) noexcept {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    uint64_t diff = 0;
    size_t i = 0;
    for (; len - i >= 8; i += 8) diff |= load_le64(x + i) ^ load_le64(y + i);
    for (; i < len; i++) diff |= x[i] ^ y[i];
    return diff == 0;
}

#if defined(__x86_64__)

namespace {

// Lengths below 16 are covered by two loads of the widest size that fits,
// one from each end; they overlap in the middle, so no byte outside the
// buffers is read and no byte loop is needed.
inline bool small_equal(const uint8_t *x, const uint8_t *y, size_t len) {
    if (len >= 8)
        return ((load_le64(x) ^ load_le64(y)) | (load_le64(x + len - 8) ^ load_le64(y + len - 8))) == 0;
    if (len >= 4)
        return ((load_le32(x) ^ load_le32(y)) | (load_le32(x + len - 4) ^ load_le32(y + len - 4))) == 0;
    if (len >= 2)
        return ((load_le16(x) ^ load_le16(y)) | (load_le16(x + len - 2) ^ load_le16(y + len - 2))) == 0;
    return x[0] == y[0];
}

inline __m128i diff16(const uint8_t *x, const uint8_t *y) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(y)));
}

// 64 bytes as four 16-byte compares, folded into one difference vector.
inline __m128i diff64_sse2(const uint8_t *x, const uint8_t *y) {
    return _mm_or_si128(_mm_or_si128(diff16(x, y), diff16(x + 16, y + 16)),
                        _mm_or_si128(diff16(x + 32, y + 32), diff16(x + 48, y + 48)));
}

inline bool zero16(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xffff; }

// 16 to 32 bytes (and 1 to 32 below) with baseline instructions only, so
// that the exported entry can take short lengths itself without a call into
// a kernel.
inline bool equal_16to32(const uint8_t *x, const uint8_t *y, size_t len) {
    const __m128i *px = reinterpret_cast<const __m128i *>(x), *py = reinterpret_cast<const __m128i *>(y);
    const __m128i *qx = reinterpret_cast<const __m128i *>(x + len - 16), *qy = reinterpret_cast<const __m128i *>(y + len - 16);
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(px), _mm_loadu_si128(py)),
                               _mm_cmpeq_epi8(_mm_loadu_si128(qx), _mm_loadu_si128(qy)));
    return _mm_movemask_epi8(eq) == 0xffff;
}
inline bool equal_upto32(const uint8_t *x, const uint8_t *y, size_t len) {
    return len < 16 ? small_equal(x, y, len) : equal_16to32(x, y, len);
}

__attribute__((target("avx2"))) inline __m256i diff32(const uint8_t *x, const uint8_t *y) {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(x)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y)));
}

__attribute__((target("avx2"))) inline __m256i diff64_avx2(const uint8_t *x, const uint8_t *y) {
    return _mm256_or_si256(diff32(x, y), diff32(x + 32, y + 32));
}

} // namespace

// Below 64 bytes: two overlapping loads of 16 or 32 bytes (or the scalar
// pairs of small_equal); from 64 on, 64-byte blocks, and a last block that
// ends at len and overlaps the one before it instead of a word and byte tail.
bool fast_memcmp_sse2(const void *a, const void *b, size_t len) noexcept {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    if (len <= 32) return equal_upto32(x, y, len);
    if (len < 64)
        return zero16(_mm_or_si128(_mm_or_si128(diff16(x, y), diff16(x + 16, y + 16)),
                                   _mm_or_si128(diff16(x + len - 32, y + len - 32), diff16(x + len - 16, y + len - 16))));
    __m128i acc = _mm_setzero_si128();
    size_t i = 0;
    for (; len - i >= 64; i += 64) acc = _mm_or_si128(acc, diff64_sse2(x + i, y + i));
    if (i < len) acc = _mm_or_si128(acc, diff64_sse2(x + len - 64, y + len - 64));
    return zero16(acc);
}

__attribute__((target("avx2"))) bool fast_memcmp_avx2(const void *a, const void *b, size_t len) noexcept {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    if (len <= 32) return equal_upto32(x, y, len);
    if (len <= 64) {
        __m256i d = _mm256_or_si256(diff32(x, y), diff32(x + len - 32, y + len - 32));
        return _mm256_testz_si256(d, d) != 0;
    }
    // Up to 256 bytes a fixed set of 64-byte blocks that starts at 0 and
    // ends at len, overlapping in the middle: no loop to enter and leave.
    if (len <= 128) {
        const __m256i d = _mm256_or_si256(diff64_avx2(x, y), diff64_avx2(x + len - 64, y + len - 64));
        return _mm256_testz_si256(d, d) != 0;
    }
    if (len <= 256) {
        const __m256i d = _mm256_or_si256(_mm256_or_si256(diff64_avx2(x, y), diff64_avx2(x + 64, y + 64)),
                                          _mm256_or_si256(diff64_avx2(x + len - 128, y + len - 128),
                                                          diff64_avx2(x + len - 64, y + len - 64)));
        return _mm256_testz_si256(d, d) != 0;
    }
    // Longer: the first 32 bytes as they come, then 128 bytes per step from
    // the next 32-byte boundary of a, so that half the loads (those of a)
    // never span two cache lines, into two accumulators (the loads, not the
    // ORs, stay the limit); the last 128 bytes or fewer end at len.
    __m256i acc0 = diff32(x, y), acc1 = _mm256_setzero_si256();
    size_t i = 32 - (reinterpret_cast<uintptr_t>(x) & 31);
    for (; len - i > 256; i += 256) {
        acc0 = _mm256_or_si256(acc0, _mm256_or_si256(diff64_avx2(x + i, y + i), diff64_avx2(x + i + 64, y + i + 64)));
        acc1 = _mm256_or_si256(acc1, _mm256_or_si256(diff64_avx2(x + i + 128, y + i + 128),
                                                     diff64_avx2(x + i + 192, y + i + 192)));
    }
    if (len - i > 128) {
        acc0 = _mm256_or_si256(acc0, diff64_avx2(x + i, y + i));
        acc1 = _mm256_or_si256(acc1, diff64_avx2(x + i + 64, y + i + 64));
        i += 128;
    }
    acc0 = _mm256_or_si256(acc0, diff64_avx2(x + len - 64, y + len - 64));
    if (len - i > 64) acc1 = _mm256_or_si256(acc1, diff64_avx2(x + len - 128, y + len - 128));
    const __m256i acc = _mm256_or_si256(acc0, acc1);
    return _mm256_testz_si256(acc, acc) != 0;
}

#define WEXIL_BYTES512_TARGET __attribute__((target("avx512f,avx2")))

namespace {

// acc | (x ^ y) over 64 bytes in one instruction.
WEXIL_BYTES512_TARGET inline __m512i or_diff64(__m512i acc, const uint8_t *x, const uint8_t *y) {
    return _mm512_ternarylogic_epi64(acc, _mm512_loadu_si512(x), _mm512_loadu_si512(y), 0xF6);
}

} // namespace

// Above 64 bytes, 64-byte vectors: half the loads of the AVX2 kernel, and
// each load pair folds into an accumulator with one instruction. Up to 256
// bytes the blocks are a fixed set that starts at 0 and ends at len,
// overlapping in the middle; longer buffers go 256 bytes per step into four
// accumulators and end the same way on the last 256 bytes or fewer.
WEXIL_BYTES512_TARGET bool fast_memcmp_avx512(const void *a, const void *b, size_t len) noexcept {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    if (len <= 64) return fast_memcmp_avx2(a, b, len);
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc0, acc1;
    if (len <= 128) {
        acc0 = or_diff64(zero, x, y);
        acc1 = or_diff64(zero, x + len - 64, y + len - 64);
    } else if (len <= 256) {
        acc0 = or_diff64(or_diff64(zero, x, y), x + 64, y + 64);
        acc1 = or_diff64(or_diff64(zero, x + len - 128, y + len - 128), x + len - 64, y + len - 64);
    } else {
        __m512i acc2 = zero, acc3 = zero;
        acc0 = acc1 = zero;
        size_t i = 0;
        for (; len - i > 256; i += 256) {
            acc0 = or_diff64(acc0, x + i, y + i);
            acc1 = or_diff64(acc1, x + i + 64, y + i + 64);
            acc2 = or_diff64(acc2, x + i + 128, y + i + 128);
            acc3 = or_diff64(acc3, x + i + 192, y + i + 192);
        }
        // 1 to 256 bytes left: as many 64-byte blocks as they need, the last
        // one ending at len and each one before it 64 bytes earlier.
        const size_t left = len - i;
        acc0 = or_diff64(acc0, x + len - 64, y + len - 64);
        if (left > 64) acc1 = or_diff64(acc1, x + len - 128, y + len - 128);
        if (left > 128) acc2 = or_diff64(acc2, x + len - 192, y + len - 192);
        if (left > 192) acc3 = or_diff64(acc3, x + len - 256, y + len - 256);
        acc0 = _mm512_or_si512(acc0, acc2);
        acc1 = _mm512_or_si512(acc1, acc3);
    }
    const __m512i acc = _mm512_or_si512(acc0, acc1);
    return _mm512_test_epi64_mask(acc, acc) == 0;
}

namespace {

// Decided once at load, ahead of the library's other initialisers, so the
// entries below test a plain flag.
bool g_bytes_avx2 = false;
bool g_bytes_avx512 = false;

__attribute__((constructor(101))) void bytes_select() {
    __builtin_cpu_init();
    g_bytes_avx2 = __builtin_cpu_supports("avx2");
    g_bytes_avx512 = g_bytes_avx2 && __builtin_cpu_supports("avx512f");
    g_bytes_avx512bw = g_bytes_avx512 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi");
}

} // namespace

bool bytes_have_avx2() noexcept { return g_bytes_avx2; }
bool bytes_have_avx512() noexcept { return g_bytes_avx512; }
bool bytes_have_avx512bw() noexcept { return g_bytes_avx512bw; }

#endif

extern "C" WEXIL_EXPORT bool fast_memcmp(const void *a, const void *b, size_t len) noexcept {
#if defined(__x86_64__)
    const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
    // 16 to 32 bytes are two 16-byte compares, the first of which starts at
    // the first byte: it rejects a differing first byte as soon as a test of
    // that byte alone would, so the separate test is left to the other
    // lengths.
    if (len - 16 <= 16) return equal_16to32(x, y, len);
    if (len == 0) [[unlikely]]
        return true;
    if (x[0] != y[0]) [[unlikely]]
        return false;
    if (len < 16) return small_equal(x, y, len);
    // Up to 256 bytes the AVX2 kernel even where AVX-512 is there: its fixed
    // blocks are as few, and a 64-byte load from a buffer that is not
    // 64-byte aligned always spans two cache lines (measured on a Xeon with
    // AVX-512: 6.1 against 7.1 to 8.4 ns at 256 bytes); beyond, the AVX-512
    // loop's half as many instructions win.
    if (g_bytes_avx2) [[likely]] {
        if (len > 256 && g_bytes_avx512) return fast_memcmp_avx512(a, b, len);
        return fast_memcmp_avx2(a, b, len);
    }
    return fast_memcmp_sse2(a, b, len);
#else
    if (len == 0) return true;
    if (*static_cast<const uint8_t *>(a) != *static_cast<const uint8_t *>(b)) return false;
    return fast_memcmp_portable(a, b, len);
#endif
}
