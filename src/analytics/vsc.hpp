// Internal view of the cosine similarity: both kernels, for tests and benchmarks.
#pragma once

#include <cstddef>

// Exact 1 / sqrt in place of the refined estimate.
float vector_sc_portable(const float *a, const float *b, size_t n) noexcept;
#if defined(__x86_64__)
float vector_sc_fma(const float *a, const float *b, size_t n) noexcept;
// Needs vector_have_avx512().
float vector_sc_avx512(const float *a, const float *b, size_t n) noexcept;
#endif
