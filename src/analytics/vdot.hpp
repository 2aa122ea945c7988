// Internal view of the dot product: both kernels, for tests and benchmarks.
#pragma once

#include <cstddef>

float vector_dot_portable(const float *a, const float *b, size_t n) noexcept;
#if defined(__x86_64__)
float vector_dot_fma(const float *a, const float *b, size_t n) noexcept;
#endif
