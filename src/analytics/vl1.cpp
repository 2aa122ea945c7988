// L1 (Manhattan) distance of two float vectors. No products, so the SSE
// kernel (x86-64 baseline) and the portable twin give identical bits. The
// AVX2 kernel, used when the processor has it, spreads the long stretch over
// four 8-lane accumulators, because a single accumulator leaves the loop
// waiting on the latency of each add; it agrees with the others within
// rounding, as any summation order does.
#include "analytics/vl1.hpp"

#include <cmath>

#include "base/common.hpp"
#include "analytics/vector_common.hpp"
#include "wexil/wexil_vector.h"

// Out of line: the public entry reaches it by a jump and keeps no frame.
__attribute__((noinline)) float vector_l1_portable(const float *a, const float *b, size_t n) noexcept {
    float r[1];
    vector_accumulate_portable<1, true>(a, b, n, [](float x, float y, float *t) { t[0] = std::fabs(x - y); }, r);
    return r[0];
}

#if defined(__x86_64__)
// Out of line: the public entry reaches it by a jump and keeps no frame.
__attribute__((noinline)) float vector_l1_sse(const float *a, const float *b, size_t n) noexcept {
    const __m128 sign = _mm_set1_ps(-0.0f);
    size_t i = 0;
    __m128 acc4 = _mm_setzero_ps();
    for (; n - i >= 4; i += 4)
        acc4 = _mm_add_ps(acc4, _mm_andnot_ps(sign, _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))));
    // (C0 + C1, C2 + C3) without SSE3's horizontal add.
    __m128 acc2 = _mm_add_ps(_mm_shuffle_ps(acc4, acc4, _MM_SHUFFLE(3, 3, 2, 0)),
                             _mm_shuffle_ps(acc4, acc4, _MM_SHUFFLE(3, 3, 3, 1)));
    for (; n - i >= 2; i += 2) {
        __m128 x = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + i)));
        __m128 y = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + i)));
        acc2 = _mm_add_ps(acc2, _mm_andnot_ps(sign, _mm_sub_ps(x, y)));
    }
    if (i < n) acc2 = _mm_add_ss(acc2, _mm_andnot_ps(sign, _mm_sub_ss(_mm_load_ss(a + i), _mm_load_ss(b + i))));
    return _mm_cvtss_f32(acc2) + _mm_cvtss_f32(_mm_shuffle_ps(acc2, acc2, 1));
}

WEXIL_VEC_TARGET static inline __m256 abs_diff8(const float *a, const float *b, __m256 sign) {
    return _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b)));
}

// Blocks of 32 into four 8-lane accumulators, then blocks of 8 into the
// first; their sum folded to one 4-lane accumulator continues as the SSE
// kernel does: blocks of 4, a fold into 2 lanes, a block of 2, a last element.
WEXIL_VEC_TARGET float vector_l1_avx2(const float *a, const float *b, size_t n) noexcept {
    const __m256 sign8 = _mm256_set1_ps(-0.0f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    size_t i = 0;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    for (; n - i >= 32; i += 32) {
        s0 = _mm256_add_ps(s0, abs_diff8(a + i, b + i, sign8));
        s1 = _mm256_add_ps(s1, abs_diff8(a + i + 8, b + i + 8, sign8));
        s2 = _mm256_add_ps(s2, abs_diff8(a + i + 16, b + i + 16, sign8));
        s3 = _mm256_add_ps(s3, abs_diff8(a + i + 24, b + i + 24, sign8));
    }
    for (; n - i >= 8; i += 8) s0 = _mm256_add_ps(s0, abs_diff8(a + i, b + i, sign8));
    const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    __m128 acc4 = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    for (; n - i >= 4; i += 4)
        acc4 = _mm_add_ps(acc4, _mm_andnot_ps(sign, _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))));
    __m128 acc2 = vec_fold4(acc4);
    for (; n - i >= 2; i += 2)
        acc2 = _mm_add_ps(acc2, _mm_andnot_ps(sign, _mm_sub_ps(vec_load2(a + i), vec_load2(b + i))));
    if (i < n) acc2 = _mm_add_ss(acc2, _mm_andnot_ps(sign, _mm_sub_ss(_mm_load_ss(a + i), _mm_load_ss(b + i))));
    return vec_lanes01(acc2);
}
#endif

extern "C" WEXIL_EXPORT float vector_l1(const float *a, const float *b, size_t n) noexcept {
#if defined(__x86_64__)
    if (vector_have_avx2()) return vector_l1_avx2(a, b, n);
    return vector_l1_sse(a, b, n);
#else
    return vector_l1_portable(a, b, n);
#endif
}
