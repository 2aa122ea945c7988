// Node storage: blocks, the per-block index, the ascending fast path, walks
// across blocks and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/common.hpp"
#include "store/db.hpp"
#include "store/node.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_node.h"

namespace {

struct Nodes : ::testing::Test {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    ~Nodes() override { wexil_db_destroy(db); }
    void make_type(uint32_t capacity) {
        SchemaBuf s(capacity, 2, 1);
        s.micro_buffer(8).text();
        ASSERT_EQ(wexil_db_create_type(db, 1, s.data(), s.size()), 0);
        te = wexil_get_type_by_index(db, 1);
    }
    std::vector<uint32_t> ids_forward() {
        std::vector<uint32_t> ids;
        for (WexilNode *n = wexil_min_node(te); n; n = wexil_next_node(te, n)) ids.push_back(n->node_id);
        return ids;
    }
    std::vector<uint32_t> ids_backward() {
        std::vector<uint32_t> ids;
        for (WexilNode *n = wexil_max_node(te); n; n = wexil_prev_node(te, n)) ids.insert(ids.begin(), n->node_id);
        return ids;
    }
    bool blocks_valid() {
        size_t total = 0;
        for (uint32_t i = 0; i < te->blocks->len && total < te->nr_nodes; i++) {
            const rb_root *root = wexil_block(te->blocks, i);
            if (!root) continue;
            long n = rb_check_structure(root);
            if (n < 0 || !WexilNodeIndex::verify(root, static_cast<size_t>(n))) return false;
            total += static_cast<size_t>(n);
        }
        return total == te->nr_nodes;
    }
};

TEST_F(Nodes, UpsertIsIdempotentAndRefusesBadIds) {
    make_type(10);
    EXPECT_EQ(wexil_upsert_node(te, 0), nullptr);
    WexilNode *a = wexil_upsert_node(te, 7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(wexil_upsert_node(te, 7), a);
    EXPECT_EQ(wexil_node_count(te), 1u);
    EXPECT_EQ(wexil_get_node_id(a), 7u);
    EXPECT_EQ(wexil_get_node_type(a), 1);
    EXPECT_EQ(wexil_get_type_by_node(db, a), te);
    // capacity 10: 429496729 blocks hold ids up to 4294967290
    EXPECT_NE(wexil_upsert_node(te, 4294967290u), nullptr);
    EXPECT_EQ(wexil_upsert_node(te, 4294967291u), nullptr);
    EXPECT_EQ(wexil_find_node(te, 4294967295u), nullptr);
    EXPECT_EQ(wexil_nfind_node(te, 4294967295u), nullptr);
    // the fixed micro buffer has its zeroed storage from the start
    EXPECT_EQ(wexil_fields_data_len(&a->fields), 8u);
}

// Two ids per block: 2^31 - 1 blocks. Only the chunks of blocks that held a node
// are allocated, and walks skip the rest.
TEST_F(Nodes, SmallestCapacityCostsOnlyWhatIsUsed) {
    make_type(2);
    EXPECT_EQ(te->blocks->len, 2147483647u);
    WexilNode *lo = wexil_upsert_node(te, 1);
    WexilNode *hi = wexil_upsert_node(te, 4294967294u);
    ASSERT_NE(lo, nullptr);
    ASSERT_NE(hi, nullptr);
    EXPECT_EQ(wexil_upsert_node(te, 4294967295u), nullptr);
    size_t used = 0;
    for (uint32_t c = 0; c < te->blocks->nr_chunks; c++) used += te->blocks->chunks[c] != nullptr;
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(wexil_next_node(te, lo), hi);
    EXPECT_EQ(wexil_prev_node(te, hi), lo);
    EXPECT_EQ(wexil_find_node(te, 3000000), nullptr);
    EXPECT_EQ(wexil_nfind_node(te, 3000000), nullptr);
    wexil_del_node(db, te, hi);
    EXPECT_EQ(te->max_node, lo);
}

TEST_F(Nodes, AscendingAndDescendingGiveTheSameIndex) {
    make_type(100000);
    for (uint32_t id : {1u, 2u, 3u}) wexil_upsert_node(te, id);
    std::vector<uint32_t> asc = ids_forward();
    WexilNode *max_asc = te->max_node;
    EXPECT_EQ(max_asc->node_id, 3u);
    wexil_db_destroy(db);
    db = wexil_db_create();
    make_type(100000);
    for (uint32_t id : {3u, 2u, 1u}) wexil_upsert_node(te, id);
    EXPECT_EQ(ids_forward(), asc);
    EXPECT_EQ(te->max_node->node_id, 3u);
    EXPECT_TRUE(blocks_valid());
}

TEST_F(Nodes, WalksCrossEmptyBlocks) {
    make_type(10);
    WexilNode *n10 = wexil_upsert_node(te, 10);
    WexilNode *n95 = wexil_upsert_node(te, 95);
    EXPECT_EQ(wexil_next_node(te, n10), n95);
    EXPECT_EQ(wexil_prev_node(te, n95), n10);
    EXPECT_EQ(wexil_next_node(te, n95), nullptr);
    EXPECT_EQ(wexil_prev_node(te, n10), nullptr);
    EXPECT_EQ(wexil_min_node(te), n10);
    EXPECT_EQ(wexil_max_node(te), n95);
}

TEST_F(Nodes, NfindStaysInItsBlock) {
    make_type(10);
    wexil_upsert_node(te, 5);
    WexilNode *n25 = wexil_upsert_node(te, 25);
    EXPECT_EQ(wexil_nfind_node(te, 6), nullptr);
    EXPECT_EQ(wexil_nfind_node(te, 21), n25);
    EXPECT_EQ(wexil_nfind_node(te, 25), n25);
    EXPECT_EQ(wexil_find_node(te, 24), nullptr);
}

TEST_F(Nodes, MaxNodeFollowsDeletion) {
    make_type(10);
    EXPECT_EQ(wexil_min_node(te), nullptr);
    EXPECT_EQ(wexil_max_node(te), nullptr);
    WexilNode *a = wexil_upsert_node(te, 3);
    WexilNode *b = wexil_upsert_node(te, 47);
    wexil_del_node(db, te, b);
    EXPECT_EQ(te->max_node, a);
    wexil_del_node(db, te, a);
    EXPECT_EQ(te->max_node, nullptr);
    EXPECT_EQ(wexil_max_node(te), nullptr);
    EXPECT_EQ(wexil_node_count(te), 0u);
    // the record is recycled for the next node
    EXPECT_EQ(wexil_upsert_node(te, 9), a);
}

// Mixed upserts and deletions against a std::map; the index is checked after every step.
TEST_F(Nodes, RandomAgainstModel) {
    // 63 blocks of 2^26 ids; the ids cluster in the first few of each block
    make_type(1u << 26);
    std::map<uint32_t, WexilNode *> model;
    std::mt19937 rng(4242);
    for (int step = 0; step < 4000; step++) {
        uint32_t id = (rng() % 63) * (1u << 26) + 1 + rng() % 8;
        if (rng() % 3) {
            WexilNode *n = wexil_upsert_node(te, id);
            ASSERT_NE(n, nullptr);
            auto it = model.find(id);
            if (it != model.end()) {
                ASSERT_EQ(it->second, n);
            }
            model[id] = n;
        } else if (WexilNode *n = wexil_find_node(te, id)) {
            ASSERT_EQ(model.count(id), 1u);
            wexil_del_node(db, te, n);
            model.erase(id);
        } else {
            ASSERT_EQ(model.count(id), 0u);
        }
        ASSERT_EQ(wexil_node_count(te), model.size());
        ASSERT_EQ(te->max_node ? te->max_node->node_id : 0u, model.empty() ? 0u : model.rbegin()->first);
        if (step % 50 == 0) {
            std::vector<uint32_t> expect;
            for (auto &kv : model) expect.push_back(kv.first);
            ASSERT_EQ(ids_forward(), expect);
            ASSERT_EQ(ids_backward(), expect);
            ASSERT_TRUE(blocks_valid());
        }
    }
}

// Block indexes come from a multiplication by a rounded-up reciprocal; it must
// give the quotient of a plain division for every capacity and id, here at the
// capacities where such reciprocals fail first (powers of two and their
// neighbours, divisors of 2^32 - 1, the largest ones) and at block edges.
TEST(NodeBlocks, ReciprocalDivisionMatchesPlainDivision) {
    const uint32_t caps[] = {2, 3, 5, 7, 10, 255, 257, 1000, 65535, 65536, 65537, 100000, 641, 6700417,
                             (1u << 31) - 1, 1u << 31, (1u << 31) + 1, 4294967294u, 4294967295u};
    std::mt19937 rng(5);
    for (uint32_t cap : caps) {
        WexilTypeBlocks b{};
        b.block_capacity = cap;
        b.block_div = wexil_block_div(cap);
        std::vector<uint32_t> ns = {0, 1, cap - 1, cap, 4294967295u, 4294967294u};
        for (uint64_t k = 1; k <= 4; k++)
            for (int64_t d = -1; d <= 1; d++)
                if (k * cap + d <= 4294967295u) ns.push_back(static_cast<uint32_t>(k * cap + d));
        for (int i = 0; i < 2000; i++) ns.push_back(static_cast<uint32_t>(rng()));
        for (uint32_t n : ns) ASSERT_EQ(wexil_block_quot(&b, n), n / cap) << n << " / " << cap;
    }
}

// Find and nfind descend with selects instead of branches; they must agree
// with the tree's generic ordered search on every id: present, absent between
// nodes, below the first and above the last node of a block, and at block edges.
TEST_F(Nodes, FindAndNfindAgreeWithPlainTreeSearch) {
    make_type(1000);
    std::mt19937 rng(99);
    std::vector<uint32_t> order;
    for (uint32_t id = 1; id <= 5000; id++)
        if (rng() % 3 == 0 || id % 1000 == 0 || id % 1000 == 1) order.push_back(id);
    std::shuffle(order.begin(), order.end(), rng);  // trees of every shape, not only ascending ones
    for (uint32_t id : order) ASSERT_NE(wexil_upsert_node(te, id), nullptr);
    for (uint32_t id = 1; id <= 6001; id++) {
        const rb_root *root = wexil_block(te->blocks, (id - 1) / 1000);
        WexilNode *plain = nullptr, *plain_n = nullptr;
        if (root) {
            auto key = WexilNode_cmp::key(id);
            plain = WexilNodeIndex::find_by(root, key);
            plain_n = WexilNodeIndex::nfind_by(root, key);
        }
        ASSERT_EQ(wexil_find_node(te, id), plain) << id;
        ASSERT_EQ(wexil_nfind_node(te, id), plain_n) << id;
        // Upsert of a present id finds it rather than adding a second node.
        if (plain) {
            ASSERT_EQ(wexil_upsert_node(te, id), plain) << id;
        }
    }
    EXPECT_EQ(wexil_node_count(te), order.size());
    EXPECT_TRUE(blocks_valid());
}

} // namespace
