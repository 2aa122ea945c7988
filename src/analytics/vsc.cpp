// Cosine similarity of two float vectors: the dot product and both squared
// norms in one pass, scaled by the reciprocal square roots of the norms.
#include "analytics/vsc.hpp"

#include <cmath>

#include "base/common.hpp"
#include "analytics/vector_common.hpp"
#include "wexil/wexil_vector.h"

// Out of line: the public entry reaches it by a jump and keeps no frame.
__attribute__((noinline)) float vector_sc_portable(const float *a, const float *b, size_t n) noexcept {
    float r[3];
    vector_accumulate_portable<3>(
        a, b, n,
        [](float x, float y, float *t) {
            t[0] = x * y;
            t[1] = x * x;
            t[2] = y * y;
        },
        r);
    // An all-zero side gives an infinite factor and 0 * inf = NaN, as the
    // refined estimate does.
    return r[0] * (1.0f / std::sqrt(r[1])) * (1.0f / std::sqrt(r[2]));
}

#if defined(__x86_64__)
namespace {

// (dot, na, nb, nb) refined: dot x r(na) x r(nb), with r <- r * (3 - x *
// r^2) / 2 on all four lanes (lanes 1 and 2 are used). The halving is taken
// from r while r^2 and the correction are computed, which leaves the chain
// one multiply shorter and the product the same: halving is exact, and r is
// never small enough to lose bits to it. A zero norm gives inf * (3 - NaN),
// NaN.
WEXIL_VEC_TARGET inline float sc_scale(__m128 s) {
    const __m128 r = _mm_rsqrt_ps(s);
    const __m128 half_r = _mm_mul_ps(r, _mm_set1_ps(0.5f));
    const __m128 t = _mm_fnmadd_ps(s, _mm_mul_ps(r, r), _mm_set1_ps(3.0f));
    const __m128 q = _mm_mul_ps(half_r, t);
    return _mm_cvtss_f32(s) * _mm_cvtss_f32(_mm_shuffle_ps(q, q, 1)) * _mm_cvtss_f32(_mm_shuffle_ps(q, q, 2));
}

// The 8-lane sums of the three terms down to (dot, na, nb, nb) together,
// when no element is left after the blocks of 8: per 128-bit half the
// pairwise sums of each (the fold to 4 lanes and then to 2), then the two
// halves added, which is the fold to 2 lanes and the last lane 0 + lane 1 of
// the scheme, sum for sum, in three horizontal adds instead of nine.
WEXIL_VEC_TARGET inline __m128 sc_reduce8(__m256 d8, __m256 a8, __m256 b8) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(d8, a8), _mm256_hadd_ps(b8, b8));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// From 8-lane sums of the three terms on: blocks of 8 and the folds down to
// the last element, then the reciprocal square roots.
WEXIL_VEC_TARGET inline float sc_finish(const float *a, const float *b, size_t n, size_t i, __m256 d8, __m256 a8,
                                        __m256 b8) {
    for (; n - i >= 8; i += 8) {
        __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
        d8 = _mm256_fmadd_ps(x, y, d8);
        a8 = _mm256_fmadd_ps(x, x, a8);
        b8 = _mm256_fmadd_ps(y, y, b8);
    }
    // Dimensions are mostly multiples of 8.
    if (i == n) [[likely]]
        return sc_scale(sc_reduce8(d8, a8, b8));
    __m128 d4 = vec_fold8(d8), a4 = vec_fold8(a8), b4 = vec_fold8(b8);
    for (; n - i >= 4; i += 4) {
        __m128 x = _mm_loadu_ps(a + i), y = _mm_loadu_ps(b + i);
        d4 = _mm_fmadd_ps(x, y, d4);
        a4 = _mm_fmadd_ps(x, x, a4);
        b4 = _mm_fmadd_ps(y, y, b4);
    }
    __m128 d2 = vec_fold4(d4), a2 = vec_fold4(a4), b2 = vec_fold4(b4);
    for (; n - i >= 2; i += 2) {
        __m128 x = vec_load2(a + i), y = vec_load2(b + i);
        d2 = _mm_fmadd_ps(x, y, d2);
        a2 = _mm_fmadd_ps(x, x, a2);
        b2 = _mm_fmadd_ps(y, y, b2);
    }
    if (i < n) {
        __m128 x = _mm_load_ss(a + i), y = _mm_load_ss(b + i);
        d2 = _mm_fmadd_ps(x, y, d2);
        a2 = _mm_fmadd_ps(x, x, a2);
        b2 = _mm_fmadd_ps(y, y, b2);
    }
    // Both norms in one estimate, refined by one Newton-Raphson step.
    const float nb = vec_lanes01(b2);
    return sc_scale(_mm_set_ps(nb, nb, vec_lanes01(a2), vec_lanes01(d2)));
}

} // namespace

WEXIL_VEC_TARGET float vector_sc_fma(const float *a, const float *b, size_t n) noexcept {
    size_t i = 0;
    __m256 d8 = _mm256_setzero_ps(), a8 = _mm256_setzero_ps(), b8 = _mm256_setzero_ps();
    // Blocks of 16 into a second set of accumulators as well, so that each sum
    // has two chains of fused multiply-adds in flight.
    if (n >= 16) {
        __m256 e8 = _mm256_setzero_ps(), c8 = _mm256_setzero_ps(), f8 = _mm256_setzero_ps();
        for (; n - i >= 16; i += 16) {
            __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
            __m256 u = _mm256_loadu_ps(a + i + 8), v = _mm256_loadu_ps(b + i + 8);
            d8 = _mm256_fmadd_ps(x, y, d8);
            a8 = _mm256_fmadd_ps(x, x, a8);
            b8 = _mm256_fmadd_ps(y, y, b8);
            e8 = _mm256_fmadd_ps(u, v, e8);
            c8 = _mm256_fmadd_ps(u, u, c8);
            f8 = _mm256_fmadd_ps(v, v, f8);
        }
        d8 = _mm256_add_ps(d8, e8);
        a8 = _mm256_add_ps(a8, c8);
        b8 = _mm256_add_ps(b8, f8);
    }
    return sc_finish(a, b, n, i, d8, a8, b8);
}

// Three sums per element pair make this the kernel with the most
// instructions per byte read; 16 lanes halve them, a masked load takes the
// last n mod 16 elements (zeros elsewhere add nothing), and the three sums
// are reduced together. Fewer instructions per call keep more of the next
// calls' loads in flight when the vectors come from memory.
WEXIL_VEC512_TARGET float vector_sc_avx512(const float *a, const float *b, size_t n) noexcept {
    size_t i = 0;
    __m512 d = _mm512_setzero_ps(), sa = d, sb = d, e = d, ta = d, tb = d;
    for (; n - i >= 32; i += 32) {
        __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
        __m512 u = _mm512_loadu_ps(a + i + 16), v = _mm512_loadu_ps(b + i + 16);
        d = _mm512_fmadd_ps(x, y, d);
        sa = _mm512_fmadd_ps(x, x, sa);
        sb = _mm512_fmadd_ps(y, y, sb);
        e = _mm512_fmadd_ps(u, v, e);
        ta = _mm512_fmadd_ps(u, u, ta);
        tb = _mm512_fmadd_ps(v, v, tb);
    }
    if (n - i >= 16) {
        __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
        d = _mm512_fmadd_ps(x, y, d);
        sa = _mm512_fmadd_ps(x, x, sa);
        sb = _mm512_fmadd_ps(y, y, sb);
        i += 16;
    }
    if (i < n) {
        __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        __m512 u = _mm512_maskz_loadu_ps(m, a + i), v = _mm512_maskz_loadu_ps(m, b + i);
        e = _mm512_fmadd_ps(u, v, e);
        ta = _mm512_fmadd_ps(u, u, ta);
        tb = _mm512_fmadd_ps(v, v, tb);
    }
    __m256 d8 = vec_fold16(_mm512_add_ps(d, e));
    __m256 a8 = vec_fold16(_mm512_add_ps(sa, ta));
    __m256 b8 = vec_fold16(_mm512_add_ps(sb, tb));
    // Per 128-bit half: (d, a, b, b) summed over its four lanes; then the
    // two halves: (dot, na, nb, nb).
    return sc_scale(sc_reduce8(d8, a8, b8));
}
#endif

extern "C" WEXIL_EXPORT float vector_sc(const float *a, const float *b, size_t n) noexcept {
#if defined(__x86_64__)
    if (vector_have_avx512()) return vector_sc_avx512(a, b, n);
    if (vector_have_avx2_fma()) return vector_sc_fma(a, b, n);
#endif
    return vector_sc_portable(a, b, n);
}
