// Node expiry: the queue's order (chains of equal times, the move to tree
// storage past 99 times), cancellation, the cheap bound on the next due time,
// and the database callbacks that delete nodes by type and id.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "store/db.hpp"
#include "store/expire.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_alias.h"
#include "wexil/wexil_expire.h"
#include "wexil/wexil_node.h"

namespace {

// The bare queue with callbacks that record the node ids they are handed.
struct ExpireQueue : ::testing::Test {
    static std::vector<uint32_t> fired, cancelled;
    static WexilExpire *self;
    static int64_t requeue_at; // a firing entry queues id + 1000 at this time once
    WexilExpire q;
    void SetUp() override {
        fired.clear();
        cancelled.clear();
        requeue_at = INT64_MIN;
        self = &q;
        wexil_expire_init(&q, on_fire, on_cancel);
    }
    void TearDown() override { wexil_expire_deinit(&q); }
    static void on_fire(WexilExpireEntry *e) {
        fired.push_back(e->node_id);
        if (requeue_at != INT64_MIN) {
            int64_t t = requeue_at;
            requeue_at = INT64_MIN;
            queue(e->node_id + 1000, t);
        }
        wexil_free(e);
    }
    static void on_cancel(WexilExpireEntry *e) {
        cancelled.push_back(e->node_id);
        wexil_free(e);
    }
    static void queue(uint32_t id, int64_t time) {
        auto *e = static_cast<WexilExpireEntry *>(wexil_calloc(1, sizeof(WexilExpireEntry)));
        e->time = time;
        e->node_id = id;
        e->type = 1;
        wexil_expire_insert(self, e);
    }
    bool cancel(uint32_t id) {
        struct K {
            uint32_t id;
        } k{id};
        return wexil_expire_remove(
            &q, [](const WexilExpireEntry *e, const void *key) { return e->node_id == static_cast<const K *>(key)->id; },
            &k);
    }
};
std::vector<uint32_t> ExpireQueue::fired, ExpireQueue::cancelled;
WexilExpire *ExpireQueue::self;
int64_t ExpireQueue::requeue_at;

// Each row queues (id, time) pairs in order, cancels some ids, queues more,
// ticks once and expects the ids fired in order and the entries left.
TEST_F(ExpireQueue, OrderChainsAndCancellation) {
    using P = std::pair<uint32_t, int64_t>;
    struct Row {
        const char *what;
        std::vector<P> queued;
        std::vector<uint32_t> cancel;
        std::vector<P> then;
        int64_t now;
        std::vector<uint32_t> fired;
        size_t left;
    };
    const std::vector<Row> rows = {
        {"equal times fire in queueing order", {{1, 5}, {2, 5}}, {}, {}, 5, {1, 2}, 0},
        {"partly due", {{10, 10}, {20, 20}, {30, 30}}, {}, {}, 25, {10, 20}, 1},
        {"nothing due", {{1, 10}, {2, 20}}, {}, {}, 9, {}, 2},
        {"negative times", {{1, -5}, {2, INT64_MIN}, {3, 0}}, {}, {}, -1, {2, 1}, 1},
        {"cancelled chain head", {{1, 7}, {2, 7}}, {1}, {}, 7, {2}, 0},
        {"cancelled head keeps the tail for appends", {{1, 7}, {2, 7}, {3, 7}}, {1}, {{4, 7}}, 7, {2, 3, 4}, 0},
        {"cancelled tail keeps the tail for appends", {{1, 7}, {2, 7}, {3, 7}}, {3}, {{4, 7}}, 7, {1, 2, 4}, 0},
        {"cancelled middle", {{1, 7}, {2, 7}, {3, 7}}, {2}, {{4, 7}}, 7, {1, 3, 4}, 0},
        {"cancelled lone head", {{1, 7}, {2, 8}}, {1}, {{3, 7}}, 8, {3, 2}, 0},
        {"earliest of two entries of a node", {{1, 9}, {1, 3}, {2, 5}}, {1}, {}, 4, {}, 2},
        {"unknown node", {{1, 3}}, {99}, {}, 3, {1}, 0},
        {"at the largest time", {{1, INT64_MAX}}, {}, {}, INT64_MAX, {1}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        wexil_expire_deinit(&q);
        wexil_expire_init(&q, on_fire, on_cancel);
        fired.clear();
        cancelled.clear();
        for (auto [id, t] : r.queued) queue(id, t);
        for (uint32_t id : r.cancel) cancel(id);
        for (auto [id, t] : r.then) queue(id, t);
        wexil_expire_tick(&q, r.now);
        EXPECT_EQ(fired, r.fired);
        EXPECT_EQ(wexil_expire_count(&q), r.left);
    }
}

TEST_F(ExpireQueue, CancelHandsTheEntryToCancelCb) {
    queue(1, 5);
    EXPECT_FALSE(cancel(2));
    EXPECT_TRUE(cancel(1));
    EXPECT_EQ(cancelled, std::vector<uint32_t>{1});
    EXPECT_FALSE(cancel(1));
    EXPECT_EQ(wexil_expire_count(&q), 0u);
}

// After a tick the bound is the earliest time left, so ticks before it stop
// at the first comparison; inserts lower it, cancellations leave it.
TEST_F(ExpireQueue, NextExpireBound) {
    EXPECT_EQ(q.next_expire, WEXIL_EXPIRE_NEVER);
    queue(1, 50);
    queue(2, 20);
    EXPECT_EQ(q.next_expire, 20);
    cancel(2);
    EXPECT_EQ(q.next_expire, 20);
    wexil_expire_tick(&q, 30);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(q.next_expire, 50);
    wexil_expire_tick(&q, 50);
    EXPECT_EQ(fired, std::vector<uint32_t>{1});
    EXPECT_EQ(q.next_expire, WEXIL_EXPIRE_NEVER);
}

// A firing entry may queue another (a dependent node losing its last
// reference): due now, it fires in the same tick; later, it waits.
TEST_F(ExpireQueue, EntriesQueuedWhileFiring) {
    queue(1, 10);
    queue(2, 10);
    requeue_at = 10;
    wexil_expire_tick(&q, 10);
    EXPECT_EQ(fired, (std::vector<uint32_t>{1, 2, 1001}));
    queue(3, 20);
    requeue_at = 25;
    wexil_expire_tick(&q, 20);
    EXPECT_EQ(fired.back(), 3u);
    EXPECT_EQ(wexil_expire_count(&q), 1u);
    EXPECT_EQ(q.next_expire, 25);
}

// Hundreds of distinct times move the list to tree storage; random insertion
// order, random cancellations, and ticks must still give time order.
TEST_F(ExpireQueue, ManyTimesAgainstModel) {
    std::mt19937 rng(77);
    std::vector<std::pair<int64_t, uint32_t>> model; // (time, id) in queueing order
    for (uint32_t id = 1; id <= 1500; id++) {
        int64_t t = static_cast<int64_t>(rng() % 600) - 300;
        queue(id, t);
        model.emplace_back(t, id);
    }
    EXPECT_EQ(q.list.vec_mode, SVECTOR_MODE_RBTREE);
    for (int i = 0; i < 200; i++) {
        uint32_t id = 1 + rng() % 1500;
        auto it = std::find_if(model.begin(), model.end(), [id](auto &p) { return p.second == id; });
        EXPECT_EQ(cancel(id), it != model.end());
        if (it != model.end()) model.erase(it);
    }
    std::stable_sort(model.begin(), model.end(), [](auto &a, auto &b) { return a.first < b.first; });
    EXPECT_EQ(wexil_expire_count(&q), model.size());
    std::vector<uint32_t> expect;
    size_t i = 0;
    for (int64_t now : {-301, -200, 0, 150, 299}) {
        wexil_expire_tick(&q, now);
        for (; i < model.size() && model[i].first <= now; i++) expect.push_back(model[i].second);
        ASSERT_EQ(fired, expect) << now;
        ASSERT_EQ(wexil_expire_count(&q), model.size() - i);
    }
}

TEST_F(ExpireQueue, DeinitCancelsEverythingInTimeOrder) {
    queue(3, 30);
    queue(1, 10);
    queue(2, 10);
    wexil_expire_deinit(&q);
    EXPECT_EQ(cancelled, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(q.next_expire, WEXIL_EXPIRE_NEVER);
    wexil_expire_init(&q, on_fire, on_cancel); // TearDown deinitialises again
}

// Through the database: entries delete nodes, with their names.
struct DbExpiry : ::testing::Test {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    void SetUp() override {
        SchemaBuf s(65536, 1, 0);
        s.aliases();
        ASSERT_EQ(wexil_db_create_type(db, 1, s.data(), s.size()), 0);
        te = wexil_get_type_by_index(db, 1);
    }
    ~DbExpiry() override { wexil_db_destroy(db); }
    bool alive(uint32_t id) { return wexil_find_node(te, id) != nullptr; }
};

TEST_F(DbExpiry, TickDeletesDueNodes) {
    for (uint32_t id : {1u, 2u, 3u, 4u}) wexil_upsert_node(te, id);
    WexilAliases *names = wexil_get_aliases(te, 0);
    wexil_set_alias(names, 2, "two", 3);
    EXPECT_EQ(wexil_expire_node(db, 1, 1, 10), 0);
    EXPECT_EQ(wexil_expire_node(db, 1, 2, 10), 0);
    EXPECT_EQ(wexil_expire_node(db, 1, 3, 30), 0);
    wexil_db_expire_tick(db, 9);
    EXPECT_EQ(wexil_node_count(te), 4u);
    wexil_db_expire_tick(db, 25);
    EXPECT_FALSE(alive(1));
    EXPECT_FALSE(alive(2));
    EXPECT_TRUE(alive(3));
    EXPECT_EQ(wexil_alias_count(names), 0u);
    EXPECT_EQ(wexil_expire_count(&db->expire), 1u);
}

TEST_F(DbExpiry, CancellingAChainHeadLeavesTheSecond) {
    wexil_upsert_node(te, 1);
    wexil_upsert_node(te, 2);
    wexil_expire_node(db, 1, 1, 10);
    wexil_expire_node(db, 1, 2, 10);
    wexil_expire_node_cancel(db, 1, 1);
    wexil_expire_node_cancel(db, 1, 7); // no entry: nothing changes
    wexil_expire_node_cancel(db, 2, 2); // other type
    EXPECT_EQ(wexil_expire_count(&db->expire), 1u);
    wexil_db_expire_tick(db, 10);
    EXPECT_TRUE(alive(1));
    EXPECT_FALSE(alive(2));
}

// Entries stay queued when their node goes; when they fire they delete
// whatever node has the id then, or nothing.
TEST_F(DbExpiry, EntriesOutliveTheirNodes) {
    wexil_expire_node(db, 1, 5, 10);
    wexil_del_node(db, te, wexil_upsert_node(te, 5));
    WexilNode *later = wexil_upsert_node(te, 5);
    wexil_expire_node(db, 1, 6, 10);        // never had a node
    wexil_expire_node(db, 1, 0, 10);        // id 0
    wexil_expire_node(db, 9, 5, 10);        // type never registered
    wexil_expire_node(db, 1, 4294967295u, 10); // beyond the last block
    wexil_upsert_node(te, 7);
    ASSERT_NE(later, nullptr);
    wexil_db_expire_tick(db, 10);
    EXPECT_FALSE(alive(5));
    EXPECT_TRUE(alive(7));
    EXPECT_EQ(wexil_node_count(te), 1u);
    EXPECT_EQ(wexil_expire_count(&db->expire), 0u);
}

// A node queued twice keeps its later entry after one cancellation.
TEST_F(DbExpiry, CancelTakesTheEarliestEntryOnly) {
    wexil_upsert_node(te, 1);
    wexil_expire_node(db, 1, 1, 50);
    wexil_expire_node(db, 1, 1, 20);
    wexil_expire_node_cancel(db, 1, 1);
    wexil_db_expire_tick(db, 40);
    EXPECT_TRUE(alive(1));
    wexil_db_expire_tick(db, 50);
    EXPECT_FALSE(alive(1));
}

// Teardown with entries pending frees them without touching nodes twice.
TEST_F(DbExpiry, TeardownWithPendingEntries) {
    for (uint32_t id = 1; id <= 200; id++) {
        wexil_upsert_node(te, id);
        wexil_expire_node(db, 1, id, id % 7);
    }
    EXPECT_EQ(wexil_expire_count(&db->expire), 200u);
}

} // namespace
