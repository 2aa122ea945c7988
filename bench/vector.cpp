// Vector similarity kernels against the plain left-to-right loop the compiler
// makes of the same sum (peer), and the portable twins.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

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

template <float (*F)(const float *, const float *, size_t) noexcept>
void run(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    Data d(n);
    for (auto _ : state) benchmark::DoNotOptimize(F(d.a.data(), d.b.data(), n));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

#define SIZES ->Arg(16)->Arg(300)->Arg(1536)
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

} // namespace
