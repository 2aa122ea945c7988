// Internal view of the L1 distance: both kernels, for tests and benchmarks.
#pragma once

#include <cstddef>

float vector_l1_portable(const float *a, const float *b, size_t n) noexcept;
#if defined(__x86_64__)
float vector_l1_sse(const float *a, const float *b, size_t n) noexcept;
// Needs vector_have_avx2().
float vector_l1_avx2(const float *a, const float *b, size_t n) noexcept;
#endif
