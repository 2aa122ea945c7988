// The allocator wrappers over the library's own jemalloc: what the heap tells
// about itself (the accounting that tests and benchmarks read), usable sizes
// against size classes, in-place resizing, and flags that are never passed on.
// The sanitizer and memcheck builds run over the system heap, which keeps no
// figures; those cases are skipped there.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "mem/alloc.hpp"

namespace {

bool jemalloc_heap() { return wexil_alloc_has_size_classes(); }

TEST(Alloc, GoodSizeIsTheUsableSizeOfAFreshBlock) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{100}, size_t{4096}, size_t{5000},
                        size_t{1} << 20, (size_t{1} << 20) + 1}) {
        void *p = wexil_malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_GE(wexil_alloc_good_size(size), size) << size;
        EXPECT_GE(wexil_sallocx(p, 0), size) << size;
        if (jemalloc_heap()) {
            EXPECT_EQ(wexil_alloc_good_size(size), wexil_sallocx(p, 0)) << size;
        }
        wexil_free(p);
    }
}

// The heap has 8-byte classes (24, 40, 56) for byte buffers, while every
// standard call keeps 16-byte alignment and the classes a standard heap gives:
// a host or an internal record that holds 16-byte data must not notice them.
TEST(Alloc, StandardCallsKeepSixteenByteAlignmentByteBuffersGetExactClasses) {
    for (size_t size = 1; size <= 160; size++) {
        void *m = wexil_malloc(size), *c = wexil_calloc(1, size), *r = wexil_realloc(wexil_malloc(1), size);
        void *b = heap_alloc_bytes(size);
        ASSERT_TRUE(m && c && r && b) << size;
        const size_t want_align = size > 8 ? 16 : 8;
        for (void *p : {m, c, r})
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % want_align, 0u) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u) << size;
        if (jemalloc_heap()) {
            EXPECT_EQ(wexil_sallocx(m, 0), heap_size_class(size)) << size;
            EXPECT_EQ(wexil_sallocx(r, 0), heap_size_class(size)) << size;
            EXPECT_EQ(wexil_alloc_good_size(size), heap_size_class(size)) << size;
            EXPECT_EQ(wexil_sallocx(b, 0), heap_size_class_bytes(size)) << size;
        }
        // A byte buffer grown through the standard call is a standard block again.
        b = wexil_realloc(b, size + 1);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (size + 1 > 8 ? 16 : 8), 0u) << size;
        b = heap_realloc_bytes(b, size);
        ASSERT_NE(b, nullptr);
        if (jemalloc_heap()) {
            EXPECT_EQ(wexil_sallocx(b, 0), heap_size_class_bytes(size)) << size;
        }
        for (void *p : {m, c, r, b}) wexil_free(p);
    }
    if (jemalloc_heap()) {
        EXPECT_EQ(heap_size_class_bytes(24), 24u);
        EXPECT_EQ(heap_size_class(24), 32u);
    }
}

TEST(Alloc, StatsFollowAllocationsProcessWideAndPerThread) {
    if (!jemalloc_heap()) GTEST_SKIP() << "the system heap keeps no figures";
    constexpr size_t BIG = size_t{8} << 20;
    const size_t before = wexil_alloc_stats_allocated();
    ASSERT_GT(before, 0u);
    void *p = wexil_malloc(BIG);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(wexil_alloc_stats_allocated(), before + BIG);
    wexil_free(p);
    EXPECT_LT(wexil_alloc_stats_allocated(), before + BIG);

    // Another thread's counters see its own blocks only.
    uint64_t a0 = 0, f0 = 0, a1 = 0, f1 = 0;
    bool ok = false;
    std::thread([&] {
        ok = wexil_alloc_thread_bytes(&a0, &f0);
        void *q = wexil_malloc(4000);
        wexil_alloc_thread_bytes(&a1, &f1);
        wexil_free(q);
    }).join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(a1 - a0, wexil_alloc_good_size(4000));
    EXPECT_EQ(f1, f0);
}

TEST(Alloc, InPlaceResizeNeverMovesAndKeepsTheContent) {
    char *p = static_cast<char *>(wexil_malloc(100));
    ASSERT_NE(p, nullptr);
    memset(p, 'x', 100);
    size_t usable = wexil_sallocx(p, 0);
    // Within the block's own size class nothing needs to move.
    EXPECT_EQ(wexil_xallocx(p, usable, 0, 0), usable);
    // Growing may or may not succeed; either way the block stays where it is
    // and its bytes stay.
    size_t after = wexil_xallocx(p, 1 << 20, 0, 0);
    EXPECT_GE(after, usable);
    EXPECT_EQ(wexil_sallocx(p, 0), after);
    for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 'x');
    wexil_free(p);
}

TEST(Alloc, FlagsAreIgnored) {
    // jemalloc's MALLOCX_ARENA and MALLOCX_TCACHE bits, and garbage: none of
    // them may reach the allocator, which would take them for its own.
    void *p = wexil_malloc(300);
    ASSERT_NE(p, nullptr);
    const size_t usable = wexil_sallocx(p, 0);
    for (int flags : {0x100 << 20, (7 + 1) << 8, -1, 0x40}) {
        EXPECT_EQ(wexil_sallocx(p, flags), usable) << flags;
        EXPECT_EQ(wexil_xallocx(p, 300, 0, flags), usable) << flags;
    }
    wexil_free(p);
}

TEST(Alloc, AlignedAndZeroedBlocks) {
    for (size_t align : {size_t{8}, size_t{64}, size_t{4096}, size_t{65536}}) {
        void *p = wexil_aligned_alloc(align, 100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
        wexil_free(p);
    }
    EXPECT_EQ(wexil_aligned_alloc(48, 100), nullptr);
    auto *z = static_cast<unsigned char *>(wexil_calloc(1000, 3));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 3000; i++) ASSERT_EQ(z[i], 0);
    wexil_free(z);
    // (The address sanitizer treats an overflowing calloc as an error of its own.)
    if (jemalloc_heap()) {
        EXPECT_EQ(wexil_calloc(SIZE_MAX / 2, 3), nullptr);
    }
}

} // namespace
