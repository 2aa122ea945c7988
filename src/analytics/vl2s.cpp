// Squared L2 (Euclidean) distance of two float vectors, without the root.
#include "analytics/vl2s.hpp"

#include "base/common.hpp"
#include "analytics/vector_common.hpp"
#include "wexil/wexil_vector.h"

// Out of line: the public entry reaches it by a jump and keeps no frame.
__attribute__((noinline)) float vector_l2s_portable(const float *a, const float *b, size_t n) noexcept {
    float r[1];
    vector_accumulate_portable<1>(
        a, b, n,
        [](float x, float y, float *t) {
            float d = x - y;
            t[0] = d * d;
        },
        r);
    return r[0];
}

#if defined(__x86_64__)
WEXIL_VEC_TARGET float vector_l2s_fma(const float *a, const float *b, size_t n) noexcept {
    size_t i = 0;
    __m256 acc8 = _mm256_setzero_ps();
    // Blocks of 32 into four accumulators, so that in cache the adds are not
    // one chain of fused multiply-adds waiting on each other.
    if (n >= 32) {
        __m256 s1 = acc8, s2 = acc8, s3 = acc8;
        for (; n - i >= 32; i += 32) {
            __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
            __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
            __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
            acc8 = _mm256_fmadd_ps(d0, d0, acc8);
            s1 = _mm256_fmadd_ps(d1, d1, s1);
            s2 = _mm256_fmadd_ps(d2, d2, s2);
            s3 = _mm256_fmadd_ps(d3, d3, s3);
        }
        acc8 = _mm256_add_ps(_mm256_add_ps(acc8, s1), _mm256_add_ps(s2, s3));
    }
    for (; n - i >= 8; i += 8) {
        __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc8 = _mm256_fmadd_ps(d, d, acc8);
    }
    __m128 acc4 = vec_fold8(acc8);
    for (; n - i >= 4; i += 4) {
        __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
        acc4 = _mm_fmadd_ps(d, d, acc4);
    }
    __m128 acc2 = vec_fold4(acc4);
    for (; n - i >= 2; i += 2) {
        __m128 d = _mm_sub_ps(vec_load2(a + i), vec_load2(b + i));
        acc2 = _mm_fmadd_ps(d, d, acc2);
    }
    if (i < n) {
        __m128 d = _mm_sub_ss(_mm_load_ss(a + i), _mm_load_ss(b + i));
        acc2 = _mm_fmadd_ps(d, d, acc2);
    }
    return vec_lanes01(acc2);
}
#endif

extern "C" WEXIL_EXPORT float vector_l2s(const float *a, const float *b, size_t n) noexcept {
#if defined(__x86_64__)
    if (vector_have_avx2_fma()) return vector_l2s_fma(a, b, n);
#endif
    return vector_l2s_portable(a, b, n);
}
