// Bitmaps through the exported interface, and the id allocator built on them.
#include <gtest/gtest.h>

#include <climits>

#include "base/common.hpp"
#include "util/ida.hpp"
#include "wexil/wexil_bitmap.h"

namespace {
// Owns one bitmap for a scope, so that it is still destroyed when a failed ASSERT returns from the
// test early. A refused size leaves b null, which is why the tests check it before use.
struct Bm {
    bitmap *b;
    explicit Bm(size_t n) : b(bitmap_create(n)) {}
    ~Bm() { bitmap_destroy(b); }
};
} // namespace

TEST(Bitmap, BoundsAndWordEdges) {
    for (size_t nbits : {0, 1, 10, 127, 128, 129, 256, 1000}) {
        SCOPED_TRACE(nbits);
        Bm m(nbits);
        ASSERT_NE(m.b, nullptr);
        EXPECT_EQ(bitmap_nbits(m.b), nbits);
        EXPECT_EQ(bitmap_popcount(m.b), 0u);
        // An empty bitmap has no first set bit, and -1 cannot be mistaken for a position.
        EXPECT_EQ(bitmap_ffs(m.b), -1);
        // Valid positions run from 0 to nbits - 1, so nbits itself is the first one refused. With
        // nbits 0 this is position 0.
        EXPECT_EQ(bitmap_get(m.b, nbits), -1);
        EXPECT_EQ(bitmap_set(m.b, nbits), -1);
        EXPECT_EQ(bitmap_clear(m.b, nbits), -1);
        EXPECT_EQ(bitmap_set(m.b, SIZE_MAX), -1);
        EXPECT_EQ(bitmap_popcount(m.b), 0u);  // refused positions changed nothing
        if (nbits == 0) continue;

        const size_t last = nbits - 1;
        EXPECT_EQ(bitmap_get(m.b, last), 0);
        EXPECT_EQ(bitmap_set(m.b, last), 0);
        EXPECT_EQ(bitmap_get(m.b, last), 1);
        EXPECT_EQ(bitmap_ffs(m.b), static_cast<int>(last));
        // Bits around each word boundary stay independent.
        for (size_t p : {63, 64, 127, 128}) {
            // The last bit is already set, so positions at or past it are passed over. With 128
            // bits, last is 127: 63 and 64 run, 127 and 128 do not.
            if (p >= last) continue;
            EXPECT_EQ(bitmap_set(m.b, p), 0);
            EXPECT_EQ(bitmap_get(m.b, p), 1);
            // 63 is the first position set here, so it stays the lowest set bit while 64, 127 and
            // 128 are added.
            EXPECT_EQ(bitmap_ffs(m.b), 63);
        }
        const size_t set = bitmap_popcount(m.b);
        EXPECT_EQ(bitmap_clear(m.b, last), 0);
        EXPECT_EQ(bitmap_get(m.b, last), 0);
        // With 1000 bits the count goes from 5 (63, 64, 127, 128 and 999) to 4.
        EXPECT_EQ(bitmap_popcount(m.b), set - 1);
        bitmap_erase(m.b);
        EXPECT_EQ(bitmap_popcount(m.b), 0u);
        EXPECT_EQ(bitmap_ffs(m.b), -1);
    }
}

TEST(Bitmap, SecondWordOf129Bits) {
    Bm m(129);
    EXPECT_EQ(bitmap_set(m.b, 128), 0);
    EXPECT_EQ(bitmap_get(m.b, 128), 1);
    EXPECT_EQ(bitmap_get(m.b, 0), 0);
    EXPECT_EQ(bitmap_popcount(m.b), 1u);
    EXPECT_EQ(bitmap_ffs(m.b), 128);
    // Bit 128 is set a second time here; the count of 129 shows that it is not counted twice.
    for (size_t i = 0; i < 129; i++) bitmap_set(m.b, i);
    EXPECT_EQ(bitmap_popcount(m.b), 129u);
    EXPECT_EQ(bitmap_ffs(m.b), 0);
}

TEST(Bitmap, RefusesSizesBeyondIntResults) {
    // Positions and counts come back as int, so a bitmap may not have more bits than INT_MAX. The
    // cast comes before the addition, which would overflow in int.
    EXPECT_EQ(bitmap_create(static_cast<size_t>(INT_MAX) + 1), nullptr);
    EXPECT_EQ(bitmap_create(SIZE_MAX), nullptr);
    bitmap_destroy(nullptr);
}

TEST(Ida, LowestFreeFirst) {
    ida *a = ida_init(10);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(ida_alloc(a), i);
    EXPECT_EQ(ida_alloc(a), WEXIL_ENOBUFS);

    struct {
        std::vector<int> frees;
        std::vector<int> next;  // what the following allocations give
    } cases[] = {
        {{1}, {1, WEXIL_ENOBUFS}},
        {{7, 2, 5}, {2, 5, 7, WEXIL_ENOBUFS}},
        {{-1, 10, 11, INT_MIN, INT_MAX}, {WEXIL_ENOBUFS}},  // outside the range: ignored
        {{9, 9}, {9, WEXIL_ENOBUFS}},                          // freeing a free id twice
        {{0, 9}, {0, 9, WEXIL_ENOBUFS}},
    };
    // The allocator is full when the cases begin, and each case allocates until ENOBUFS, so it is
    // full again for the next one.
    for (const auto &c : cases) {
        for (int id : c.frees) ida_free(a, id);
        for (int want : c.next) EXPECT_EQ(ida_alloc(a), want);
    }
    ida_destroy(a);

    a = ida_init(10);
    EXPECT_EQ(ida_alloc(a), 0);
    EXPECT_EQ(ida_alloc(a), 1);
    EXPECT_EQ(ida_alloc(a), 2);
    ida_free(a, 1);
    EXPECT_EQ(ida_alloc(a), 1);
    EXPECT_EQ(ida_alloc(a), 3);
    ida_destroy(a);
}

TEST(Ida, EmptyAllocators) {
    // A size of zero or less gives a working allocator without ids, not null. Freeing id 0 is then
    // out of range and must not make it available.
    for (int n : {0, -1, -100}) {
        ida *a = ida_init(n);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(ida_alloc(a), WEXIL_ENOBUFS);
        ida_free(a, 0);
        EXPECT_EQ(ida_alloc(a), WEXIL_ENOBUFS);
        ida_destroy(a);
    }
    ida *a = ida_init(200);  // spans two words
    for (int i = 0; i < 200; i++) ASSERT_EQ(ida_alloc(a), i);
    EXPECT_EQ(ida_alloc(a), WEXIL_ENOBUFS);
    ida_free(a, 150);
    EXPECT_EQ(ida_alloc(a), 150);
    ida_destroy(a);
    ida_destroy(nullptr);
}
