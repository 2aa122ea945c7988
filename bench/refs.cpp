// Two-way references: creating references between random nodes (10 per node
// on average, 10^4 to 10^7 of them) against a std::vector adjacency and an
// SQLite edge table; and, for information, appending N references to one node
// and removing them from the back and from the front against the vector
// adjacency. The vector peer keeps, per node, a vector of 16-byte slots
// (destination, metadata pointer) and a sorted id vector, and writes both
// sides, as the engine does. The SQLite peer keeps one row per two-way
// reference, (smaller id, larger id), with an index for each direction.
#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "peers.hpp"
#include "ratio.hpp"
#include "wexil/wexil_db.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"

namespace {

// Blocks of 2^20 ids; field 0: references to the same type, its own inverse.
constexpr uint8_t kSchema[] = {0x00, 0x00, 0x10, 0x00, 1, 0, WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 0, 0, 0, 0, 0};

// Owns one database with the reference type as type 1. te and fs are looked up once, after the
// type exists, so the timed link() does not pay for the lookup. Copying is deleted because two
// copies would destroy the same db.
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
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    // A null list counts as no references, so nodes that no pair touched add 0 to the sums in the
    // checks.
    uint32_t nr_refs(WexilNode *node) {
        const WexilNodeReferences *r = wexil_fields_get_references(db, node, fs);
        return r ? r->nr_refs : 0;
    }
    int link(WexilNode *a, WexilNode *b) { return wexil_fields_references_insert(db, a, fs, -1, 0, te, b, nullptr); }
};

struct PeerNode;
struct PeerRef {
    PeerNode *dst;
    void *meta;
};
// refs keeps the order of insertion, ids the same neighbours sorted by id. link() and unlink()
// change both together, so they have equal length.
struct PeerNode {
    uint32_t id;
    std::vector<PeerRef> refs;
    std::vector<uint32_t> ids; // sorted
};

// Slot 0 stays null so that an id is its own index. Nodes sit behind unique_ptr, which keeps their
// addresses fixed for the PeerRef::dst pointers held by other nodes.
struct Peer {
    std::vector<std::unique_ptr<PeerNode>> nodes;
    explicit Peer(size_t n) : nodes(n + 1) {
        for (size_t i = 1; i <= n; i++) nodes[i].reset(new PeerNode{static_cast<uint32_t>(i), {}, {}});
    }
    // Binary search for the place, then an insert that shifts the larger ids: 7 into {2, 5, 9}
    // lands before 9. Returns false and changes nothing when the id is already there.
    static bool add_id(PeerNode *n, uint32_t id) {
        auto it = std::lower_bound(n->ids.begin(), n->ids.end(), id);
        if (it != n->ids.end() && *it == id) return false;
        n->ids.insert(it, id);
        return true;
    }
    // dst must be linked to n. Neither search result is tested before it is erased, and erasing
    // end() is undefined.
    static void remove_one(PeerNode *n, PeerNode *dst, bool from_back) {
        n->ids.erase(std::lower_bound(n->ids.begin(), n->ids.end(), dst->id));
        auto pred = [dst](const PeerRef &r) { return r.dst == dst; };
        // Searching from the end finds a late entry at once. base() of a reverse iterator points
        // one past the element found, so with {x, y, z} a match on y has its base at z, and the -
        // 1 steps back to y.
        if (from_back)
            n->refs.erase(std::find_if(n->refs.rbegin(), n->refs.rend(), pred).base() - 1);
        else
            n->refs.erase(std::find_if(n->refs.begin(), n->refs.end(), pred));
    }
    // Both sides are updated together, so finding b in a's ids proves the pair exists in either
    // direction, and the second add_id() needs no test. a and b must differ: a self link would
    // enter one id but two refs.
    bool link(PeerNode *a, PeerNode *b) {
        if (!add_id(a, b->id)) return false;
        add_id(b, a->id);
        a->refs.push_back({b, nullptr});
        b->refs.push_back({a, nullptr});
        return true;
    }
    // from_back picks the search direction for a's list only; b's list is searched from its end.
    // In the hub pairs b holds a single reference, so the direction makes no difference there.
    void unlink(PeerNode *a, PeerNode *b, bool from_back) {
        remove_one(a, b, from_back);
        remove_one(b, a, true);
    }
};

// ---- Random two-way references --------------------------------------------------------

// refs random pairs among refs / 10 nodes (a != b), and how many distinct
// two-way references they make.
struct RandomPairs {
    uint32_t nodes;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    size_t distinct = 0;
    // Needs refs of at least 20: with a single node a always equals b and the loop below would not
    // end, and with none the modulo divides by zero. The fixed seed gives the same pairs on every
    // run.
    explicit RandomPairs(size_t refs) : nodes(static_cast<uint32_t>(refs / 10)) {
        std::mt19937 rng(42);
        pairs.reserve(refs);
        while (pairs.size() < refs) {
            uint32_t a = 1 + rng() % nodes, b = 1 + rng() % nodes;
            if (a != b) pairs.emplace_back(a, b);
        }
        std::vector<uint64_t> keys;
        keys.reserve(refs);
        // The smaller id goes into the high 32 bits, so (3, 7) and (7, 3) give the same key and
        // count once after sort and unique. The after hooks compare their counts with this number.
        for (auto [a, b] : pairs) keys.push_back(uint64_t{std::min(a, b)} << 32 | std::max(a, b));
        std::sort(keys.begin(), keys.end());
        distinct = static_cast<size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    }
};

wbench::Side engine_links(std::shared_ptr<const RandomPairs> rp) {
    struct St {
        std::unique_ptr<Store> s;
        std::vector<WexilNode *> nodes;
        size_t i = 0;
    };
    // The run, before and after functions all hold this one state through the shared_ptr, so
    // copying or moving the Side does not split it.
    auto st = std::make_shared<St>();
    wbench::Side side = wbench::op("wexil", [st, rp] {
        // Each operation consumes the next pair with no bounds test. A batch therefore must not
        // exceed pairs.size(), which add_links() ensures by setting batch_ops to the number of
        // pairs.
        auto [a, b] = rp->pairs[st->i++];
        benchmark::DoNotOptimize(st->s->link(st->nodes[a], st->nodes[b]));
    });
    // Every batch starts on a new store with all nodes already created, so the timed part is only
    // the linking. Resetting i makes each batch replay the same pairs from the first.
    side.with_before([st, rp] {
            st->s = std::make_unique<Store>();
            st->nodes.assign(rp->nodes + 1, nullptr);
            for (uint32_t id = 1; id <= rp->nodes; id++) st->nodes[id] = wexil_upsert_node(st->s->te, id);
            st->i = 0;
        })
        .with_after([st, rp] {
            // A two-way reference is counted at both of its ends, hence twice distinct. The pairs
            // (1, 2), (2, 1) and (1, 3) have two distinct references and give counts of 2, 1 and
            // 1, a sum of 4.
            size_t sum = 0;
            for (uint32_t id = 1; id <= rp->nodes; id++) sum += st->s->nr_refs(st->nodes[id]);
            wbench::check(sum == 2 * rp->distinct, "random references: engine count");
            st->s.reset();
        });
    return side;
}

wbench::Side vector_links(std::shared_ptr<const RandomPairs> rp) {
    struct St {
        std::unique_ptr<Peer> p;
        size_t i = 0;
    };
    auto st = std::make_shared<St>();
    wbench::Side side = wbench::op("vector adjacency", [st, rp] {
        auto [a, b] = rp->pairs[st->i++];
        benchmark::DoNotOptimize(st->p->link(st->p->nodes[a].get(), st->p->nodes[b].get()));
    });
    side.with_before([st, rp] {
            st->p = std::make_unique<Peer>(rp->nodes);
            st->i = 0;
        })
        .with_after([st, rp] {
            size_t sum = 0;
            // Counting ids is enough here: link() adds to ids and refs together and leaves both
            // alone for a repeated pair.
            for (uint32_t id = 1; id <= rp->nodes; id++) sum += st->p->nodes[id]->ids.size();
            wbench::check(sum == 2 * rp->distinct, "random references: vector peer count");
            st->p.reset();
        });
    return side;
}

wbench::Side sqlite_links(std::shared_ptr<const RandomPairs> rp) {
    // The destructor body runs before the members are destroyed, so the statements are finalized
    // while q still exists. Finalizing a null statement does nothing.
    struct St {
        wbench::Sqlite q;
        sqlite3_stmt *ins = nullptr, *begin = nullptr, *commit = nullptr;
        size_t i = 0;
        ~St() {
            sqlite3_finalize(ins);
            sqlite3_finalize(begin);
            sqlite3_finalize(commit);
        }
    };
    // Unlike the other two sides, the database, its table and the prepared statements are made
    // once and last for all batches; the before hook only empties the table.
    auto st = std::make_shared<St>();
    st->q.exec("CREATE TABLE edge(a INTEGER NOT NULL, b INTEGER NOT NULL, PRIMARY KEY(a, b)) WITHOUT ROWID");
    st->q.exec("CREATE INDEX edge_ba ON edge(b, a)");
    // A pair drawn twice hits the primary key and is ignored, matching the duplicate test of the
    // vector peer.
    st->ins = st->q.prepare("INSERT OR IGNORE INTO edge(a, b) VALUES(?1, ?2)");
    st->begin = st->q.prepare("BEGIN");
    st->commit = st->q.prepare("COMMIT");
    const size_t n = rp->pairs.size();
    wbench::Side side = wbench::op("SQLite edge table", [st, rp, n] {
        // The first operation opens a transaction and the last one commits it, so a whole batch is
        // one transaction and both statements are timed with it. This relies on a batch being
        // exactly n operations; a shorter one would leave the transaction open.
        if (st->i == 0) wbench::Sqlite::run(st->begin);
        auto [a, b] = rp->pairs[st->i++];
        // Binding the smaller id first sends (3, 7) and (7, 3) to the same row.
        sqlite3_bind_int64(st->ins, 1, std::min(a, b));
        sqlite3_bind_int64(st->ins, 2, std::max(a, b));
        wbench::Sqlite::run(st->ins);
        if (st->i == n) wbench::Sqlite::run(st->commit);
    });
    side.with_before([st] {
            st->q.exec("DELETE FROM edge");
            st->i = 0;
        })
        .with_after([st, rp] {
            // One row stands for both directions, so the count is compared with distinct itself,
            // not with twice that as for the other sides.
            wbench::check(static_cast<size_t>(st->q.scalar("SELECT count(*) FROM edge")) == rp->distinct,
                          "random references: SQLite count");
        });
    return side;
}

void add_links(const char *peer, wbench::Target target, std::vector<int64_t> sizes,
               wbench::Side (*make_peer)(std::shared_ptr<const RandomPairs>)) {
    wbench::Pair p;
    p.id = 4;
    p.name = "references/random_two_way";
    p.peer = peer;
    p.sizes = std::move(sizes);
    // The limit equals the quick target size, so a quick run still includes the size it judges.
    // Both size lists must contain 100,000 and 1,000,000, or the target would not be applied.
    p.quick_max = 100'000;
    p.target_size = 1'000'000;
    p.quick_target_size = 100'000;
    p.growth = true;
    p.target = std::move(target);
    // Both sides get the same pairs through a shared pointer to const. They are drawn here, before
    // any batch is timed.
    p.setup = [make_peer](int64_t refs) {
        auto rp = std::make_shared<const RandomPairs>(static_cast<size_t>(refs));
        return wbench::Contest{engine_links(rp), make_peer(rp), static_cast<uint64_t>(refs)};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(references_random) {
    add_links("vector_adjacency", wbench::ratio_at_most(1.5, "<= 1.5 x vector adjacency"),
              {10'000, 100'000, 1'000'000, 10'000'000}, vector_links);
    // 10^7 rows into two B-trees take SQLite about a minute per batch, eleven
    // batches: the SQLite series stops at 10^6.
    add_links("sqlite_edges", wbench::ratio_at_most(1 / 20.0, ">= 20 x faster than SQLite"),
              {10'000, 100'000, 1'000'000}, sqlite_links);
}

// ---- One hub: appending N references, removing them from either end ---------------------
// The list is built in ascending ids and, for removal from the front, reversed,
// so that on both sides the sorted ids lose their last element each time and
// what is measured is the reference array.

void add_hub(const char *name, std::vector<int64_t> sizes, std::function<wbench::Contest(int64_t)> setup) {
    // id keeps its 0 and the target is none, so these series are reported but not judged.
    wbench::Pair p;
    p.name = name;
    p.peer = "vector_adjacency";
    p.sizes = std::move(sizes);
    p.quick_max = 100'000;
    p.growth = true;
    p.target = wbench::no_target();
    p.setup = std::move(setup);
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(references_hub) {
    add_hub("references/hub_append", {10'000, 100'000, 1'000'000}, [](int64_t size) {
        const auto n = static_cast<uint32_t>(size);
        struct E {
            std::unique_ptr<Store> s;
            std::vector<WexilNode *> nodes;
            // The hub is id 1 and the n others are 2 to n + 1, so the counter starts at 2. For n =
            // 10,000 the last id is 10,001, and nodes needs n + 2 slots because slot 0 is unused.
            uint32_t i = 2;
        };
        auto e = std::make_shared<E>();
        wbench::Side es = wbench::op("wexil", [e] { e->s->link(e->nodes[1], e->nodes[e->i++]); });
        es.with_before([e, n] {
              e->s = std::make_unique<Store>();
              e->nodes.assign(n + 2, nullptr);
              for (uint32_t id = 1; id <= n + 1; id++) e->nodes[id] = wexil_upsert_node(e->s->te, id);
              e->i = 2;
          }).with_after([e] { e->s.reset(); });
        struct P {
            std::unique_ptr<Peer> p;
            uint32_t i = 2;
        };
        auto q = std::make_shared<P>();
        wbench::Side ps = wbench::op("vector adjacency", [q] {
            q->p->link(q->p->nodes[1].get(), q->p->nodes[q->i++].get());
        });
        ps.with_before([q, n] {
              q->p = std::make_unique<Peer>(n + 1);
              q->i = 2;
          }).with_after([q] { q->p.reset(); });
        // With n operations per batch, i ends just past the last node; more would index outside
        // the vector.
        return wbench::Contest{std::move(es), std::move(ps), n};
    });

    for (bool front : {false, true}) {
        // The peer moves the whole vector per removal from the front: beyond
        // 10^5 it runs for minutes.
        std::vector<int64_t> sizes = front ? std::vector<int64_t>{10'000, 100'000}
                                           : std::vector<int64_t>{10'000, 100'000, 1'000'000};
        add_hub(front ? "references/hub_remove_front" : "references/hub_remove_back", sizes, [front](int64_t size) {
            const auto n = static_cast<uint32_t>(size);
            struct E {
                std::unique_ptr<Store> s;
                WexilNode *hub = nullptr;
                uint32_t k = 0;
            };
            auto e = std::make_shared<E>();
            // Removes ids from n + 1 down to 2. The largest id is last in a list built in
            // ascending order and first in a reversed one, so the same sequence serves both
            // directions.
            wbench::Side es = wbench::op("wexil", [e, n] { wexil_fields_del_ref(e->s->db, e->hub, e->s->fs, n + 1 - e->k++); });
            // The list is filled in one bulk call, untimed. For the front case, n / 2 swaps of i
            // with n - 1 - i reverse it: with n = 10,000, positions 0 to 4,999 trade places with
            // 9,999 to 5,000.
            es.with_before([e, n, front] {
                  e->s = std::make_unique<Store>();
                  e->hub = wexil_upsert_node(e->s->te, 1);
                  std::vector<uint32_t> ids(n);
                  std::iota(ids.begin(), ids.end(), 2u);
                  wexil_fields_references_insert_tail_wupsert(e->s->db, e->hub, e->s->fs, e->s->te, ids.data(), n);
                  if (front)
                      for (uint32_t i = 0; i < n / 2; i++) wexil_fields_references_swap(e->hub, e->s->fs, i, n - 1 - i);
                  e->k = 0;
              }).with_after([e] {
                wbench::check(e->s->nr_refs(e->hub) == 0, "hub removal: references left");
                e->s.reset();
            });
            struct P {
                std::unique_ptr<Peer> p;
                uint32_t k = 0;
            };
            auto q = std::make_shared<P>();
            wbench::Side ps = wbench::op("vector adjacency", [q, n, front] {
                q->p->unlink(q->p->nodes[1].get(), q->p->nodes[n + 1 - q->k++].get(), !front);
            });
            ps.with_before([q, n, front] {
                  q->p = std::make_unique<Peer>(n + 1);
                  PeerNode *hub = q->p->nodes[1].get();
                  // Linking in ascending order appends to the hub's ids each time. Only refs is
                  // reversed afterwards; ids must stay sorted for the binary search in
                  // remove_one().
                  for (uint32_t i = 2; i <= n + 1; i++) q->p->link(hub, q->p->nodes[i].get());
                  if (front) std::reverse(hub->refs.begin(), hub->refs.end());
                  q->k = 0;
              }).with_after([q] { q->p.reset(); });
            return wbench::Contest{std::move(es), std::move(ps), n};
        });
    }
}

} // namespace
