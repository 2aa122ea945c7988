// Hamming distances over bytes and over the ASCII bytes of multibyte text.
#include "text/strsearch_hamming.hpp"

#include <immintrin.h>

#include "base/common.hpp"
#include "wexil/wexil_strsearch.h"

namespace {

// Going through memcpy allows p to have any alignment; 8 bytes must be readable there. Byte order
// does not matter, since both operands are loaded alike and only differing bits are counted.
inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Adds neighbouring bit counts in place, in fields of 2, 4 and then 8 bits. For x = 0xFF the steps
// give 0xAA, 0x44 and 0x08. The multiplication gathers the sum of all eight byte counts in the top
// byte, where the maximum of 64 fits.
inline uint64_t popcount_swar(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    // Two 4-bit counts add up to at most 8, which still fits a nibble, so one mask after the
    // addition is enough.
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (x * 0x0101010101010101ULL) >> 56;
}

// 64-byte blocks, then 8-byte words, then single bytes.
template <uint64_t (*POP)(uint64_t)>
inline uint64_t hamming_words(const uint8_t *a, const uint8_t *b, size_t n) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint64_t s0 = 0, s1 = 0;
        for (size_t k = 0; k < 64; k += 16) {
            s0 += POP(load64(a + i + k) ^ load64(b + i + k));
            s1 += POP(load64(a + i + k + 8) ^ load64(b + i + k + 8));
        }
        sum += s0 + s1;
    }
    for (; i + 8 <= n; i += 8) sum += POP(load64(a + i) ^ load64(b + i));
    // The XOR of two bytes is promoted to a non-negative int, so widening it brings in no extra
    // set bits.
    for (; i < n; i++) sum += POP(static_cast<uint64_t>(a[i] ^ b[i]));
    return sum;
}

__attribute__((target("popcnt"))) inline uint64_t popcount_hw(uint64_t x) {
    return static_cast<uint64_t>(__builtin_popcountll(x));
}

} // namespace

uint64_t hamming_portable(const uint8_t *a, const uint8_t *b, size_t n) noexcept {
    return hamming_words<popcount_swar>(a, b, n);
}

// Repeats the loop of hamming_words under the popcnt target, because popcount_hw cannot be inlined
// into a function compiled without it. The CPU must have the instruction: check
// hamming_have_popcnt first.
__attribute__((target("popcnt"))) uint64_t hamming_popcnt(const uint8_t *a, const uint8_t *b,
                                                          size_t n) noexcept {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint64_t s0 = 0, s1 = 0;
        for (size_t k = 0; k < 64; k += 16) {
            s0 += popcount_hw(load64(a + i + k) ^ load64(b + i + k));
            s1 += popcount_hw(load64(a + i + k + 8) ^ load64(b + i + k + 8));
        }
        sum += s0 + s1;
    }
    for (; i + 8 <= n; i += 8) sum += popcount_hw(load64(a + i) ^ load64(b + i));
    for (; i < n; i++) sum += popcount_hw(static_cast<uint64_t>(a[i] ^ b[i]));
    return sum;
}

// Nibble-table population count: each byte's count is looked up per nibble
// with a byte shuffle and the bytes are summed per 64-bit lane.
__attribute__((target("avx2,popcnt"))) uint64_t hamming_avx2(const uint8_t *a, const uint8_t *b,
                                                              size_t n) noexcept {
    // Entry k is the number of set bits in k. The 16 entries appear twice because the shuffle
    // looks up within each 128-bit half separately.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                           1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    // Four 64-bit sums; each grows by at most 8 * 16 = 128 per block.
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m256i x0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)));
        __m256i x1 =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i + 32)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i + 32)));
        // The 16-bit shift drags bits across byte borders, and the mask removes them. A byte 0xB7
        // gives 3 for the low nibble 7 and 3 for the high nibble 0xB, 6 in all.
        __m256i c0 = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x0, low)),
                                     _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x0, 4), low)));
        __m256i c1 = _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x1, low)),
                                     _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x1, 4), low)));
        // At most 16 per byte after adding the two blocks: no byte overflows.
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_add_epi8(c0, c1), _mm256_setzero_si256()));
    }
    uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), acc);
    uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i + 8 <= n; i += 8) sum += static_cast<uint64_t>(__builtin_popcountll(load64(a + i) ^ load64(b + i)));
    for (; i < n; i++) sum += static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
    return sum;
}

bool hamming_have_popcnt() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}

// Both features are required, since hamming_avx2 is compiled for both and its tail counts with
// scalar popcounts.
bool hamming_have_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

// All three variants return the same count, so the choice affects only speed. Below 64 bytes the
// vector loop would not run even once.
uint64_t hamming_bits(const uint8_t *a, const uint8_t *b, size_t n) noexcept {
    if (n >= 64 && hamming_have_avx2()) return hamming_avx2(a, b, n);
    if (hamming_have_popcnt()) return hamming_popcnt(a, b, n);
    return hamming_portable(a, b, n);
}

extern "C" WEXIL_EXPORT unsigned int strsearch_hamming(const char *a, const char *b, size_t n) noexcept {
    if (n == 0) return 0;
    return static_cast<unsigned int>(
        hamming_bits(reinterpret_cast<const uint8_t *>(a), reinterpret_cast<const uint8_t *>(b), n));
}

// The projection is built and compared one stack chunk at a time, so a large n
// needs neither a large stack buffer nor the heap.
extern "C" WEXIL_EXPORT unsigned int strsearch_hamming_mbs(const char *mbs, size_t mbs_len,
                                                           const char *t, size_t n) noexcept {
    // With "a", a lead byte for which mbs_skip_after gives 1, its follower, then "b", and n = 4, t
    // is compared with 'a', 'b', 0, 0.
    const uint8_t *src = reinterpret_cast<const uint8_t *>(mbs);
    const uint8_t *tt = reinterpret_cast<const uint8_t *>(t);
    uint8_t chunk[HAMMING_MBS_CHUNK];
    uint64_t sum = 0;
    // The source position lives outside the chunk loop, so a chunk resumes where the previous one
    // stopped.
    size_t i = 0;
    for (size_t done = 0; done < n;) {
        size_t want = wexil_min(HAMMING_MBS_CHUNK, n - done);
        size_t got = 0;
        while (got < want && i < mbs_len) {
            uint8_t c = src[i];
            if (c < 0x80) {
                chunk[got++] = c;
                i++;
            } else {
                // Since i < mbs_len, the subtraction cannot wrap, and a character cut off at the
                // end leaves i at mbs_len at most: i = 9 of 10 moves to 10.
                i += 1 + wexil_min(mbs_skip_after(c), mbs_len - i - 1);
            }
        }
        // Once mbs is used up, got stays 0 and whole chunks are zeros, so the rest of t adds its
        // own set bits.
        memset(chunk + got, 0, want - got);
        sum += hamming_bits(chunk, tt + done, want);
        done += want;
    }
    return static_cast<unsigned int>(sum);
}
