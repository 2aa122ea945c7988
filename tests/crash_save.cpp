// A process killed while it saves: a child saves a range dump of two
// container blocks over an older one and dies by SIGKILL, at every call the
// save makes to the file system and at seeded random moments. Afterwards the
// target loads as the old or the new dump, whole (by range hash), never as an
// error or a mix; temporaries the dead children left are not touched by the
// next save, which replaces the target as usual.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "io_seam.hpp"
#include "reliability_util.hpp"

namespace {

using namespace rel;

class CrashDuringSave : public testing::Test {
protected:
    void SetUp() override {
        saved_versions_ = wexil_db_version_info;
        WexilDb *old_db = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(add_graph_types(old_db));
        ASSERT_NO_FATAL_FAILURE(build_graph(old_db, 1600, 20, 700, 1));
        ASSERT_EQ(wexil_dump_save_common(old_db, dir_.path("common").c_str()), 0);
        ASSERT_EQ(wexil_dump_save_range(old_db, wexil_get_type_by_index(old_db, PERSON), target().c_str(), 1, CAP,
                                        &old_hash_),
                  0);
        wexil_db_destroy(old_db);
        old_bytes_ = read_file(target());

        db_ = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(add_graph_types(db_));
        ASSERT_NO_FATAL_FAILURE(build_graph(db_, 1600, 20, 700, 2));
        new_hash_ = wexil_node_hash_range(db_, wexil_get_type_by_index(db_, PERSON), 1, CAP);
        ASSERT_FALSE(same(old_hash_, new_hash_));
    }
    void TearDown() override {
        wexil_db_destroy(db_);
        wexil_db_version_info = saved_versions_;
    }

    std::string target() const { return dir_.path("range"); }
    int save() { return wexil_dump_save_range(db_, wexil_get_type_by_index(db_, PERSON), target().c_str(), 1, CAP, nullptr); }

    // Forks a child that saves (dying at the kill_at-th call when given) and
    // kills it after `delay` when that is not zero. True when it was killed.
    bool run_child(unsigned kill_at, std::chrono::microseconds delay) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            seam::State s;
            s.kill_at = kill_at;
            seam::Hooks hooks(s);
            _exit(save() == 0 ? 0 : 1);
        }
        EXPECT_GT(pid, 0);
        if (delay.count()) {
            std::this_thread::sleep_for(delay);
            kill(pid, SIGKILL);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return false;
    }

    // What the target loads as: 1 the old dump, 2 the new one.
    int loads_as() {
        WexilDb *db = wexil_db_create();
        Load c = load(wexil_dump_load_common, db, dir_.path("common"));
        EXPECT_EQ(c.rc, 0) << c.log;
        Load r = load(wexil_dump_load_range, db, target());
        EXPECT_EQ(r.rc, 0) << r.log;
        check_db(db, {PERSON, GROUP});
        WexilHash128 h = wexil_node_hash_range(db, wexil_get_type_by_index(db, PERSON), 1, CAP);
        wexil_db_destroy(db);
        if (same(h, old_hash_)) return 1;
        if (same(h, new_hash_)) return 2;
        ADD_FAILURE() << "the target is neither the old nor the new dump";
        return 0;
    }

    // The temporaries left behind, with their contents.
    std::map<std::string, std::string> leftovers() const {
        std::map<std::string, std::string> m;
        for (const std::string &n : dir_.list())
            if (n.rfind("range.tmp.", 0) == 0) m[n] = read_file(dir_.path(n));
        return m;
    }

    ScratchDir dir_;
    WexilDb *db_ = nullptr;
    std::string old_bytes_;
    WexilHash128 old_hash_{}, new_hash_{};
    std::chrono::microseconds save_time_{};
    wexil_db_version_info_t saved_versions_;
};

TEST_F(CrashDuringSave, TargetIsTheOldOrTheNewDump) {
    // A clean run in this process learns the calls a save makes.
    seam::State clean;
    {
        seam::Hooks hooks;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(save(), 0);
        save_time_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        clean = seam::state;
    }
    ASSERT_EQ(loads_as(), 2);
    const size_t rename_at = std::find(clean.order.begin(), clean.order.end(), seam::RENAME) - clean.order.begin();
    unsigned split[3] = {};

    // Killed at every call: before the rename the target is the old dump,
    // from the rename on the new one.
    for (unsigned n = 1; n <= clean.order.size(); n++) {
        SCOPED_TRACE(testing::Message() << "killed at call " << n << " (" << seam::call_name(clean.order[n - 1]) << ")");
        ASSERT_TRUE(write_file(target(), old_bytes_));
        EXPECT_TRUE(run_child(n, {}));
        int as = loads_as();
        split[as]++;
        // The kill comes before the call itself is made.
        EXPECT_EQ(as, n - 1 > rename_at ? 2 : 1);
    }
    const unsigned at_calls = unsigned(clean.order.size());

    // Killed at random moments of a save.
    Rng rng(4242);
    const unsigned trials = long_tests() ? 300 : std::max(24 / sweep::stride(), 2u);
    unsigned killed = 0;
    for (unsigned i = 0; i < trials; i++) {
        SCOPED_TRACE(testing::Message() << "random trial " << i);
        ASSERT_TRUE(write_file(target(), old_bytes_));
        auto delay = std::chrono::microseconds(1 + rng.below(uint64_t(save_time_.count()) * 3 / 2 + 1));
        killed += run_child(0, delay);
        split[loads_as()]++;
    }
    printf("[crash] %u kills at save calls and %u random kills (%u during the save): %u loaded as old, %u as new, "
           "%u as neither\n",
           at_calls, trials, killed, split[1], split[2], split[0]);
    EXPECT_EQ(split[0], 0u);

    // A dead child's temporary goes with the next save of the target, which
    // replaces the target as always.
    ASSERT_TRUE(write_file(target(), old_bytes_));
    EXPECT_TRUE(run_child(1, {}));
    EXPECT_FALSE(leftovers().empty());
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(loads_as(), 2);
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
