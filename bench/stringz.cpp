// Comparison of a compressed string with a plain one: the streaming compare
// behind wexil_string_cmp, which inflates only up to the first difference,
// against its peer, decompressing the whole text and then comparing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "wexil/wexil_string.h"

namespace {

std::string words(size_t n) {
    static const char *const vocab[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ",
                                        "eta ",   "theta ", "iota ", "kappa ", "lambda ", "mu "};
    std::string s;
    uint64_t x = 42;
    while (s.size() < n) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s += vocab[x % 12];
    }
    s.resize(n);
    return s;
}

// A compressed text of range(0) bytes and a plain one that differs from it at
// range(1) (0: only at the last byte, so the whole text is read).
struct Pair {
    wexil_string *z, *plain;
    Pair(size_t n, size_t diff_at) {
        std::string t = words(n);
        z = wexil_string_createz(t.c_str(), t.size() + 1, 0);
        t[diff_at ? diff_at : n - 1] = '~';
        plain = wexil_string_create(t.c_str(), t.size() + 1, 0);
    }
    ~Pair() {
        wexil_string_free(z);
        wexil_string_free(plain);
    }
};

void args(benchmark::internal::Benchmark *b) {
    for (int64_t n : {int64_t{16} << 10, int64_t{256} << 10, int64_t{4} << 20})
        for (int64_t at : {int64_t{100}, int64_t{0}}) b->Args({n, at});
}

void BM_StringzCmpStreaming(benchmark::State &state) {
    Pair p(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(wexil_string_cmp(p.z, p.plain));
}
BENCHMARK(BM_StringzCmpStreaming)->Apply(args);

void BM_StringzCmpDecompressThenMemcmp(benchmark::State &state) {
    Pair p(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    size_t plain_len;
    const char *plain = wexil_string_to_str(p.plain, &plain_len);
    for (auto _ : state) {
        size_t u = wexil_string_getz_ulen(p.z);
        auto *buf = static_cast<char *>(wexil_malloc(u));
        if (wexil_string_decompress(p.z, buf) != 0) state.SkipWithError("decompression failed");
        benchmark::DoNotOptimize(memcmp(buf, plain, wexil_min(u, plain_len)));
        wexil_free(buf);
    }
}
BENCHMARK(BM_StringzCmpDecompressThenMemcmp)->Apply(args);

} // namespace
