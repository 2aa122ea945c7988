// Slab pool: geometry, hand-out order and reuse, slab growth, compaction.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "base/common.hpp"
#include "mem/mempool.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// A 1 KiB slab of 40-byte objects: 64-byte chunks, 15 to a slab.
constexpr size_t SMALL_SLAB = 1024;
constexpr size_t SMALL_OBJ = 40;
constexpr size_t SMALL_TOTAL = 15;

struct Obj {
    uint64_t key;
    uint64_t pad[4];
};
static_assert(sizeof(Obj) == SMALL_OBJ);

int obj_cmp(const void *a, const void *b) {
    const uint64_t x = static_cast<const Obj *>(a)->key, y = static_cast<const Obj *>(b)->key;
    return x < y ? -1 : x > y;
}

size_t slab_count(const mempool *pool) {
    size_t n = 0;
    for (const mempool_slab *s = pool->slabs; s; s = s->next) n++;
    return n;
}

// The free chunks in the order they will be handed out: the free list, whose
// back links it checks, then the never-used chunks of the newest slab, which
// join the list only as they are handed out, highest index first.
std::vector<mempool_chunk *> free_list(const mempool *pool) {
    std::vector<mempool_chunk *> out;
    mempool_chunk *const *link = &pool->free_objects;
    for (mempool_chunk *c = pool->free_objects; c; c = c->next_free) {
        EXPECT_EQ(c->prev_link, link);
        EXPECT_FALSE(mempool_chunk_in_use(c));
        out.push_back(c);
        link = &c->next_free;
    }
    if (pool->nr_uncarved) {
        const mempool_geometry g = mempool_slab_info(pool);
        for (size_t i = pool->nr_uncarved; i-- > 0;) {
            mempool_chunk *c = mempool_slab_chunk(g, pool->slabs, i);
            EXPECT_FALSE(mempool_chunk_in_use(c));
            out.push_back(c);
        }
    }
    return out;
}

size_t chunk_index(const mempool *pool, mempool_slab *slab, const void *obj) {
    const mempool_geometry g = mempool_slab_info(pool);
    for (size_t i = 0; i < g.nr_total; i++)
        if (mempool_get_obj(pool, mempool_slab_chunk(g, slab, i)) == obj) return i;
    return SIZE_MAX;
}

struct MempoolSmall : ::testing::Test {
    mempool pool{};
    void SetUp() override { mempool_init(&pool, SMALL_SLAB, SMALL_OBJ, 8); }
    void TearDown() override { mempool_destroy(&pool); }
};

} // namespace

TEST(Mempool, Geometry) {
    struct {
        size_t slab_size, obj_size, obj_align;
        size_t chunk_size, nr_total, chunk_offset;
    } cases[] = {
        {2097152, 48, 8, 72, 29126, 16},   // node pool, 2 fields
        {2097152, 50, 8, 80, 26214, 16},   // node pool, 3 fields
        {4194304, 40, 8, 64, 65535, 16},   // SVector tree nodes
        {1024, 40, 8, 64, 15, 16},
        {1024, 9, 1, 40, 25, 16},          // alignment below the header's
        {4096, 24, 16, 64, 63, 16},        // rounded to 16 so every object stays aligned
        {8192, 64, 64, 128, 63, 64},
    };
    for (const auto &c : cases) {
        mempool pool;
        mempool_init(&pool, c.slab_size, c.obj_size, c.obj_align);
        mempool_geometry g = mempool_slab_info(&pool);
        EXPECT_EQ(g.slab_size, c.slab_size);
        EXPECT_EQ(g.obj_size, c.obj_size);
        EXPECT_EQ(g.chunk_size, c.chunk_size) << c.obj_size << "/" << c.obj_align;
        EXPECT_EQ(g.nr_total, c.nr_total) << c.obj_size << "/" << c.obj_align;
        EXPECT_EQ(g.chunk_offset, c.chunk_offset);
        EXPECT_EQ(slab_count(&pool), 0u);
        mempool_destroy(&pool);
    }
}

TEST(Mempool, ObjectsHonourTheirAlignment) {
    struct {
        size_t slab_size, obj_size, obj_align;
    } cases[] = {{4096, 24, 16}, {8192, 64, 64}, {65536, 8192, 8192}};
    for (const auto &c : cases) {
        mempool pool;
        mempool_init(&pool, c.slab_size, c.obj_size, c.obj_align);
        const size_t n = mempool_slab_info(&pool).nr_total + 1;
        std::vector<void *> objs;
        for (size_t i = 0; i < n; i++) {
            void *o = mempool_get(&pool);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % c.obj_align, 0u) << c.obj_align << " #" << i;
            memset(o, 0xa5, c.obj_size);  // the whole object is usable
            objs.push_back(o);
        }
        EXPECT_EQ(slab_count(&pool), 2u);
        mempool_destroy(&pool);
    }
}

TEST(Mempool, AdviceMasksAreAccepted) {
    for (uint32_t advice : {0x11u, 0x42u, 0x04u, 0x06u, 0u}) {
        mempool pool;
        mempool_init2(&pool, 2097152, 48, 8, advice);
        EXPECT_EQ(pool.advice, advice);
        EXPECT_NE(mempool_get(&pool), nullptr);
        mempool_destroy(&pool);
    }
}

TEST(Mempool, DestroyOfUnusedPools) {
    mempool zero;
    memset(&zero, 0, sizeof(zero));
    mempool_destroy(&zero);
    mempool fresh;
    mempool_init(&fresh, 4194304, 40, 8);
    mempool_destroy(&fresh);
    mempool cleared;
    memset(&cleared, 0, sizeof(cleared));
    EXPECT_EQ(memcmp(&fresh, &cleared, sizeof(fresh)), 0);
}

TEST_F(MempoolSmall, FreshSlabHandsOutFromItsEndAndReusesLastReturned) {
    void *a = mempool_get(&pool);
    void *b = mempool_get(&pool);
    EXPECT_EQ(chunk_index(&pool, pool.slabs, a), SMALL_TOTAL - 1);
    EXPECT_EQ(chunk_index(&pool, pool.slabs, b), SMALL_TOTAL - 2);
    EXPECT_EQ(pool.slabs->nr_free, SMALL_TOTAL - 2);
    mempool_return(&pool, a);
    EXPECT_EQ(pool.slabs->nr_free, SMALL_TOTAL - 1);
    EXPECT_EQ(mempool_get(&pool), a);
    EXPECT_EQ(free_list(&pool).size(), SMALL_TOTAL - 2);
}

// Chunks of a new slab join the free list only as they are first handed out;
// the order must stay that of a list built over the whole slab when it was
// mapped (every chunk pushed in address order), which this models.
TEST_F(MempoolSmall, HandOutOrderMatchesWholeSlabFreeList) {
    const mempool_geometry g = mempool_slab_info(&pool);
    std::mt19937 rng(11);
    std::vector<void *> model;  // the free list, head at the back
    std::vector<void *> live;
    for (int step = 0; step < 400; step++) {
        if (live.empty() || rng() % 5 < 3) {
            mempool_slab *before = pool.slabs;
            void *o = mempool_get(&pool);
            if (model.empty()) {
                ASSERT_NE(pool.slabs, before) << step;  // a new slab, and only then
                for (size_t i = 0; i < g.nr_total; i++) model.push_back(mempool_get_obj(&pool, mempool_slab_chunk(g, pool.slabs, i)));
            }
            ASSERT_EQ(o, model.back()) << step;
            model.pop_back();
            live.push_back(o);
        } else {
            const size_t i = rng() % live.size();
            mempool_return(&pool, live[i]);
            model.push_back(live[i]);
            live[i] = live.back();
            live.pop_back();
        }
        ASSERT_EQ(free_list(&pool).size(), model.size());
    }
    EXPECT_GT(slab_count(&pool), 2u);
}

// Compaction of a slab whose low chunks were never handed out: they count as
// free chunks like the returned ones, and afterwards all free chunks are handed
// out from the slab's end, as a whole-slab free list would give them.
TEST_F(MempoolSmall, DefragOfPartlyUsedNewSlab) {
    const mempool_geometry g = mempool_slab_info(&pool);
    std::vector<Obj *> objs;
    for (size_t i = 0; i < 5; i++) {
        objs.push_back(static_cast<Obj *>(mempool_get(&pool)));  // chunks 14 .. 10
        objs.back()->key = 50 - i;
    }
    mempool_return(&pool, objs[2]);  // chunk 12
    mempool_slab *slab = pool.slabs;
    mempool_defrag(&pool, obj_cmp);

    const uint64_t keys[] = {46, 47, 49, 50};
    for (size_t i = 0; i < g.nr_total; i++) {
        mempool_chunk *c = mempool_slab_chunk(g, slab, i);
        EXPECT_EQ(c->slab & ~uintptr_t(1), reinterpret_cast<uintptr_t>(slab)) << i;
        ASSERT_EQ(mempool_chunk_in_use(c), i < 4) << i;
        if (i < 4) {
            EXPECT_EQ(static_cast<Obj *>(mempool_get_obj(&pool, c))->key, keys[i]);
        }
    }
    EXPECT_EQ(pool.nr_uncarved, 0u);
    EXPECT_EQ(free_list(&pool).size(), SMALL_TOTAL - 4);
    for (size_t i = SMALL_TOTAL; i-- > 4;) EXPECT_EQ(chunk_index(&pool, slab, mempool_get(&pool)), i);
    mempool_get(&pool);
    EXPECT_EQ(slab_count(&pool), 2u);
}

TEST_F(MempoolSmall, GrowsByOneSlabWhenFull) {
    std::set<void *> seen;
    for (size_t i = 0; i < SMALL_TOTAL; i++) seen.insert(mempool_get(&pool));
    EXPECT_EQ(slab_count(&pool), 1u);
    EXPECT_EQ(pool.free_objects, nullptr);
    seen.insert(mempool_get(&pool));
    EXPECT_EQ(seen.size(), SMALL_TOTAL + 1);
    EXPECT_EQ(slab_count(&pool), 2u);
    EXPECT_EQ(pool.slabs->nr_free, SMALL_TOTAL - 1);
    EXPECT_EQ(pool.slabs->next->nr_free, 0u);
    mempool_destroy(&pool);
    EXPECT_EQ(pool.slabs, nullptr);
    EXPECT_EQ(pool.free_objects, nullptr);
    EXPECT_EQ(pool.slab_size_kb, 0);
}

TEST_F(MempoolSmall, DefragMovesObjectsInUseToTheFrontInOrder) {
    const mempool_geometry g = mempool_slab_info(&pool);
    std::vector<Obj *> objs;
    for (size_t i = 0; i < SMALL_TOTAL; i++) objs.push_back(static_cast<Obj *>(mempool_get(&pool)));
    mempool_slab *slab = pool.slabs;
    auto at = [&](size_t i) { return static_cast<Obj *>(mempool_get_obj(&pool, mempool_slab_chunk(g, slab, i))); };
    // Keep the 3rd and 7th chunk; the 7th sorts first.
    at(2)->key = 200;
    at(6)->key = 100;
    for (Obj *o : objs)
        if (o != at(2) && o != at(6)) mempool_return(&pool, o);

    mempool_defrag(&pool, obj_cmp);

    EXPECT_TRUE(mempool_chunk_in_use(mempool_slab_chunk(g, slab, 0)));
    EXPECT_TRUE(mempool_chunk_in_use(mempool_slab_chunk(g, slab, 1)));
    EXPECT_EQ(at(0)->key, 100u);
    EXPECT_EQ(at(1)->key, 200u);
    std::vector<mempool_chunk *> fl = free_list(&pool);
    ASSERT_EQ(fl.size(), SMALL_TOTAL - 2);
    std::set<size_t> free_idx;
    for (mempool_chunk *c : fl) free_idx.insert(chunk_index(&pool, slab, mempool_get_obj(&pool, c)));
    EXPECT_EQ(free_idx.size(), SMALL_TOTAL - 2);
    EXPECT_EQ(*free_idx.begin(), 2u);
    EXPECT_EQ(*free_idx.rbegin(), SMALL_TOTAL - 1);
    EXPECT_EQ(slab->nr_free, SMALL_TOTAL - 2);
    // The moved objects are still returnable where they now are.
    mempool_return(&pool, at(0));
    EXPECT_EQ(mempool_get(&pool), at(0));
}

TEST_F(MempoolSmall, DefragLeavesAllFreeSlabAlone) {
    const mempool_geometry g = mempool_slab_info(&pool);
    std::vector<Obj *> first, second;
    for (size_t i = 0; i < SMALL_TOTAL; i++) first.push_back(static_cast<Obj *>(mempool_get(&pool)));
    for (size_t i = 0; i < 4; i++) second.push_back(static_cast<Obj *>(mempool_get(&pool)));
    for (size_t i = 0; i < SMALL_TOTAL; i++) first[i]->key = 1000 + i;
    for (size_t i = 0; i < second.size(); i++) second[i]->key = 10 - i;
    for (Obj *o : first) mempool_return(&pool, o);
    mempool_slab *idle = pool.slabs->next;
    ASSERT_EQ(idle->nr_free, SMALL_TOTAL);
    std::vector<Obj> before;
    for (size_t i = 0; i < SMALL_TOTAL; i++)
        before.push_back(*static_cast<Obj *>(mempool_get_obj(&pool, mempool_slab_chunk(g, idle, i))));

    mempool_defrag(&pool, obj_cmp);

    for (size_t i = 0; i < SMALL_TOTAL; i++) {
        const Obj *o = static_cast<Obj *>(mempool_get_obj(&pool, mempool_slab_chunk(g, idle, i)));
        EXPECT_EQ(memcmp(o, &before[i], sizeof(Obj)), 0) << i;
        EXPECT_FALSE(mempool_chunk_in_use(mempool_slab_chunk(g, idle, i)));
    }
    EXPECT_EQ(free_list(&pool).size(), 2 * SMALL_TOTAL - 4);
    mempool_slab *busy = pool.slabs;
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(static_cast<Obj *>(mempool_get_obj(&pool, mempool_slab_chunk(g, busy, i)))->key, 7 + i);
}

// Random gets and returns over several slabs, then compaction: every slab has
// its objects in use as an ordered prefix, no object is lost, and the free list
// holds exactly the other chunks.
TEST(Mempool, DefragRandomAgainstModel) {
    std::mt19937_64 rng(7);
    for (size_t obj_size : {40, 72, 200}) {
        mempool pool;
        mempool_init(&pool, 4096, obj_size, 8);
        const mempool_geometry g = mempool_slab_info(&pool);
        std::vector<Obj *> live;
        std::multiset<uint64_t> keys;
        for (int step = 0; step < 3000; step++) {
            if (live.empty() || rng() % 3) {
                auto *o = static_cast<Obj *>(mempool_get(&pool));
                o->key = rng() % 500;
                keys.insert(o->key);
                live.push_back(o);
            } else {
                size_t i = rng() % live.size();
                keys.erase(keys.find(live[i]->key));
                mempool_return(&pool, live[i]);
                live[i] = live.back();
                live.pop_back();
            }
        }
        mempool_defrag(&pool, obj_cmp);

        std::multiset<uint64_t> found;
        size_t nr_free = 0, total = 0;
        for (mempool_slab *s = pool.slabs; s; s = s->next) {
            size_t used = g.nr_total - s->nr_free;
            uint64_t prev = 0;
            for (size_t i = 0; i < g.nr_total; i++) {
                mempool_chunk *c = mempool_slab_chunk(g, s, i);
                EXPECT_EQ(c->slab & ~uintptr_t(1), reinterpret_cast<uintptr_t>(s));
                ASSERT_EQ(mempool_chunk_in_use(c), i < used) << i;
                if (i < used) {
                    uint64_t k = static_cast<Obj *>(mempool_get_obj(&pool, c))->key;
                    EXPECT_GE(k, prev);
                    prev = k;
                    found.insert(k);
                }
            }
            nr_free += s->nr_free;
            total += g.nr_total;
        }
        EXPECT_EQ(found, keys);
        EXPECT_EQ(free_list(&pool).size(), nr_free);
        // Every free chunk can be handed out again, each once.
        std::set<void *> again;
        for (size_t i = 0; i < nr_free; i++) again.insert(mempool_get(&pool));
        EXPECT_EQ(again.size(), nr_free);
        EXPECT_EQ(slab_count(&pool), total / g.nr_total);
        mempool_destroy(&pool);
    }
}

TEST(MempoolDeathTest, PreconditionsAndFatalStops) {
    mempool pool;
    EXPECT_DEATH(mempool_init(&pool, 1000, 40, 8), "ALIGNED_SIZE\\(slab_size, 512\\) == slab_size");
    EXPECT_DEATH(mempool_init(&pool, 1024, 1008, 8), "slab_size - sizeof\\(struct mempool_slab\\) > obj_size");
    EXPECT_DEATH(mempool_init(&pool, 1024, 48, 64), "obj_align <= obj_size");
    EXPECT_DEATH(mempool_init(&pool, 1024, 48, 12), "obj_align & \\(obj_align - 1\\)");
    EXPECT_DEATH(
        {
            mempool_init(&pool, 1024, 1000, 8);  // a 1024-byte chunk does not fit
            mempool_get(&pool);
        },
        "nr_total > 0");
    EXPECT_DEATH(
        {
            mempool_init(&pool, 1024, 40, 8);
            void *o = mempool_get(&pool);
            mempool_return(&pool, o);
            mempool_return(&pool, o);
        },
        "CHUNK_IN_USE");
    // Under valgrind the 1 MiB address-space limit stops valgrind itself
    // first ("Valgrind cannot continue") once earlier tests have grown its
    // own mappings, so the library's message is never reached.
    if (RUNNING_ON_VALGRIND) return;
    EXPECT_DEATH(
        {
            mempool_init(&pool, 4194304, 40, 8);
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = 1 << 20;
            setrlimit(RLIMIT_AS, &rl);
            mempool_get(&pool);
        },
        "Failed to allocate a slab: ");
}
