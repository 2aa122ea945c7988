// Shared pieces of the vector similarity kernels: the processor check, the
// lane folds of the AVX2/FMA kernels and the portable accumulation scheme.
//
// Every kernel sums in the same shape so the fast and portable twins round
// alike: blocks of 8 into two 4-lane accumulators, folded pairwise into one
// 4-lane accumulator, blocks of 4, a fold into 2 lanes, a block of 2, a last
// element into lane 0, and lane 0 + lane 1.
#pragma once

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>

#define WEXIL_VEC_TARGET __attribute__((target("avx2,fma")))
// AVX-512F with AVX2 and FMA for the 8-lane and 4-lane stages.
#define WEXIL_VEC512_TARGET __attribute__((target("avx512f,avx2,fma")))

// What the processor offers, read once at load (before main) into plain
// flags: the public entries test one byte and jump, where a function-local
// static would test its guard and make each entry save registers for the
// first-call path.
namespace vector_detail {
enum Level { AVX2, AVX2_FMA, AVX512 };
inline bool detect(Level level) noexcept {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2"), fma = __builtin_cpu_supports("fma");
    switch (level) {
    case AVX2: return avx2;
    case AVX2_FMA: return avx2 && fma;
    default: return avx2 && fma && __builtin_cpu_supports("avx512f");
    }
}
inline const bool g_avx2 = detect(AVX2);
inline const bool g_avx2_fma = detect(AVX2_FMA);
inline const bool g_avx512 = detect(AVX512);
} // namespace vector_detail

inline bool vector_have_avx2_fma() noexcept { return vector_detail::g_avx2_fma; }
inline bool vector_have_avx512() noexcept { return vector_detail::g_avx512; }
inline bool vector_have_avx2() noexcept { return vector_detail::g_avx2; }

// (A0 + A1, A2 + A3, B0 + B1, B2 + B3) of the low (A) and high (B) halves.
WEXIL_VEC_TARGET static inline __m128 vec_fold8(__m256 acc) {
    return _mm_hadd_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
}
// The low and high 8 lanes of a 16-lane sum added lane by lane. Zero-masking
// extracts: the plain forms (and the 512-to-256 cast) have an undefined
// source operand that GCC 12 warns about.
WEXIL_VEC512_TARGET static inline __m256 vec_fold16(__m512 acc) {
    __m512d v = _mm512_castps_pd(acc);
    return _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, v, 0)),
                         _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, v, 1)));
}
// (C0 + C1, C2 + C3) in lanes 0 and 1.
WEXIL_VEC_TARGET static inline __m128 vec_fold4(__m128 c) { return _mm_hadd_ps(c, c); }
// Two floats into lanes 0 and 1, zeros above; reads 8 bytes only.
WEXIL_VEC_TARGET static inline __m128 vec_load2(const float *p) {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}
WEXIL_VEC_TARGET static inline float vec_lanes01(__m128 d) {
    return _mm_cvtss_f32(d) + _mm_cvtss_f32(_mm_shuffle_ps(d, d, 1));
}
#endif

// The scheme above in plain arithmetic, for K sums at once. terms(x, y, t)
// writes the K terms of one element pair into t; from_block4 starts at the
// 4-element stage (the L1 distance has no 8-element stage).
template <int K, bool from_block4 = false, class Terms>
inline void vector_accumulate_portable(const float *a, const float *b, size_t n, Terms terms, float out[K]) {
    float c[K][4] = {};
    float t[K];
    size_t i = 0;
    if (!from_block4) {
        float acc[K][8] = {};
        for (; n - i >= 8; i += 8) {
            for (int e = 0; e < 8; e++) {
                terms(a[i + e], b[i + e], t);
                for (int s = 0; s < K; s++) acc[s][e] += t[s];
            }
        }
        for (int s = 0; s < K; s++) {
            c[s][0] = acc[s][0] + acc[s][1];
            c[s][1] = acc[s][2] + acc[s][3];
            c[s][2] = acc[s][4] + acc[s][5];
            c[s][3] = acc[s][6] + acc[s][7];
        }
    }
    for (; n - i >= 4; i += 4) {
        for (int e = 0; e < 4; e++) {
            terms(a[i + e], b[i + e], t);
            for (int s = 0; s < K; s++) c[s][e] += t[s];
        }
    }
    float d[K][2];
    for (int s = 0; s < K; s++) {
        d[s][0] = c[s][0] + c[s][1];
        d[s][1] = c[s][2] + c[s][3];
    }
    for (; n - i >= 2; i += 2) {
        for (int e = 0; e < 2; e++) {
            terms(a[i + e], b[i + e], t);
            for (int s = 0; s < K; s++) d[s][e] += t[s];
        }
    }
    if (i < n) {
        terms(a[i], b[i], t);
        for (int s = 0; s < K; s++) d[s][0] += t[s];
    }
    for (int s = 0; s < K; s++) out[s] = d[s][0] + d[s][1];
}
