// Breadth-first walks and find over a random graph (10^6 nodes, 10 two-way
// references out of each), next to the same walks over a plain adjacency list
// (one std::vector of ids per node and a visited bitmap cleared per walk).
// Both sides start from the same nodes and must reach the same number of them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "wexil/wexil_db.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"
#include "wexil/wexil_traverse.h"

namespace {

constexpr uint32_t kNodes = 1000000;
constexpr unsigned kDegree = 10;
constexpr uint8_t OUT = 0;

struct Graph {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    std::vector<std::vector<uint32_t>> adj; // adj[id] for ids 1..kNodes
    std::vector<uint32_t> heads;

    Graph() {
        // Blocks of 65536 ids; field 0 references out (inverse 1), field 1 in.
        const uint8_t schema[] = {0x00, 0x00, 0x01, 0x00, 2, 0,
                                  WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 1, 0, 0, 0, 0,
                                  WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 0, 0, 0, 0, 0};
        wexil_db_create_type(db, 1, schema, sizeof schema);
        te = wexil_get_type_by_index(db, 1);
        const WexilFieldSchema *out = wexil_get_fs_by_te_field(te, OUT);
        for (uint32_t id = 1; id <= kNodes; id++) wexil_upsert_node(te, id);
        std::mt19937 rng(42);
        std::uniform_int_distribution<uint32_t> pick(1, kNodes);
        adj.resize(kNodes + 1);
        for (uint32_t id = 1; id <= kNodes; id++) {
            std::vector<uint32_t> &a = adj[id];
            while (a.size() < kDegree) {
                const uint32_t d = pick(rng);
                bool dup = d == id;
                for (uint32_t x : a) dup |= x == d;
                if (!dup) a.push_back(d);
            }
            wexil_fields_references_insert_tail_wupsert(db, wexil_find_node(te, id), out, te, a.data(), a.size());
        }
        for (int i = 0; i < 64; i++) heads.push_back(pick(rng));
    }
    ~Graph() { wexil_db_destroy(db); }
};

Graph &graph() {
    static Graph *g = new Graph; // built once for every benchmark of the run
    return *g;
}

// ---- libwexil ----------------------------------------------------------------

struct Count {
    int64_t max_depth;
    size_t nodes;
};

int count_node(WexilDb *, const WexilTraverseMeta *meta, WexilNode *, void *arg) {
    auto *c = static_cast<Count *>(arg);
    c->nodes++;
    return meta->depth < c->max_depth ? OUT : WEXIL_TRAVERSE_SKIP;
}

void wexil_bfs(benchmark::State &state, int64_t max_depth) {
    Graph &g = graph();
    size_t i = 0, total = 0;
    for (auto _ : state) {
        Count c{max_depth, 0};
        const WexilTraverseCb cb = {nullptr, nullptr, count_node, &c, nullptr, nullptr};
        wexil_traverse_field_bfs(g.db, wexil_find_node(g.te, g.heads[i++ % g.heads.size()]), &cb);
        total += c.nodes;
    }
    state.counters["nodes/walk"] = static_cast<double>(total) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

int report(WexilDb *, const WexilTraverseMeta *, WexilNode *, void *arg) {
    ++*static_cast<size_t *>(arg);
    return 0;
}

void BM_wexil_find_limit100(benchmark::State &state) {
    Graph &g = graph();
    const uint8_t path[] = {1, 1, 0, OUT};
    size_t i = 0, total = 0;
    for (auto _ : state) {
        size_t n = 0;
        const WexilFindCb f = {report, &n, path, 0, 0, 100};
        wexil_find(g.db, wexil_find_node(g.te, g.heads[i++ % g.heads.size()]), &f);
        total += n;
    }
    state.counters["nodes/walk"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}

// ---- Adjacency list peer -----------------------------------------------------------

// Breadth-first from head to max_depth (or until limit nodes are taken).
size_t peer_walk(const Graph &g, std::vector<uint64_t> &visited, std::vector<uint32_t> &queue, uint32_t head,
                 int64_t max_depth, size_t limit) {
    memset(visited.data(), 0, visited.size() * sizeof(uint64_t));
    queue.clear();
    queue.push_back(head);
    visited[head >> 6] |= 1ull << (head & 63);
    size_t front = 0, level_end = 1, taken = 0;
    int64_t depth = 0;
    while (front < queue.size()) {
        const uint32_t id = queue[front++];
        if (++taken == limit) break;
        if (depth < max_depth) {
            for (uint32_t d : g.adj[id]) {
                uint64_t &w = visited[d >> 6];
                const uint64_t bit = 1ull << (d & 63);
                if (w & bit) continue;
                w |= bit;
                queue.push_back(d);
            }
        }
        if (front == level_end) {
            depth++;
            level_end = queue.size();
        }
    }
    return taken;
}

void peer_bfs(benchmark::State &state, int64_t max_depth, size_t limit) {
    Graph &g = graph();
    std::vector<uint64_t> visited(kNodes / 64 + 1);
    std::vector<uint32_t> queue;
    size_t i = 0, total = 0;
    for (auto _ : state) total += peer_walk(g, visited, queue, g.heads[i++ % g.heads.size()], max_depth, limit);
    state.counters["nodes/walk"] = static_cast<double>(total) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

void BM_wexil_bfs_depth3(benchmark::State &state) { wexil_bfs(state, 3); }
void BM_adjacency_bfs_depth3(benchmark::State &state) { peer_bfs(state, 3, SIZE_MAX); }
void BM_wexil_bfs_all(benchmark::State &state) { wexil_bfs(state, INT64_MAX); }
void BM_adjacency_bfs_all(benchmark::State &state) { peer_bfs(state, INT64_MAX, SIZE_MAX); }
void BM_adjacency_find_limit100(benchmark::State &state) { peer_bfs(state, INT64_MAX, 100); }

BENCHMARK(BM_wexil_bfs_depth3);
BENCHMARK(BM_adjacency_bfs_depth3);
BENCHMARK(BM_wexil_bfs_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_adjacency_bfs_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wexil_find_limit100);
BENCHMARK(BM_adjacency_find_limit100);

} // namespace
