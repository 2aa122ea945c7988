// base64 (RFC 4648 section 4): the shared encoder and decoder and the
// standard-alphabet entry points.
#include "text/base64.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/common.hpp"
#include "wexil/wexil_bytes.h"

namespace {

constexpr uint8_t BASE64_SKIP = 0xff;
constexpr uint8_t BASE64_NOT_PLAIN = 0x80;
constexpr size_t BASE64_LINE_LEN = 72;

constexpr Base64Alphabet make_alphabet(const char (&chars)[65]) {
    Base64Alphabet a{};
    for (int i = 0; i < 256; i++) {
        a.dec[i] = BASE64_SKIP;
        a.strict[i] = BASE64_NOT_PLAIN;
    }
    for (int i = 0; i < 64; i++) {
        a.enc[i] = chars[i];
        a.dec[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
        a.strict[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
    }
    a.dec[static_cast<uint8_t>('=')] = 0;

    // Vector tables. High nibbles 2..7 (where every alphabet character lies)
    // get bits 0..5, every other high nibble bit 6, which every low nibble
    // has: those bytes are never characters.
    for (int h = 0; h < 16; h++) a.lut_hi[h] = static_cast<uint8_t>(h >= 2 && h <= 7 ? 1 << (h - 2) : 1 << 6);
    for (int l = 0; l < 16; l++) {
        uint8_t bits = 1 << 6;
        for (int h = 2; h <= 7; h++)
            if (a.strict[h << 4 | l] >= 64) bits = static_cast<uint8_t>(bits | 1 << (h - 2));
        a.lut_lo[l] = bits;
    }
    // Offsets by high nibble; the one character whose offset differs from
    // the rest of its high nibble (the '/' of base64, the '_' of base64url)
    // takes a slot of its own, a high nibble with no characters.
    bool have[16] = {};
    a.special = 0;
    a.special_slot = 0;
    for (int i = 0; i < 64; i++) {
        const int c = static_cast<uint8_t>(chars[i]), h = c >> 4;
        const int8_t off = static_cast<int8_t>(i - c);
        if (!have[h]) {
            have[h] = true;
            a.offset[h] = off;
        } else if (a.offset[h] != off) {
            a.special = static_cast<uint8_t>(c);
        }
    }
    int slot = 0;
    while (have[slot]) slot++;
    a.special_slot = static_cast<uint8_t>(slot);
    if (a.special) a.offset[slot] = static_cast<int8_t>(a.strict[a.special] - a.special);
    return a;
}

// Whether the vector tables say exactly what the scalar ones do, for every
// byte: the vector kernels rely on it.
constexpr bool vector_tables_agree(const Base64Alphabet &a) {
    int specials = 0;
    for (int c = 0; c < 256; c++) {
        const bool plain = a.strict[c] < 64;
        if (((a.lut_lo[c & 15] & a.lut_hi[c >> 4]) == 0) != plain) return false;
        if (!plain) continue;
        const bool special = c == a.special;
        specials += special;
        const int off = a.offset[special ? a.special_slot : c >> 4];
        if (((c + off) & 0xff) != a.strict[c]) return false;
    }
    // The slot is a high nibble that holds no character.
    for (int c = 0; c < 256; c++)
        if (a.strict[c] < 64 && c >> 4 == a.special_slot) return false;
    return specials <= 1;
}

} // namespace

constinit const Base64Alphabet base64_std_alphabet =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constinit const Base64Alphabet base64_url_alphabet =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
static_assert(vector_tables_agree(make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")));
static_assert(vector_tables_agree(make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")));

size_t base64_count_valid_portable(const Base64Alphabet &abc, const uint8_t *in, size_t len) noexcept {
    // Four counters, so the count is not one chain of dependent adds.
    size_t v0 = 0, v1 = 0, v2 = 0, v3 = 0, i = 0;
    for (; len - i >= 4; i += 4) {
        v0 += abc.dec[in[i]] != BASE64_SKIP;
        v1 += abc.dec[in[i + 1]] != BASE64_SKIP;
        v2 += abc.dec[in[i + 2]] != BASE64_SKIP;
        v3 += abc.dec[in[i + 3]] != BASE64_SKIP;
    }
    for (; i < len; i++) v0 += abc.dec[in[i]] != BASE64_SKIP;
    return v0 + v1 + v2 + v3;
}

#if defined(__x86_64__)
namespace {

struct VecTables {
    __m256i lut_lo, lut_hi, offset, special, slot_delta, nibble;
};

__attribute__((target("avx2"))) inline VecTables vec_tables(const Base64Alphabet &abc) {
    VecTables t;
    t.lut_lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(abc.lut_lo)));
    t.lut_hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(abc.lut_hi)));
    t.offset = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(abc.offset)));
    t.special = _mm256_set1_epi8(static_cast<char>(abc.special));
    t.slot_delta = _mm256_set1_epi8(static_cast<char>(abc.special_slot - (abc.special >> 4)));
    t.nibble = _mm256_set1_epi8(0x0f);
    return t;
}

// High nibbles of 32 bytes (bytes of 0x80 and above give 8..15, not a
// pshufb zero).
__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v, const VecTables &t) {
    return _mm256_and_si256(_mm256_srli_epi32(v, 4), t.nibble);
}

// Non-zero bytes where v holds no alphabet character.
__attribute__((target("avx2"))) inline __m256i not_alphabet(__m256i v, __m256i hi, const VecTables &t) {
    __m256i lo = _mm256_and_si256(v, t.nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(t.lut_lo, lo), _mm256_shuffle_epi8(t.lut_hi, hi));
}

} // namespace

bool base64_have_avx2() noexcept {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return have;
}

__attribute__((target("avx2,popcnt"))) size_t base64_count_valid_avx2(const Base64Alphabet &abc, const uint8_t *in,
                                                                      size_t len) noexcept {
    const VecTables t = vec_tables(abc);
    const __m256i pad = _mm256_set1_epi8('='), zero = _mm256_setzero_si256();
    size_t count = 0, i = 0;
    for (; len - i >= 32; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        __m256i valid = _mm256_or_si256(_mm256_cmpeq_epi8(not_alphabet(v, high_nibbles(v, t), t), zero),
                                        _mm256_cmpeq_epi8(v, pad));
        count += static_cast<size_t>(_mm_popcnt_u32(static_cast<uint32_t>(_mm256_movemask_epi8(valid))));
    }
    return count + base64_count_valid_portable(abc, in + i, len - i);
}

// 32 characters to 24 bytes per step: the values by the nibble tables, then
// a, b, c, d of each group packed into a 24-bit word, most significant first,
// and the three bytes of every word gathered to the front.
__attribute__((target("avx2"))) size_t base64_decode_plain_avx2(const Base64Alphabet &abc, const uint8_t *in,
                                                                size_t len, uint8_t *out) noexcept {
    const VecTables t = vec_tables(abc);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i pair = _mm256_set1_epi32(0x01400140);  // a * 64 + b, c * 64 + d
    const __m256i quad = _mm256_set1_epi32(0x00011000);  // (ab) * 4096 + (cd)
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                            10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    size_t i = 0;
    for (; len - i >= 32; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        __m256i hi = high_nibbles(v, t);
        if (!_mm256_testz_si256(not_alphabet(v, hi, t), not_alphabet(v, hi, t))) break;
        // The special character's offset sits in its own slot.
        __m256i idx = _mm256_add_epi8(hi, _mm256_and_si256(_mm256_cmpeq_epi8(v, t.special), t.slot_delta));
        __m256i vals = _mm256_add_epi8(v, _mm256_shuffle_epi8(t.offset, idx));
        __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(vals, pair), quad);
        __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), lanes);
        // Exactly 24 bytes: the buffer may end right after them.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16), _mm256_extracti128_si256(packed, 1));
        out += 24;
    }
    (void)zero;
    return i;
}
#endif

size_t base64_engine_encode_s(const Base64Alphabet &abc, char *out, const void *src, size_t len,
                              size_t line_len) noexcept {
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const bool breaks = line_len != 0 && line_len != SIZE_MAX;
    char *o = out;
    size_t line = 0;
    size_t i = 0;
    for (; len - i >= 3; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        *o++ = abc.enc[v >> 18];
        *o++ = abc.enc[(v >> 12) & 63];
        *o++ = abc.enc[(v >> 6) & 63];
        *o++ = abc.enc[v & 63];
        line += 4;
        if (breaks && line >= line_len) {
            *o++ = '\n';
            line = 0;
        }
    }
    if (len - i > 0) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (len - i == 2) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        *o++ = abc.enc[v >> 18];
        *o++ = abc.enc[(v >> 12) & 63];
        *o++ = len - i == 2 ? abc.enc[(v >> 6) & 63] : '=';
        *o++ = '=';
        line += 4;
    }
    if (breaks && line > 0) *o++ = '\n';
    *o = '\0';
    return static_cast<size_t>(o - out);
}

size_t base64_encoded_size(size_t len, size_t line_len) noexcept {
    size_t groups = len / 3 + (len % 3 != 0);
    if (groups > SIZE_MAX / 4) return SIZE_MAX;
    size_t chars = groups * 4;
    if (line_len == 0 || line_len == SIZE_MAX) return chars;
    // A newline follows every ceil(line_len / 4) full groups, and a last
    // non-empty line gets one too.
    size_t per_line = line_len / 4 + (line_len % 4 != 0);
    size_t newlines = groups / per_line + (groups % per_line != 0);
    if (chars > SIZE_MAX - 1 - newlines) return SIZE_MAX;
    return chars + newlines;
}

char *base64_engine_encode(const Base64Alphabet &abc, const void *src, size_t len, size_t *out_len) noexcept {
    size_t need = base64_encoded_size(len, BASE64_LINE_LEN);
    if (need == SIZE_MAX) return nullptr;
    char *out = static_cast<char *>(wexil_malloc(need + 1));
    if (out == nullptr) return nullptr;
    size_t n = base64_engine_encode_s(abc, out, src, len, BASE64_LINE_LEN);
    if (out_len != nullptr) *out_len = n;
    return out;
}

unsigned char *base64_engine_decode_with(const Base64Alphabet &abc, const char *src, size_t len, size_t *out_len,
                                         bool vector) noexcept {
    if (len == 0) return nullptr;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
#if defined(__x86_64__)
    vector = vector && base64_have_avx2();
    const size_t valid = vector ? base64_count_valid_avx2(abc, in, len) : base64_count_valid_portable(abc, in, len);
#else
    vector = false;
    const size_t valid = base64_count_valid_portable(abc, in, len);
#endif
    if (valid == 0 || valid % 4 != 0) return nullptr;

    unsigned char *out = static_cast<unsigned char *>(wexil_malloc(valid / 4 * 3));
    if (out == nullptr) return nullptr;
    unsigned char *o = out;

    // Plain groups (four alphabet characters, no '=') at the start of the
    // text, the whole of it when nothing is skipped, decode four bytes at a
    // time. The first byte that is not plain hands over to the general walk
    // below at a group boundary, with no value collected and no '=' seen:
    // exactly where the general walk would stand there.
    // Each plain group is four of the counted bytes, so they fit the buffer.
    size_t i = 0;
#if defined(__x86_64__)
    if (vector) {
        i = base64_decode_plain_avx2(abc, in, len, o);
        o += i / 4 * 3;
    }
#endif
    for (; len - i >= 4; i += 4) {
        const uint32_t a = abc.strict[in[i]], b = abc.strict[in[i + 1]], c = abc.strict[in[i + 2]],
                       d = abc.strict[in[i + 3]];
        if ((a | b | c | d) & BASE64_NOT_PLAIN) break;
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }

    uint8_t group[4];
    int have = 0;
    int pads = 0;
    for (; i < len; i++) {
        uint8_t v = abc.dec[in[i]];
        if (v == BASE64_SKIP) continue;
        pads += in[i] == '=';
        group[have++] = v;
        if (have < 4) continue;
        have = 0;
        uint8_t b0 = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
        uint8_t b1 = static_cast<uint8_t>(group[1] << 4 | group[2] >> 2);
        uint8_t b2 = static_cast<uint8_t>(group[2] << 6 | group[3]);
        if (pads > 2) {
            wexil_free(out);
            return nullptr;
        }
        *o++ = b0;
        if (pads < 2) *o++ = b1;
        if (pads < 1) *o++ = b2;
        // A padded group ends the encoded text.
        if (pads > 0) break;
    }
    *out_len = static_cast<size_t>(o - out);
    return out;
}

unsigned char *base64_engine_decode(const Base64Alphabet &abc, const char *src, size_t len,
                                    size_t *out_len) noexcept {
    return base64_engine_decode_with(abc, src, len, out_len, true);
}

extern "C" WEXIL_EXPORT size_t base64_encode_s(char *out, const void *src, size_t len, size_t line_len) noexcept {
    return base64_engine_encode_s(base64_std_alphabet, out, src, len, line_len);
}

extern "C" WEXIL_EXPORT char *base64_encode(const void *src, size_t len, size_t *out_len) noexcept {
    return base64_engine_encode(base64_std_alphabet, src, len, out_len);
}

extern "C" WEXIL_EXPORT unsigned char *base64_decode(const char *src, size_t len, size_t *out_len) noexcept {
    return base64_engine_decode(base64_std_alphabet, src, len, out_len);
}
