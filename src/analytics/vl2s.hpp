// Internal view of the squared L2 distance: both kernels, for tests and benchmarks.
#pragma once

#include <cstddef>

float vector_l2s_portable(const float *a, const float *b, size_t n) noexcept;
#if defined(__x86_64__)
float vector_l2s_fma(const float *a, const float *b, size_t n) noexcept;
#endif
