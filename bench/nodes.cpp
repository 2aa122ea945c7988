// Node storage through the C interface against std::map: creating nodes by
// ascending id (fresh and reused memory) and finding nodes by random id, at
// 10^4 to 10^7 nodes of one type; creating nodes in random id order and
// deleting them in random order, for information.
#include <cstdint>
#include <map>
#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "peers.hpp"
#include "ratio.hpp"
#include "wexil/wexil_db.h"
#include "wexil/wexil_node.h"

namespace {

// One type with a text field and 65536 ids per block.
const uint8_t kSchema[] = {0x00, 0x00, 0x01, 0x00, 1, 0, WEXIL_FIELD_TYPE_TEXT};
const std::vector<int64_t> kSizes = {10'000, 100'000, 1'000'000, 10'000'000};
const std::vector<int64_t> kInfoSizes = {10'000, 100'000, 1'000'000};
constexpr int64_t kQuickMax = 1'000'000;
constexpr int64_t kTargetSize = 1'000'000;

struct Engine {
    WexilDb *db = nullptr;
    WexilTypeEntry *te = nullptr;
    uint32_t next = 0;

    void open() {
        db = wexil_db_create();
        if (!db || wexil_db_create_type(db, 1, kSchema, sizeof kSchema) != 0) abort();
        te = wexil_get_type_by_index(db, 1);
        next = 0;
    }
    void close() {
        wexil_db_destroy(db);
        db = nullptr;
    }
    void fill(uint32_t n) {
        for (uint32_t id = 1; id <= n; id++)
            if (!wexil_upsert_node(te, id)) abort();
    }
    void delete_all(uint32_t n) {
        for (uint32_t id = 1; id <= n; id++) wexil_del_node(db, te, wexil_find_node(te, id));
        next = 0;
    }
    ~Engine() {
        if (db) close();
    }
};

// What a node record holds besides its index links: a field container
// pointer, the id, the type and a label.
struct PeerNode {
    void *fields;
    uint32_t id;
    uint16_t type;
    uint16_t label;
};

using wbench::BumpAlloc;
using wbench::BumpArena;

using PlainMap = std::map<uint32_t, PeerNode>;
using BumpMap = std::map<uint32_t, PeerNode, std::less<uint32_t>, BumpAlloc<std::pair<const uint32_t, PeerNode>>>;

template <class Map>
void map_append(Map &m, uint32_t id) {
    benchmark::DoNotOptimize(&m.emplace_hint(m.end(), id, PeerNode{nullptr, id, 1, 0})->second);
}

// Engine side of the creation pairs: every batch creates ids 1..n into a
// new database, whose node pool maps fresh slabs.
wbench::Side engine_create_cold() {
    auto e = std::make_shared<Engine>();
    wbench::Side s = wbench::op("wexil", [e] { benchmark::DoNotOptimize(wexil_upsert_node(e->te, ++e->next)); });
    s.with_before([e] { e->open(); }).with_after([e] { e->close(); });
    return s;
}

void add_create(const char *peer, wbench::Target target, std::function<wbench::Side(int64_t)> make_peer,
                std::function<wbench::Side(int64_t)> make_engine = nullptr) {
    wbench::Pair p;
    p.id = 1;
    p.name = "node_create/ascending";
    p.peer = peer;
    p.sizes = kSizes;
    p.quick_max = kQuickMax;
    p.target_size = kTargetSize;
    p.growth = true;
    p.target = std::move(target);
    p.setup = [make_peer, make_engine](int64_t n) {
        return wbench::Contest{make_engine ? make_engine(n) : engine_create_cold(), make_peer(n),
                               static_cast<uint64_t>(n)};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(node_create) {
    add_create("std_map_hint", wbench::no_target(), [](int64_t) {
        auto m = std::make_shared<PlainMap>();
        auto next = std::make_shared<uint32_t>(0);
        wbench::Side s = wbench::op("std::map end hint", [m, next] { map_append(*m, ++*next); });
        s.with_after([m, next] { m->clear(); *next = 0; });
        return s;
    });

    add_create("std_map_bump", wbench::ratio_at_most(1.0, "<= 1.0 x bump-pool map"), [](int64_t) {
        struct St {
            BumpArena arena;
            std::optional<BumpMap> m;
            uint32_t next = 0;
        };
        auto st = std::make_shared<St>();
        wbench::Side s = wbench::op("std::map bump pool", [st] { map_append(*st->m, ++st->next); });
        s.with_before([st] { st->m.emplace(BumpAlloc<std::pair<const uint32_t, PeerNode>>(&st->arena)); })
            .with_after([st] {
                st->m.reset();
                st->arena.reset();
                st->next = 0;
            });
        return s;
    });

    // Cold against warm: the engine side above, against the engine creating
    // the same nodes into a pool whose slabs a previous round filled and
    // emptied (the nodes deleted again after every batch).
    add_create("wexil_warm", wbench::ratio_at_most(1.3, "cold <= 1.3 x warm"), [](int64_t n) {
        auto e = std::make_shared<Engine>();
        wbench::Side s = wbench::op("wexil warm", [e] { benchmark::DoNotOptimize(wexil_upsert_node(e->te, ++e->next)); });
        s.with_before([e, n] {
             if (e->db) return;
             e->open();
             e->fill(static_cast<uint32_t>(n));
             e->delete_all(static_cast<uint32_t>(n));
         }).with_after([e, n] { e->delete_all(static_cast<uint32_t>(n)); });
        return s;
    });
}

// Random ids in 1..n, read in order: the same keys for both sides.
struct Keys {
    static constexpr size_t kLen = 1u << 20;
    std::vector<uint32_t> v;
    size_t i = 0;
    explicit Keys(uint32_t n) : v(kLen) {
        std::mt19937 rng(7);
        std::uniform_int_distribution<uint32_t> d(1, n);
        for (auto &k : v) k = d(rng);
    }
    uint32_t next() { return v[i++ & (kLen - 1)]; }
};

WEXIL_RATIO_PAIR(node_find) {
    wbench::Pair p;
    p.id = 2;
    p.name = "node_find/random";
    p.peer = "std_map";
    p.sizes = kSizes;
    p.quick_max = kQuickMax;
    p.target_size = kTargetSize;
    p.growth = true;
    p.target = wbench::ratio_at_most(0.4, "<= 0.4 x std::map::find");
    p.setup = [](int64_t size) {
        const auto n = static_cast<uint32_t>(size);
        struct St {
            Engine e;
            PlainMap m;
            Keys ke, km;
            explicit St(uint32_t n) : ke(n), km(n) {}
        };
        auto st = std::make_shared<St>(n);
        st->e.open();
        st->e.fill(n);
        for (uint32_t id = 1; id <= n; id++) map_append(st->m, id);
        return wbench::Contest{
            wbench::op("wexil", [st] { benchmark::DoNotOptimize(wexil_find_node(st->e.te, st->ke.next())); }),
            wbench::op("std::map::find", [st] { benchmark::DoNotOptimize(st->m.find(st->km.next())); })};
    };
    wbench::add(std::move(p));
}

std::vector<uint32_t> shuffled_ids(uint32_t n, uint32_t seed) {
    std::vector<uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 1u);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
    return ids;
}

// Creation in random id order: every node lands inside a block's tree
// instead of next to max_node. Information only.
WEXIL_RATIO_PAIR(node_create_random) {
    wbench::Pair p;
    p.name = "node_create/random";
    p.peer = "std_map";
    // 10^7 in random order runs for minutes per size: information stops at 10^6.
    p.sizes = kInfoSizes;
    p.quick_max = kQuickMax;
    p.growth = true;
    p.target = wbench::no_target();
    p.setup = [](int64_t size) {
        const auto n = static_cast<uint32_t>(size);
        auto ids = std::make_shared<std::vector<uint32_t>>(shuffled_ids(n, 1));
        auto e = std::make_shared<Engine>();
        wbench::Side es = wbench::op("wexil", [e, ids] {
            benchmark::DoNotOptimize(wexil_upsert_node(e->te, (*ids)[e->next++]));
        });
        es.with_before([e] { e->open(); }).with_after([e] { e->close(); });
        struct M {
            PlainMap m;
            size_t i = 0;
        };
        auto m = std::make_shared<M>();
        wbench::Side ms = wbench::op("std::map::try_emplace", [m, ids] {
            const uint32_t id = (*ids)[m->i++];
            benchmark::DoNotOptimize(m->m.try_emplace(id, PeerNode{nullptr, id, 1, 0}).first);
        });
        ms.with_after([m] {
            m->m.clear();
            m->i = 0;
        });
        return wbench::Contest{std::move(es), std::move(ms), static_cast<uint64_t>(n)};
    };
    wbench::add(std::move(p));
}

// Deleting every node in random order, the node already at hand on both
// sides (a node pointer, a map iterator). Information only.
WEXIL_RATIO_PAIR(node_delete_random) {
    wbench::Pair p;
    p.name = "node_delete/random";
    p.peer = "std_map";
    p.sizes = kInfoSizes;
    p.quick_max = kQuickMax;
    p.growth = true;
    p.target = wbench::no_target();
    p.setup = [](int64_t size) {
        const auto n = static_cast<uint32_t>(size);
        auto order = std::make_shared<std::vector<uint32_t>>(shuffled_ids(n, 3));
        struct E {
            Engine e;
            std::vector<WexilNode *> nodes;
            size_t i = 0;
        };
        auto e = std::make_shared<E>();
        wbench::Side es = wbench::op("wexil", [e] { wexil_del_node(e->e.db, e->e.te, e->nodes[e->i++]); });
        es.with_before([e, n, order] {
              e->e.open();
              e->e.fill(n);
              e->nodes.clear();
              for (uint32_t id : *order) e->nodes.push_back(wexil_find_node(e->e.te, id));
              e->i = 0;
          }).with_after([e] { e->e.close(); });
        struct M {
            PlainMap m;
            std::vector<PlainMap::iterator> its;
            size_t i = 0;
        };
        auto m = std::make_shared<M>();
        wbench::Side ms = wbench::op("std::map::erase", [m] { m->m.erase(m->its[m->i++]); });
        ms.with_before([m, n, order] {
            for (uint32_t id = 1; id <= n; id++) map_append(m->m, id);
            m->its.clear();
            for (uint32_t id : *order) m->its.push_back(m->m.find(id));
            m->i = 0;
        });
        return wbench::Contest{std::move(es), std::move(ms), static_cast<uint64_t>(n)};
    };
    wbench::add(std::move(p));
}

} // namespace
