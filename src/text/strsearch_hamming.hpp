// Bitwise Hamming distance kernels: a portable one and processor-specific
// ones chosen at run time, all giving the same count.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t hamming_portable(const uint8_t *a, const uint8_t *b, size_t n) noexcept;
uint64_t hamming_popcnt(const uint8_t *a, const uint8_t *b, size_t n) noexcept;
uint64_t hamming_avx2(const uint8_t *a, const uint8_t *b, size_t n) noexcept;

bool hamming_have_popcnt() noexcept;
bool hamming_have_avx2() noexcept;

// The fastest kernel this processor runs.
uint64_t hamming_bits(const uint8_t *a, const uint8_t *b, size_t n) noexcept;

// Bytes that follow a non-ASCII byte in the ASCII projection: the lead byte's
// count of leading one bits minus one (a stray continuation byte stands
// alone), with 0xFF counted as 32 leading ones.
static inline size_t mbs_skip_after(uint8_t lead) {
    if (lead == 0xFF) return 31;
    return static_cast<size_t>(__builtin_clz(~(static_cast<uint32_t>(lead) << 24))) - 1;
}

// Size of the stack chunk the ASCII projection is built in, whatever n is.
inline constexpr size_t HAMMING_MBS_CHUNK = 256;
