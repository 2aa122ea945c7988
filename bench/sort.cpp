// Sort indices against std::multimap: inserting and walking in order, with
// 64-bit integer keys and with text keys under a locale's collation; double
// keys inserted, walked, removed and compacted; and case-folded German texts
// against std::sort over the strxfrm_l keys of the folded texts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wexil/wexil_alloc.h"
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

// ---- Double keys ------------------------------------------------------------

const std::vector<double> &double_keys(size_t n) {
    static std::map<size_t, std::vector<double>> cache;
    auto &v = cache[n];
    if (v.empty()) {
        std::mt19937_64 rng(n + 1);
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        v.resize(n);
        for (auto &k : v) k = d(rng);
    }
    return v;
}

WexilSortCtx *build_double(size_t n) {
    WexilSortCtx *c = wexil_sort_init(WEXIL_SORT_ORDER_DOUBLE_ASC);
    const auto &keys = double_keys(n);
    for (size_t i = 0; i < n; i++) wexil_sort_insert_double(c, keys[i], P(i));
    return c;
}

using DoubleMap = std::multimap<double, const void *>;

DoubleMap *build_double_map(size_t n) {
    auto *m = new DoubleMap;
    const auto &keys = double_keys(n);
    for (size_t i = 0; i < n; i++) m->emplace(keys[i], P(i));
    return m;
}

void BM_SortInsertDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    double_keys(n);
    for (auto _ : state) {
        WexilSortCtx *c = build_double(n);
        state.PauseTiming();
        wexil_sort_destroy(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MultimapInsertDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    double_keys(n);
    for (auto _ : state) {
        DoubleMap *m = build_double_map(n);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SortWalkDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    WexilSortCtx *c = build_double(n);
    for (auto _ : state) {
        double v = 0, sum = 0;
        wexil_sort_foreach_begin(c);
        while (wexil_sort_foreach_double(c, &v)) sum += v;
        benchmark::DoNotOptimize(sum);
    }
    wexil_sort_destroy(c);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MultimapWalkDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    DoubleMap *m = build_double_map(n);
    for (auto _ : state) {
        double sum = 0;
        for (const auto &kv : *m) sum += kv.first;
        benchmark::DoNotOptimize(sum);
    }
    delete m;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Every pair removed by key and payload, in insertion order.
void BM_SortRemoveAllDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = double_keys(n);
    for (auto _ : state) {
        state.PauseTiming();
        WexilSortCtx *c = build_double(n);
        state.ResumeTiming();
        for (size_t i = 0; i < n; i++) wexil_sort_remove_double(c, keys[i], P(i));
        state.PauseTiming();
        wexil_sort_destroy(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_MultimapRemoveAllDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = double_keys(n);
    for (auto _ : state) {
        state.PauseTiming();
        DoubleMap *m = build_double_map(n);
        state.ResumeTiming();
        for (size_t i = 0; i < n; i++) {
            auto range = m->equal_range(keys[i]);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == P(i)) {
                    m->erase(it);
                    break;
                }
        }
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Half the pairs removed at random leave the pool fragmented; defrag lays the
// rest out by key. The peer rebuilds the same index from the surviving pairs.
struct Fragmented {
    WexilSortCtx *c;
    std::vector<size_t> kept;
    explicit Fragmented(size_t n) : c(build_double(n)) {
        const auto &keys = double_keys(n);
        std::mt19937_64 rng(3);
        for (size_t i = 0; i < n; i++) {
            if (rng() & 1)
                wexil_sort_remove_double(c, keys[i], P(i));
            else
                kept.push_back(i);
        }
    }
};

void BM_SortDefragDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    size_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fragmented f(n);
        items += f.kept.size();
        state.ResumeTiming();
        benchmark::DoNotOptimize(wexil_sort_defrag(f.c));
        state.PauseTiming();
        wexil_sort_destroy(f.c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(items));
}

void BM_SortRebuildDouble(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = double_keys(n);
    size_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fragmented f(n);
        items += f.kept.size();
        state.ResumeTiming();
        WexilSortCtx *fresh = wexil_sort_init(WEXIL_SORT_ORDER_DOUBLE_ASC);
        for (size_t i : f.kept) wexil_sort_insert_double(fresh, keys[i], P(i));
        state.PauseTiming();
        wexil_sort_destroy(fresh);
        wexil_sort_destroy(f.c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(items));
}

BENCHMARK(BM_SortInsertDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapInsertDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortWalkDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapWalkDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortRemoveAllDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapRemoveAllDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortDefragDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortRebuildDouble)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---- Case-folded German texts ------------------------------------------------

const std::vector<std::string> &german_texts(size_t n) {
    static std::map<size_t, std::vector<std::string>> cache;
    auto &v = cache[n];
    if (v.empty()) {
        static const char *const words[] = {"Grüße", "STRASSE", "straße", "Köln", "ÄRGER", "über",  "Öl",
                                            "Müller", "mueller", "Zürich", "apfel", "Äpfel", "Tür", "TOR"};
        std::mt19937_64 rng(n + 2);
        v.resize(n);
        for (auto &s : v) {
            for (size_t w = 1 + rng() % 3; w; w--) {
                if (!s.empty()) s += ' ';
                s += words[rng() % 14];
            }
            s += std::to_string(rng() % 1000);
        }
    }
    return v;
}

void BM_SortInsertGermanTolower(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &texts = german_texts(n);
    for (auto _ : state) {
        WexilSortCtx *c = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
        wexil_sort_set_lang(c, WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
        for (size_t i = 0; i < n; i++) wexil_sort_insert_text(c, texts[i].c_str(), texts[i].size(), P(i));
        state.PauseTiming();
        wexil_sort_destroy(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Peer: fold every text, take its strxfrm_l key under the same locale, and
// sort the (key, payload) pairs once.
using KeyedTexts = std::vector<std::pair<std::string, const void *>>;

KeyedTexts sort_german_keys(const std::vector<std::string> &texts) {
    const locale_t de = wexil_lang_getlocale2(WEXIL_LANG_DE);
    const wctrans_t lower = wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
    KeyedTexts keyed(texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        char *folded = wexil_mbstrans(de, texts[i].c_str(), texts[i].size(), lower);
        std::string &key = keyed[i].first;
        key.resize(strxfrm_l(nullptr, folded, 0, de) + 1);
        key.resize(strxfrm_l(key.data(), folded, key.size(), de));
        keyed[i].second = P(i);
        wexil_free(folded);
    }
    std::sort(keyed.begin(), keyed.end());
    return keyed;
}

void BM_StdSortStrxfrmGermanTolower(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &texts = german_texts(n);
    for (auto _ : state) {
        KeyedTexts keyed = sort_german_keys(texts);
        benchmark::DoNotOptimize(keyed.data());
        state.PauseTiming();
        keyed = KeyedTexts();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SortWalkGermanTolower(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &texts = german_texts(n);
    WexilSortCtx *c = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
    wexil_sort_set_lang(c, WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
    for (size_t i = 0; i < n; i++) wexil_sort_insert_text(c, texts[i].c_str(), texts[i].size(), P(i));
    for (auto _ : state) {
        size_t sum = 0;
        wexil_sort_foreach_begin(c);
        while (!wexil_sort_foreach_done(c)) sum += reinterpret_cast<size_t>(wexil_sort_foreach(c));
        benchmark::DoNotOptimize(sum);
    }
    wexil_sort_destroy(c);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SortedVectorWalkGermanTolower(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const KeyedTexts keyed = sort_german_keys(german_texts(n));
    for (auto _ : state) {
        size_t sum = 0;
        for (const auto &kv : keyed) sum += reinterpret_cast<size_t>(kv.second);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_SortRemoveAllGermanTolower(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &texts = german_texts(n);
    for (auto _ : state) {
        state.PauseTiming();
        WexilSortCtx *c = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
        wexil_sort_set_lang(c, WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
        for (size_t i = 0; i < n; i++) wexil_sort_insert_text(c, texts[i].c_str(), texts[i].size(), P(i));
        state.ResumeTiming();
        for (size_t i = 0; i < n; i++) wexil_sort_remove_text(c, texts[i].c_str(), texts[i].size(), P(i));
        state.PauseTiming();
        wexil_sort_destroy(c);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_SortInsertGermanTolower)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortStrxfrmGermanTolower)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortWalkGermanTolower)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedVectorWalkGermanTolower)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortRemoveAllGermanTolower)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
