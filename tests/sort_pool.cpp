// The size-class pool of variable-size sort items on its own (it runs over
// every heap, the checking ones too): objects of many sizes never overlap,
// a returned object serves the next of its class, slabs grow to huge-page
// size and alignment, and a slab's tail serves its own class.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "sort/sort_pool.hpp"

namespace {

struct Obj {
    unsigned char *p;
    size_t size;
    unsigned char fill;
};

struct Pool {
    SortClassPool pool;
    size_t mapped = 0;
    Pool() { sort_class_pool_init(&pool); }
    ~Pool() { sort_class_pool_destroy(&pool); }
    Obj get(size_t size, unsigned char fill) {
        size_t m = 0;
        auto *p = static_cast<unsigned char *>(sort_class_get(&pool, size, &m));
        mapped += m;
        memset(p, fill, size);
        return Obj{p, size, fill};
    }
    size_t slabs(size_t *bytes = nullptr) const {
        size_t n = 0, b = 0;
        for (const SortClassSlab *s = pool.slabs; s; s = s->next, n++) b += s->size;
        if (bytes) *bytes = b;
        return n;
    }
};

bool intact(const Obj &o) {
    for (size_t i = 0; i < o.size; i++)
        if (o.p[i] != o.fill) return false;
    return true;
}

TEST(SortClassPool, ObjectsOfManySizesKeepTheirBytesThroughReturnsAndReuse) {
    Pool pl;
    std::mt19937_64 rng(5);
    std::vector<Obj> live;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 40000; i++) {
            const size_t size = 40 + rng() % (SORT_CLASS_MAX - 39);
            live.push_back(pl.get(size, static_cast<unsigned char>(rng())));
            ASSERT_EQ(reinterpret_cast<uintptr_t>(live.back().p) % 8, 0u);
        }
        // Half go back; the rest must be untouched by what is handed out next.
        std::shuffle(live.begin(), live.end(), rng);
        for (size_t k = live.size() / 2; k < live.size(); k++) sort_class_return(&pl.pool, live[k].p, live[k].size);
        live.resize(live.size() / 2);
        EXPECT_EQ(pl.pool.live, live.size());
    }
    for (const Obj &o : live) ASSERT_TRUE(intact(o));
    size_t bytes = 0;
    pl.slabs(&bytes);
    EXPECT_EQ(bytes, pl.mapped);
    for (const Obj &o : live) sort_class_return(&pl.pool, o.p, o.size);
    EXPECT_EQ(pl.pool.live, 0u);
}

TEST(SortClassPool, AReturnedObjectServesTheNextOfItsClass) {
    Pool pl;
    Obj a = pl.get(100, 1), b = pl.get(104, 2); // one class: 104 bytes
    sort_class_return(&pl.pool, a.p, a.size);
    EXPECT_EQ(pl.get(97, 3).p, a.p);
    sort_class_return(&pl.pool, b.p, b.size);
    EXPECT_NE(pl.get(112, 4).p, b.p); // another class
    EXPECT_EQ(pl.get(104, 5).p, b.p);
    EXPECT_EQ(pl.slabs(), 1u);
}

TEST(SortClassPool, SlabsGrowToHugePagesAndTheirTailsServeTheirClass) {
    Pool pl;
    // 488-byte objects up to the first slab's end: the tail is too short for
    // another, and becomes an object of its own size.
    const size_t first = SORT_CLASS_FIRST_SLAB - sizeof(SortClassSlab);
    const size_t per_slab = first / 488, tail = first - per_slab * 488;
    ASSERT_GE(tail, 40u);
    for (size_t i = 0; i < per_slab; i++) pl.get(488, 1);
    EXPECT_EQ(pl.slabs(), 1u);
    const char *end = reinterpret_cast<const char *>(pl.pool.slabs) + SORT_CLASS_FIRST_SLAB;
    pl.get(488, 2);
    EXPECT_EQ(pl.slabs(), 2u);
    EXPECT_EQ(pl.get(tail, 3).p, reinterpret_cast<const unsigned char *>(end - tail));

    // Slabs double up to the huge-page size, which they keep, aligned to it.
    while (pl.pool.slabs->size < SORT_CLASS_SLAB) pl.get(SORT_CLASS_MAX, 4);
    size_t count = 0;
    for (size_t n = pl.slabs(); pl.slabs() < n + 2; count++) pl.get(SORT_CLASS_MAX, 5);
    for (const SortClassSlab *s = pl.pool.slabs; s && s->size == SORT_CLASS_SLAB; s = s->next)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % SORT_CLASS_SLAB, 0u);
    EXPECT_GT(count, SORT_CLASS_SLAB / SORT_CLASS_MAX - 2);
    size_t bytes = 0;
    pl.slabs(&bytes);
    EXPECT_EQ(bytes, pl.mapped);
}

} // namespace
