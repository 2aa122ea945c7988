// HyperLogLog: adding against an exact count in a std::unordered_set, the
// count itself, and the union's register maximum with the AVX2 kernel against
// the portable one.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_set>
#include <vector>

#include "hll/hll.hpp"
#include "wexil/wexil_hll.h"
#include "wexil/wexil_string.h"

namespace {

std::vector<uint64_t> hashes(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> v(n);
    for (auto &h : v) h = rng() | 1;
    return v;
}

void BM_HllAdd(benchmark::State &state) {
    const bool sparse = state.range(0) != 0;
    std::vector<uint64_t> hs = hashes(1 << 16);
    wexil_string *s = wexil_string_create(nullptr, HLL_HEADER_SIZE, WEXIL_STRING_MUTABLE);
    hll_init(s, 14, sparse);
    size_t i = 0;
    for (auto _ : state) {
        hll_add(s, hs[i++ & (hs.size() - 1)]);
    }
    benchmark::DoNotOptimize(*hll_count(s));
    state.SetItemsProcessed(int64_t(state.iterations()));
    wexil_string_free(s);
}
BENCHMARK(BM_HllAdd)->Arg(0)->Arg(1)->ArgName("sparse");

// Peer: the exact count, one hash table insert per element.
void BM_UnorderedSetInsert(benchmark::State &state) {
    std::vector<uint64_t> hs = hashes(1 << 16);
    std::unordered_set<uint64_t> set;
    size_t i = 0;
    for (auto _ : state) {
        set.insert(hs[i++ & (hs.size() - 1)]);
    }
    benchmark::DoNotOptimize(set.size());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_UnorderedSetInsert);

void BM_HllCount(benchmark::State &state) {
    const int p = int(state.range(0));
    wexil_string *s = wexil_string_create(nullptr, HLL_HEADER_SIZE, WEXIL_STRING_MUTABLE);
    hll_init(s, p, 0);
    for (uint64_t h : hashes(size_t{4} << p)) hll_add(s, h);
    for (auto _ : state) {
        // Marks the cache stale so every round computes.
        wexil_string_to_mstr(s, nullptr)[0] |= char(HLL_FLAG_STALE);
        benchmark::DoNotOptimize(*hll_count(s));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) << p);
    wexil_string_free(s);
}
BENCHMARK(BM_HllCount)->Arg(10)->Arg(14)->Arg(16)->ArgName("p");

template <void (*MAX)(uint8_t *, const uint8_t *, size_t)>
void BM_HllUnionMax(benchmark::State &state) {
    if (MAX == hll_max_avx2 && !hll_have_avx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    const size_t n = size_t{1} << state.range(0);
    std::mt19937 rng(1);
    std::vector<uint32_t> a(n), b(n);
    for (size_t i = 0; i < n; i++) {
        a[i] = rng() % 20;
        b[i] = rng() % 20;
    }
    for (auto _ : state) {
        MAX(reinterpret_cast<uint8_t *>(a.data()), reinterpret_cast<const uint8_t *>(b.data()), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n * 4));
}
BENCHMARK_TEMPLATE(BM_HllUnionMax, hll_max_avx2)->Arg(10)->Arg(14)->Arg(16)->ArgName("p");
BENCHMARK_TEMPLATE(BM_HllUnionMax, hll_max_portable)->Arg(10)->Arg(14)->Arg(16)->ArgName("p");

// The whole union of 8 dense estimators at p = 14, result allocation included.
void BM_HllArrayUnion(benchmark::State &state) {
    std::vector<wexil_string *> owned;
    std::vector<wexil_string> recs;
    std::vector<uint64_t> hs = hashes(8 << 12);
    for (int k = 0; k < 8; k++) {
        wexil_string *s = wexil_string_create(nullptr, HLL_HEADER_SIZE, WEXIL_STRING_MUTABLE);
        hll_init(s, 14, 0);
        for (size_t i = size_t(k); i < hs.size(); i += 8) hll_add(s, hs[i]);
        owned.push_back(s);
        recs.push_back(*s);
    }
    for (auto _ : state) {
        wexil_string u = hll_array_union(recs.data(), recs.size());
        benchmark::DoNotOptimize(u.p);
        wexil_string_free(&u);
    }
    for (wexil_string *s : owned) wexil_string_free(s);
}
BENCHMARK(BM_HllArrayUnion);

} // namespace
