// Node storage against std::map: ascending and random upserts, lookups and
// deletions of 10^4 to 10^6 nodes of one type. Both sides keep a comparable
// record (id, type, label, an empty field container) per node.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "db.hpp"
#include "wexil/wexil_node.h"

namespace {

// Times the same node operations on a Wexil type and on a std::map, in pairs that receive
// identical id sequences. Each benchmark reads the node count n from state.range(0) and builds its
// ids from 1..n, in order or shuffled with a fixed seed. Upserts and deletions use up their
// container's state, so they rebuild it in every iteration with the clock paused; lookups leave it
// unchanged and share one container built before the loop.
struct PeerNode {
    uint32_t node_id;
    uint16_t type;
    uint16_t label;
    uintptr_t data;
    uint32_t len_nr;
};
using PeerMap = std::map<uint32_t, PeerNode>;

// Blocks of 65536 ids, one text field (no storage until set).
constexpr uint8_t kSchema[] = {0x00, 0x00, 0x01, 0x00, 1, 0, 3};

// The initializer of db runs before the constructor body, so the type can be created there; te is
// fetched only after that and is used only while db exists.
struct Store {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te;
    Store() {
        wexil_db_create_type(db, 1, kSchema, sizeof kSchema);
        te = wexil_get_type_by_index(db, 1);
    }
    ~Store() { wexil_db_destroy(db); }
};

// Ids start at 1, so n = 3 gives 1, 2, 3 and id 0 is never used.
std::vector<uint32_t> ascending(size_t n) {
    std::vector<uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 1u);
    return ids;
}
// A permutation without duplicates; the same n and seed give the same order, which is what keeps
// the two sides of a pair comparable.
std::vector<uint32_t> shuffled(size_t n, uint32_t seed) {
    std::vector<uint32_t> ids = ascending(n);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
    return ids;
}

void wexil_upsert_all(benchmark::State &state, const std::vector<uint32_t> &ids) {
    for (auto _ : state) {
        state.PauseTiming();
        // A new store per iteration keeps every upsert an insertion; in a reused one, later passes
        // would only meet existing ids. It lives on the heap so that its destruction can fall
        // inside the paused section below.
        auto *s = new Store;
        state.ResumeTiming();
        for (uint32_t id : ids) benchmark::DoNotOptimize(wexil_upsert_node(s->te, id));
        state.PauseTiming();
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}

void map_upsert_all(benchmark::State &state, const std::vector<uint32_t> &ids, bool hint_end) {
    for (auto _ : state) {
        state.PauseTiming();
        auto *m = new PeerMap;
        state.ResumeTiming();
        for (uint32_t id : ids) {
            // Ascending ids always belong just before end(), so the hint spares the descent
            // through the tree. Random ids gain nothing from it and take the ordinary search.
            auto it = hint_end ? m->emplace_hint(m->end(), id, PeerNode{id, 1, 0, 0, 0})
                               : m->try_emplace(id, PeerNode{id, 1, 0, 0, 0}).first;
            benchmark::DoNotOptimize(it);
        }
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}

void BM_WexilUpsertAscending(benchmark::State &state) {
    wexil_upsert_all(state, ascending(static_cast<size_t>(state.range(0))));
}
void BM_MapUpsertAscending(benchmark::State &state) {
    map_upsert_all(state, ascending(static_cast<size_t>(state.range(0))), true);
}
void BM_WexilUpsertRandom(benchmark::State &state) {
    wexil_upsert_all(state, shuffled(static_cast<size_t>(state.range(0)), 1));
}
void BM_MapUpsertRandom(benchmark::State &state) {
    map_upsert_all(state, shuffled(static_cast<size_t>(state.range(0)), 1), false);
}

void BM_WexilFind(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    Store s;
    for (uint32_t id : ascending(n)) wexil_upsert_node(s.te, id);
    // The probes are a permutation of the stored ids, so every lookup hits, in an order unrelated
    // to insertion.
    std::vector<uint32_t> probes = shuffled(n, 2);
    for (auto _ : state)
        for (uint32_t id : probes) benchmark::DoNotOptimize(wexil_find_node(s.te, id));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_MapFind(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    PeerMap m;
    for (uint32_t id : ascending(n)) m.emplace_hint(m.end(), id, PeerNode{id, 1, 0, 0, 0});
    std::vector<uint32_t> probes = shuffled(n, 2);
    for (auto _ : state)
        for (uint32_t id : probes) benchmark::DoNotOptimize(m.find(id));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_WexilDelete(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint32_t> order = shuffled(n, 3);
    std::vector<WexilNode *> nodes(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto *s = new Store;
        for (uint32_t id : ascending(n)) wexil_upsert_node(s->te, id);
        // Pointers are resolved before the clock resumes, so only deletion is timed. They must be
        // collected again for each new store, and each has to stay valid while other nodes are
        // deleted.
        for (size_t i = 0; i < n; i++) nodes[i] = wexil_find_node(s->te, order[i]);
        state.ResumeTiming();
        for (WexilNode *node : nodes) wexil_del_node(s->db, s->te, node);
        state.PauseTiming();
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_MapDelete(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint32_t> order = shuffled(n, 3);
    std::vector<PeerMap::iterator> its(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto *m = new PeerMap;
        for (uint32_t id : ascending(n)) m->emplace_hint(m->end(), id, PeerNode{id, 1, 0, 0, 0});
        // Erasing from a std::map invalidates only the erased element's iterator, so the remaining
        // saved ones stay usable.
        for (size_t i = 0; i < n; i++) its[i] = m->find(order[i]);
        state.ResumeTiming();
        for (auto it : its) m->erase(it);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Runs each benchmark at n = 10000, 100000 and 1000000.
#define NODE_STORE_BENCH(fn) BENCHMARK(fn)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond)
NODE_STORE_BENCH(BM_WexilUpsertAscending);
NODE_STORE_BENCH(BM_MapUpsertAscending);
NODE_STORE_BENCH(BM_WexilUpsertRandom);
NODE_STORE_BENCH(BM_MapUpsertRandom);
NODE_STORE_BENCH(BM_WexilFind);
NODE_STORE_BENCH(BM_MapFind);
NODE_STORE_BENCH(BM_WexilDelete);
NODE_STORE_BENCH(BM_MapDelete);

} // namespace
