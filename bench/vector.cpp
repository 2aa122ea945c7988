// Vector similarity kernels against the plain left-to-right loop the compiler
// makes of the same sum (peer), the portable twins, and the memory bandwidth
// limit: a plain read and a memcpy of the same bytes, which no kernel that
// reads both vectors can beat once they are out of cache.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "vector/vdot.hpp"
#include "vector/vl1.hpp"
#include "vector/vl2s.hpp"
#include "vector/vsc.hpp"
#include "wexil/wexil_vector.h"

namespace {

struct Data {
    std::vector<float> a, b;
    explicit Data(size_t n) : a(n), b(n) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1, 1);
        for (size_t i = 0; i < n; i++) {
            a[i] = d(rng);
            b[i] = d(rng);
        }
    }
};

float plain_dot(const float *a, const float *b, size_t n) noexcept {
    float s = 0;
    for (size_t i = 0; i < n; i++) s += a[i] * b[i];
    return s;
}
float plain_l1(const float *a, const float *b, size_t n) noexcept {
    float s = 0;
    for (size_t i = 0; i < n; i++) s += std::fabs(a[i] - b[i]);
    return s;
}
float plain_l2s(const float *a, const float *b, size_t n) noexcept {
    float s = 0;
    for (size_t i = 0; i < n; i++) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}
float plain_sc(const float *a, const float *b, size_t n) noexcept {
    float d = 0, x = 0, y = 0;
    for (size_t i = 0; i < n; i++) {
        d += a[i] * b[i];
        x += a[i] * a[i];
        y += b[i] * b[i];
    }
    return d / std::sqrt(x) / std::sqrt(y);
}

// Reads every byte of both vectors once, 16 bytes at a time into four
// independent accumulators, with no work on them beyond folding them together.
float bandwidth_read(const float *a, const float *b, size_t n) noexcept {
    const size_t bytes = n * sizeof(float);
#if defined(__x86_64__)
    __m128i x0 = _mm_setzero_si128(), x1 = x0, x2 = x0, x3 = x0;
    uint64_t tail = 0;
    for (const float *v : {a, b}) {
        const auto *p = reinterpret_cast<const unsigned char *>(v);
        size_t i = 0;
        for (; i + 64 <= bytes; i += 64) {
            x0 = _mm_xor_si128(x0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)));
            x1 = _mm_xor_si128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 16)));
            x2 = _mm_xor_si128(x2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 32)));
            x3 = _mm_xor_si128(x3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 48)));
        }
        for (; i < bytes; i++) tail ^= p[i];
    }
    __m128i x = _mm_xor_si128(_mm_xor_si128(x0, x1), _mm_xor_si128(x2, x3));
    return static_cast<float>((static_cast<uint64_t>(_mm_cvtsi128_si64(x)) ^ tail) & 1);
#else
    uint64_t x = 0;
    for (const float *v : {a, b}) {
        const auto *p = reinterpret_cast<const unsigned char *>(v);
        for (size_t i = 0; i < bytes; i++) x ^= p[i];
    }
    return static_cast<float>(x & 1);
#endif
}

// Copies both vectors into a scratch buffer: read and write traffic together.
float bandwidth_memcpy(const float *a, const float *b, size_t n) noexcept {
    static std::vector<float> scratch;
    if (scratch.size() < n) scratch.resize(n);
    memcpy(scratch.data(), a, n * sizeof(float));
    memcpy(scratch.data(), b, n * sizeof(float));
    return scratch[n / 2];
}

template <float (*F)(const float *, const float *, size_t) noexcept>
void run(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    Data d(n);
    benchmark::DoNotOptimize(F(d.a.data(), d.b.data(), n)); // first touch outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(F(d.a.data(), d.b.data(), n));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 2 * sizeof(float)));
}

// 1536 floats stay in the first-level cache; 1 << 24 (64 MiB a vector) have
// to come from memory.
#define SIZES ->Arg(16)->Arg(300)->Arg(1536)->Arg(1 << 24)
BENCHMARK(run<vector_dot>) SIZES;
BENCHMARK(run<vector_dot_portable>) SIZES;
BENCHMARK(run<plain_dot>) SIZES;
BENCHMARK(run<vector_l1>) SIZES;
BENCHMARK(run<plain_l1>) SIZES;
BENCHMARK(run<vector_l2s>) SIZES;
BENCHMARK(run<plain_l2s>) SIZES;
BENCHMARK(run<vector_sc>) SIZES;
BENCHMARK(run<vector_sc_portable>) SIZES;
BENCHMARK(run<plain_sc>) SIZES;
BENCHMARK(run<bandwidth_read>) SIZES;
BENCHMARK(run<bandwidth_memcpy>) SIZES;

} // namespace
