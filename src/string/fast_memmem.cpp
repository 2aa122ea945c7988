// Byte substring search (memmem semantics) and a full-length equality test.
//
// The search first finds the needle's first byte a vector (AVX2) or a word
// at a time, then
// slides a packed window for needles of 2 to 4 bytes and runs Two-Way
// (Crochemore-Perrin) for longer ones, which needs no allocation and
// compares each haystack byte a bounded number of times.
#include "string/fast_memmem.hpp"

#include <cstdint>

#include "common.hpp"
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
#endif

namespace {

const uint8_t *find_byte(const uint8_t *p, const uint8_t *end, uint8_t c) {
#if defined(__x86_64__)
    if (bytes_have_avx2()) return memmem_find_byte_avx2(p, end, c);
#endif
    return find_byte_words(p, end, c);
}

} // namespace

extern "C" WEXIL_EXPORT void *fast_memmem(const void *hay, size_t hay_len, const void *needle,
                                          size_t needle_len) noexcept {
    const uint8_t *h = static_cast<const uint8_t *>(hay);
    const uint8_t *n = static_cast<const uint8_t *>(needle);
    if (needle_len == 0) return const_cast<void *>(hay);
    if (hay_len < needle_len) return nullptr;

    const uint8_t *first = find_byte(h, h + hay_len, n[0]);
    if (first == nullptr) return nullptr;
    size_t rest = hay_len - static_cast<size_t>(first - h);
    const uint8_t *r;
    if (needle_len == 1) r = first;
    else if (needle_len <= 4) r = short_needle(first, rest, n, needle_len);
    else r = two_way(first, rest, n, needle_len);
    return const_cast<uint8_t *>(r);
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

// The 8-byte and byte tails shared by the vector kernels.
inline uint64_t tail_diff(const uint8_t *x, const uint8_t *y, size_t i, size_t len) {
    uint64_t diff = 0;
    for (; len - i >= 8; i += 8) diff |= load_le64(x + i) ^ load_le64(y + i);
    for (; i < len; i++) diff |= x[i] ^ y[i];
    return diff;
}

} // namespace

bool fast_memcmp_sse2(const void *a, const void *b, size_t len) noexcept {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    __m128i acc = _mm_setzero_si128();
    size_t i = 0;
    for (; len - i >= 64; i += 64) {
        for (int k = 0; k < 64; k += 16) {
            __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i + k));
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i + k));
            acc = _mm_or_si128(acc, _mm_xor_si128(u, v));
        }
    }
    bool vec_equal = _mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) == 0xffff;
    return vec_equal & (tail_diff(x, y, i, len) == 0);
}

__attribute__((target("avx2"))) bool fast_memcmp_avx2(const void *a, const void *b, size_t len) noexcept {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; len - i >= 64; i += 64) {
        __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i));
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + i));
        __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i + 32));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y + i + 32));
        acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_xor_si256(u0, v0), _mm256_xor_si256(u1, v1)));
    }
    bool vec_equal = _mm256_testz_si256(acc, acc) != 0;
    return vec_equal & (tail_diff(x, y, i, len) == 0);
}

bool bytes_have_avx2() noexcept {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

#endif

extern "C" WEXIL_EXPORT bool fast_memcmp(const void *a, const void *b, size_t len) noexcept {
    if (len == 0) return true;
    if (*static_cast<const uint8_t *>(a) != *static_cast<const uint8_t *>(b)) return false;
#if defined(__x86_64__)
    if (bytes_have_avx2()) return fast_memcmp_avx2(a, b, len);
    return fast_memcmp_sse2(a, b, len);
#else
    return fast_memcmp_portable(a, b, len);
#endif
}
