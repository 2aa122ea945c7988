// Breadth-first walks and find over a random graph (n nodes, 10 two-way
// references out of each): 3 hops, 5 hops, the whole graph, and wexil_find
// with a limit of 100, against the same walks over a CSR adjacency (offsets
// and targets arrays, visits stamped with the walk's number) and against an
// SQLite recursive CTE over an edge table. All sides start from the same
// nodes and must reach the same number of them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "peers.hpp"
#include "ratio.hpp"
#include "wexil/wexil_db.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"
#include "wexil/wexil_traverse.h"

namespace {

constexpr unsigned kDegree = 10;
constexpr uint8_t OUT = 0;
constexpr size_t kHeads = 64;

struct Graph {
    uint32_t n;
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    std::vector<uint32_t> offsets; // CSR: the out-neighbours of id are targets[offsets[id] .. offsets[id + 1]]
    std::vector<uint32_t> targets;
    std::vector<uint32_t> heads;
    std::unique_ptr<wbench::Sqlite> sql; // made on first use

    explicit Graph(uint32_t nodes) : n(nodes) {
        // Blocks of 65536 ids; field 0 references out (inverse 1), field 1 in.
        const uint8_t schema[] = {0x00, 0x00, 0x01, 0x00, 2, 0,
                                  WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 1, 0, 0, 0, 0,
                                  WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 0, 0, 0, 0, 0};
        wexil_db_create_type(db, 1, schema, sizeof schema);
        te = wexil_get_type_by_index(db, 1);
        const WexilFieldSchema *out = wexil_get_fs_by_te_field(te, OUT);
        for (uint32_t id = 1; id <= n; id++) wexil_upsert_node(te, id);
        std::mt19937 rng(42);
        std::uniform_int_distribution<uint32_t> pick(1, n);
        offsets.assign(n + 2, 0);
        targets.reserve(size_t{n} * kDegree);
        for (uint32_t id = 1; id <= n; id++) {
            offsets[id] = static_cast<uint32_t>(targets.size());
            uint32_t a[kDegree];
            unsigned k = 0;
            while (k < kDegree) {
                const uint32_t d = pick(rng);
                bool dup = d == id;
                for (unsigned j = 0; j < k; j++) dup |= a[j] == d;
                if (!dup) a[k++] = d;
            }
            targets.insert(targets.end(), a, a + kDegree);
            wexil_fields_references_insert_tail_wupsert(db, wexil_find_node(te, id), out, te, a, kDegree);
        }
        offsets[n + 1] = static_cast<uint32_t>(targets.size());
        for (size_t i = 0; i < kHeads; i++) heads.push_back(pick(rng));
    }
    ~Graph() { wexil_db_destroy(db); }
    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;

    wbench::Sqlite &sqlite() {
        if (!sql) {
            sql = std::make_unique<wbench::Sqlite>();
            sql->exec("CREATE TABLE edge(src INTEGER NOT NULL, dst INTEGER NOT NULL, PRIMARY KEY(src, dst)) WITHOUT ROWID");
            sql->exec("BEGIN");
            sqlite3_stmt *ins = sql->prepare("INSERT INTO edge(src, dst) VALUES(?1, ?2)");
            for (uint32_t id = 1; id <= n; id++)
                for (uint32_t k = offsets[id]; k < offsets[id + 1]; k++) {
                    sqlite3_bind_int64(ins, 1, id);
                    sqlite3_bind_int64(ins, 2, targets[k]);
                    wbench::Sqlite::run(ins);
                }
            sqlite3_finalize(ins);
            sql->exec("COMMIT");
            sql->exec("ANALYZE");
        }
        return *sql;
    }
};

// One graph at a time: pairs are registered size by size, so every size is
// built once.
std::shared_ptr<Graph> graph(uint32_t n) {
    static std::shared_ptr<Graph> g;
    if (!g || g->n != n) {
        g.reset();
        g = std::make_shared<Graph>(n);
    }
    return g;
}

// What is walked: depth limit and number of nodes taken.
struct Walk {
    const char *name;
    int64_t max_depth; // INT64_MAX: no limit
    int64_t limit;     // -1: no limit (a find otherwise)
    double csr_target; // at most this many times the CSR walk
    const char *csr_target_text;
};
// Short walks pay for their setup and for the node records that a CSR walk
// does not have to read; long ones approach the cost of the visits alone.
const Walk kWalks[] = {{"bfs/3_hops", 3, -1, 3.5, "<= 3.5 x CSR walk"},
                       {"bfs/5_hops", 5, -1, 1.8, "<= 1.8 x CSR walk"},
                       {"bfs/whole_graph", INT64_MAX, -1, 2.5, "<= 2.5 x CSR walk"},
                       {"find/limit_100", INT64_MAX, 100, 3.5, "<= 3.5 x CSR walk"}};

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

int report(WexilDb *, const WexilTraverseMeta *, WexilNode *, void *arg) {
    ++*static_cast<size_t *>(arg);
    return 0;
}

size_t engine_walk(Graph &g, uint32_t head, const Walk &w) {
    WexilNode *h = wexil_find_node(g.te, head);
    if (w.limit >= 0) {
        const uint8_t path[] = {1, 1, 0, OUT};
        size_t n = 0;
        const WexilFindCb f = {report, &n, path, 0, 0, w.limit};
        wexil_find(g.db, h, &f);
        return n;
    }
    Count c{w.max_depth, 0};
    const WexilTraverseCb cb = {nullptr, nullptr, count_node, &c, nullptr, nullptr};
    wexil_traverse_field_bfs(g.db, h, &cb);
    return c.nodes;
}

// ---- CSR peer ------------------------------------------------------------------

struct CsrWalker {
    std::vector<uint32_t> stamp; // the number of the walk that last visited the node
    std::vector<uint32_t> queue;
    uint32_t walk = 0;
    explicit CsrWalker(uint32_t n) : stamp(n + 1, 0) { queue.reserve(n); }

    size_t run(const Graph &g, uint32_t head, int64_t max_depth, int64_t limit) {
        const uint32_t mark = ++walk;
        queue.clear();
        queue.push_back(head);
        stamp[head] = mark;
        size_t front = 0, level_end = 1, taken = 0;
        int64_t depth = 0;
        const uint32_t *off = g.offsets.data(), *tgt = g.targets.data();
        while (front < queue.size()) {
            const uint32_t id = queue[front++];
            if (static_cast<int64_t>(++taken) == limit) break;
            if (depth < max_depth) {
                for (uint32_t k = off[id], e = off[id + 1]; k < e; k++) {
                    const uint32_t d = tgt[k];
                    if (stamp[d] == mark) continue;
                    stamp[d] = mark;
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
};

// ---- SQLite peer -----------------------------------------------------------------

struct SqlWalker {
    sqlite3_stmt *st;
    bool bounded;
    SqlWalker(Graph &g, const Walk &w) : bounded(w.max_depth != INT64_MAX) {
        wbench::Sqlite &q = g.sqlite();
        if (bounded)
            st = q.prepare("WITH RECURSIVE r(id, d) AS (SELECT ?1, 0 UNION "
                           "SELECT e.dst, r.d + 1 FROM r JOIN edge e ON e.src = r.id WHERE r.d < ?2) "
                           "SELECT count(DISTINCT id) FROM r");
        else if (w.limit < 0)
            st = q.prepare("WITH RECURSIVE r(id) AS (SELECT ?1 UNION "
                           "SELECT e.dst FROM r JOIN edge e ON e.src = r.id) SELECT count(*) FROM r");
        else
            st = q.prepare("WITH RECURSIVE r(id) AS (SELECT ?1 UNION "
                           "SELECT e.dst FROM r JOIN edge e ON e.src = r.id) SELECT count(*) FROM "
                           "(SELECT id FROM r LIMIT ?3)");
        if (bounded) sqlite3_bind_int64(st, 2, w.max_depth);
        if (w.limit >= 0) sqlite3_bind_int64(st, 3, w.limit);
    }
    ~SqlWalker() { sqlite3_finalize(st); }
    size_t run(uint32_t head) {
        sqlite3_bind_int64(st, 1, head);
        return static_cast<size_t>(wbench::Sqlite::run(st));
    }
};

// ---- Pairs -----------------------------------------------------------------------

struct Heads {
    size_t i = 0;
    uint32_t next(const Graph &g) { return g.heads[i++ % kHeads]; }
};

wbench::Side engine_side(std::shared_ptr<Graph> g, const Walk &w) {
    auto h = std::make_shared<Heads>();
    return wbench::op("wexil", [g, h, w] { benchmark::DoNotOptimize(engine_walk(*g, h->next(*g), w)); });
}

void add(const Walk &w, int64_t n, bool sqlite) {
    wbench::Pair p;
    p.id = 5;
    p.name = w.name;
    p.peer = sqlite ? "sqlite_cte" : "csr";
    p.sizes = {n};
    p.quick_max = 100'000;
    p.target_size = 100'000;
    p.growth = true;
    p.target = sqlite ? wbench::ratio_at_most(1 / 90.0, ">= 90 x faster than SQLite CTE")
                      : wbench::ratio_at_most(w.csr_target, w.csr_target_text);
    p.setup = [w, sqlite](int64_t size) {
        auto g = graph(static_cast<uint32_t>(size));
        // The sides must agree on what they reach.
        for (size_t k = 0; k < 3; k++) {
            CsrWalker c(g->n);
            const size_t want = c.run(*g, g->heads[k], w.max_depth, w.limit);
            wbench::check(engine_walk(*g, g->heads[k], w) == want, "walk: engine against CSR");
            if (sqlite) wbench::check(SqlWalker(*g, w).run(g->heads[k]) == want, "walk: SQLite against CSR");
        }
        auto h = std::make_shared<Heads>();
        if (sqlite) {
            auto s = std::make_shared<SqlWalker>(*g, w);
            return wbench::Contest{engine_side(g, w),
                                   wbench::op("SQLite recursive CTE", [g, s, h] { benchmark::DoNotOptimize(s->run(h->next(*g))); })};
        }
        auto c = std::make_shared<CsrWalker>(g->n);
        return wbench::Contest{engine_side(g, w), wbench::op("CSR walk", [g, c, h, w] {
                                   benchmark::DoNotOptimize(c->run(*g, h->next(*g), w.max_depth, w.limit));
                               })};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(walks) {
    // 10^7 nodes would hold 10^8 two-way references (several GB on each
    // side, minutes to build): the series stops at 10^6.
    for (int64_t n : {10'000, 100'000, 1'000'000})
        for (const Walk &w : kWalks) {
            add(w, n, false);
            // The whole graph of 10^6 through the CTE takes many seconds per
            // walk; its series stops at 10^5.
            if (n <= 100'000 || w.max_depth != INT64_MAX || w.limit >= 0) add(w, n, true);
        }
}

} // namespace
