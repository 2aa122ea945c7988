// Finalizer lists, their per-thread spare items, and the scope-exit frees.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/common.hpp"
#include "mem/auto_free.hpp"
#include "mem/finalizer.hpp"

namespace {

// Callbacks receive only the registered pointer, so they log to file scope. The log outlives each
// test, and whoever reads it must clear it first.
std::vector<std::string> calls;

void log_a(void *p) { calls.push_back(std::string("a:") + static_cast<const char *>(p)); }
void log_b(void *p) { calls.push_back(std::string("b:") + static_cast<const char *>(p)); }

// The list is initialised before each test and run once more after it, so a test may leave items
// registered. The strings are members because the list holds pointers to them until that last run.
class Finalizer : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        finalizer_init(&fin);
    }
    void TearDown() override { finalizer_run(&fin); }
    finalizer fin;
    char p1[2] = "1", p2[2] = "2", p3[2] = "3";
};

TEST_F(Finalizer, RunsNewestFirstAndEmpties) {
    finalizer_add(&fin, p1, log_a);
    finalizer_add(&fin, p2, log_b);
    finalizer_add(&fin, p3, log_a);
    finalizer_run(&fin);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:3", "b:2", "a:1"}));
    EXPECT_EQ(fin.head, nullptr);
    finalizer_run(&fin);
    EXPECT_EQ(calls.size(), 3u) << "running an empty finalizer does nothing";
}

TEST_F(Finalizer, ForgetDropsOnlyTheNewestMatch) {
    finalizer_add(&fin, p1, log_a);
    finalizer_add(&fin, p2, log_b);
    finalizer_add(&fin, p1, log_b);
    // The match is by pointer, not by callback: p1 is registered twice, and the newer entry
    // (log_b) goes while the older one (log_a) still runs last.
    finalizer_forget(&fin, p1);
    finalizer_forget(&fin, p3); // not registered: nothing
    finalizer_run(&fin);
    EXPECT_EQ(calls, (std::vector<std::string>{"b:2", "a:1"}));
}

void add_more(void *p) {
    auto *fin = static_cast<finalizer *>(p);
    calls.push_back("adder");
    // Static because the pointer is used after this function has returned, later in the same run.
    static char late[5] = "late";
    finalizer_add(fin, late, log_a);
}

TEST_F(Finalizer, DestructorMayAddToTheRunningFinalizer) {
    finalizer_add(&fin, p1, log_a);
    finalizer_add(&fin, &fin, add_more);
    // The adder is newest and runs first. The item it adds lands ahead of p1, so the same run
    // calls "late" before "1".
    finalizer_run(&fin);
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "a:late", "a:1"}));
}

TEST_F(Finalizer, ItemsAreRecycledPerThread) {
    finalizer_add(&fin, p1, log_a);
    finalizer_add(&fin, p2, log_a);
    finalizer_run(&fin);
    size_t spare = finalizer_spare_count();
    // At least, not exactly: earlier tests on this thread may have left spares of their own.
    ASSERT_GE(spare, 2u);
    for (int round = 0; round < 100; round++) {
        finalizer_add(&fin, p1, log_a);
        finalizer_add(&fin, p2, log_a);
        EXPECT_EQ(finalizer_spare_count(), spare - 2);
        // Even rounds give the two items back by running, odd rounds by forgetting; both ways must
        // restore the count.
        if (round % 2) {
            finalizer_forget(&fin, p2);
            finalizer_forget(&fin, p1);
        } else {
            finalizer_run(&fin);
        }
        EXPECT_EQ(finalizer_spare_count(), spare) << "steady use allocates nothing";
    }

    // Another thread has its own spares; they do not leak when it ends (the
    // sanitizer build checks), and ours are untouched.
    size_t theirs_before = 99, theirs_after = 0;
    // The counts are carried out by reference and checked only after the join, so nothing reads
    // them while the thread writes.
    std::thread t([&] {
        theirs_before = finalizer_spare_count();
        finalizer f;
        finalizer_init(&f);
        for (int i = 0; i < 10; i++) finalizer_add(&f, p3, [](void *) {});
        finalizer_run(&f);
        theirs_after = finalizer_spare_count();
    });
    t.join();
    EXPECT_EQ(theirs_before, 0u);
    EXPECT_EQ(theirs_after, 10u);
    EXPECT_EQ(finalizer_spare_count(), spare);
}

TEST(ScopeExit, AutoFreeAndAutoFinalizer) {
    // No fixture here, so entries from earlier tests must be dropped by hand.
    calls.clear();
    static char tag[4] = "tag";
    {
        WEXIL_AUTO_FREE char *buf = static_cast<char *>(wexil_malloc(64));
        WEXIL_AUTO_FREE uint64_t *words = static_cast<uint64_t *>(wexil_calloc(8, sizeof(uint64_t)));
        // Covers the scope-exit free of a null pointer.
        WEXIL_AUTO_FREE void *none = nullptr;
        memset(buf, 1, 64);
        words[7] = 1;
        (void)none;
        WEXIL_AUTO_FINALIZER(fin);
        finalizer_add(&fin, tag, log_b);
        EXPECT_TRUE(calls.empty());
    } // the sanitizer build reports a leak if buf or words stay
    EXPECT_EQ(calls, (std::vector<std::string>{"b:tag"}));

    char *p = static_cast<char *>(wexil_malloc(8));
    // Called by hand, it takes the address of the pointer, which lets it null the variable as well
    // as free the block.
    _wrap_wexil_free(&p);
    EXPECT_EQ(p, nullptr);
}

} // namespace
