// Size-class pool: objects of every class are distinct, aligned and keep their
// bytes; a returned object serves its class again; large sizes and the
// checking heaps' direct mode go to the heap.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mem/alloc.hpp"
#include "mem/size_pool.hpp"

namespace {

TEST(SizePool, ObjectsOfEveryClassKeepTheirBytes) {
    SizePool pool;
    size_pool_init(&pool);
    struct Obj {
        unsigned char *p;
        size_t size;
    };
    std::vector<Obj> objs;
    // Sizes 1 .. 300 four times over: several blocks, every class, and the
    // sizes beyond the largest class.
    for (int round = 0; round < 4; round++)
        for (size_t size = 1; size <= 300; size++) {
            auto *p = static_cast<unsigned char *>(size_pool_get(&pool, size));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            memset(p, static_cast<int>(objs.size() & 0xff), size);
            objs.push_back({p, size});
        }
    EXPECT_EQ(pool.live, objs.size());
    for (size_t i = 0; i < objs.size(); i++)
        for (size_t b = 0; b < objs[i].size; b++) ASSERT_EQ(objs[i].p[b], i & 0xff) << i;
    for (size_t i = 0; i < objs.size(); i += 2) size_pool_return(&pool, objs[i].p, objs[i].size);
    for (size_t i = 1; i < objs.size(); i += 2) size_pool_return(&pool, objs[i].p, objs[i].size);
    EXPECT_EQ(pool.live, 0u);
    size_pool_destroy(&pool);
}

TEST(SizePool, ReturnedObjectServesItsClass) {
    SizePool pool;
    size_pool_init(&pool);
    void *a = size_pool_get(&pool, 53);
    void *b = size_pool_get(&pool, 50); // the same 56-byte class
    ASSERT_NE(a, b);
    size_pool_return(&pool, a, 53);
    void *c = size_pool_get(&pool, 49);
    if (!pool.direct) {
        EXPECT_EQ(c, a);
        // Packed: the next object of the class follows with no header.
        void *d = size_pool_get(&pool, 56);
        EXPECT_EQ(static_cast<char *>(d) - static_cast<char *>(b), 56);
        size_pool_return(&pool, d, 56);
    }
    size_pool_return(&pool, b, 50);
    size_pool_return(&pool, c, 49);
    size_pool_destroy(&pool);
}

// Over a heap without size classes (sanitizer and memcheck builds) every
// object is a heap block of its own, so those heaps check each one.
TEST(SizePool, DirectOverCheckingHeaps) {
    SizePool pool;
    size_pool_init(&pool);
    EXPECT_EQ(pool.direct, !wexil_alloc_has_size_classes());
    void *p = size_pool_get(&pool, 24);
    if (pool.direct) {
        EXPECT_EQ(pool.blocks, nullptr);
    }
    size_pool_return(&pool, p, 24);
    size_pool_destroy(&pool);
}

} // namespace
