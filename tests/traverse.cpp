// Walk marks, breadth-first walks over reference and weak reference fields
// (order, depths, cycles, callback results, nesting, the generation wrap, bad
// fields) and the walk over a type's nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/trx.hpp"
#include "walk_fixture.hpp"
#include "wexil/wexil_refs.h"

namespace {

// ---- Marks -----------------------------------------------------------------

TEST(Trx, BitsAreHandedOutInOrderAndGenerationAdvancesWhenAllEnd) {
    WexilDb *db = wexil_db_create();
    trx marks[7];
    for (unsigned i = 0; i < 7; i++) {
        ASSERT_EQ(Trx_Begin(db, &marks[i]), 0);
        EXPECT_EQ(trx_id(marks[i]), 0);
        EXPECT_EQ(trx_bits(marks[i]), 1u << i);
    }
    trx eighth;
    EXPECT_EQ(Trx_Begin(db, &eighth), -1);
    // Ended out of order: the generation holds until the last one.
    for (unsigned i : {3u, 0u, 6u, 1u, 2u, 5u}) {
        Trx_End(db, &marks[i]);
        EXPECT_EQ(db->trx_state.id, 0);
    }
    // Bits are not reused while the generation lasts, even those of ended walks.
    EXPECT_EQ(Trx_Begin(db, &eighth), -1);
    Trx_End(db, &marks[4]);
    EXPECT_EQ(db->trx_state.id, 1);
    EXPECT_EQ(db->trx_state.active, 0);
    EXPECT_EQ(db->trx_state.ended, 0);
    ASSERT_EQ(Trx_Begin(db, &marks[0]), 0);
    EXPECT_EQ(marks[0].label, trx_make(1, 1).label);
    Trx_End(db, &marks[0]);
    wexil_db_destroy(db);
}

TEST(Trx, VisitTable) {
    const trx mark = trx_make(5, 0x04);
    struct Case {
        trx label;
        int first;
        uint16_t after;
    } cases[] = {
        {trx_make(0, 0), 1, trx_make(5, 0x04).label},    // fresh node
        {trx_make(4, 0x7f), 1, trx_make(5, 0x04).label}, // stale: overwritten
        {trx_make(5, 0x03), 1, trx_make(5, 0x07).label}, // other walks of this generation kept
        {trx_make(5, 0x04), 0, trx_make(5, 0x04).label}, // seen
        {trx_make(5, 0x0c), 0, trx_make(5, 0x0c).label},
    };
    for (const Case &c : cases) {
        trx label = c.label;
        EXPECT_EQ(Trx_Visit(&mark, &label), c.first) << std::hex << c.label.label;
        EXPECT_EQ(label.label, c.after) << std::hex << c.label.label;
    }
}

// ---- Breadth-first walks -----------------------------------------------------

using Walk = WalkDb;

TEST_F(Walk, OrderDepthsAndCyclesVisitedOnce) {
    six();
    int r = -1;
    // 4 -> 1 closes a cycle and 3 -> 4 reaches 4 a second time: neither gets a
    // child callback.
    EXPECT_EQ(walk(db, n(1), &r), "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3");
    EXPECT_EQ(r, 0);
    // A second walk is not affected by the first one's visits.
    EXPECT_EQ(walk(db, n(4)), "h4@0 n4@0 c1@0 n1@1 c2@1 c3@1 n2@2 n3@2 c5@2 n5@3 c6@3 n6@4");
    EXPECT_EQ(db->trx_state.active, 0);
}

TEST_F(Walk, DepthLimitsByNodeCallback) {
    six();
    struct Case {
        int64_t limit;
        const char *nodes;
    } cases[] = {{0, "n1@0"},
                 {1, "n1@0 n2@1 n3@1"},
                 {2, "n1@0 n2@1 n3@1 n4@2 n5@2"},
                 {3, "n1@0 n2@1 n3@1 n4@2 n5@2 n6@3"},
                 {100, "n1@0 n2@1 n3@1 n4@2 n5@2 n6@3"}};
    for (const Case &c : cases) {
        Log l;
        l.node = [&](WexilDb *, const WexilTraverseMeta *m, WexilNode *) {
            return m->depth < c.limit ? OUT : WEXIL_TRAVERSE_SKIP;
        };
        const WexilTraverseCb cb = {nullptr, nullptr, Log::on_node, &l, nullptr, nullptr};
        EXPECT_EQ(wexil_traverse_field_bfs(db, n(1), &cb), 0);
        EXPECT_EQ(l.text, c.nodes) << "limit " << c.limit;
    }
}

TEST_F(Walk, RefusedChildIsNotOfferedAgainThroughAnotherParent) {
    link(10, {11, 12});
    link(11, {13});
    link(12, {13});
    link(13, {14});
    Log l;
    l.child = [](WexilDb *, const WexilTraverseMeta *, WexilNode *nd) {
        return wexil_get_node_id(nd) == 13 ? WEXIL_TRAVERSE_SKIP : 0;
    };
    EXPECT_EQ(walk(db, n(10), nullptr, l), "h10@0 n10@0 c11@0 c12@0 n11@1 c13@1 n12@1");
}

TEST_F(Walk, EmptySingleReferenceStillCountsForItsDepth) {
    link(20, {21, 22, 23});
    set_next(22, 24);
    set_next(23, 25);
    set_next(24, 26);
    Log l;
    l.node = [](WexilDb *, const WexilTraverseMeta *, WexilNode *nd) { return wexil_get_node_id(nd) == 20 ? OUT : NEXT; };
    EXPECT_EQ(walk(db, n(20), nullptr, l),
              "h20@0 n20@0 c21@0 c22@0 c23@0 n21@1 n22@1 c24@1 n23@1 c25@1 n24@2 c26@2 n25@2 n26@3");
    ASSERT_EQ(l.child_meta.size(), 6u);
    for (const WexilFields *m : l.child_meta) EXPECT_EQ(m, nullptr);
}

TEST_F(Walk, CallbackResultsThatEndOrPrune) {
    six();
    struct Case {
        const char *name;
        char which;   // 'h', 'n' or 'c'
        uint32_t at;  // node id the result is given for
        int result;
        const char *log;
    } cases[] = {
        {"head -1 ends", 'h', 1, -1, "h1@0"},
        {"head -9 ends", 'h', 1, -9, "h1@0"},
        {"head 5 goes on", 'h', 1, 5, "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3"},
        {"node -2 ends", 'n', 2, WEXIL_TRAVERSE_STOP, "h1@0 n1@0 c2@0 c3@0 n2@1"},
        {"node -1 prunes", 'n', 2, WEXIL_TRAVERSE_SKIP,
         "h1@0 n1@0 c2@0 c3@0 n2@1 n3@1 c4@1 c5@1 n4@2 n5@2 c6@2 n6@3"},
        {"node -7 prunes", 'n', 3, -7, "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 n4@2"},
        {"node 256 is field 0", 'n', 5, 256, "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3"},
        {"child -2 ends", 'c', 3, WEXIL_TRAVERSE_STOP, "h1@0 n1@0 c2@0 c3@0"},
        {"child -3 queues", 'c', 3, -3, "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3"},
    };
    for (const Case &c : cases) {
        Log l;
        NodeFn fn = [&](WexilDb *, const WexilTraverseMeta *, WexilNode *nd) {
            return wexil_get_node_id(nd) == c.at ? c.result : (c.which == 'n' ? OUT : 0);
        };
        (c.which == 'h' ? l.head : c.which == 'n' ? l.node : l.child) = fn;
        int r = -1;
        EXPECT_EQ(walk(db, n(1), &r, l), c.log) << c.name;
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(db->trx_state.active, 0) << c.name;
    }
}

TEST_F(Walk, NullCallbacksFollowFieldZeroAndAcceptAll) {
    six();
    const WexilTraverseCb none = {};
    EXPECT_EQ(wexil_traverse_field_bfs(db, n(1), &none), 0);
    // Only the node callback given: it still sees every node once.
    Log l;
    const WexilTraverseCb only_node = {nullptr, nullptr, Log::on_node, &l, nullptr, nullptr};
    EXPECT_EQ(wexil_traverse_field_bfs(db, n(1), &only_node), 0);
    EXPECT_EQ(l.text, "n1@0 n2@1 n3@1 n4@2 n5@2 n6@3");
}

// Starts a walk from inside the node callback of the walk one level up.
struct Nest {
    WexilNode *head;
    int levels;
    std::vector<int> results;
    std::vector<std::string> logs;

    static int start(WexilDb *db, Nest *nest) {
        Log l;
        l.node = [nest](WexilDb *d, const WexilTraverseMeta *m, WexilNode *) {
            if (m->depth == 0 && static_cast<int>(nest->results.size()) < nest->levels) {
                nest->results.push_back(0);
                const size_t slot = nest->results.size() - 1;
                nest->results[slot] = start(d, nest);
            }
            return OUT;
        };
        int r;
        std::string text = walk(db, nest->head, &r, l);
        nest->logs.push_back(text);
        return r;
    }
};

TEST_F(Walk, NestedWalksSeeTheirOwnVisitsAndTheEighthIsRefused) {
    six();
    Nest nest{n(1), 7, {}, {}};
    EXPECT_EQ(Nest::start(db, &nest), 0);
    ASSERT_EQ(nest.results.size(), 7u);
    // results[k] is the walk begun at nesting level k + 2.
    for (int k = 0; k < 6; k++) EXPECT_EQ(nest.results[k], 0) << k;
    EXPECT_EQ(nest.results[6], WEXIL_ETRXFULL);
    // The refused one begins no walk and logs nothing; every other walk saw
    // the whole graph although the walks around it had visited it already.
    ASSERT_EQ(nest.logs.size(), 8u);
    EXPECT_EQ(nest.logs[0], "");
    for (size_t k = 1; k < 8; k++)
        EXPECT_EQ(nest.logs[k], "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3") << k;
    EXPECT_EQ(db->trx_state.active, 0);
    EXPECT_EQ(walk(db, n(5)), "h5@0 n5@0 c6@0 n6@1");
}

TEST_F(Walk, WalksBegunOneAfterAnotherInsideAWalkCountTowardsSeven) {
    six();
    std::vector<int> results;
    Log outer;
    outer.node = [&](WexilDb *d, const WexilTraverseMeta *, WexilNode *nd) {
        const WexilTraverseCb none = {};
        results.push_back(wexil_traverse_field_bfs(d, nd, &none));
        return OUT;
    };
    EXPECT_EQ(walk(db, n(1), nullptr, outer), "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3");
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0}));
    link(6, {7});
    results.clear();
    outer.text.clear();
    EXPECT_EQ(walk(db, n(1), nullptr, outer),
              "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3 c7@3 n7@4");
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, WEXIL_ETRXFULL}));
}

// The generation id is 8 bits. A label nobody touched for a multiple of 256
// generations must not pass for a visit of the walk that now has its bit.
TEST_F(Walk, LabelsUntouchedForWholeRoundsOfGenerationsAreNotVisits) {
    six();
    const std::string all = walk(db, n(1));
    for (int fillers : {254, 255, 256, 511, 767}) {
        ASSERT_EQ(walk(db, n(1)), all);
        for (int i = 0; i < fillers; i++) walk(db, n(99));
        EXPECT_EQ(walk(db, n(1)), all) << fillers << " walks in between";
    }
    // New nodes after the wrap start unvisited too.
    link(6, {50});
    for (int i = 0; i < 300; i++) walk(db, n(99));
    EXPECT_EQ(walk(db, n(6)), "h6@0 n6@0 c50@0 n50@1");
}

// Walks of four kinds over one random graph, each run on a fresh database for
// its expected text, then repeated in a random order on one database for
// more than two rounds of 512 generations: every result must match. The
// kinds leave labels behind in different ways: refused children are marked
// but never queued, finds stop early, nested walks use further walk bits.
struct RandomGraphDb : WalkDb {
    void TestBody() override {}
    static constexpr uint32_t kNodes = 300;
    RandomGraphDb() {
        std::mt19937 rng(11);
        // Mostly one reference per node: walks reach small parts of the
        // graph, so many labels stay untouched for hundreds of generations.
        for (uint32_t id = 1; id <= kNodes; id++)
            for (int k = id % 4 == 0 ? 2 : 1; k > 0; k--) link(id, {1 + static_cast<uint32_t>(rng() % kNodes)});
        // A ring that only walks from kRare reach.
        for (uint32_t id = kRare; id < kRare + 5; id++) link(id, {id + 1});
        link(kRare + 5, {kRare});
    }
    static constexpr uint32_t kRare = kNodes + 1;
    std::string run(uint32_t head, int kind) {
        Log l;
        switch (kind) {
        case 0:
            return walk(db, n(head), nullptr, l);
        case 1:
            l.child = [](WexilDb *, const WexilTraverseMeta *, WexilNode *c) {
                return wexil_get_node_id(c) % 5 == 0 ? WEXIL_TRAVERSE_SKIP : 0;
            };
            return walk(db, n(head), nullptr, l);
        case 2: {
            const uint8_t path[] = {1, PERSON & 0xff, PERSON >> 8, OUT};
            const WexilFindCb f = {Log::on_node, &l, path, 2, 3, 15};
            EXPECT_EQ(wexil_find(db, n(head), &f), 0);
            return l.text;
        }
        default: {
            std::string inner;
            l.head = [&](WexilDb *d, const WexilTraverseMeta *, WexilNode *) {
                inner = walk(d, n(head % kNodes + 1));
                return 0;
            };
            return walk(db, n(head), nullptr, l) + " | " + inner;
        }
        }
    }
};

TEST(WalkGenerations, ManyWrapsGiveTheResultsOfAFreshDatabase) {
    constexpr uint32_t kHeads = 40;
    constexpr int kKinds = 4;
    std::string want[kHeads][kKinds];
    for (uint32_t h = 0; h < kHeads; h++)
        for (int k = 0; k < kKinds; k++) want[h][k] = RandomGraphDb().run(1 + h * 7, k);
    RandomGraphDb g;
    std::mt19937 rng(5);
    std::string rare[kKinds];
    for (int k = 0; k < kKinds; k++) rare[k] = RandomGraphDb().run(RandomGraphDb::kRare, k);
    // Every walk begins a generation; the ring is walked again after 256, 512,
    // 1 and 511 generations, and otherwise left alone.
    const int rare_at[] = {10, 266, 778, 779, 1290};
    for (int i = 0; i < 1300; i++) {
        const int k = static_cast<int>(rng() % kKinds);
        if (std::find(std::begin(rare_at), std::end(rare_at), i) != std::end(rare_at)) {
            ASSERT_EQ(g.run(RandomGraphDb::kRare, k), rare[k]) << "walk " << i;
            continue;
        }
        const uint32_t h = rng() % kHeads;
        ASSERT_EQ(g.run(1 + h * 7, k), want[h][k]) << "walk " << i << ", generation " << int{g.db->trx_state.id};
    }
}

TEST_F(Walk, WeakReferencesAreWalkedLikeReferences) {
    // 30 -WREFS-> [31, 999 missing, 0, 32, 31 again]; 31 -WREF-> 33;
    // 32 -WREF-> 777 missing; 33 -OUT-> 34; 34 -WREF-> 30 (visited).
    set_weaks(30, {31, 999, 0, 32, 31});
    set_weak(31, 33);
    set_weak(32, 777);
    link(33, {34});
    set_weak(34, 30);
    Log l;
    l.node = [](WexilDb *, const WexilTraverseMeta *m, WexilNode *) {
        return m->depth == 0 ? WREFS : m->depth == 2 ? OUT : WREF;
    };
    int r = -1;
    EXPECT_EQ(walk(db, n(30), &r, l), "h30@0 n30@0 c31@0 c32@0 n31@1 c33@1 n32@1 n33@2 c34@2 n34@3");
    EXPECT_EQ(r, 0);
    ASSERT_EQ(l.child_meta.size(), 4u);
    for (const WexilFields *m : l.child_meta) EXPECT_EQ(m, nullptr);

    // Empty weak fields and targets in a type that was never registered are
    // passed over; the walk goes on.
    set_weaks(40, {1, 2, 3}, WGHOST);
    link(40, {41});
    Log g;
    g.node = [](WexilDb *, const WexilTraverseMeta *, WexilNode *nd) {
        const uint32_t id = wexil_get_node_id(nd);
        return id == 40 ? WGHOST : id == 41 ? WREFS : OUT;
    };
    const WexilTraverseCb cb = g.cb();
    EXPECT_EQ(wexil_traverse_field_bfs(db, n(40), &cb), 0);
    EXPECT_EQ(g.text, "h40@0 n40@0");
}

TEST_F(Walk, FieldsThatCannotBeWalkedEndTheWalkWithAnError) {
    six();
    struct Case {
        int field;
        int err;
    } cases[] = {{MB, WEXIL_EINTYPE}, {9, WEXIL_EINVAL}, {200, WEXIL_EINVAL}, {0x1ff, WEXIL_EINVAL}};
    for (const Case &c : cases) {
        Log l;
        l.node = [&](WexilDb *, const WexilTraverseMeta *, WexilNode *nd) {
            return wexil_get_node_id(nd) == 3 ? c.field : OUT;
        };
        int r = 0;
        EXPECT_EQ(walk(db, n(1), &r, l), "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1") << c.field;
        EXPECT_EQ(r, c.err) << c.field;
        // The mark was ended: the generation moved on and the next walk sees
        // every node again.
        EXPECT_EQ(db->trx_state.active, 0);
        EXPECT_EQ(walk(db, n(1)), "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3");
    }
}

TEST(WalkMeta, EdgeMetadataReachesChildAndNodeCallbacks) {
    WexilDb *db = wexil_db_create();
    // Type 5: field 0 -> 5 with an edge schema of one micro buffer, field 1 its inverse.
    const std::vector<uint8_t> edge = {0, 0, 0, 0, 1, 1, WEXIL_FIELD_TYPE_MICRO_BUFFER, 4, 0};
    SchemaBuf s(1024, 2, 0);
    s.ref(WEXIL_FIELD_TYPE_REFERENCES, 5, 1, 0, edge).ref(WEXIL_FIELD_TYPE_REFERENCES, 5, 0);
    ASSERT_EQ(wexil_db_create_type(db, 5, s.data(), s.size()), 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 5);
    WexilFieldSchema *out = wexil_get_fs_by_te_field(te, 0);
    WexilNode *a = wexil_upsert_node(te, 1), *b = wexil_upsert_node(te, 2), *c = wexil_upsert_node(te, 3);
    WexilNodeReference *ref = nullptr;
    ASSERT_EQ(wexil_fields_references_insert(db, a, out, -1, 0, te, b, &ref), 0);
    ASSERT_EQ(wexil_fields_set_reference_meta(db, a, ref, &out->edge_constraint, 0, "ab", 2), 0);
    const WexilFields *meta = ref->meta;
    ASSERT_NE(meta, nullptr);
    ASSERT_EQ(wexil_fields_references_insert(db, a, out, -1, 0, te, c, nullptr), 0);

    struct Seen {
        std::vector<std::pair<uint32_t, const WexilFields *>> nodes, children;
    } seen;
    WexilTraverseCb cb = {};
    cb.node_cb = [](WexilDb *, const WexilTraverseMeta *m, WexilNode *nd, void *arg) {
        static_cast<Seen *>(arg)->nodes.emplace_back(wexil_get_node_id(nd), m->edge_meta);
        return 0;
    };
    cb.node_arg = &seen;
    cb.child_cb = [](WexilDb *, const WexilTraverseMeta *m, WexilNode *nd, void *arg) {
        static_cast<Seen *>(arg)->children.emplace_back(wexil_get_node_id(nd), m->edge_meta);
        return 0;
    };
    cb.child_arg = &seen;
    ASSERT_EQ(wexil_traverse_field_bfs(db, a, &cb), 0);
    using V = std::vector<std::pair<uint32_t, const WexilFields *>>;
    EXPECT_EQ(seen.children, (V{{2, meta}, {3, nullptr}}));
    EXPECT_EQ(seen.nodes, (V{{1, nullptr}, {2, meta}, {3, nullptr}}));
    wexil_db_destroy(db);
}

TEST_F(Walk, WideLevelsGrowTheQueue) {
    // 1 -> 2..1001, each of those -> one of 1002..2001.
    std::vector<uint32_t> level1;
    for (uint32_t i = 0; i < 1000; i++) {
        link(1, {2 + i});
        link(2 + i, {1002 + i});
    }
    Log l;
    const WexilTraverseCb cb = {nullptr, nullptr, Log::on_node, &l, nullptr, nullptr};
    ASSERT_EQ(wexil_traverse_field_bfs(db, n(1), &cb), 0);
    std::string expect = "n1@0";
    for (uint32_t i = 0; i < 1000; i++) expect += " n" + std::to_string(2 + i) + "@1";
    for (uint32_t i = 0; i < 1000; i++) expect += " n" + std::to_string(1002 + i) + "@2";
    EXPECT_EQ(l.text, expect);
}

// The database keeps the outermost walk's queue for the next one; a run of
// small walks after a large one gives most of it back, and neither changes
// what the walks report. A nested walk keeps its own queue.
TEST_F(Walk, QueueIsKeptBetweenWalksAndShrinksAfterSmallOnes) {
    for (uint32_t i = 0; i < 6000; i++) link(1, {2 + i});
    link(7000, {7001});
    Log big;
    const WexilTraverseCb cb = {nullptr, nullptr, Log::on_node, &big, nullptr, nullptr};
    ASSERT_EQ(wexil_traverse_field_bfs(db, n(1), &cb), 0);
    const size_t kept = db->walk.queue_cap;
    EXPECT_GE(kept, 6001u);
    EXPECT_FALSE(db->walk.queue_busy);
    for (int i = 0; i < 15; i++) ASSERT_EQ(walk(db, n(7000)), "h7000@0 n7000@0 c7001@0 n7001@1");
    EXPECT_EQ(db->walk.queue_cap, kept);
    // Inside a walk the nested one runs on its own places.
    Log outer;
    std::string inner;
    outer.head = [&](WexilDb *d, const WexilTraverseMeta *, WexilNode *) {
        EXPECT_TRUE(db->walk.queue_busy);
        inner = walk(d, n(1));
        return 0;
    };
    walk(db, n(7000), nullptr, outer);
    EXPECT_EQ(inner, walk(db, n(1)));
    EXPECT_GE(db->walk.queue_cap, 6001u);
    for (int i = 0; i < 16; i++) ASSERT_EQ(walk(db, n(7000)), "h7000@0 n7000@0 c7001@0 n7001@1");
    EXPECT_LT(db->walk.queue_cap, kept / 4);
    Log again;
    const WexilTraverseCb cb2 = {nullptr, nullptr, Log::on_node, &again, nullptr, nullptr};
    ASSERT_EQ(wexil_traverse_field_bfs(db, n(1), &cb2), 0);
    EXPECT_EQ(again.text, big.text);
}

// A random graph walked by the engine and by a plain model of the walk, with
// the same callbacks: the field followed and the children refused depend on
// the node, and a mutating run rewrites reference lists of nodes already
// queued (lists grow past their arrays) in the middle of the walk.
struct ModelWalk : Walk {
    static constexpr uint32_t N = 300;
    std::vector<std::vector<uint32_t>> out{N + 1};
    std::vector<uint32_t> next_of = std::vector<uint32_t>(N + 1, 0);
    // What a mutating run appends: six destinations to every third node's list.
    std::vector<std::pair<uint32_t, uint32_t>> extra;

    void build() {
        std::mt19937 rng{7};
        std::uniform_int_distribution<uint32_t> pick(1, N);
        for (uint32_t a = 1; a <= N; a++) {
            const unsigned deg = rng() % 6;
            for (unsigned k = 0; k < deg; k++) {
                const uint32_t b = pick(rng);
                if (a == b || std::find(out[a].begin(), out[a].end(), b) != out[a].end()) continue;
                out[a].push_back(b);
                link(a, {b});
            }
            const uint32_t b = pick(rng);
            if (rng() % 2 && b != a) {
                next_of[a] = b;
                set_next(a, b);
            }
        }
        auto adj = out;
        for (uint32_t a = 1; a <= N; a += 3)
            for (uint32_t k = 0; k < 6; k++) {
                const uint32_t b = 1 + (a * 7 + k * 13) % N;
                if (a == b || std::find(adj[a].begin(), adj[a].end(), b) != adj[a].end()) continue;
                adj[a].push_back(b);
                extra.push_back({a, b});
            }
    }
    static int field_of(uint32_t id) { return id % 5 < 3 ? OUT : id % 5 == 3 ? NEXT : WEXIL_TRAVERSE_SKIP; }
    static bool refused(uint32_t id) { return id % 7 == 0; }
    static constexpr size_t MUTATE_AT = 20; // taken nodes before the one whose callback mutates

    std::string model(uint32_t head, bool child, bool mutating) {
        auto adj = out;
        std::vector<bool> seen(N + 1, false);
        std::vector<std::pair<uint32_t, int64_t>> q = {{head, 0}};
        seen[head] = true;
        std::string text;
        auto add = [&](char what, uint32_t id, int64_t d) {
            if (!text.empty()) text += ' ';
            text += what + std::to_string(id) + '@' + std::to_string(d);
        };
        for (size_t i = 0; i < q.size(); i++) {
            const auto [x, d] = q[i];
            add('n', x, d);
            if (mutating && i == MUTATE_AT)
                for (auto [a, b] : extra) adj[a].push_back(b);
            const int f = field_of(x);
            if (f < 0) continue;
            std::vector<uint32_t> nb = f == OUT ? adj[x] : std::vector<uint32_t>();
            if (f == NEXT && next_of[x]) nb.push_back(next_of[x]);
            for (uint32_t y : nb) {
                if (seen[y]) continue;
                seen[y] = true;
                if (child) add('c', y, d);
                if (child && refused(y)) continue;
                q.push_back({y, d + 1});
            }
        }
        return text;
    }

    std::string engine(uint32_t head, bool child, bool mutating) {
        Log l;
        size_t taken = 0;
        l.node = [&](WexilDb *, const WexilTraverseMeta *, WexilNode *nd) {
            if (mutating && taken++ == MUTATE_AT)
                for (auto [a, b] : extra) link(a, {b});
            return field_of(wexil_get_node_id(nd));
        };
        l.child = [](WexilDb *, const WexilTraverseMeta *, WexilNode *nd) {
            return refused(wexil_get_node_id(nd)) ? WEXIL_TRAVERSE_SKIP : 0;
        };
        WexilTraverseCb cb = l.cb();
        cb.head_cb = nullptr;
        if (!child) cb.child_cb = nullptr;
        EXPECT_EQ(wexil_traverse_field_bfs(db, n(head), &cb), 0);
        return l.text;
    }
};

TEST_F(ModelWalk, OrderDepthsAndRefusalsMatchAModel) {
    build();
    for (bool child : {false, true}) {
        // Heads with short walks and with walks longer than the queue's first
        // places (it grows and is compacted).
        size_t longer = 0;
        for (uint32_t head = 1; head <= 40; head++) {
            SCOPED_TRACE(testing::Message() << "head " << head << " child " << child);
            const std::string want = model(head, child, false);
            longer += std::count(want.begin(), want.end(), 'n') > 150;
            EXPECT_EQ(engine(head, child, false), want);
        }
        EXPECT_GT(longer, 5u);
    }
}

// The mutation reaches nodes already queued, within the prefetch distances;
// their arrays move as they grow.
TEST_F(ModelWalk, ListsRewrittenDuringTheWalkAreReadWhenExpanded) {
    build();
    ASSERT_GT(extra.size(), 300u);
    EXPECT_EQ(engine(5, false, true), model(5, false, true));
}

TEST_F(ModelWalk, ListsRewrittenDuringAWalkWithChildCallbackAreReadWhenExpanded) {
    build();
    EXPECT_EQ(engine(5, true, true), model(5, true, true));
}

TEST_F(ModelWalk, FindReportsItsWindowOfTheModelOrder) {
    build();
    // The model with every node following OUT and nothing refused.
    std::vector<uint32_t> order;
    std::vector<bool> seen(N + 1, false);
    order.push_back(9);
    seen[9] = true;
    for (size_t i = 0; i < order.size(); i++)
        for (uint32_t y : out[order[i]])
            if (!seen[y]) seen[y] = true, order.push_back(y);
    ASSERT_GT(order.size(), 60u);
    const uint8_t path[] = {1, PERSON & 0xff, PERSON >> 8, OUT};
    struct Case { int64_t skip, offset, limit; } cases[] = {{0, 0, -1}, {3, 2, 50}, {0, 0, 1}, {5, 0, 1000}};
    for (const Case &c : cases) {
        std::vector<uint32_t> got;
        auto collect = [](WexilDb *, const WexilTraverseMeta *, WexilNode *nd, void *arg) {
            static_cast<std::vector<uint32_t> *>(arg)->push_back(wexil_get_node_id(nd));
            return 0;
        };
        const WexilFindCb f = {collect, &got, path, c.skip, c.offset, c.limit};
        ASSERT_EQ(wexil_find(db, n(9), &f), 0);
        const size_t from = static_cast<size_t>(c.skip + c.offset);
        const size_t to = c.limit < 0 ? order.size() : std::min(order.size(), from + static_cast<size_t>(c.limit));
        EXPECT_EQ(got, std::vector<uint32_t>(order.begin() + from, order.begin() + to)) << c.skip << ' ' << c.limit;
    }
}

// ---- Type walks ------------------------------------------------------------------

struct TypeWalk : WalkDb {
    // Blocks of 1024 ids: these ids lie in blocks 0, 0, 0, 1, 4, 97 and the last.
    std::vector<uint32_t> ids = {1, 2, 1024, 1025, 5000, 100000, 4294966272u};
    static int collect(WexilDb *, const WexilTraverseMeta *m, WexilNode *nd, void *arg) {
        EXPECT_EQ(m->edge_meta, nullptr);
        EXPECT_EQ(m->depth, 0);
        static_cast<std::vector<uint32_t> *>(arg)->push_back(wexil_get_node_id(nd));
        return 0;
    }
};

TEST_F(TypeWalk, VisitsEveryNodeInIdOrder) {
    std::vector<uint32_t> seen;
    EXPECT_EQ(wexil_traverse_type(db, te, collect, &seen), 0);
    EXPECT_TRUE(seen.empty());
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) n(*it);
    EXPECT_EQ(wexil_traverse_type(db, te, collect, &seen), 0);
    EXPECT_EQ(seen, ids);
}

TEST_F(TypeWalk, CallbackMayDeleteTheNodeItIsGiven) {
    for (uint32_t id : ids) n(id);
    link(1, {2, 1024});
    struct Arg {
        WalkDb *t;
        std::vector<uint32_t> seen;
    } arg{this, {}};
    auto del = [](WexilDb *d, const WexilTraverseMeta *, WexilNode *nd, void *a) {
        auto *x = static_cast<Arg *>(a);
        x->seen.push_back(wexil_get_node_id(nd));
        wexil_del_node(d, x->t->te, nd);
        return 0;
    };
    EXPECT_EQ(wexil_traverse_type(db, te, del, &arg), 0);
    EXPECT_EQ(arg.seen, ids);
    EXPECT_EQ(wexil_node_count(te), 0u);
}

TEST_F(TypeWalk, FirstNegativeResultEndsTheWalk) {
    for (uint32_t id : ids) n(id);
    struct Case {
        uint32_t at;
        int result;
        size_t seen;
    } cases[] = {{1, -1, 1}, {1025, WEXIL_ENOENT, 4}, {4294966272u, -100, 7}};
    for (const Case &c : cases) {
        struct Arg {
            uint32_t at;
            int result;
            size_t seen;
        } arg{c.at, c.result, 0};
        auto cb = [](WexilDb *, const WexilTraverseMeta *, WexilNode *nd, void *a) {
            auto *x = static_cast<Arg *>(a);
            x->seen++;
            return wexil_get_node_id(nd) == x->at ? x->result : 1;
        };
        EXPECT_EQ(wexil_traverse_type(db, te, cb, &arg), c.result);
        EXPECT_EQ(arg.seen, c.seen);
    }
}

TEST_F(TypeWalk, RunsInsideABreadthFirstWalkWithoutAMark) {
    six();
    struct Arg {
        WexilDb *db;
        WexilTypeEntry *te;
        int inner = 0;
    } arg{db, te};
    Log l;
    l.head = [&](WexilDb *d, const WexilTraverseMeta *, WexilNode *) {
        // Inside one walk, a type walk starting a walk per node: six walks
        // begin in this generation besides the outer one.
        auto per_node = [](WexilDb *dd, const WexilTraverseMeta *, WexilNode *nd, void *a) {
            const WexilTraverseCb none = {};
            static_cast<Arg *>(a)->inner += wexil_traverse_field_bfs(dd, nd, &none) == 0;
            return 0;
        };
        return wexil_traverse_type(d, te, per_node, &arg);
    };
    EXPECT_EQ(walk(db, n(1), nullptr, l), "h1@0 n1@0 c2@0 c3@0 n2@1 c4@1 n3@1 c5@1 n4@2 n5@2 c6@2 n6@3");
    EXPECT_EQ(arg.inner, 6);
}

} // namespace
