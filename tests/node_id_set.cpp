// Node id sets (order, duplicates, growth by usable size, freeing the last id)
// and the four-probe linear searches (probe order, ends, middle, empty input).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "store/node.hpp"
#include "wexil/wexil_alloc.h"
#include "wexil/wexil_refs.h"

namespace {

// Owns an id array and its length the way a caller of the set functions does. Both are passed by
// address, because an add can replace the array and removing the last id frees it. A set starts as
// a null pointer with length zero, and whatever array remains at the end is released by the
// destructor.
struct IdSet {
    uint32_t *ids = nullptr;
    size_t n = 0;
    ~IdSet() { wexil_free(ids); }
    // Returns 1 when the id went in and 0 when it was already there; remove uses the same
    // convention for taken out and absent.
    int add(uint32_t id) { return node_id_set_add(&ids, &n, id); }
    int remove(uint32_t id) { return node_id_set_remove(&ids, &n, id); }
    std::vector<uint32_t> v() const { return std::vector<uint32_t>(ids, ids + n); }
};

TEST(NodeIdSet, AddKeepsOrderAndRefusesDuplicates) {
    IdSet s;
    EXPECT_EQ(s.add(5), 1);
    EXPECT_EQ(s.add(1), 1);
    EXPECT_EQ(s.add(3), 1);
    EXPECT_EQ(s.add(3), 0);
    EXPECT_EQ(s.v(), (std::vector<uint32_t>{1, 3, 5}));
}

TEST(NodeIdSet, BisectionFindsEndsMiddleAndMisses) {
    IdSet s;
    for (uint32_t id : {1, 3, 5}) s.add(id);
    // Each pair is an id and its position in {1, 3, 5}. The ids 0, 4 and 6 fall below, between and
    // above the stored ones, so a bisection has to give up on either side as well as in a gap.
    const std::pair<uint32_t, ptrdiff_t> cases[] = {{1, 0}, {5, 2}, {3, 1}, {0, -1}, {4, -1}, {6, -1}};
    for (auto [id, want] : cases) EXPECT_EQ(node_id_set_bsearch(s.ids, s.n, id), want) << id;
    // An empty set is a null pointer with length zero, so the search must return before it reads
    // an element.
    EXPECT_EQ(node_id_set_bsearch(nullptr, 0, 1), -1);
    // With two elements there is no exact middle, which is where a wrong bound shows up. The ids
    // 1, 5 and 10 miss below, between and above.
    uint32_t two[] = {2, 9};
    for (uint32_t id : {1u, 5u, 10u}) EXPECT_EQ(node_id_set_bsearch(two, 2, id), -1) << id;
    EXPECT_EQ(node_id_set_bsearch(two, 2, 9), 1);
}

TEST(NodeIdSet, RemovingTheLastIdFreesTheArray) {
    IdSet s;
    s.add(7);
    // Removing an absent id must leave a one-element set alone, although its length is the one at
    // which a removal frees the array.
    EXPECT_EQ(s.remove(8), 0);
    EXPECT_EQ(s.n, 1u);
    EXPECT_EQ(s.remove(7), 1);
    EXPECT_EQ(s.ids, nullptr);
    EXPECT_EQ(s.n, 0u);
    // The set is now a null pointer with length zero again, and a further removal has to accept
    // that state.
    EXPECT_EQ(s.remove(7), 0);
}

TEST(NodeIdSet, GrowsOnlyWhenTheUsableSizeIsExhaustedAndRemovalKeepsTheBlock) {
    IdSet s;
    s.add(1);
    // The usable size is in bytes and may be larger than what was requested. Divided by 4, the
    // size of one id, it gives how many ids the block can hold: 16 usable bytes would take ids 1
    // to 4.
    size_t usable = wexil_sallocx(s.ids, 0);
    uint32_t *first = s.ids;
    // Every id that fits in the usable size goes in without a new block.
    for (uint32_t id = 2; id <= usable / 4; id++) {
        s.add(id);
        EXPECT_EQ(s.ids, first) << id;
    }
    // Id 1 stays in, because taking out the last id would free the array and the pointer
    // comparison below would have nothing to compare.
    for (uint32_t id = 2; id <= usable / 4; id++) s.remove(id);
    EXPECT_EQ(s.ids, first);
    EXPECT_EQ(s.v(), std::vector<uint32_t>{1});
    // A preallocated empty set is reused, not replaced.
    uint32_t *pre = static_cast<uint32_t *>(wexil_malloc(64));
    // The set works on a copy of the pointer, so that pre still holds the original address for the
    // comparison.
    uint32_t *ids = pre;
    size_t n = 0;
    EXPECT_EQ(node_id_set_add(&ids, &n, 4), 1);
    EXPECT_EQ(ids, pre);
    wexil_free(ids);
}

TEST(NodeIdSet, RandomOperationsMatchStdSet) {
    std::mt19937 rng(7);
    IdSet s;
    std::set<uint32_t> model;
    for (int step = 0; step < 20000; step++) {
        uint32_t id = 1 + rng() % 500;
        if (rng() % 3) {
            // The second member of the model's insert result tells whether the id was new, which
            // is what add reports as 1 or 0.
            EXPECT_EQ(s.add(id), model.insert(id).second ? 1 : 0);
        } else {
            EXPECT_EQ(s.remove(id), static_cast<int>(model.erase(id)));
        }
        // The probe is drawn apart from the id just changed, so ids that were touched many steps
        // ago, or not at all, are searched too.
        uint32_t probe = 1 + rng() % 500;
        auto it = model.find(probe);
        EXPECT_EQ(node_id_set_bsearch(s.ids, s.n, probe),
                  it == model.end() ? -1 : std::distance(model.begin(), it));
    }
    EXPECT_EQ(s.v(), std::vector<uint32_t>(model.begin(), model.end()));
}

TEST(LinearSearch, ProbeOrderDecidesAmongDuplicates) {
    struct Case {
        std::vector<uint32_t> a;
        uint32_t v;
        ptrdiff_t want;
    } cases[] = {
        {{7, 8, 7}, 7, 0},
        {{1, 2, 3, 4}, 4, 3},
        {{}, 1, -1},
        {{2, 9, 9, 5, 9}, 9, 4},   // element 4 is probed before the middle
        {{1, 2, 3, 4, 5}, 3, 2},   // the middle, first pass
        {{1, 2, 3, 4, 5, 6}, 4, 3}, // even n: mid 2, then mid + 1
        {{5}, 5, 0},
        {{5}, 6, -1},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 9, -1},
    };
    for (const auto &c : cases) {
        // Both searches run through the same table, so they have to agree on the probe order and
        // not just on whether a value is present.
        EXPECT_EQ(fast_linear_search_uint32(c.a.data(), c.a.size(), c.v), c.want);
        EXPECT_EQ(fast_linear_search_node_id(c.a.data(), c.a.size(), c.v), c.want);
    }
}

TEST(LinearSearch, EveryPositionIsFoundInArraysOfEverySmallLength) {
    for (size_t n = 1; n <= 33; n++) {
        std::vector<uint32_t> a(n);
        // The values are 1 to n, so each one sits at its value minus one, and 0 is certain to be
        // absent.
        for (size_t i = 0; i < n; i++) a[i] = static_cast<uint32_t>(i + 1);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(fast_linear_search_uint32(a.data(), n, a[i]), static_cast<ptrdiff_t>(i)) << n << " " << i;
        EXPECT_EQ(fast_linear_search_uint32(a.data(), n, 0), -1);
    }
}

TEST(LinearSearch, NodesByIdAndReferencesByPointer) {
    WexilNode nodes[4]{};
    for (uint32_t i = 0; i < 4; i++) nodes[i].node_id = 10 + i;
    WexilNode twin{};
    twin.node_id = 12;
    WexilNode *arr[] = {&nodes[0], &nodes[1], &nodes[2], &nodes[3]};
    EXPECT_EQ(fast_linear_search_node(arr, 4, &twin), 2); // same id, other record
    twin.node_id = 99;
    EXPECT_EQ(fast_linear_search_node(arr, 4, &twin), -1);

    WexilNodeReference refs[] = {{nullptr, nullptr}, {&nodes[1], nullptr}, {nullptr, nullptr}, {&nodes[3], nullptr}};
    EXPECT_EQ(fast_linear_search_references(refs, 4, &nodes[3]), 3);
    EXPECT_EQ(fast_linear_search_references(refs, 4, &nodes[1]), 1);
    EXPECT_EQ(fast_linear_search_references(refs, 4, &nodes[0]), -1); // empty slots never match a node
    // The array does hold this node at index 1, so a result of -1 shows that the length is
    // respected.
    EXPECT_EQ(fast_linear_search_references(refs, 0, &nodes[1]), -1);
}

} // namespace
