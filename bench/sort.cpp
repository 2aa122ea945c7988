// Sort indices against std::multimap: inserting and walking in order, with
// 64-bit integer keys and with text keys under a locale's collation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wexil/wexil_lang.h"
#include "wexil/wexil_sort.h"

namespace {

const void *P(size_t v) { return reinterpret_cast<const void *>(v); }

const std::vector<int64_t> &i64_keys(size_t n) {
    static std::map<size_t, std::vector<int64_t>> cache;
    auto &v = cache[n];
    if (v.empty()) {
        std::mt19937_64 rng(n);
        v.resize(n);
        for (auto &k : v) k = static_cast<int64_t>(rng());
    }
    return v;
}

const std::vector<std::string> &text_keys(size_t n) {
    static std::map<size_t, std::vector<std::string>> cache;
    auto &v = cache[n];
    if (v.empty()) {
        std::mt19937_64 rng(n);
        v.resize(n);
        for (auto &s : v)
            for (size_t len = 6 + rng() % 10; len; len--) s.push_back(static_cast<char>('a' + rng() % 26));
    }
    return v;
}

WexilSortCtx *build_i64(size_t n) {
    WexilSortCtx *c = wexil_sort_init(WEXIL_SORT_ORDER_I64_ASC);
    const auto &keys = i64_keys(n);
    for (size_t i = 0; i < n; i++) wexil_sort_insert_i64(c, keys[i], P(i));
    return c;
}

WexilSortCtx *build_text(size_t n) {
    WexilSortCtx *c = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
    wexil_sort_set_lang(c, WEXIL_LANG_EN, WEXIL_LANGS_TRANS_NONE);
    const auto &keys = text_keys(n);
    for (size_t i = 0; i < n; i++) wexil_sort_insert_text(c, keys[i].c_str(), keys[i].size(), P(i));
    return c;
}

// The peer orders texts the way a plain locale-aware map would: strcoll on
// every comparison.
struct CollLess {
    locale_t loc;
    bool operator()(const std::string &a, const std::string &b) const { return strcoll_l(a.c_str(), b.c_str(), loc) < 0; }
};
using TextMap = std::multimap<std::string, const void *, CollLess>;

void BM_SortInsertI64(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    i64_keys(n);
    for (auto _ : state) {
        WexilSortCtx *c = build_i64(n);
        state.PauseTiming();
        wexil_sort_destroy(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MultimapInsertI64(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = i64_keys(n);
    for (auto _ : state) {
        auto *m = new std::multimap<int64_t, const void *>;
        for (size_t i = 0; i < n; i++) m->emplace(keys[i], P(i));
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SortWalkI64(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    WexilSortCtx *c = build_i64(n);
    for (auto _ : state) {
        int64_t v = 0, sum = 0;
        wexil_sort_foreach_begin(c);
        while (wexil_sort_foreach_i64(c, &v)) sum += v;
        benchmark::DoNotOptimize(sum);
    }
    wexil_sort_destroy(c);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MultimapWalkI64(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = i64_keys(n);
    std::multimap<int64_t, const void *> m;
    for (size_t i = 0; i < n; i++) m.emplace(keys[i], P(i));
    for (auto _ : state) {
        int64_t sum = 0;
        for (const auto &kv : m) sum += kv.first + reinterpret_cast<intptr_t>(kv.second);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SortInsertText(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    text_keys(n);
    for (auto _ : state) {
        WexilSortCtx *c = build_text(n);
        state.PauseTiming();
        wexil_sort_destroy(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MultimapInsertText(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = text_keys(n);
    const CollLess less{wexil_lang_getlocale2(WEXIL_LANG_EN)};
    for (auto _ : state) {
        auto *m = new TextMap(less);
        for (size_t i = 0; i < n; i++) m->emplace(keys[i], P(i));
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SortWalkText(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    WexilSortCtx *c = build_text(n);
    for (auto _ : state) {
        size_t sum = 0;
        wexil_sort_foreach_begin(c);
        while (!wexil_sort_foreach_done(c)) sum += reinterpret_cast<size_t>(wexil_sort_foreach(c));
        benchmark::DoNotOptimize(sum);
    }
    wexil_sort_destroy(c);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MultimapWalkText(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = text_keys(n);
    TextMap m(CollLess{wexil_lang_getlocale2(WEXIL_LANG_EN)});
    for (size_t i = 0; i < n; i++) m.emplace(keys[i], P(i));
    for (auto _ : state) {
        size_t sum = 0;
        for (const auto &kv : m) sum += reinterpret_cast<size_t>(kv.second);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_SortInsertI64)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapInsertI64)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortWalkI64)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapWalkI64)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortInsertText)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapInsertText)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortWalkText)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapWalkText)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
