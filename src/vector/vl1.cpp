// L1 (Manhattan) distance of two float vectors. No products, so the SSE
// kernel (x86-64 baseline) and the portable twin give identical bits.
#include "vector/vl1.hpp"

#include <cmath>

#include "common.hpp"
#include "vector/vector_common.hpp"
#include "wexil/wexil_vector.h"

// Sums the absolute differences of two float vectors and returns 0 for n = 0. The exported entry
// picks the SSE kernel on x86-64 and the portable one elsewhere. Regrouping the additions in
// either kernel can change the rounding and so break their bit equality.
float vector_l1_portable(const float *a, const float *b, size_t n) noexcept {
    float r[1];
    vector_accumulate_portable<1, true>(a, b, n, [](float x, float y, float *t) { t[0] = std::fabs(x - y); }, r);
    return r[0];
}

#if defined(__x86_64__)
float vector_l1_sse(const float *a, const float *b, size_t n) noexcept {
    // Only the sign bits are set, so andnot with this mask yields the absolute value.
    const __m128 sign = _mm_set1_ps(-0.0f);
    size_t i = 0;
    __m128 acc4 = _mm_setzero_ps();
    // Subtracting from n cannot wrap, as i never exceeds n. With n = 7 the loops take 4, then 2,
    // then 1 elements.
    for (; n - i >= 4; i += 4)
        acc4 = _mm_add_ps(acc4, _mm_andnot_ps(sign, _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i))));
    // (C0 + C1, C2 + C3) without SSE3's horizontal add.
    __m128 acc2 = _mm_add_ps(_mm_shuffle_ps(acc4, acc4, _MM_SHUFFLE(3, 3, 2, 0)),
                             _mm_shuffle_ps(acc4, acc4, _MM_SHUFFLE(3, 3, 3, 1)));
    for (; n - i >= 2; i += 2) {
        // Loads exactly two floats and zeroes the upper lanes.
        __m128 x = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + i)));
        __m128 y = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + i)));
        acc2 = _mm_add_ps(acc2, _mm_andnot_ps(sign, _mm_sub_ps(x, y)));
    }
    if (i < n) acc2 = _mm_add_ss(acc2, _mm_andnot_ps(sign, _mm_sub_ss(_mm_load_ss(a + i), _mm_load_ss(b + i))));
    // Only lanes 0 and 1 count; the upper two hold leftovers of the fold.
    return _mm_cvtss_f32(acc2) + _mm_cvtss_f32(_mm_shuffle_ps(acc2, acc2, 1));
}
#endif

extern "C" WEXIL_EXPORT float vector_l1(const float *a, const float *b, size_t n) noexcept {
#if defined(__x86_64__)
    return vector_l1_sse(a, b, n);
#else
    return vector_l1_portable(a, b, n);
#endif
}
