// Dot product of two float vectors.
#include "analytics/vdot.hpp"

#include "base/common.hpp"
#include "analytics/vector_common.hpp"
#include "wexil/wexil_vector.h"

// Out of line: the public entry reaches it by a jump and keeps no frame.
__attribute__((noinline)) float vector_dot_portable(const float *a, const float *b, size_t n) noexcept {
    float r[1];
    vector_accumulate_portable<1>(a, b, n, [](float x, float y, float *t) { t[0] = x * y; }, r);
    return r[0];
}

#if defined(__x86_64__)
WEXIL_VEC_TARGET float vector_dot_fma(const float *a, const float *b, size_t n) noexcept {
    size_t i = 0;
    __m256 acc8 = _mm256_setzero_ps();
    // i never passes n, so the unsigned n - i cannot wrap. With n = 15 this loop takes 8 elements,
    // leaving 7 for one block of 4, one of 2 and the last element.
    for (; n - i >= 8; i += 8) acc8 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc8);
    __m128 acc4 = vec_fold8(acc8);
    for (; n - i >= 4; i += 4) acc4 = _mm_fmadd_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i), acc4);
    __m128 acc2 = vec_fold4(acc4);
    for (; n - i >= 2; i += 2) acc2 = _mm_fmadd_ps(vec_load2(a + i), vec_load2(b + i), acc2);
    // The single loads zero the lanes above 0, so this four-lane multiply-add leaves the sum in
    // lane 1 as it was.
    if (i < n) acc2 = _mm_fmadd_ps(_mm_load_ss(a + i), _mm_load_ss(b + i), acc2);
    return vec_lanes01(acc2);
}
#endif

extern "C" WEXIL_EXPORT float vector_dot(const float *a, const float *b, size_t n) noexcept {
#if defined(__x86_64__)
    // Without this check the kernel's instructions would fault on older processors. Fused steps
    // round once, not after product and sum, so the two paths can differ in the last bits.
    if (vector_have_avx2_fma()) return vector_dot_fma(a, b, n);
#endif
    return vector_dot_portable(a, b, n);
}
