// Popular-top list: admission by cut limit, median maintenance and dropping,
// and the entry order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/common.hpp"
#include "util/poptop.hpp"
#include "wexil/wexil_poptop.h"

namespace {

// Gives each test a list of four entries with a cut limit of 0. The addresses in items serve as
// identities only; the integers behind them are not read.
struct PoptopFixture : ::testing::Test {
    poptop pt{};
    int items[8] = {};

    void SetUp() override { ASSERT_EQ(poptop_init(&pt, 4, 0.0f), 0); }
    void TearDown() override { poptop_deinit(&pt); }

    void *item(int i) { return &items[i]; }
    // Fills all four entries, giving item i the score i, so an expected score also names the item
    // it belongs to.
    void fill_1_to_4() {
        // Out of order, so maintenance has to sort.
        for (int i : {3, 1, 4, 2}) poptop_maybe_add(&pt, item(i), static_cast<float>(i));
    }
};

TEST_F(PoptopFixture, FullListCutsAtMedianAndDropsTheLowerHalf) {
    fill_1_to_4();
    ASSERT_EQ(pt.current_size, 4u);
    poptop_maybe_add(&pt, item(5), 100.0f); // full: not added
    EXPECT_EQ(pt.current_size, 4u);

    // Maintenance sorts the full list by ascending score and moves the cut limit to the median.
    // With four entries that is the mean of the two middle scores, (2 + 3) / 2 = 2.5.
    EXPECT_EQ(poptop_maintenance(&pt), 1);
    EXPECT_FLOAT_EQ(pt.cut_limit, 2.5f);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(pt.list[i].score, static_cast<float>(i + 1));

    // Each call takes out one entry that scores below the new limit and returns its pointer, then
    // null once none is left. Scores 1 and 2 are below 2.5; which of them comes first is left
    // open, so both orders are accepted.
    void *a = poptop_maintenance_drop(&pt);
    void *b = poptop_maintenance_drop(&pt);
    EXPECT_EQ(poptop_maintenance_drop(&pt), nullptr);
    EXPECT_TRUE((a == item(1) && b == item(2)) || (a == item(2) && b == item(1)));
    EXPECT_EQ(pt.current_size, 2u);

    // The limit itself is admitted: 2.4 is refused and 2.5 gets in.
    poptop_maybe_add(&pt, item(6), 2.4f);
    EXPECT_EQ(pt.current_size, 2u);
    poptop_maybe_add(&pt, item(6), 2.5f);
    EXPECT_EQ(pt.current_size, 3u);
}

TEST_F(PoptopFixture, OddCountMedianIsTheMiddleScore) {
    // SetUp has already initialised a list of four, so it must be released before the record is
    // initialised again. TearDown then releases the new list.
    poptop_deinit(&pt);
    ASSERT_EQ(poptop_init(&pt, 3, -1.0f), 0);
    for (int i : {7, 1, 4}) poptop_maybe_add(&pt, item(i), static_cast<float>(i));
    EXPECT_EQ(poptop_maintenance(&pt), 1);
    // The scores sort to 1, 4, 7, and the middle one is taken as it is.
    EXPECT_FLOAT_EQ(pt.cut_limit, 4.0f);
}

TEST_F(PoptopFixture, MaintenanceOfAListNotFullChangesNothing) {
    for (int i : {3, 1, 2}) poptop_maybe_add(&pt, item(i), static_cast<float>(i));
    poptop_list_el before[4];
    // Comparing raw bytes covers the order of the entries and the free fourth one, not just the
    // scores.
    memcpy(before, pt.list, sizeof(before));
    EXPECT_EQ(poptop_maintenance(&pt), 0);
    EXPECT_EQ(memcmp(before, pt.list, sizeof(before)), 0);
    EXPECT_EQ(pt.cut_limit, 0.0f);
    // The limit is still 0 and the scores are 1 to 3, so no entry lies below it.
    EXPECT_EQ(poptop_maintenance_drop(&pt), nullptr);
}

TEST_F(PoptopFixture, AdmissionUpdatesAndRemoval) {
    pt.cut_limit = 10.0f;
    poptop_maybe_add(&pt, item(0), 9.0f);
    // A NaN compares false with every limit, so admission has to be written so that a false
    // comparison refuses the entry.
    poptop_maybe_add(&pt, item(0), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(pt.current_size, 0u);
    poptop_maybe_add(&pt, item(0), 10.0f);
    ASSERT_EQ(pt.current_size, 1u);

    // An entry already present takes any score, even below the cut.
    poptop_maybe_add(&pt, item(0), 1.0f);
    EXPECT_EQ(pt.current_size, 1u);
    EXPECT_EQ(pt.list[0].score, 1.0f);

    // NULL is the free mark: it is neither added nor matched.
    poptop_maybe_add(&pt, nullptr, 50.0f);
    poptop_remove(&pt, nullptr);
    EXPECT_EQ(pt.current_size, 1u);
    // A null pointer that was added by mistake would leave its score of 50 in one of the free
    // entries.
    for (uint32_t i = 1; i < 4; i++) EXPECT_EQ(pt.list[i].score, 0.0f);

    poptop_remove(&pt, item(3)); // absent
    EXPECT_EQ(pt.current_size, 1u);
    poptop_remove(&pt, item(0));
    EXPECT_EQ(pt.current_size, 0u);
    EXPECT_EQ(pt.list[0].p, nullptr);
    // Removal clears the pointer and leaves the old score behind. A free entry is therefore
    // recognised by its null pointer, never by its score.
    EXPECT_EQ(pt.list[0].score, 1.0f);

    // The first free entry is reused.
    poptop_maybe_add(&pt, item(1), 20.0f);
    EXPECT_EQ(pt.list[0].p, item(1));
}

TEST(Poptop, DeinitZeroesTheRecord) {
    poptop pt{};
    ASSERT_EQ(poptop_init(&pt, 0, 3.0f), 0);
    // A list without entries is empty and full at once. Maintenance must report 0 here, since
    // there is no median to take.
    EXPECT_EQ(poptop_maintenance(&pt), 0);
    int x;
    poptop_maybe_add(&pt, &x, 5.0f);
    EXPECT_EQ(pt.current_size, 0u);
    poptop_deinit(&pt);
    EXPECT_EQ(pt.list, nullptr);
    EXPECT_EQ(pt.max_size, 0u);
    EXPECT_EQ(pt.cut_limit, 0.0f);
}

TEST(Poptop, EntryOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    int x, y;
    struct {
        poptop_list_el a, b;
        int sign;
    } cases[] = {
        {{1.0f, &x}, {2.0f, &y}, -1},
        {{2.0f, &x}, {1.0f, &y}, 1},
        {{1.0f, &x}, {1.4f, &y}, 0},  // less than 0.5 apart
        {{1.5f, &x}, {1.0f, &y}, 1},  // a half rounds away from zero
        {{1.0f, &x}, {1.5f, &y}, -1},
        {{big, &x}, {-big, &y}, 1},   // no integer overflow
        {{nan, &x}, {1.0f, &y}, 0},
        {{9.0f, nullptr}, {1.0f, &y}, 1}, // free entries go last
        {{1.0f, &x}, {9.0f, nullptr}, -1},
        {{1.0f, nullptr}, {9.0f, nullptr}, 0},
    };
    for (const auto &c : cases) {
        int r = poptop_list_el_compare(&c.a, &c.b);
        // Only the sign of the comparison is promised, so the result is reduced to -1, 0 or 1
        // before it is checked.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.score << " vs " << c.b.score;
    }
}

TEST(Poptop, MaintenanceKeepsEveryEntryWhateverTheScores) {
    // Near-equal scores make the order non-transitive; the sort must still
    // permute the entries without losing or inventing any.
    std::mt19937 rng(3);
    for (uint32_t size : {1u, 2u, 5u, 64u, 257u}) {
        poptop pt{};
        // The limit lies far below every score used here, so no first add is refused and the list
        // is sure to fill up.
        ASSERT_EQ(poptop_init(&pt, size, -1e9f), 0);
        uintptr_t sum = 0;
        for (uint32_t i = 0; i < size; i++) {
            // These addresses are labels that are never dereferenced. Their sum does not depend on
            // the order, so it survives a sort but changes if an entry is lost or overwritten by
            // another.
            uintptr_t p = 0x1000 + i * 16;
            sum += p;
            // Scores go from 0 to 7.8 in steps of 0.2. For example 1.0 ties with 1.4 and 1.4 ties
            // with 1.8, yet 1.0 is less than 1.8.
            poptop_maybe_add(&pt, reinterpret_cast<void *>(p), static_cast<float>(rng() % 40) * 0.2f);
            // A NaN score can only arrive as an update.
            if (rng() % 50 == 0) poptop_maybe_add(&pt, reinterpret_cast<void *>(p), std::nanf(""));
        }
        ASSERT_EQ(pt.current_size, size);
        ASSERT_EQ(poptop_maintenance(&pt), 1);
        uintptr_t after = 0;
        for (uint32_t i = 0; i < size; i++) after += reinterpret_cast<uintptr_t>(pt.list[i].p);
        EXPECT_EQ(after, sum);
        poptop_deinit(&pt);
    }
}

// Whole scores are either equal or at least 1 apart, so rounding the difference hides nothing and
// the result must be truly ascending. With 101 entries the median is the one at index 50.
TEST(Poptop, WholeScoresComeOutSorted) {
    std::mt19937 rng(5);
    poptop pt{};
    ASSERT_EQ(poptop_init(&pt, 101, 0.0f), 0);
    for (uint32_t i = 0; i < 101; i++)
        poptop_maybe_add(&pt, reinterpret_cast<void *>(uintptr_t{8} * (i + 1)), static_cast<float>(rng() % 1000));
    ASSERT_EQ(poptop_maintenance(&pt), 1);
    for (uint32_t i = 1; i < 101; i++) EXPECT_LE(pt.list[i - 1].score, pt.list[i].score);
    EXPECT_EQ(pt.cut_limit, pt.list[50].score);
    poptop_deinit(&pt);
}

} // namespace
