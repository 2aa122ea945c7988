// Two-way references against a std::vector adjacency: appending N references
// to one node, removing them from the back and from the front, and creating
// 10^6 references between random nodes. The peer keeps, per node, a vector of
// 16-byte slots (destination, metadata pointer) and a sorted id vector, and
// writes both sides, as the engine does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "db.hpp"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"

namespace {

// Blocks of 2^20 ids; field 0: references to the same type, its own inverse.
constexpr uint8_t kSchema[] = {0x00, 0x00, 0x10, 0x00, 1, 0, WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 0, 0, 0, 0, 0};

struct Store {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te;
    const WexilFieldSchema *fs;
    Store() {
        wexil_db_create_type(db, 1, kSchema, sizeof kSchema);
        te = wexil_get_type_by_index(db, 1);
        fs = wexil_get_fs_by_te_field(te, 0);
    }
    ~Store() { wexil_db_destroy(db); }
    int link(WexilNode *a, WexilNode *b) { return wexil_fields_references_insert(db, a, fs, -1, 0, te, b, nullptr); }
};

struct PeerNode;
struct PeerRef {
    PeerNode *dst;
    void *meta;
};
struct PeerNode {
    uint32_t id;
    std::vector<PeerRef> refs;
    std::vector<uint32_t> ids; // sorted
};

struct Peer {
    std::vector<std::unique_ptr<PeerNode>> nodes;
    explicit Peer(size_t n) : nodes(n + 1) {
        for (size_t i = 1; i <= n; i++) nodes[i].reset(new PeerNode{static_cast<uint32_t>(i), {}, {}});
    }
    static bool add_id(PeerNode *n, uint32_t id) {
        auto it = std::lower_bound(n->ids.begin(), n->ids.end(), id);
        if (it != n->ids.end() && *it == id) return false;
        n->ids.insert(it, id);
        return true;
    }
    static void remove_one(PeerNode *n, PeerNode *dst, bool from_back) {
        n->ids.erase(std::lower_bound(n->ids.begin(), n->ids.end(), dst->id));
        auto pred = [dst](const PeerRef &r) { return r.dst == dst; };
        if (from_back)
            n->refs.erase(std::find_if(n->refs.rbegin(), n->refs.rend(), pred).base() - 1);
        else
            n->refs.erase(std::find_if(n->refs.begin(), n->refs.end(), pred));
    }
    bool link(PeerNode *a, PeerNode *b) {
        if (!add_id(a, b->id)) return false;
        add_id(b, a->id);
        a->refs.push_back({b, nullptr});
        b->refs.push_back({a, nullptr});
        return true;
    }
    void unlink(PeerNode *a, PeerNode *b, bool from_back) {
        remove_one(a, b, from_back);
        remove_one(b, a, true);
    }
};

// ---- Appending N references to one node ----------------------------------------------

void BM_WexilAppend(benchmark::State &state) {
    uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto *s = new Store;
        std::vector<WexilNode *> nodes(n + 2);
        for (uint32_t i = 1; i <= n + 1; i++) nodes[i] = wexil_upsert_node(s->te, i);
        state.ResumeTiming();
        for (uint32_t i = 2; i <= n + 1; i++) s->link(nodes[1], nodes[i]);
        state.PauseTiming();
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_PeerAppend(benchmark::State &state) {
    uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto *p = new Peer(n + 1);
        state.ResumeTiming();
        for (uint32_t i = 2; i <= n + 1; i++) p->link(p->nodes[1].get(), p->nodes[i].get());
        state.PauseTiming();
        delete p;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// ---- Removing them from the back or the front --------------------------------------------
// The list is built in ascending ids and, for removal from the front, reversed,
// so that on both sides the sorted ids lose their last element each time and
// what is measured is the reference array.

void wexil_remove(benchmark::State &state, bool front) {
    uint32_t n = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 2u);
    for (auto _ : state) {
        state.PauseTiming();
        auto *s = new Store;
        WexilNode *hub = wexil_upsert_node(s->te, 1);
        wexil_fields_references_insert_tail_wupsert(s->db, hub, s->fs, s->te, ids.data(), n);
        if (front)
            for (uint32_t i = 0; i < n / 2; i++) wexil_fields_references_swap(hub, s->fs, i, n - 1 - i);
        state.ResumeTiming();
        for (uint32_t k = 0; k < n; k++) wexil_fields_del_ref(s->db, hub, s->fs, n + 1 - k);
        state.PauseTiming();
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void peer_remove(benchmark::State &state, bool front) {
    uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto *p = new Peer(n + 1);
        PeerNode *hub = p->nodes[1].get();
        for (uint32_t i = 2; i <= n + 1; i++) p->link(hub, p->nodes[i].get());
        if (front) std::reverse(hub->refs.begin(), hub->refs.end());
        state.ResumeTiming();
        for (uint32_t k = 0; k < n; k++) p->unlink(hub, p->nodes[n + 1 - k].get(), !front);
        state.PauseTiming();
        delete p;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_WexilRemoveBack(benchmark::State &state) { wexil_remove(state, false); }
void BM_PeerRemoveBack(benchmark::State &state) { peer_remove(state, false); }
void BM_WexilRemoveFront(benchmark::State &state) { wexil_remove(state, true); }
void BM_PeerRemoveFront(benchmark::State &state) { peer_remove(state, true); }

// ---- 10^6 two-way references between random nodes -----------------------------------------

constexpr uint32_t kRandomNodes = 100000;
constexpr uint32_t kRandomRefs = 1000000;

std::vector<std::pair<uint32_t, uint32_t>> random_pairs() {
    std::mt19937 rng(42);
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(kRandomRefs);
    while (pairs.size() < kRandomRefs) {
        uint32_t a = 1 + rng() % kRandomNodes, b = 1 + rng() % kRandomNodes;
        if (a != b) pairs.emplace_back(a, b);
    }
    return pairs;
}

void BM_WexilRandomLinks(benchmark::State &state) {
    auto pairs = random_pairs();
    for (auto _ : state) {
        state.PauseTiming();
        auto *s = new Store;
        std::vector<WexilNode *> nodes(kRandomNodes + 1);
        for (uint32_t i = 1; i <= kRandomNodes; i++) nodes[i] = wexil_upsert_node(s->te, i);
        state.ResumeTiming();
        for (auto [a, b] : pairs) benchmark::DoNotOptimize(s->link(nodes[a], nodes[b]));
        state.PauseTiming();
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRandomRefs));
}
void BM_PeerRandomLinks(benchmark::State &state) {
    auto pairs = random_pairs();
    for (auto _ : state) {
        state.PauseTiming();
        auto *p = new Peer(kRandomNodes);
        state.ResumeTiming();
        for (auto [a, b] : pairs) benchmark::DoNotOptimize(p->link(p->nodes[a].get(), p->nodes[b].get()));
        state.PauseTiming();
        delete p;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRandomRefs));
}

#define REFS_BENCH(fn, hi) BENCHMARK(fn)->RangeMultiplier(10)->Range(10000, hi)->Unit(benchmark::kMillisecond)
REFS_BENCH(BM_WexilAppend, 1000000);
REFS_BENCH(BM_PeerAppend, 1000000);
REFS_BENCH(BM_WexilRemoveBack, 1000000);
REFS_BENCH(BM_PeerRemoveBack, 1000000);
// The peer moves the whole vector per removal: beyond 10^5 it runs for minutes.
REFS_BENCH(BM_WexilRemoveFront, 1000000);
REFS_BENCH(BM_PeerRemoveFront, 100000);
BENCHMARK(BM_WexilRandomLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerRandomLinks)->Unit(benchmark::kMillisecond);

} // namespace
