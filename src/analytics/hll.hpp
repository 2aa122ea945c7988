// Internals of the HyperLogLog estimators: the checked view of an estimator
// (its bytes may come from a file), the estimate over a register array, and
// the register-maximum kernels of the union, a portable one and an AVX2 one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_hll.h"

constexpr size_t HLL_REGISTER_SIZE = 4;

// What an estimator's header says, after checking it against the string.
struct HllView {
    unsigned precision;
    bool sparse;
    size_t n; // registers present: 2^precision when dense
};

// Checks the estimator at content (len bytes): precision in range, n
// consistent with the representation and at most 2^precision, and n
// registers inside the content. 0 or WEXIL_EINVAL.
int hll_view(const char *content, size_t len, HllView *v) noexcept;

// The bias constant for m registers.
double hll_alpha(size_t m) noexcept;

// The estimate over m little-endian u32 registers (unaligned allowed),
// truncated and saturated to u32; 0 for m = 0.
uint32_t hll_estimate(const uint8_t *regs, size_t m) noexcept;

// The two sums of the estimate: S = sum of 2^-register, V = zero registers.
struct HllSums {
    double sum;
    size_t zeros;
};
// Left to right, one register at a time: the reference value of S.
HllSums hll_sums_portable(const uint8_t *regs, size_t m) noexcept;
// The AVX2 kernel sums in another order, which is exact (so identical to the
// portable sum) while no register exceeds HLL_EXACT_RANK and m is at most
// HLL_EXACT_MAX_M; false, with *out untouched, when a register is larger.
constexpr uint32_t HLL_EXACT_RANK = 36;
constexpr size_t HLL_EXACT_MAX_M = size_t{1} << 16;
bool hll_sums_avx2(const uint8_t *regs, size_t m, HllSums *out) noexcept;
// The AVX2 kernel where it applies, else the portable loop.
HllSums hll_sums(const uint8_t *regs, size_t m) noexcept;

// dst[i] = max(dst[i], src[i]) over n little-endian u32 registers.
void hll_max_portable(uint8_t *dst, const uint8_t *src, size_t n) noexcept;
void hll_max_avx2(uint8_t *dst, const uint8_t *src, size_t n) noexcept;
bool hll_have_avx2() noexcept;
// Picks the AVX2 kernel for non-overlapping ranges when the processor has it.
void hll_max(uint8_t *dst, const uint8_t *src, size_t n) noexcept;
