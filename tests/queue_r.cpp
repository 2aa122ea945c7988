// Ring-buffer queue: capacity, wrap-around, in-place fill, seek and skip,
// and a random run against a plain FIFO model.
#include <gtest/gtest.h>

#include <random>

#include "base/common.hpp"
#include "wexil/wexil_queue.h"

namespace {

// Storage for four integers with a queue laid over it. The storage member must stay above q,
// because members are initialised in declaration order and q is built from it.
struct QueueFixture : ::testing::Test {
    int storage[4] = {};
    queue_ring q = queue_create(storage, sizeof(int), sizeof(storage));

    // Pops one element that the test knows to be there; an empty queue fails the expectation and
    // yields -1.
    int pop() {
        int v = -1;
        EXPECT_EQ(queue_pop(&q, &v), 1);
        return v;
    }
};

// One slot always stays unused. If all four could be filled, the read and write positions would be
// equal for a full queue just as for an empty one.
TEST_F(QueueFixture, HoldsOneLessThanItsSlots) {
    EXPECT_EQ(q.nr_slots, 4u);
    EXPECT_TRUE(queue_isempty(&q));
    for (int v : {10, 11, 12}) EXPECT_EQ(queue_push(&q, &v), 1);
    int v = 13;
    EXPECT_EQ(queue_push(&q, &v), 0);
    EXPECT_TRUE(queue_isfull(&q));
    EXPECT_EQ(queue_alloc_get(&q), nullptr);
    EXPECT_EQ(pop(), 10);
    EXPECT_EQ(pop(), 11);
    EXPECT_EQ(pop(), 12);
    EXPECT_EQ(queue_pop(&q, &v), 0);
    // The value is left from the refused push, so a failed pop has not written to its output.
    EXPECT_EQ(v, 13);
}

TEST_F(QueueFixture, WrapsAndSeeksWithoutConsuming) {
    for (int v : {1, 2, 3}) queue_push(&q, &v);
    EXPECT_EQ(pop(), 1);
    int v = 4;
    ASSERT_EQ(queue_push(&q, &v), 1);
    // Three pushes took slots 0 to 2 and the fourth took slot 3, which sends the write position
    // back to 0. That slot was freed by the pop.
    EXPECT_EQ(q.write_i, 0u);

    int out = 0;
    // The offset counts from the oldest queued element, not from the start of the storage. The
    // queue holds 2, 3, 4, so offset 2 gives 4.
    EXPECT_EQ(seek(&q, 2, &out), 1);
    EXPECT_EQ(out, 4);
    EXPECT_EQ(seek(&q, 0, &out), 1);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(seek(&q, 3, &out), 0);
    // The read position is 1, and adding SIZE_MAX to it would wrap to 0. The offset has to be
    // checked against the number of queued elements before any addition.
    EXPECT_EQ(seek(&q, SIZE_MAX, &out), 0);

    void *head = nullptr;
    EXPECT_EQ(queue_peek(&q, &head), 1);
    EXPECT_EQ(*static_cast<int *>(head), 2);
    EXPECT_EQ(pop(), 2);
    EXPECT_EQ(pop(), 3);
    EXPECT_EQ(pop(), 4);
    EXPECT_EQ(queue_peek(&q, &head), 0);
}

TEST_F(QueueFixture, SkipStopsWhenEmpty) {
    EXPECT_EQ(queue_skip(&q, 0), 0u);
    // Start mid-ring so the skip crosses the end of the storage.
    for (int v : {0, 0}) queue_push(&q, &v);
    // Both positions are now 2, so the next three elements land in slots 2, 3 and 0.
    queue_skip(&q, 2);
    for (int v : {1, 2, 3}) queue_push(&q, &v);
    EXPECT_EQ(queue_skip(&q, 1), 1u);
    EXPECT_EQ(pop(), 2);
    int v = 4;
    queue_push(&q, &v);
    // Only 3 and 4 are left, so the result is the number really skipped, not the number asked for.
    EXPECT_EQ(queue_skip(&q, 10), 2u);
    EXPECT_TRUE(queue_isempty(&q));
    EXPECT_EQ(queue_skip(&q, 10), 0u);
}

TEST_F(QueueFixture, AllocCommitFillsInPlaceAndRefusesWhenFull) {
    for (int i = 0; i < 3; i++) {
        // This returns the slot at the write position without queueing it; the element becomes
        // visible to readers with the commit, after it has been filled.
        int *slot = static_cast<int *>(queue_alloc_get(&q));
        ASSERT_NE(slot, nullptr);
        *slot = 20 + i;
        EXPECT_EQ(queue_alloc_commit(&q), 1);
    }
    // A commit on a full queue must not wrap write_i onto read_i, which
    // would turn three unread elements into an empty queue.
    EXPECT_EQ(queue_alloc_commit(&q), 0);
    EXPECT_TRUE(queue_isfull(&q));
    EXPECT_EQ(pop(), 20);
    EXPECT_EQ(pop(), 21);
    EXPECT_EQ(pop(), 22);
}

TEST_F(QueueFixture, ClearFromEitherEnd) {
    for (int v : {1, 2}) queue_push(&q, &v);
    queue_clear_from_pop_end(&q);
    EXPECT_TRUE(queue_isempty(&q));
    // Clearing from the pop end moves the read position up to the write position.
    EXPECT_EQ(q.read_i, 2u);
    for (int v : {3, 4}) queue_push(&q, &v);
    queue_clear_from_push_end(&q);
    EXPECT_TRUE(queue_isempty(&q));
    // The two pushes moved the write position from 2 to 0. Clearing from the push end takes it
    // back to the read position, which is still 2.
    EXPECT_EQ(q.write_i, 2u);
    int v = 5;
    queue_push(&q, &v);
    EXPECT_EQ(pop(), 5);
}

TEST(Queue, RandomRunMatchesFifoModel) {
    struct Elem {
        uint32_t seq;
        char pad[9];
    };
    Elem storage[7];
    // Storage that is not a whole number of elements: the tail is unused.
    queue_ring q = queue_create(storage, sizeof(Elem), sizeof(storage) + sizeof(Elem) - 1);
    ASSERT_EQ(q.nr_slots, 7u);
    uint32_t next_in = 0, next_out = 0;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; step++) {
        // The counters number the elements pushed and popped, so their difference is the expected
        // length. Seven slots hold at most six.
        uint32_t queued = next_in - next_out;
        Elem e{};
        switch (rng() % 4) {
        case 0:
        case 1:
            e.seq = next_in;
            ASSERT_EQ(queue_push(&q, &e), queued < 6 ? 1 : 0);
            if (queued < 6) next_in++;
            break;
        case 2:
            ASSERT_EQ(queue_pop(&q, &e), queued > 0 ? 1 : 0);
            if (queued > 0) { ASSERT_EQ(e.seq, next_out++); }
            break;
        default: {
            // Offsets run from 0 to 7, past the longest possible queue, so refusals are exercised
            // at every length.
            size_t i = rng() % 8;
            ASSERT_EQ(seek(&q, i, &e), i < queued ? 1 : 0);
            if (i < queued) { ASSERT_EQ(e.seq, next_out + i); }
        }
        }
        ASSERT_EQ(queue_isempty(&q), next_in == next_out);
        ASSERT_EQ(queue_isfull(&q), next_in - next_out == 6);
    }
}

TEST(QueueDeathTest, StorageForOneElementIsRefused) {
    int storage[2];
    // With a single slot, which has to stay unused, the queue could never hold anything.
    EXPECT_DEATH(queue_create(storage, sizeof(int), sizeof(int)), "");
    EXPECT_DEATH(queue_create(storage, 0, sizeof(storage)), "");
}

} // namespace
