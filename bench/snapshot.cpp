// Snapshots of one database: a save spread over four host threads against the
// same save on one, and an incremental snapshot after a change of 1 % of the
// nodes against a full one. The database: n persons (block capacity 4096)
// with a name and two friendships each.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ratio.hpp"
#include "wexil/wexil.h"

namespace {

constexpr int64_t kSize = 200'000;
constexpr int64_t kQuickSize = 50'000;
constexpr uint32_t kCap = 4096;

// Type 1: block capacity 4096; a string; references to type 1 (inverse 2); their inverse.
const uint8_t kSchema[] = {0x00, 0x10, 0, 0, 3, 0, 2, 0, 5, 0, 1, 0, 2, 0, 0, 0, 0, 5, 0, 1, 0, 1, 0, 0, 0, 0};

// Frames a string as two zero bytes, the text, and the CRC of the text alone with its lowest byte
// first: a CRC of 0x11223344 is stored as 44 33 22 11. The result is six bytes longer than s.
std::vector<uint8_t> wire(const std::string &s) {
    std::vector<uint8_t> v = {0, 0};
    v.insert(v.end(), s.begin(), s.end());
    const uint32_t crc = crc32c(0, s.data(), s.size());
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return v;
}

// Removes the files directly inside d. unlink does not remove subdirectories, and a directory that
// cannot be opened is skipped.
void clear_dir(const std::string &d) {
    if (DIR *dir = opendir(d.c_str())) {
        while (dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((d + "/" + e->d_name).c_str());
        closedir(dir);
    }
}

struct Graph {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    uint32_t n = 0;
    std::string dir;
    uint32_t round = 0;
    // Naming ids 1 to n creates all nodes first, so the upsert in the reference loop, which draws
    // ids from the same range, finds an existing node. The fixed seed gives the same graph for a
    // given n.
    explicit Graph(uint32_t nodes) : n(nodes) {
        wbench::check(wexil_db_create_type(db, 1, kSchema, sizeof kSchema) == 0, "snapshot: type");
        te = wexil_get_type_by_index(db, 1);
        std::mt19937 rng(7);
        for (uint32_t id = 1; id <= n; id++) set_name(id, 0);
        WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, 1);
        for (uint32_t id = 1; id <= n; id++)
            for (int k = 0; k < 2; k++)
                wexil_fields_references_insert(db, wexil_find_node(te, id), fs, -1, 0, te,
                                               wexil_upsert_node(te, rng() % n + 1), nullptr);
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array, not
        // a string literal.
        char t[] = "/tmp/wexil_bench_snapshot_XXXXXX";
        wbench::check(mkdtemp(t) != nullptr, "snapshot: directory");
        dir = t;
    }
    ~Graph() {
        wexil_db_destroy(db);
        // rmdir removes only an empty directory, so the files go first.
        clear_dir(dir);
        rmdir(dir.c_str());
    }
    // The salt is part of the text, so a new round stores a different value: "person 7 of round 3"
    // replaces "person 7 of round 2".
    void set_name(uint32_t id, uint32_t salt) {
        auto v = wire("person " + std::to_string(id) + " of round " + std::to_string(salt));
        wexil_fields_set(db, wexil_upsert_node(te, id), wexil_get_fs_by_te_field(te, 0), v.data(), v.size());
    }
    // A fresh directory: every file is written.
    void fresh() {
        clear_dir(dir);
        char t[] = "/tmp/wexil_bench_snapshot_XXXXXX";
        rmdir(dir.c_str());
        wbench::check(mkdtemp(t) != nullptr, "snapshot: directory");
        dir = t;
    }
    // Plan, files, commit, free, in that order. One thread also means one spawned thread, so both
    // sides of the thread comparison pay for starting and joining their workers.
    void save(unsigned threads) {
        WexilSnapshotPlan *plan = nullptr;
        wbench::check(wexil_snapshot_plan(db, dir.c_str(), &plan) == 0, "snapshot: plan");
        // Files from a shared counter: the ranges differ in size.
        std::atomic<size_t> next{0};
        std::vector<std::thread> ts;
        for (unsigned t = 0; t < threads; t++)
            ts.emplace_back([&] {
                // fetch_add gives each index to one thread only, and a thread stops at its first
                // index past the end. With five files and four threads, whichever thread finishes
                // first takes the fifth.
                for (size_t i; (i = next.fetch_add(1)) < plan->nr_files;)
                    wbench::check(wexil_snapshot_save_file(db, plan, i) == 0, "snapshot: file");
            });
        // All workers must be done before the commit: they use plan and next by reference, and
        // every file has to be written by then.
        for (auto &t : ts) t.join();
        wbench::check(wexil_snapshot_commit(db, plan, nullptr, 0) == 0, "snapshot: commit");
        wexil_snapshot_plan_free(db, plan);
    }
    // 1 % of the nodes, one run of ids (a change that touches every block
    // leaves an incremental snapshot nothing to keep).
    void change_one_percent() {
        round++;
        // from lies in 1 to n - k, so the run stays within the existing ids. With n = 50,000 and
        // round 1, k is 500 and from is 7,920, changing ids 7,920 to 8,419. Later rounds start
        // elsewhere.
        const uint32_t k = n / 100, from = (round * 7919u) % (n - k) + 1;
        for (uint32_t id = from; id < from + k; id++) set_name(id, round);
    }
};

WEXIL_RATIO_PAIR(snapshot) {
    {
        wbench::Pair p;
        p.id = 15;
        p.name = "snapshot/save_4_threads";
        p.peer = "save_1_thread";
        p.sizes = {kQuickSize, kSize};
        p.quick_max = kQuickSize;
        p.target_size = kSize;
        p.quick_target_size = kQuickSize;
        p.max_reps = 5;
        p.target = wbench::ratio_at_most(1.0 / 3, ">= 3 x faster on 4 threads");
        p.setup = [](int64_t n) {
            auto g = std::make_shared<Graph>(static_cast<uint32_t>(n));
            // Both sides save the same graph, and a batch is one whole save. The fresh directory
            // before each batch makes both write every file, so only the thread count differs.
            auto engine = wbench::op("4 host threads", [g] { g->save(4); });
            auto peer = wbench::op("1 host thread", [g] { g->save(1); });
            engine.with_before([g] { g->fresh(); });
            peer.with_before([g] { g->fresh(); });
            return wbench::Contest{std::move(engine), std::move(peer), 1};
        };
        wbench::add(std::move(p));
    }
    {
        wbench::Pair p;
        p.id = 15;
        p.name = "snapshot/incremental_1pct";
        p.peer = "full_snapshot";
        p.sizes = {kQuickSize, kSize};
        p.quick_max = kQuickSize;
        p.target_size = kSize;
        p.quick_target_size = kQuickSize;
        p.max_reps = 5;
        p.target = wbench::ratio_at_most(0.1, "<= 0.1 x a full snapshot");
        p.setup = [](int64_t n) {
            auto g = std::make_shared<Graph>(static_cast<uint32_t>(n));
            // Gives the first incremental save a snapshot to build on.
            g->save(1);
            auto engine = wbench::op("incremental", [g] { g->save(1); });
            engine.with_before([g] { g->change_one_percent(); });
            auto peer = wbench::op("full", [g] { g->save(1); });
            // The peer makes the same kind of change as the engine side, then loses its directory,
            // so its save has to write everything. Both sides use one thread.
            peer.with_before([g] { g->change_one_percent(); g->fresh(); });
            // The next incremental save needs a base in the directory.
            peer.with_after([g] { g->save(1); });
            // One save per batch is required: the change is made in the before hook, so a second
            // save in the same batch would find nothing new.
            return wbench::Contest{std::move(engine), std::move(peer), 1};
        };
        wbench::add(std::move(p));
    }
}

} // namespace
