// Two-way references: insert positions and index order, reorder, move and
// swap bounds, front slack, relinking of single fields, dependent fields and
// the next expiry tick, tail insert with upsert, refusals of unusable schemas,
// and a randomized run that checks the two-way invariant after every step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "mem/alloc.hpp"
#include "refs_util.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_expire.h"

namespace {

using namespace refs_test;

enum : uint8_t { A_LL, A_SS, A_LS, A_SL, A_DL, A_FR, A_BEST };
enum : uint8_t { B_LL, B_SS, B_SL, B_LS, B_LL4 };
constexpr uint16_t TA = 1, TB = 2;
constexpr uint8_t DEP = EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT;

struct Refs : ::testing::Test {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *a = nullptr, *b = nullptr;

    Refs() {
        // Edge schemas: A.LL declares one, A.SS another, B.LS one for A.SL.
        auto ll_edge = SchemaBuf(0, 2, 0).micro_buffer(4).string(0).bytes();
        auto ss_edge = SchemaBuf(0, 1, 0).string(8).bytes();
        auto sl_edge = SchemaBuf(0, 2, 1).micro_buffer(2).weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, TA).bytes();
        SchemaBuf sa(65536, 7, 0);
        sa.ref(WEXIL_FIELD_TYPE_REFERENCES, TB, B_LL, 0, ll_edge)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, TB, B_SS, DEP, ss_edge)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TB, B_SL)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, TB, B_LS, DEP)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TB, B_LL4, DEP)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TA, A_FR)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, TA, A_BEST);
        SchemaBuf sb(65536, 5, 0);
        sb.ref(WEXIL_FIELD_TYPE_REFERENCES, TA, A_LL)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, TA, A_SS, DEP)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, TA, A_LS, DEP)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TA, A_SL, 0, sl_edge)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TA, A_DL);
        EXPECT_EQ(wexil_db_create_type(db, TA, sa.data(), sa.size()), 0);
        EXPECT_EQ(wexil_db_create_type(db, TB, sb.data(), sb.size()), 0);
        a = wexil_get_type_by_index(db, TA);
        b = wexil_get_type_by_index(db, TB);
    }
    ~Refs() override { wexil_db_destroy(db); }

    const WexilFieldSchema *fa(uint8_t f) { return wexil_get_fs_by_te_field(a, f); }
    const WexilFieldSchema *fb(uint8_t f) { return wexil_get_fs_by_te_field(b, f); }
    WexilNode *A(uint32_t id) { return wexil_upsert_node(a, id); }
    WexilNode *B(uint32_t id) { return wexil_upsert_node(b, id); }
    int ins(WexilNode *n, uint8_t f, ptrdiff_t index, WexilNode *dst, int reorder = 0,
            WexilNodeReference **out = nullptr) {
        const WexilFieldSchema *fs = wexil_get_fs_by_node(db, n, f);
        return wexil_fields_references_insert(db, n, fs, index, reorder,
                                              wexil_get_type_by_index(db, fs->edge_constraint.dst_node_type), dst,
                                              out);
    }
    int set(WexilNode *n, uint8_t f, WexilNode *dst, WexilNodeReference **out = nullptr) {
        return wexil_fields_reference_set(db, n, wexil_get_fs_by_node(db, n, f), dst, out);
    }
    Ids ids(WexilNode *n, uint8_t f) { return list_ids(db, n, wexil_get_fs_by_node(db, n, f)); }
    Ids index(WexilNode *n, uint8_t f) { return index_ids(db, n, wexil_get_fs_by_node(db, n, f)); }
    uint32_t one(WexilNode *n, uint8_t f) { return single_id(db, n, wexil_get_fs_by_node(db, n, f)); }
    WexilNodeReferences *list(WexilNode *n, uint8_t f) {
        return wexil_fields_get_references(db, n, wexil_get_fs_by_node(db, n, f));
    }
    void check() { check_two_way(db, {TA, TB}); }
    bool alive(WexilTypeEntry *te, uint32_t id) { return wexil_find_node(te, id) != nullptr; }
};

// ---- Lists --------------------------------------------------------------------------

TEST_F(Refs, InsertingTwiceIsRefusedAndReorderMovesTheExistingReference) {
    WexilNode *s = A(1), *d1 = B(10), *d2 = B(20);
    WexilNodeReference *first = nullptr, *again = nullptr;
    ASSERT_EQ(ins(s, A_LL, -1, d1, 0, &first), 0);
    ASSERT_EQ(ins(s, A_LL, -1, d2), 0);
    EXPECT_EQ(ins(s, A_LL, -1, d2, 0, &again), WEXIL_EEXIST);
    EXPECT_EQ(again, &list(s, A_LL)->refs[1]);
    EXPECT_EQ(again->dst, d2);
    EXPECT_EQ(ids(d2, B_LL), Ids{1}); // the other side did not get a second entry
    EXPECT_EQ(ins(s, A_LL, 0, d2, 1, &again), 0);
    EXPECT_EQ(ids(s, A_LL), (Ids{20, 10}));
    EXPECT_EQ(again, &list(s, A_LL)->refs[0]);
    // Reordering to the position it has is a no-op; past the end is refused.
    EXPECT_EQ(ins(s, A_LL, 0, d2, 1), 0);
    EXPECT_EQ(ins(s, A_LL, 5, d2, 1, &again), WEXIL_EINVAL);
    EXPECT_EQ(again, &list(s, A_LL)->refs[0]);
    EXPECT_EQ(ins(s, A_LL, -2, B(30)), WEXIL_EINVAL); // a new reference below -1
    EXPECT_EQ(ids(B(30), B_LL), Ids{});
    check();
}

TEST_F(Refs, InsertPositionsKeepListOrderWhileTheIndexStaysSorted) {
    WexilNode *s = A(1);
    struct Step {
        uint32_t id;
        ptrdiff_t at;
        Ids order;
    } steps[] = {
        {30, -1, {30}},
        {10, -1, {30, 10}},
        {20, -1, {30, 10, 20}},
        {5, 1, {30, 5, 10, 20}},
        {40, 0, {40, 30, 5, 10, 20}},
        {7, 99, {40, 30, 5, 10, 20, 7}}, // beyond the end: appended
    };
    for (const auto &st : steps) {
        ASSERT_EQ(ins(s, A_LL, st.at, B(st.id)), 0) << st.id;
        EXPECT_EQ(ids(s, A_LL), st.order) << st.id;
        Ids sorted = st.order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(index(s, A_LL), sorted) << st.id;
    }
    check();
}

TEST_F(Refs, RemovingTheFirstReferenceLeavesFrontSlackThatIndexZeroReuses) {
    WexilNode *s = A(1);
    for (uint32_t id : {1, 2, 3}) ASSERT_EQ(ins(s, A_LL, -1, B(id)), 0);
    WexilNodeReferences *r = list(s, A_LL);
    WexilNodeReference *start = r->refs;
    ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), 1), 0);
    EXPECT_EQ(r->offset, 1);
    EXPECT_EQ(r->nr_refs, 2u);
    EXPECT_EQ(r->refs, start + 1); // nothing moved
    EXPECT_EQ(ids(B(1), B_LL), Ids{});
    ASSERT_EQ(ins(s, A_LL, 0, B(4)), 0);
    EXPECT_EQ(r->offset, 0);
    EXPECT_EQ(r->refs, start); // no reallocation
    EXPECT_EQ(ids(s, A_LL), (Ids{4, 2, 3}));

    // Slack is given up by any other insertion: the list moves to the start.
    ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), 4), 0);
    ASSERT_EQ(ins(s, A_LL, 1, B(5)), 0);
    EXPECT_EQ(r->offset, 0);
    EXPECT_EQ(r->refs, start);
    EXPECT_EQ(ids(s, A_LL), (Ids{2, 5, 3}));
    check();
}

TEST_F(Refs, AListEmptiedBehindItsFrontSlackTakesNewReferences) {
    // Emptied by removing the first and then the last reference: the slack
    // stays, the index is gone; an insertion at 0 (into the slack) or at the
    // end must give the list its index back.
    for (ptrdiff_t at : {0, -1}) {
        WexilNode *s = A(1);
        for (uint32_t id : {1, 2}) ASSERT_EQ(ins(s, A_LL, -1, B(id)), 0);
        WexilNodeReferences *r = list(s, A_LL);
        ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), 1), 0);
        ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), 2), 0);
        EXPECT_EQ(r->nr_refs, 0u);
        EXPECT_EQ(r->offset, 1);
        EXPECT_EQ(r->index, nullptr);
        ASSERT_EQ(ins(s, A_LL, at, B(7)), 0) << at;
        ASSERT_EQ(ins(s, A_LL, -1, B(3)), 0) << at;
        EXPECT_EQ(ids(s, A_LL), (Ids{7, 3})) << at;
        EXPECT_EQ(index(s, A_LL), (Ids{3, 7})) << at;
        check();
        wexil_del_node(db, a, s);
    }
}

TEST_F(Refs, RandomInsertsAndRemovalsMatchAModel) {
    // Enough references to grow the list through small blocks and into ones
    // large enough to be reallocated; ids in random order, repeats included,
    // so that the bisection meets every position (before the first, on the
    // first and last, above the last) and refuses the present ones.
    std::mt19937 rng(7);
    WexilNode *s = A(1);
    std::vector<uint32_t> order;
    std::set<uint32_t> present;
    for (int step = 0; step < 4000; step++) {
        uint32_t id = 1 + rng() % 2500;
        if (rng() % 5 == 0 && !order.empty()) {
            uint32_t gone = order[rng() % 3 == 0 ? 0 : rng() % order.size()];
            ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), gone), 0);
            order.erase(std::find(order.begin(), order.end(), gone));
            present.erase(gone);
        } else {
            ptrdiff_t at = rng() % 3 == 0 ? -1 : ptrdiff_t(rng() % (order.size() + 2));
            bool fresh = !present.count(id);
            ASSERT_EQ(ins(s, A_LL, at, B(id)), fresh ? 0 : WEXIL_EEXIST) << step;
            if (fresh) {
                size_t pos = at < 0 || size_t(at) > order.size() ? order.size() : size_t(at);
                order.insert(order.begin() + ptrdiff_t(pos), id);
                present.insert(id);
            }
        }
        ASSERT_EQ(ids(s, A_LL), order) << step;
        ASSERT_EQ(index(s, A_LL), Ids(present.begin(), present.end())) << step;
    }
    EXPECT_GT(order.size(), 1000u);
    check();
}

TEST_F(Refs, FrontSlackIsCompactedAtItsLimit) {
    constexpr uint32_t N = 65540;
    WexilNode *s = A(1);
    std::vector<uint32_t> all(N);
    for (uint32_t i = 0; i < N; i++) all[i] = i + 1;
    ASSERT_EQ(wexil_fields_references_insert_tail_wupsert(db, s, fa(A_LL), b, all.data(), N), 0);
    WexilNodeReferences *r = list(s, A_LL);
    // Reversed, the first reference holds the greatest id: removing it costs
    // the index nothing, so the loop below stays linear.
    for (uint32_t i = 0; i < N / 2; i++) ASSERT_EQ(wexil_fields_references_swap(s, fa(A_LL), i, N - 1 - i), 0);
    for (uint32_t k = 0; k < 65534; k++) ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), N - k), 0);
    EXPECT_EQ(r->offset, 65534);
    ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), N - 65534), 0);
    EXPECT_EQ(r->offset, 0);
    EXPECT_EQ(ids(s, A_LL), (Ids{5, 4, 3, 2, 1}));
    EXPECT_EQ(index(s, A_LL), (Ids{1, 2, 3, 4, 5}));
}

TEST_F(Refs, AListWithManySpareSlotsShrinks) {
    WexilNode *s = A(1);
    EXPECT_EQ(wexil_fields_prealloc_refs(s, fa(A_LL), 200000), 0u);
    WexilNodeReferences *r = list(s, A_LL);
    // The block's capacity: the ids follow its slots.
    auto capacity = [r] {
        return static_cast<size_t>(reinterpret_cast<const char *>(r->index) -
                                   reinterpret_cast<const char *>(r->refs - r->offset)) /
               sizeof(WexilNodeReference);
    };
    EXPECT_GE(capacity(), 200000u);
    for (uint32_t id : {1, 2, 3}) ASSERT_EQ(ins(s, A_LL, -1, B(id)), 0);
    ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), 1), 0);
    EXPECT_EQ(r->offset, 0);
    EXPECT_EQ(capacity(), 3u);
    EXPECT_EQ(ids(s, A_LL), (Ids{2, 3}));
    check();
}

TEST_F(Refs, ListBlocksHoldJustTheirSlotsAndKeepTheirCapacityWhenEmptied) {
    WexilNode *s = A(1);
    auto refs_bytes = [](const WexilTypeEntry *te) {
        WexilDbStats st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        EXPECT_EQ(wexil_type_stats(te, &st), 0);
        return st.bytes[WEXIL_STATS_REFS];
    };
    auto capacity = [&] {
        const WexilNodeReferences *r = list(s, A_LL);
        return static_cast<size_t>(reinterpret_cast<const char *>(r->index) -
                                   reinterpret_cast<const char *>(r->refs - r->offset)) /
               sizeof(WexilNodeReference);
    };
    Ids want;
    // Inserted at the front now and then, so that the front slack is used and dropped too.
    for (uint32_t id = 1; id <= 40; id++) {
        ASSERT_EQ(ins(s, A_LL, id % 3 ? -1 : 0, B(id)), 0);
        want.insert(id % 3 ? want.end() : want.begin(), id);
        size_t cap = capacity();
        // The heap's growth steps: as many slots as its size class for them holds.
        const size_t steps = heap_size_class(id * 20) / 20;
        EXPECT_EQ(cap, id <= 25 ? std::min<size_t>(25, steps) : steps) << id;
        // The block is those slots and their ids (to 8 bytes), beside
        // the one-slot lists of B(1) .. B(id).
        if (cap <= 25) {
            EXPECT_EQ(db->blocks.bytes_in_use, (cap * 20 + 7) / 8 * 8 + id * 24u) << id;
        }
        // Each type counts just its own blocks through every move, the one
        // from the pool to the heap included.
        EXPECT_EQ(refs_bytes(a), cap <= 25 ? (cap * 20 + 7) / 8 * 8 : heap_size_class(cap * 20)) << id;
        EXPECT_EQ(refs_bytes(b), id * 24u) << id;
    }
    EXPECT_EQ(ids(s, A_LL), want);
    // Removing from the front leaves slack; the last removal empties the list.
    while (!want.empty()) {
        ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), want.front()), 0);
        want.erase(want.begin());
        EXPECT_EQ(ids(s, A_LL), want);
    }
    const WexilNodeReferences *r = list(s, A_LL);
    EXPECT_EQ(r->index, nullptr);
    const WexilNodeReference *block = r->refs - r->offset;
    for (uint32_t id : {7u, 3u}) ASSERT_EQ(ins(s, A_LL, 0, B(id)), 0);
    EXPECT_EQ(list(s, A_LL)->refs - list(s, A_LL)->offset, block); // no new block for what fits
    EXPECT_EQ(ids(s, A_LL), (Ids{3, 7}));
    EXPECT_EQ(index(s, A_LL), (Ids{3, 7}));
    check();
}

TEST_F(Refs, MoveTakesNegativeIndexesFromTheEnd) {
    struct Case {
        ptrdiff_t from, to;
        int result;
        Ids order;
    } cases[] = {
        {-1, 0, 0, {4, 1, 2, 3}},
        {0, 4, WEXIL_EINVAL, {1, 2, 3, 4}},
        {4, 0, WEXIL_EINVAL, {1, 2, 3, 4}},
        {-6, 0, 0, {3, 1, 2, 4}}, // -(n + 2) is 2
        {1, 3, 0, {1, 3, 4, 2}},
        {3, 1, 0, {1, 4, 2, 3}},
        {0, -1, 0, {2, 3, 4, 1}},
        {2, 2, 0, {1, 2, 3, 4}},
        {-4, -3, 0, {2, 1, 3, 4}},
    };
    for (const auto &c : cases) {
        WexilNode *s = A(1);
        for (uint32_t id = 1; id <= 4; id++) ASSERT_EQ(ins(s, A_LL, -1, B(id)), 0);
        Ids idx_before = index(s, A_LL);
        EXPECT_EQ(wexil_fields_references_move(s, fa(A_LL), c.from, c.to), c.result) << c.from << "," << c.to;
        EXPECT_EQ(ids(s, A_LL), c.order) << c.from << "," << c.to;
        EXPECT_EQ(index(s, A_LL), idx_before);
        wexil_del_node(db, a, s);
    }
    WexilNode *s = A(2);
    EXPECT_EQ(wexil_fields_references_move(s, fa(A_LL), 0, 0), WEXIL_EINVAL);   // no storage
    EXPECT_EQ(wexil_fields_references_move(s, fa(A_LL), -1, 0), WEXIL_EINVAL);  // n = 0: index 0
    EXPECT_EQ(wexil_fields_references_move(s, fa(A_SS), 0, 0), WEXIL_EINTYPE);
}

TEST_F(Refs, SwapBounds) {
    WexilNode *s = A(1);
    EXPECT_EQ(wexil_fields_references_swap(s, fa(A_LL), 0, 0), WEXIL_EINVAL); // never held references
    EXPECT_EQ(wexil_fields_references_swap(s, fa(A_SS), 0, 0), WEXIL_EINTYPE);
    for (uint32_t id = 1; id <= 3; id++) ASSERT_EQ(ins(s, A_LL, -1, B(id)), 0);
    EXPECT_EQ(wexil_fields_references_swap(s, fa(A_LL), 0, 3), WEXIL_EINVAL);
    EXPECT_EQ(wexil_fields_references_swap(s, fa(A_LL), 3, 0), WEXIL_EINVAL);
    EXPECT_EQ(wexil_fields_references_swap(s, fa(A_LL), 0, 2), 0);
    EXPECT_EQ(ids(s, A_LL), (Ids{3, 2, 1}));
    EXPECT_EQ(wexil_fields_references_swap(s, fa(A_LL), 1, 1), 0);
    EXPECT_EQ(ids(s, A_LL), (Ids{3, 2, 1}));
    check();
}

TEST_F(Refs, ClearAndDeleteByIdAndTheirEdgeCases) {
    WexilNode *s = A(1);
    EXPECT_EQ(wexil_fields_clear_references(db, s, fa(A_LL)), nullptr);
    EXPECT_EQ(wexil_fields_get_info(wexil_get_node_fields(s), A_LL), 0); // no storage was given
    EXPECT_EQ(wexil_fields_clear_references(db, s, fa(A_SS)), nullptr);
    EXPECT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), 3), WEXIL_ENOENT);
    EXPECT_EQ(wexil_fields_del_ref(db, s, fa(A_SS), 3), WEXIL_EINTYPE);

    for (uint32_t id = 1; id <= 3; id++) ASSERT_EQ(ins(s, A_LL, -1, B(id)), 0);
    // Ids that name nothing referenced here, no node at all, or id 0: not referenced.
    for (uint32_t id : {0u, 4u, 9999u, 70000u}) EXPECT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), id), 0) << id;
    EXPECT_EQ(ids(s, A_LL), (Ids{1, 2, 3}));
    EXPECT_EQ(wexil_fields_del_ref(db, s, fa(A_LL), 2), 0);
    EXPECT_EQ(ids(s, A_LL), (Ids{1, 3}));
    EXPECT_EQ(ids(B(2), B_LL), Ids{});

    WexilNodeReferences *r = wexil_fields_clear_references(db, s, fa(A_LL));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nr_refs, 0u);
    EXPECT_EQ(r->index, nullptr);
    EXPECT_NE(r->refs, nullptr); // the array stays for the next additions
    EXPECT_EQ(ids(B(1), B_LL), Ids{});
    EXPECT_EQ(ids(B(3), B_LL), Ids{});
    ASSERT_EQ(ins(s, A_LL, -1, B(3)), 0);
    EXPECT_EQ(index(s, A_LL), Ids{3});
    // An emptied field is still in use; deleting the value frees its arrays.
    EXPECT_EQ(wexil_fields_del(db, s, fa(A_LL)), 0);
    EXPECT_EQ(list(s, A_LL)->refs, nullptr);
    EXPECT_EQ(ids(B(3), B_LL), Ids{});
    check();
}

TEST_F(Refs, GettersAndPreallocation) {
    WexilNode *s = A(1);
    EXPECT_EQ(wexil_fields_get_reference(db, s, fa(A_SS)), nullptr);  // no storage yet
    EXPECT_EQ(wexil_fields_get_reference(db, s, fa(A_LL)), nullptr);  // not a reference field
    EXPECT_EQ(wexil_fields_get_references(db, s, fa(A_SS)), nullptr);
    ASSERT_EQ(ins(s, A_LL, -1, B(1)), 0);
    EXPECT_EQ(wexil_fields_prealloc_refs(s, fa(A_LL), 100), 1u);
    WexilNodeReferences *r = list(s, A_LL);
    // References and ids share one block: room for 100 of each.
    EXPECT_GE(wexil_sallocx(r->refs, 0), 100u * (16 + 4));
    WexilNodeReference *before = r->refs;
    const uint32_t *index_before = r->index;
    for (uint32_t id = 2; id <= 100; id++) ASSERT_EQ(ins(s, A_LL, -1, B(id)), 0);
    EXPECT_EQ(r->refs, before);
    EXPECT_EQ(r->index, index_before);
    EXPECT_EQ(wexil_fields_prealloc_refs(s, fa(A_LL), 10), 100u); // nothing shrinks
    EXPECT_EQ(r->refs, before);
    EXPECT_DEATH(wexil_fields_prealloc_refs(s, fa(A_SS), 1), "wexil_fields_prealloc_refs: Invalid type: reference");
    check();
}

// ---- Single fields ---------------------------------------------------------------------

TEST_F(Refs, SettingASingleFieldRelinksAllFourEnds) {
    WexilNode *s = A(1), *y = B(2), *d = B(3), *x = A(4);
    ASSERT_EQ(set(s, A_SS, y), 0);
    ASSERT_EQ(set(x, A_SS, d), 0);
    WexilNodeReference *out = nullptr;
    ASSERT_EQ(set(s, A_SS, d, &out), 0);
    EXPECT_EQ(out, wexil_fields_get_reference(db, s, fa(A_SS)));
    EXPECT_EQ(one(s, A_SS), 3u);
    EXPECT_EQ(one(d, B_SS), 1u);
    EXPECT_EQ(one(x, A_SS), 0u); // X lost D
    EXPECT_EQ(one(y, B_SS), 0u); // Y lost S
    check();
    // S and D got the new reference in the call: only X and Y (both dependent) go.
    wexil_db_expire_tick(db, 0);
    EXPECT_TRUE(alive(a, 1));
    EXPECT_TRUE(alive(b, 3));
    EXPECT_FALSE(alive(a, 4));
    EXPECT_FALSE(alive(b, 2));

    EXPECT_EQ(set(s, A_SS, d), 0); // the same again is accepted
    EXPECT_EQ(one(d, B_SS), 1u);
    WexilNode *s2 = A(5);
    ASSERT_EQ(set(s2, A_SS, d), 0);
    EXPECT_EQ(one(s, A_SS), 0u);
    check();
}

TEST_F(Refs, SingleFieldWithAListInverse) {
    WexilNode *s = A(1), *t = A(2), *d = B(3), *e = B(4);
    ASSERT_EQ(set(s, A_SL, d), 0);
    ASSERT_EQ(set(t, A_SL, d), 0);
    EXPECT_EQ(ids(d, B_LS), (Ids{1, 2}));
    EXPECT_EQ(set(s, A_SL, d), WEXIL_EEXIST); // detected by the list's index
    ASSERT_EQ(set(s, A_SL, e), 0);
    EXPECT_EQ(ids(d, B_LS), Ids{2});
    EXPECT_EQ(ids(e, B_LS), Ids{1});
    EXPECT_EQ(set(s, A_SL, e), WEXIL_EEXIST);
    wexil_db_expire_tick(db, 0);
    EXPECT_TRUE(alive(a, 1)); // its own field was reset in the call
    check();
}

TEST_F(Refs, ListWithASingleInverseTakesTheDestinationOver) {
    WexilNode *s = A(1), *x = A(2), *d = B(3);
    ASSERT_EQ(ins(x, A_LS, -1, d), 0);
    ASSERT_EQ(ins(x, A_LS, -1, B(4)), 0);
    ASSERT_EQ(ins(s, A_LS, -1, d), 0);
    EXPECT_EQ(one(d, B_SL), 1u);
    EXPECT_EQ(ids(x, A_LS), Ids{4});
    EXPECT_EQ(ids(s, A_LS), Ids{3});
    check();
    // D's dependent single field was replaced in the same call: D stays.
    wexil_db_expire_tick(db, 0);
    EXPECT_TRUE(alive(b, 3));
}

TEST_F(Refs, SelfReferences) {
    WexilNode *p = A(1), *q = A(2);
    EXPECT_EQ(set(p, A_BEST, p), WEXIL_EINVAL);
    ASSERT_EQ(set(p, A_BEST, q), 0); // a single field that is its own inverse
    EXPECT_EQ(one(q, A_BEST), 1u);
    ASSERT_EQ(set(q, A_BEST, A(3)), 0);
    EXPECT_EQ(one(p, A_BEST), 0u);
    EXPECT_EQ(one(A(3), A_BEST), 2u);
    // A field that is its own inverse: both ends would be the same list.
    EXPECT_EQ(ins(p, A_FR, -1, p), WEXIL_EINVAL);
    uint32_t with_self[] = {2, 1};
    EXPECT_EQ(wexil_fields_references_insert_tail_wupsert(db, p, fa(A_FR), a, with_self, 2), WEXIL_EINVAL);
    EXPECT_EQ(ids(p, A_FR), Ids{});
    EXPECT_EQ(ids(q, A_FR), Ids{});
    // Between two nodes it is an ordinary two-way reference.
    ASSERT_EQ(ins(p, A_FR, -1, q), 0);
    EXPECT_EQ(ids(p, A_FR), Ids{2});
    EXPECT_EQ(ids(q, A_FR), Ids{1});
    EXPECT_EQ(ins(q, A_FR, -1, p), WEXIL_EEXIST);
    check();
    wexil_del_node(db, a, q);
    EXPECT_EQ(ids(p, A_FR), Ids{});
}

// ---- Dependent fields ------------------------------------------------------------------

TEST_F(Refs, DependentSingleFieldCascadesAtTheNextTick) {
    WexilNode *s = A(1), *d = B(2), *x = A(3);
    ASSERT_EQ(set(s, A_SL, d), 0);
    ASSERT_EQ(set(x, A_SL, d), 0);
    wexil_del_node(db, b, d);
    EXPECT_EQ(one(s, A_SL), 0u);
    EXPECT_TRUE(alive(a, 1)); // queued, not deleted yet
    wexil_db_expire_tick(db, 0);
    EXPECT_FALSE(alive(a, 1));
    EXPECT_FALSE(alive(a, 3));

    // A dependent single field that has storage queues its owner on every
    // removal, also when it was empty already.
    WexilNode *e = A(4);
    ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(e), fa(A_SL)), nullptr);
    EXPECT_EQ(wexil_fields_del(db, e, fa(A_SL)), 0);
    wexil_db_expire_tick(db, 0);
    EXPECT_FALSE(alive(a, 4));
}

TEST_F(Refs, DependentListQueuesOnlyWhenItLosesItsLastReference) {
    WexilNode *s = A(1), *d1 = B(2), *d2 = B(3);
    ASSERT_EQ(ins(s, A_DL, -1, d1), 0);
    ASSERT_EQ(ins(s, A_DL, -1, d2), 0);
    wexil_del_node(db, b, d1);
    wexil_db_expire_tick(db, 0);
    ASSERT_TRUE(alive(a, 1));
    EXPECT_EQ(ids(s, A_DL), Ids{3});
    ASSERT_EQ(wexil_fields_del_ref(db, s, fa(A_DL), 3), 0);
    EXPECT_TRUE(alive(a, 1));
    wexil_db_expire_tick(db, 0);
    EXPECT_FALSE(alive(a, 1));
    EXPECT_TRUE(alive(b, 3)); // the destination's list is not dependent
}

TEST_F(Refs, DeletionCascadesThroughDependentFields) {
    // Deleting b1 queues a1 (its dependent single field loses b1); deleting a1
    // queues b2, whose dependent single field pointed to a1.
    WexilNode *a1 = A(1), *b1 = B(1), *b2 = B(2);
    ASSERT_EQ(set(a1, A_SS, b1), 0);
    ASSERT_EQ(set(b2, B_SL, a1), 0);
    EXPECT_EQ(ids(a1, A_LS), Ids{2});
    wexil_del_node(db, b, b1);
    wexil_db_expire_tick(db, 0);
    EXPECT_FALSE(alive(a, 1));
    wexil_db_expire_tick(db, 0);
    EXPECT_FALSE(alive(b, 2));
    EXPECT_EQ(wexil_node_count(a) + wexil_node_count(b), 0u);
}

// ---- Tail insert -----------------------------------------------------------------------

TEST_F(Refs, TailInsertCreatesDestinationsAndSkipsZeroAndDuplicates) {
    WexilNode *s = A(1);
    uint32_t first[] = {5, 0, 5, 7};
    ASSERT_EQ(wexil_fields_references_insert_tail_wupsert(db, s, fa(A_LL), b, first, 4), 0);
    EXPECT_EQ(ids(s, A_LL), (Ids{5, 7}));
    EXPECT_EQ(wexil_node_count(b), 2u);
    EXPECT_EQ(ids(wexil_find_node(b, 5), B_LL), Ids{1});
    uint32_t more[] = {7, 3, 5, 9};
    ASSERT_EQ(wexil_fields_references_insert_tail_wupsert(db, s, fa(A_LL), b, more, 4), 0);
    EXPECT_EQ(ids(s, A_LL), (Ids{5, 7, 3, 9}));
    EXPECT_EQ(wexil_fields_references_insert_tail_wupsert(db, s, fa(A_LL), b, more, 0), 0);
    EXPECT_EQ(wexil_fields_references_insert_tail_wupsert(db, s, fa(A_LL), a, more, 4), WEXIL_EINVAL);
    EXPECT_EQ(wexil_fields_references_insert_tail_wupsert(db, s, fa(A_SS), b, more, 4), WEXIL_EINVAL);
    check();
}

TEST_F(Refs, TailInsertIntoASingleDependentInverseKeepsTheNewDestinations) {
    // As a dump reload does it: the destinations are created empty, their
    // dependent single field is set in the same call, nothing is queued.
    WexilNode *s = A(1), *x = A(2);
    uint32_t ids1[] = {10, 11};
    ASSERT_EQ(wexil_fields_references_insert_tail_wupsert(db, x, fa(A_LS), b, ids1, 2), 0);
    uint32_t ids2[] = {11, 12};
    ASSERT_EQ(wexil_fields_references_insert_tail_wupsert(db, s, fa(A_LS), b, ids2, 2), 0);
    EXPECT_EQ(ids(x, A_LS), Ids{10});
    EXPECT_EQ(one(wexil_find_node(b, 11), B_SL), 1u);
    check();
    wexil_db_expire_tick(db, 0);
    for (uint32_t id : {10, 11, 12}) EXPECT_TRUE(alive(b, id)) << id;
}

// ---- Schemas that do not pair up ----------------------------------------------------------

// A two-way field whose inverse does not name it back is refused when the
// second of the two types registers (in either order), and the refusal
// leaves no trace: a sound schema registers afterwards.
TEST_F(Refs, UnpairedInverseFieldsAreRefusedAtRegistration) {
    // Type 3 field 0 points at type 4 field i; type 4 is, per case, a schema
    // whose field i is: missing, a micro buffer, a field naming another field,
    // a field naming another type.
    struct Case {
        const char *what;
        SchemaBuf other;
    };
    auto three = [] { SchemaBuf sb(65536, 1, 0); sb.ref(WEXIL_FIELD_TYPE_REFERENCES, 4, 1); return sb; };
    std::vector<Case> cases = {
        {"missing field", SchemaBuf(65536, 1, 0).micro_buffer(4)},
        {"micro buffer", SchemaBuf(65536, 2, 0).micro_buffer(4).micro_buffer(4)},
        {"names another field", SchemaBuf(65536, 2, 0).micro_buffer(4).ref(WEXIL_FIELD_TYPE_REFERENCES, 3, 7)},
        {"names another type", SchemaBuf(65536, 2, 0).micro_buffer(4).ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 0)},
    };
    for (const Case &c : cases)
        for (bool three_first : {true, false}) {
            WexilDb *d = wexil_db_create();
            SchemaBuf t = three();
            const SchemaBuf &first = three_first ? t : c.other, &second = three_first ? c.other : t;
            const uint16_t first_id = three_first ? 3 : 4, second_id = three_first ? 4 : 3;
            ASSERT_EQ(wexil_db_create_type(d, first_id, first.data(), first.size()), 0) << c.what;
            EXPECT_EQ(wexil_db_create_type(d, second_id, second.data(), second.size()), WEXIL_EINVAL) << c.what;
            EXPECT_EQ(wexil_get_type_by_index(d, second_id), nullptr) << c.what;
            if (three_first) {
                SchemaBuf good(65536, 2, 0);
                good.micro_buffer(4).ref(WEXIL_FIELD_TYPE_REFERENCES, 3, 0);
                EXPECT_EQ(wexil_db_create_type(d, 4, good.data(), good.size()), 0) << c.what;
                WexilTypeEntry *t3 = wexil_get_type_by_index(d, 3), *t4 = wexil_get_type_by_index(d, 4);
                EXPECT_EQ(wexil_fields_references_insert(d, wexil_upsert_node(t3, 1), wexil_get_fs_by_te_field(t3, 0),
                                                         -1, 0, t4, wexil_upsert_node(t4, 2), nullptr),
                          0)
                    << c.what;
            }
            wexil_db_destroy(d);
        }
    // A field of the type itself is checked against the type's own schema.
    SchemaBuf self(65536, 2, 0);
    self.ref(WEXIL_FIELD_TYPE_REFERENCES, 5, 1).ref(WEXIL_FIELD_TYPE_REFERENCES, 5, 1);
    EXPECT_EQ(wexil_db_create_type(db, 5, self.data(), self.size()), WEXIL_EINVAL);
}

// A destination type that is not registered: no node of it can be named, and
// removal by id finds nothing.
TEST_F(Refs, UnregisteredDestinationTypeNamesNothing) {
    SchemaBuf s(65536, 1, 0);
    s.ref(WEXIL_FIELD_TYPE_REFERENCES, 99, 0);
    ASSERT_EQ(wexil_db_create_type(db, 3, s.data(), s.size()), 0);
    WexilTypeEntry *t3 = wexil_get_type_by_index(db, 3);
    WexilNode *n = wexil_upsert_node(t3, 1);
    uint32_t one_id[] = {2};
    const WexilFieldSchema *f0 = wexil_get_fs_by_te_field(t3, 0);
    EXPECT_EQ(wexil_fields_references_insert_tail_wupsert(db, n, f0, t3, one_id, 1), WEXIL_EINVAL);
    ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(n), f0), nullptr);
    EXPECT_EQ(wexil_fields_del_ref(db, n, f0, 2), 0);
    EXPECT_EQ(wexil_fields_clear_references(db, n, f0)->nr_refs, 0u);
    wexil_del_node(db, t3, n);
}

TEST_F(Refs, GenericSetterDispatchesReferences) {
    WexilNode *s = A(1), *d = B(2);
    EXPECT_EQ(wexil_fields_set(db, s, fa(A_LL), d, sizeof(WexilNode *)), 0);
    EXPECT_EQ(wexil_fields_set(db, s, fa(A_LL), d, sizeof(WexilNode *)), WEXIL_EEXIST);
    EXPECT_EQ(wexil_fields_set(db, s, fa(A_SS), d, sizeof(WexilNode *)), 0);
    EXPECT_EQ(wexil_fields_set(db, s, fa(A_SS), A(3), sizeof(WexilNode *)), WEXIL_EINVAL); // wrong type
    EXPECT_EQ(wexil_fields_set(db, s, fa(A_LL), nullptr, sizeof(WexilNode *)), WEXIL_EINVAL);
    EXPECT_EQ(ids(d, B_LL), Ids{1});
    EXPECT_EQ(one(d, B_SS), 1u);
    EXPECT_EQ(wexil_fields_del(db, s, fa(A_SS)), 0);
    EXPECT_EQ(one(d, B_SS), 0u);
    check();
}

// ---- Randomized --------------------------------------------------------------------------

TEST_F(Refs, RandomOperationsKeepBothSidesInStep) {
    std::mt19937 rng(20240611);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    constexpr uint32_t NODES = 12;
    const uint8_t a_lists[] = {A_LL, A_LS, A_DL, A_FR}, a_singles[] = {A_SS, A_SL, A_BEST};
    const uint8_t b_lists[] = {B_LL, B_LS, B_LL4}, b_singles[] = {B_SS, B_SL};
    int64_t now = 0;
    size_t inserted = 0, metas = 0, deleted = 0;
    for (int step = 0; step < 4000; step++) {
        bool on_a = pick(2);
        WexilTypeEntry *te = on_a ? a : b;
        WexilNode *n = wexil_upsert_node(te, 1 + pick(NODES));
        uint8_t lf = on_a ? a_lists[pick(4)] : b_lists[pick(3)];
        uint8_t sf = on_a ? a_singles[pick(3)] : b_singles[pick(2)];
        const WexilFieldSchema *lfs = wexil_get_fs_by_te_field(te, lf);
        WexilTypeEntry *te_dst = wexil_get_type_by_index(db, lfs->edge_constraint.dst_node_type);
        WexilNode *d = wexil_upsert_node(te_dst, 1 + pick(NODES));
        WexilNodeReferences *r = wexil_fields_get_references(db, n, lfs);
        uint32_t nr = r ? r->nr_refs : 0;
        now++;
        switch (pick(12)) {
        case 0:
        case 1: {
            int res = ins(n, lf, static_cast<ptrdiff_t>(pick(nr + 2)) - 1, d, pick(2));
            ASSERT_TRUE(res == 0 || res == WEXIL_EEXIST || res == WEXIL_EINVAL) << res;
            inserted += res == 0;
            break;
        }
        case 2: {
            const WexilFieldSchema *sfs = wexil_get_fs_by_te_field(te, sf);
            WexilNode *sd = wexil_upsert_node(wexil_get_type_by_index(db, sfs->edge_constraint.dst_node_type),
                                              1 + pick(NODES));
            int res = wexil_fields_reference_set(db, n, sfs, sd, nullptr);
            ASSERT_TRUE(res == 0 || res == WEXIL_EEXIST || res == WEXIL_EINVAL) << res;
            break;
        }
        case 3:
            if (nr) {
                ASSERT_EQ(wexil_fields_del_ref(db, n, lfs, r->refs[pick(nr)].dst->node_id), 0);
            }
            break;
        case 4:
            if (nr) {
                ptrdiff_t from = static_cast<ptrdiff_t>(pick(2 * nr)) - static_cast<ptrdiff_t>(nr);
                ASSERT_EQ(wexil_fields_references_move(n, lfs, from, pick(nr)), 0);
            }
            break;
        case 5:
            if (nr) {
                ASSERT_EQ(wexil_fields_references_swap(n, lfs, pick(nr), pick(nr)), 0);
            }
            break;
        case 6: {
            uint32_t batch[4];
            for (uint32_t &id : batch) id = pick(NODES + 1);
            if (lf == A_FR && on_a)
                for (uint32_t &id : batch)
                    if (id == n->node_id) id = 0;
            ASSERT_EQ(wexil_fields_references_insert_tail_wupsert(db, n, lfs, te_dst, batch, 4), 0);
            break;
        }
        case 7:
            if (pick(4) == 0) wexil_fields_clear_references(db, n, lfs);
            else wexil_fields_del(db, n, wexil_get_fs_by_te_field(te, pick(2) ? lf : sf));
            break;
        case 8:
            deleted += n->fields.len_nr != 0;
            wexil_del_node(db, te, n);
            break;
        case 9:
            if (pick(2)) wexil_expire_node(db, te->type, n->node_id, now + pick(5));
            wexil_db_expire_tick(db, now);
            break;
        default: {
            // Metadata on a random reference of a field with an edge schema,
            // from either end (B's side borrows A's schema, A.SL borrows B's).
            uint8_t mf = on_a ? (uint8_t[]){A_LL, A_SS, A_SL}[pick(3)] : (uint8_t[]){B_LL, B_SS, B_LS}[pick(3)];
            const WexilFieldSchema *mfs = wexil_get_fs_by_te_field(te, mf);
            WexilNodeReference *slot = nullptr;
            if (mfs->type == WEXIL_FIELD_TYPE_REFERENCE) {
                slot = wexil_fields_get_reference(db, n, mfs);
            } else if (WexilNodeReferences *mr = wexil_fields_get_references(db, n, mfs); mr && mr->nr_refs) {
                slot = &mr->refs[pick(mr->nr_refs)];
            }
            if (!slot || !slot->dst) break;
            EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(const_cast<WexilFieldSchema *>(mfs));
            WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, efc);
            uint8_t field = static_cast<uint8_t>(pick(efs->nr_fields));
            const WexilFieldSchema *vfs = &efs->field_schemas[field];
            std::vector<uint8_t> v;
            if (vfs->type == WEXIL_FIELD_TYPE_MICRO_BUFFER) v.assign(vfs->smb.len, static_cast<uint8_t>(step));
            else if (vfs->type == WEXIL_FIELD_TYPE_STRING) v.assign(vfs->string.fixed_len ? 8 : 6 + pick(40), 'x');
            else v.assign(4 * pick(3), 1);
            ASSERT_EQ(wexil_fields_set_reference_meta(db, n, slot, efc, field, v.data(), v.size()), 0);
            ASSERT_NE(slot->meta, nullptr);
            metas++;
            break;
        }
        }
        check();
        if (HasFatalFailure() || HasFailure()) FAIL() << "step " << step;
    }
    // The run reached what it is meant to exercise.
    EXPECT_GT(inserted, 300u);
    EXPECT_GT(metas, 100u);
    EXPECT_GT(deleted, 100u);
    // Everything goes; the sanitizer build reports any leak or double free.
    for (WexilTypeEntry *te : {a, b})
        for (WexilNode *n : all_nodes(te)) wexil_del_node(db, te, n);
    EXPECT_EQ(wexil_node_count(a) + wexil_node_count(b), 0u);
}

} // namespace
