// Exact-size block pool: blocks of every size are distinct, aligned and keep
// their bytes; a freed block serves the next request of its size; on the
// checked heap every block is a heap block of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "mem/alloc.hpp"
#include "mem/blockpool.hpp"

namespace {

struct Pool : ::testing::Test {
    blockpool pool;
    Pool() { blockpool_init(&pool); }
    ~Pool() override { blockpool_destroy(&pool); }
};

TEST_F(Pool, BlocksOfEverySizeAreDistinctAlignedAndKeepTheirBytes) {
    struct Block {
        unsigned char *p;
        size_t bytes;
        unsigned char fill;
    };
    std::vector<Block> live;
    std::mt19937 rng(3);
    // Enough of one size to need several slabs, interleaved with frees.
    for (int i = 0; i < 20000; i++) {
        if (!live.empty() && rng() % 3 == 0) {
            size_t k = rng() % live.size();
            Block b = live[k];
            for (size_t j = 0; j < b.bytes; j++) ASSERT_EQ(b.p[j], b.fill) << b.bytes;
            blockpool_put(&pool, b.p, b.bytes);
            live[k] = live.back();
            live.pop_back();
            continue;
        }
        size_t bytes = (1 + rng() % BLOCKPOOL_CLASSES) * BLOCKPOOL_GRAIN;
        auto *p = static_cast<unsigned char *>(blockpool_get(&pool, bytes));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        auto fill = static_cast<unsigned char>(i);
        memset(p, fill, bytes);
        live.push_back({p, bytes, fill});
    }
    EXPECT_EQ(pool.blocks_in_use, live.size());
    // No two live blocks overlap.
    std::vector<std::pair<uintptr_t, uintptr_t>> spans;
    for (const Block &b : live) spans.push_back({reinterpret_cast<uintptr_t>(b.p), reinterpret_cast<uintptr_t>(b.p) + b.bytes});
    std::sort(spans.begin(), spans.end());
    for (size_t k = 1; k < spans.size(); k++) ASSERT_LE(spans[k - 1].second, spans[k].first);
    for (const Block &b : live) blockpool_put(&pool, b.p, b.bytes);
    EXPECT_EQ(pool.blocks_in_use, 0u);
    EXPECT_EQ(pool.bytes_in_use, 0u);
}

TEST_F(Pool, AFreedBlockServesTheNextRequestOfItsSize) {
    void *a = blockpool_get(&pool, 40);
    void *b = blockpool_get(&pool, 24);
    blockpool_put(&pool, a, 40);
    if (pool.direct) {
        // The checked heap sees every block: nothing is kept back for reuse.
        EXPECT_EQ(blockpool_heap_bytes(&pool), 0u);
    } else {
        EXPECT_EQ(blockpool_get(&pool, 40), a);
        EXPECT_NE(blockpool_get(&pool, 40), a);
        // Slabs start small: a database with few blocks holds little.
        EXPECT_LE(blockpool_heap_bytes(&pool), 2 * 4096u);
    }
    EXPECT_EQ(pool.direct, !wexil_alloc_has_size_classes());
    blockpool_put(&pool, b, 24);
}

} // namespace
