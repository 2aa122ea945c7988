// SVector: queue growth and shifting, sorted array and tree modes against a
// model, migration, cloning and iteration.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "base/common.hpp"
#include "util/svector.hpp"

namespace {

// Elements are small integers stored as words.
void *W(uintptr_t v) { return reinterpret_cast<void *>(v); }
// Inverse of W. A null pointer comes back as 0, so tests that expect "nothing returned" compare
// with 0 and keep real elements at 1 or above.
uintptr_t V(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The vector hands a comparator the addresses of two slots, as qsort does, so one dereference
// yields the stored word itself.
int word_cmp(const void *a, const void *b) {
    const uintptr_t x = *static_cast<const uintptr_t *>(a), y = *static_cast<const uintptr_t *>(b);
    // Yields -1, 0 or 1 by comparing. A difference of two unsigned words could wrap or lose its
    // sign when narrowed to int. For 3 and 5 it gives -1, for 5 and 3 it gives 1.
    return x < y ? -1 : x > y;
}
int word_cmp_desc(const void *a, const void *b) { return word_cmp(b, a); }

// Elements that point at records, so a stored element and an equal probe differ.
struct Item {
    int key;
};
// The slots hold Item pointers, so two dereferences are needed to reach the keys. Two separate
// records with the same key compare equal.
int item_cmp(const void *a, const void *b) {
    const Item *x = *static_cast<Item *const *>(a), *y = *static_cast<Item *const *>(b);
    return (x->key > y->key) - (x->key < y->key);
}

// Collects the elements in iteration order. Done has to be asked before each Foreach, since a null
// return alone could not be told from a stored null.
std::vector<uintptr_t> walk(const SVector *vec) {
    std::vector<uintptr_t> out;
    SVectorIterator it;
    SVector_ForeachBegin(&it, vec);
    while (!SVector_Done(&it)) out.push_back(V(SVector_Foreach(&it)));
    // One call past the end must give null and must not read beyond the last element.
    EXPECT_EQ(SVector_Foreach(&it), nullptr);
    return out;
}

// Ties the vector's storage to a scope, so it is released even when a failed ASSERT returns from
// the test early. The arrow reaches the fields under test, and get() feeds the API.
struct Vec {
    SVector v;
    Vec(size_t size, SVector_compar compar) { SVector_Init(&v, size, compar); }
    ~Vec() { SVector_Destroy(&v); }
    SVector *operator->() { return &v; }
    SVector *get() { return &v; }
};

} // namespace

TEST(SVector, AppendGrowthSequence) {
    Vec q(0, nullptr);
    EXPECT_EQ(q->vec_arr, nullptr);
    std::vector<size_t> caps;
    for (uintptr_t i = 1; i <= 20; i++) {
        EXPECT_EQ(SVector_Insert(q.get(), W(i)), nullptr);
        // Records a capacity only when it differs from the previous one, so the list holds the
        // growth steps and not one entry per insert.
        if (caps.empty() || caps.back() != q->vec_arr_len) caps.push_back(q->vec_arr_len);
        if (i == 6) {
            // A capacity of 6 could hold six elements, yet it is already 10 here: the array grows
            // before it is completely full.
            EXPECT_EQ(q->vec_arr_len, 10u);
        }
    }
    // Each step fits (len + 1) * 3 / 2 in whole numbers: 0 gives 1, 1 gives 3, 3 gives 6, 6 gives
    // 10, 10 gives 16 and 16 gives 25.
    EXPECT_EQ(caps, (std::vector<size_t>{1, 3, 6, 10, 16, 25}));
    EXPECT_EQ(SVector_Size(q.get()), 20u);
}

TEST(SVector, QueueShiftCompactsAfter16383) {
    Vec q(0, nullptr);
    // Nothing has been inserted yet, so there is no array behind the vector. Shift and Peek must
    // answer null without touching it.
    EXPECT_EQ(SVector_Shift(q.get()), nullptr);
    EXPECT_EQ(SVector_Peek(q.get()), nullptr);
    // Large enough that the shift index reaches its limit of 16383 while 3617 elements are still
    // waiting.
    constexpr uintptr_t N = 20000;
    for (uintptr_t i = 1; i <= N; i++) SVector_Insert(q.get(), W(i));
    for (uintptr_t i = 1; i <= N; i++) {
        if (i == 16384) {
            // After 16383 shifts no element has moved: only the index advanced, and vec_last still
            // counts the taken slots along with the live ones.
            EXPECT_EQ(q->vec_arr_shift_index, SVECTOR_SHIFT_MAX);
            EXPECT_EQ(q->vec_last, N);
        }
        EXPECT_EQ(V(SVector_Peek(q.get())), i);
        // Peek must leave the element in place, so Shift returns the same one. ASSERT ends the
        // test at the first mismatch, before thousands of follow-on failures.
        ASSERT_EQ(V(SVector_Shift(q.get())), i);
        if (i == 16384) {
            // This shift first moves the live elements to the front and then takes one. The index
            // therefore restarts at 1, and vec_last falls to 20000 - 16383 = 3617.
            EXPECT_EQ(q->vec_arr_shift_index, 1u);
            EXPECT_EQ(q->vec_last, N - 16383);
        }
    }
    EXPECT_EQ(SVector_Shift(q.get()), nullptr);
    EXPECT_EQ(SVector_Size(q.get()), 0u);
    // Appends after draining continue behind the taken slots.
    SVector_Insert(q.get(), W(7));
    EXPECT_EQ(walk(q.get()), std::vector<uintptr_t>{7});
}

TEST(SVector, PopAndShiftAtBothEnds) {
    Vec q(0, nullptr);
    SVector_Insert(q.get(), W(5));
    EXPECT_EQ(V(SVector_Pop(q.get())), 5u);
    EXPECT_EQ(SVector_Pop(q.get()), nullptr);
    for (uintptr_t i = 1; i <= 5; i++) SVector_Insert(q.get(), W(i));
    // From here one taken slot lies in front of the live elements, so the remaining calls exercise
    // Pop with a shift index that is not zero.
    EXPECT_EQ(V(SVector_Shift(q.get())), 1u);
    EXPECT_EQ(V(SVector_Pop(q.get())), 5u);
    EXPECT_EQ(walk(q.get()), (std::vector<uintptr_t>{2, 3, 4}));
    EXPECT_EQ(V(SVector_Pop(q.get())), 4u);
    EXPECT_EQ(V(SVector_Shift(q.get())), 2u);
    EXPECT_EQ(V(SVector_Pop(q.get())), 3u);
    // The slots of 1 and 2 lie in front of the shift index. Pop has to stop there and must not
    // hand out elements that Shift has already returned.
    EXPECT_EQ(SVector_Pop(q.get()), nullptr);
    EXPECT_EQ(SVector_Shift(q.get()), nullptr);
}

TEST(SVector, InitModes) {
    // A vector starts as a tree only when it has a comparator and a size hint of at least 100.
    // With 99, or with 100 and no comparator, it starts as an array.
    struct {
        size_t size;
        SVector_compar compar;
        unsigned mode;
        bool has_array;
    } cases[] = {
        {0, nullptr, SVECTOR_MODE_ARRAY, false},   {0, word_cmp, SVECTOR_MODE_ARRAY, false},
        {99, word_cmp, SVECTOR_MODE_ARRAY, true},  {100, nullptr, SVECTOR_MODE_ARRAY, true},
        {100, word_cmp, SVECTOR_MODE_RBTREE, false}, {500, word_cmp, SVECTOR_MODE_RBTREE, false},
    };
    for (const auto &c : cases) {
        Vec v(c.size, c.compar);
        EXPECT_EQ(v->vec_mode, c.mode) << c.size;
        EXPECT_EQ(v->vec_last, 0u);
        EXPECT_EQ(v->vec_compar, c.compar);
        if (c.mode == SVECTOR_MODE_ARRAY) {
            EXPECT_EQ(v->vec_arr_len, c.size);
            // The size hint allocates that many slots at once, while a hint of 0 leaves the
            // pointer null until an insert needs room.
            EXPECT_EQ(v->vec_arr != nullptr, c.has_array);
        } else {
            EXPECT_EQ(v->vec_mempool.obj_size, 40u);
            EXPECT_EQ(v->vec_mempool.slab_size_kb, 4096);
            EXPECT_EQ(v->vec_mempool.advice, 0x11u);
            // The node pool is configured but owns no slab yet, so an empty tree has taken no
            // memory for nodes.
            EXPECT_EQ(v->vec_mempool.slabs, nullptr);
        }
        // A walk of a vector that holds nothing is done at once.
        SVectorIterator it;
        SVector_ForeachBegin(&it, v.get());
        EXPECT_TRUE(SVector_Done(&it));
        EXPECT_EQ(SVector_Foreach(&it), nullptr);
    }
    // An all-zero record is in neither mode. Iteration treats it as empty and Destroy accepts it,
    // although Insert and Pop abort on it, as the death test checks.
    SVector none;
    memset(&none, 0, sizeof(none));
    SVectorIterator it;
    SVector_ForeachBegin(&it, &none);
    EXPECT_TRUE(SVector_Done(&it));
    EXPECT_EQ(SVector_Foreach(&it), nullptr);
    SVector_Destroy(&none);
}

TEST(SVector, MigratesAtThe101stInsert) {
    Vec s(0, word_cmp);
    // Descending keys, 1000 down to 10, make each new element the smallest so far, so it belongs
    // in front of everything stored. A null return means that no equal element was present.
    for (uintptr_t i = 100; i >= 1; i--) EXPECT_EQ(SVector_InsertFast(s.get(), W(i * 10)), nullptr);
    EXPECT_EQ(s->vec_mode, SVECTOR_MODE_ARRAY);
    EXPECT_EQ(SVector_Size(s.get()), 100u);
    // A duplicate does not count but, with 100 present, already moves the storage.
    EXPECT_EQ(V(SVector_InsertFast(s.get(), W(500))), 500u);
    EXPECT_EQ(s->vec_mode, SVECTOR_MODE_RBTREE);
    EXPECT_EQ(s->vec_last, 100u);
    EXPECT_EQ(SVector_InsertFast(s.get(), W(5)), nullptr);
    EXPECT_EQ(s->vec_last, 101u);
    std::vector<uintptr_t> expect{5};
    for (uintptr_t i = 1; i <= 100; i++) expect.push_back(i * 10);
    EXPECT_EQ(walk(s.get()), expect);
    for (uintptr_t e : expect) EXPECT_EQ(V(SVector_Search(s.get(), W(e))), e);
    EXPECT_EQ(SVector_Search(s.get(), W(11)), nullptr);
    EXPECT_EQ(V(SVector_Peek(s.get())), 5u);
    // The ends of the 101 elements are 5 and 100 * 10 = 1000. Taking both leaves 99, below the
    // threshold, and the storage is still a tree.
    EXPECT_EQ(V(SVector_Pop(s.get())), 1000u);
    EXPECT_EQ(V(SVector_Shift(s.get())), 5u);
    EXPECT_EQ(s->vec_last, 99u);

    // Emptied, it stays a tree.
    while (SVector_Pop(s.get())) {
    }
    EXPECT_EQ(s->vec_mode, SVECTOR_MODE_RBTREE);
    EXPECT_EQ(s->vec_last, 0u);
    EXPECT_EQ(SVector_Peek(s.get()), nullptr);
    EXPECT_EQ(SVector_Shift(s.get()), nullptr);
    EXPECT_EQ(SVector_InsertFast(s.get(), W(3)), nullptr);
    EXPECT_EQ(s->vec_mode, SVECTOR_MODE_RBTREE);
    EXPECT_EQ(walk(s.get()), std::vector<uintptr_t>{3});
}

TEST(SVector, DuplicateReturnsTheStoredElement) {
    // Hint 0 starts in array mode and hint 100 in tree mode, so both storages must give the same
    // answers.
    for (size_t hint : {0, 100}) {
        Vec s(hint, item_cmp);
        // The records a and a2 share a key but not an address, so the returned pointer shows which
        // of them the vector holds.
        Item a{1}, b{2}, a2{1};
        EXPECT_EQ(SVector_Insert(s.get(), &a), nullptr);
        EXPECT_EQ(SVector_Insert(s.get(), &b), nullptr);
        // A non-null result means a2 was not stored: the vector keeps a, and the size stays at 2.
        EXPECT_EQ(SVector_InsertFast(s.get(), &a2), &a) << hint;
        EXPECT_EQ(SVector_Size(s.get()), 2u);
        EXPECT_EQ(SVector_Search(s.get(), &a2), &a);
        Item missing{3};
        EXPECT_EQ(SVector_Remove(s.get(), &missing), nullptr);
        EXPECT_EQ(SVector_Size(s.get()), 2u);
        // Removal finds the element by key and returns the stored pointer, not the probe that was
        // passed in.
        EXPECT_EQ(SVector_Remove(s.get(), &a2), &a);
        EXPECT_EQ(SVector_Search(s.get(), &a2), nullptr);
        EXPECT_EQ(SVector_Size(s.get()), 1u);
    }
}

// A sorted vector taken from the front (as a time-ordered queue is) keeps
// inserting and finding by its live elements only.
TEST(SVector, SortedAfterShiftIgnoresTakenSlots) {
    Vec s(0, word_cmp);
    for (uintptr_t i = 1; i <= 5; i++) SVector_Insert(s.get(), W(i * 10));
    EXPECT_EQ(V(SVector_Shift(s.get())), 10u);
    EXPECT_EQ(V(SVector_Shift(s.get())), 20u);
    // The binary order covers live slots only. A search that also looked at the taken slots could
    // still find 10 there.
    EXPECT_EQ(SVector_Search(s.get(), W(10)), nullptr);
    // 10 is now below every live element, so it must become the new front, and 25 must land
    // between it and 30.
    EXPECT_EQ(SVector_InsertFast(s.get(), W(10)), nullptr);
    EXPECT_EQ(SVector_InsertFast(s.get(), W(25)), nullptr);
    EXPECT_EQ(V(SVector_InsertFast(s.get(), W(30))), 30u);
    EXPECT_EQ(walk(s.get()), (std::vector<uintptr_t>{10, 25, 30, 40, 50}));
    EXPECT_EQ(V(SVector_Peek(s.get())), 10u);

    // The migration takes the live elements only.
    for (uintptr_t i = 0; SVector_Size(s.get()) < 100; i++) SVector_InsertFast(s.get(), W(1000 + i));
    // Five live elements plus 95 new ones, 1000 to 1094, make 100. The taken slots do not count
    // towards the threshold, so this is still an array.
    EXPECT_EQ(s->vec_mode, SVECTOR_MODE_ARRAY);
    EXPECT_EQ(SVector_InsertFast(s.get(), W(5)), nullptr);
    EXPECT_EQ(s->vec_mode, SVECTOR_MODE_RBTREE);
    std::vector<uintptr_t> w = walk(s.get());
    // 100 live elements plus the 5. A migration that copied taken slots as well would give more
    // than 101.
    ASSERT_EQ(w.size(), 101u);
    EXPECT_EQ(w[0], 5u);
    EXPECT_EQ(w[1], 10u);
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
}

// One table of random operations runs against a sorted vector begun in array
// mode and one begun in tree mode, both held around 99, 100 and 101 elements,
// and compares each answer with a sorted model.
TEST(SVector, SortedModesAgainstModel) {
    enum Op { INSERT, REMOVE, SEARCH, POP, SHIFT, PEEK, NOPS };
    for (size_t target : {99, 100, 101}) {
        for (size_t hint : {0, 100}) {
            // A fixed seed for each pair of target and hint lets a failing step be reproduced.
            std::mt19937_64 rng(target * 31 + hint);
            Vec s(hint, word_cmp);
            std::set<uintptr_t> model;
            // Predicts the storage mode. It is set once and never cleared, because a tree does not
            // turn back into an array when it shrinks.
            bool tree = hint >= SVECTOR_RBTREE_THRESHOLD;
            // Keys run from 1 to three times the target, so lookups both hit and miss. 0 is left
            // out because it would read as null.
            auto key = [&] { return 1 + rng() % (3 * target); };
            for (int step = 0; step < 6000; step++) {
                // Lean towards inserts below the target and removals above it.
                int op = rng() % NOPS;
                // Below the target half of the removals become inserts: inserts get 1/6 + 1/4 =
                // 5/12 of the steps and removals 3/12. Above it inserts drop to 1/12, which keeps
                // the size near the threshold.
                if (op == REMOVE || op == POP || op == SHIFT)
                    if (model.size() < target && rng() % 2) op = INSERT;
                if (op == INSERT && model.size() > target && rng() % 2) op = REMOVE;
                const uintptr_t k = key();
                SCOPED_TRACE(::testing::Message() << "target " << target << " hint " << hint << " step " << step);
                switch (op) {
                case INSERT: {
                    // The size is read before the insert and whether or not k is a duplicate,
                    // since an insert into 100 elements migrates in both cases.
                    if (model.size() >= SVECTOR_RBTREE_THRESHOLD) tree = true;
                    void *r = SVector_InsertFast(s.get(), W(k));
                    // The expected answer has to be taken before the model receives k, or each new
                    // key would look like a duplicate.
                    EXPECT_EQ(V(r), model.count(k) ? k : 0);
                    model.insert(k);
                    break;
                }
                case REMOVE:
                    // The model's erase returns 1 or 0, so this line updates the model and yields
                    // the expected answer together.
                    EXPECT_EQ(V(SVector_Remove(s.get(), W(k))), model.erase(k) ? k : 0);
                    break;
                case SEARCH:
                    EXPECT_EQ(V(SVector_Search(s.get(), W(k))), model.count(k) ? k : 0);
                    break;
                case POP: {
                    // With an empty model e is 0, which is the expected null. Erasing 0 then
                    // changes nothing, as no key is 0.
                    uintptr_t e = model.empty() ? 0 : *model.rbegin();
                    EXPECT_EQ(V(SVector_Pop(s.get())), e);
                    model.erase(e);
                    break;
                }
                case SHIFT: {
                    uintptr_t e = model.empty() ? 0 : *model.begin();
                    EXPECT_EQ(V(SVector_Shift(s.get())), e);
                    model.erase(e);
                    break;
                }
                case PEEK:
                    EXPECT_EQ(V(SVector_Peek(s.get())), model.empty() ? 0 : *model.begin());
                    break;
                }
                ASSERT_EQ(SVector_Size(s.get()), model.size());
                ASSERT_EQ(s->vec_mode, tree ? SVECTOR_MODE_RBTREE : SVECTOR_MODE_ARRAY);
                // A full comparison runs on 120 of the 6000 steps. The size and mode are checked
                // on each step.
                if (step % 50 == 0) {
                    ASSERT_EQ(walk(s.get()), std::vector<uintptr_t>(model.begin(), model.end()));
                }
            }
            EXPECT_EQ(walk(s.get()), std::vector<uintptr_t>(model.begin(), model.end()));
        }
    }
}

TEST(SVector, CloneSnapshotsInOrder) {
    // The destination's mode follows its own comparator and the number of elements: 100 with a
    // comparator gives a tree at once, while 150 without one gives an array even from a tree.
    struct {
        size_t n;
        SVector_compar src_cmp, dst_cmp;
        unsigned dst_mode;
    } cases[] = {
        {0, word_cmp, nullptr, SVECTOR_MODE_ARRAY},
        {50, word_cmp, nullptr, SVECTOR_MODE_ARRAY},
        {150, word_cmp, nullptr, SVECTOR_MODE_ARRAY},       // tree source
        {150, word_cmp, word_cmp_desc, SVECTOR_MODE_RBTREE},
        {99, nullptr, word_cmp, SVECTOR_MODE_ARRAY},
        {100, nullptr, word_cmp, SVECTOR_MODE_RBTREE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        // The source starts with hint 0, so the cases of 150 sorted elements reach tree mode by
        // migrating during the inserts.
        Vec src(0, c.src_cmp);
        std::vector<uintptr_t> in;
        std::mt19937 rng(static_cast<unsigned>(c.n));
        for (uintptr_t i = 1; i <= c.n; i++) in.push_back(i);
        std::shuffle(in.begin(), in.end(), rng);
        for (uintptr_t e : in) SVector_Insert(src.get(), W(e));
        // Ascending for a sorted source and insertion order for a queue. A clone without a
        // comparator must keep exactly this order.
        const std::vector<uintptr_t> before = walk(src.get());

        SVector dst;
        // The destination is raw memory here: Clone sets it up itself, so it needs no SVector_Init
        // beforehand.
        ASSERT_EQ(SVector_Clone(&dst, src.get(), c.dst_cmp), &dst);
        EXPECT_EQ(dst.vec_mode, c.dst_mode);
        EXPECT_EQ(dst.vec_compar, c.dst_cmp);
        std::vector<uintptr_t> expect = before;
        if (c.dst_cmp == word_cmp) std::sort(expect.begin(), expect.end());
        // An ascending sort through reverse iterators leaves the vector in descending order.
        if (c.dst_cmp == word_cmp_desc) std::sort(expect.rbegin(), expect.rend());
        EXPECT_EQ(walk(&dst), expect);

        // Walking the snapshot while emptying the source visits each element once.
        if (c.src_cmp) {
            size_t visited = 0;
            SVectorIterator it;
            SVector_ForeachBegin(&it, &dst);
            while (!SVector_Done(&it)) {
                void *e = SVector_Foreach(&it);
                EXPECT_EQ(SVector_Remove(src.get(), e), e);
                visited++;
            }
            EXPECT_EQ(visited, c.n);
            EXPECT_EQ(SVector_Size(src.get()), 0u);
        }
        SVector_Destroy(&dst);
    }

    // A source in neither mode leaves the destination as it was.
    SVector none, dst;
    memset(&none, 0, sizeof(none));
    // A recognisable fill makes a write to any field visible in the byte check below. As dst never
    // becomes a valid vector, it must not be destroyed.
    memset(&dst, 0x5a, sizeof(dst));
    EXPECT_EQ(SVector_Clone(&dst, &none, word_cmp), nullptr);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&dst);
    EXPECT_TRUE(std::all_of(b, b + sizeof(dst), [](unsigned char x) { return x == 0x5a; }));
}

TEST(SVector, CloneSkipsNullSlotsOfAQueue) {
    Vec q(0, nullptr);
    // A queue without a comparator accepts null elements, here the two zeros. Sorted inserts
    // assert a non-null element, so the clone has to drop them.
    for (uintptr_t e : {3, 0, 1, 0, 2}) SVector_Insert(q.get(), W(e));
    SVector dst;
    SVector_Clone(&dst, q.get(), word_cmp);
    EXPECT_EQ(walk(&dst), (std::vector<uintptr_t>{1, 2, 3}));
    SVector_Destroy(&dst);
}

TEST(SVectorDeathTest, Preconditions) {
    SVector none;
    memset(&none, 0, sizeof(none));
    // EXPECT_DEATH runs its statement in a child process, so an abort there leaves the vectors of
    // this test usable for the checks that follow.
    EXPECT_DEATH(SVector_Insert(&none, W(1)),
                 "vec->vec_mode == SVECTOR_MODE_ARRAY \\|\\| vec->vec_mode == SVECTOR_MODE_RBTREE");
    EXPECT_DEATH(SVector_Pop(&none), "vec->vec_mode == SVECTOR_MODE_ARRAY");
    Vec q(0, nullptr);
    EXPECT_DEATH(SVector_Search(q.get(), W(1)), "vec->vec_compar");
    EXPECT_DEATH(SVector_Remove(q.get(), W(1)), "vec->vec_compar");
    Vec s(0, word_cmp);
    // Null is refused in array mode here and in tree mode below, because it is the answer for "not
    // found" and "inserted".
    EXPECT_DEATH(SVector_InsertFast(s.get(), nullptr), "Assertion `p'");
    Vec t(100, word_cmp);
    EXPECT_DEATH(SVector_Insert(t.get(), nullptr), "Assertion `p'");
    SVector_Insert(q.get(), W(1));
    SVector_Insert(q.get(), W(2));
    // One shift leaves the index at 1. Cloning without a comparator requires a source whose index
    // is still 0.
    SVector_Shift(q.get());
    SVector dst;
    EXPECT_DEATH(SVector_Clone(&dst, q.get(), nullptr), "src->vec_arr_shift_index == 0");
}
