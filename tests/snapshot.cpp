// Snapshots: one-call save and load, the manifest refusing damage before
// anything loads, incremental saves that load exactly as full ones, the
// previous snapshot surviving an interrupted save, and saves on host threads.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/common.hpp"
#include "io/snapshot.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil.h"

namespace {

constexpr uint32_t CAP = 16; // small blocks: many ranges
constexpr uint32_t NR_PEOPLE = 120;
constexpr uint32_t NR_CITIES = 20;

// person (1): name, aliases, friends with a 2-byte year, a home city; city (2): residents.
const std::vector<uint8_t> YEAR = SchemaBuf(0, 1, 1).micro_buffer(2).bytes();
const SchemaBuf PERSON = SchemaBuf(CAP, 4, 0)
                             .string(0)
                             .aliases()
                             .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 2, 0, YEAR)
                             .ref(WEXIL_FIELD_TYPE_REFERENCE, 2, 0);
const SchemaBuf CITY = SchemaBuf(CAP, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 3);

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void spit(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> wire_string(const std::string &s) {
    std::vector<uint8_t> v = {0, 0};
    v.insert(v.end(), s.begin(), s.end());
    uint32_t crc = crc32c(0, s.data(), s.size());
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return v;
}

struct Result {
    int rc;
    std::string log;
};

class Snapshot : public testing::Test {
  protected:
    void SetUp() override { root_ = make_dir(); }
    void TearDown() override {
        for (WexilDb *db : dbs_) wexil_db_destroy(db);
        for (const std::string &d : dirs_) remove_dir(d);
    }

    std::string make_dir() {
        std::string tmpl = testing::TempDir() + "snap_XXXXXX";
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        dirs_.push_back(tmpl);
        return tmpl;
    }
    static void remove_dir(const std::string &d) {
        if (DIR *dir = opendir(d.c_str())) {
            while (dirent *e = readdir(dir))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((d + "/" + e->d_name).c_str());
            closedir(dir);
        }
        rmdir(d.c_str());
    }
    static std::set<std::string> files(const std::string &d) {
        std::set<std::string> s;
        if (DIR *dir = opendir(d.c_str())) {
            while (dirent *e = readdir(dir))
                if (e->d_name[0] != '.') s.insert(e->d_name);
            closedir(dir);
        }
        return s;
    }

    WexilDb *new_db() {
        dbs_.push_back(wexil_db_create());
        return dbs_.back();
    }
    WexilDb *graph() {
        WexilDb *db = new_db();
        EXPECT_EQ(wexil_db_create_type(db, 1, PERSON.data(), PERSON.size()), 0);
        EXPECT_EQ(wexil_db_create_type(db, 2, CITY.data(), CITY.size()), 0);
        for (uint32_t c = 1; c <= NR_CITIES; c++) wexil_upsert_node(type(db, 2), c * 3);
        for (uint32_t p = 1; p <= NR_PEOPLE; p++) set_person(db, p, 0);
        for (uint32_t p = 1; p <= NR_PEOPLE; p++)
            for (uint32_t k = 1; k <= 3; k++) befriend(db, p, (p * 7 + k * 13) % NR_PEOPLE + 1, uint16_t(1990 + k));
        EXPECT_EQ(wexil_expire_node(db, 1, 5, 1000), 0);
        return db;
    }
    static WexilTypeEntry *type(WexilDb *db, uint16_t t) { return wexil_get_type_by_index(db, t); }
    static void set_person(WexilDb *db, uint32_t id, uint32_t salt) {
        WexilTypeEntry *te = type(db, 1);
        WexilNode *n = wexil_upsert_node(te, id);
        auto name = wire_string("person " + std::to_string(id) + "/" + std::to_string(salt));
        ASSERT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(te, 0), name.data(), name.size()), 0);
        std::string alias = "p" + std::to_string(id) + "-" + std::to_string(salt);
        wexil_set_alias(wexil_get_aliases(te, 1), id, alias.data(), alias.size());
        WexilNode *city = wexil_upsert_node(type(db, 2), (id % NR_CITIES + salt) % NR_CITIES * 3 + 3);
        ASSERT_EQ(wexil_fields_reference_set(db, n, wexil_get_fs_by_te_field(te, 3), city, nullptr), 0);
    }
    static void befriend(WexilDb *db, uint32_t a, uint32_t b, uint16_t year) {
        WexilTypeEntry *te = type(db, 1);
        WexilNode *na = wexil_upsert_node(te, a), *nb = wexil_upsert_node(te, b);
        WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, 2);
        WexilNodeReference *ref = nullptr;
        int rc = wexil_fields_references_insert(db, na, fs, -1, 0, te, nb, &ref);
        if (rc == 0 && ref) {
            ASSERT_EQ(wexil_fields_set_reference_meta(db, na, ref, wexil_get_edge_field_constraint(fs), 0, &year, 2), 0);
        }
    }

    Result save(WexilDb *db, const std::string &dir) {
        std::vector<char> log(4096, 0);
        int rc = wexil_snapshot_save(db, dir.c_str(), log.data(), log.size());
        return {rc, log.data()};
    }
    Result load(WexilDb *db, const std::string &dir) {
        std::vector<char> log(8192, 0);
        int rc = wexil_snapshot_load(db, dir.c_str(), log.data(), log.size());
        return {rc, log.data()};
    }

    // Every block's range hash of both types.
    static std::map<std::pair<uint16_t, uint32_t>, std::pair<uint64_t, uint64_t>> hashes(WexilDb *db) {
        std::map<std::pair<uint16_t, uint32_t>, std::pair<uint64_t, uint64_t>> m;
        for (uint16_t t : {1, 2}) {
            WexilTypeEntry *te = type(db, t);
            if (!te) continue;
            for (WexilNode *n = wexil_min_node(te); n; n = wexil_next_node(te, n)) {
                uint32_t first = (wexil_get_node_id(n) - 1) / CAP * CAP + 1;
                if (m.count({t, first})) continue;
                WexilHash128 h = wexil_node_hash_range(db, te, first, first + CAP - 1);
                m[{t, first}] = {h.low, h.high};
            }
        }
        return m;
    }
    // The bytes of a fresh save of every range and of the common dump.
    std::map<std::string, std::string> saved_bytes(WexilDb *db) {
        std::string d = make_dir();
        std::map<std::string, std::string> out;
        EXPECT_EQ(wexil_dump_save_common(db, (d + "/common").c_str()), 0);
        out["common"] = slurp(d + "/common");
        for (auto &[key, h] : hashes(db)) {
            std::string name = std::to_string(key.first) + "-" + std::to_string(key.second);
            EXPECT_EQ(wexil_dump_save_range(db, type(db, key.first), (d + "/" + name).c_str(), key.second,
                                            key.second + CAP - 1, nullptr),
                      0);
            out[name] = slurp(d + "/" + name);
        }
        return out;
    }

    std::string manifest(const std::string &dir) const { return dir + "/" WEXIL_SNAPSHOT_MANIFEST; }

    std::string root_;
    std::vector<std::string> dirs_;
    std::vector<WexilDb *> dbs_;
};

TEST_F(Snapshot, SaveAndLoadRestoreEveryRange) {
    WexilDb *db = graph();
    Result r = save(db, root_);
    ASSERT_EQ(r.rc, 0) << r.log;
    // The manifest, the common dump and one file per non-empty block; nothing else.
    EXPECT_EQ(files(root_).size(), 1 + 1 + hashes(db).size());

    WexilDb *copy = new_db();
    Result l = load(copy, root_);
    ASSERT_EQ(l.rc, 0) << l.log;
    EXPECT_EQ(hashes(copy), hashes(db));
    EXPECT_EQ(saved_bytes(copy), saved_bytes(db));
    EXPECT_EQ(wexil_node_count(type(copy, 1)), NR_PEOPLE);

    // A database with types is not a place to load a snapshot into.
    EXPECT_EQ(load(copy, root_).rc, WEXIL_EINVAL);
    EXPECT_EQ(load(new_db(), root_ + "/nowhere").rc, WEXIL_ENOENT);
    EXPECT_EQ(load(new_db(), make_dir()).rc, WEXIL_ENOENT);
}

// Random writes between snapshots: the incremental snapshot (one directory,
// saved again and again) and a full one of the same state (a new directory)
// load to the same hashes and the same re-saved bytes, and the incremental
// one wrote only part of the files.
TEST_F(Snapshot, IncrementalLoadsLikeFull) {
    // The same writes go to db, saved again and again into one directory, and
    // to mirror, saved into a new directory each time (always in full).
    WexilDb *db = graph(), *mirror = graph();
    ASSERT_EQ(save(db, root_).rc, 0);
    std::mt19937 rng(42);
    auto write = [&](WexilDb *d, uint32_t op, uint32_t p, uint32_t q, int round) {
        WexilTypeEntry *te = type(d, 1);
        WexilFieldSchema *friends = wexil_get_fs_by_te_field(te, 2);
        switch (op) {
        case 0: set_person(d, p, round + 1); break;
        case 1: befriend(d, p, q, uint16_t(2000 + round)); break;
        case 2:
            if (WexilNode *n = wexil_find_node(te, p)) wexil_del_node(d, te, n);
            break;
        case 3: wexil_del_alias_by_dest(wexil_get_aliases(te, 1), p); break;
        case 4: ASSERT_EQ(wexil_expire_node(d, 1, p, 5000 + round), 0); break;
        default: { // a friendship ends: both ends change
            WexilNode *n = wexil_find_node(te, p);
            WexilNodeReferences *refs = n ? wexil_fields_get_references(d, n, friends) : nullptr;
            if (refs && refs->nr_refs) {
                ASSERT_EQ(wexil_fields_del_ref(d, n, friends, 0), 0);
            }
            break;
        }
        }
    };
    for (int round = 0; round < 6; round++) {
        for (int w = 0; w < 4; w++) {
            const uint32_t op = rng() % 6, p = rng() % NR_PEOPLE + 1, q = rng() % NR_PEOPLE + 1;
            write(db, op, p, q, round);
            write(mirror, op, p, q, round);
        }
        WexilSnapshotPlan *plan = nullptr;
        ASSERT_EQ(wexil_snapshot_plan(db, root_.c_str(), &plan), 0);
        size_t written = 0;
        for (size_t i = 0; i < plan->nr_files; i++) written += plan->files[i].save;
        EXPECT_LT(written, plan->nr_files) << "round " << round;
        wexil_snapshot_plan_free(db, plan);

        Result r = save(db, root_);
        ASSERT_EQ(r.rc, 0) << r.log;
        std::string full = make_dir();
        ASSERT_EQ(save(mirror, full).rc, 0);

        WexilDb *a = new_db(), *b = new_db();
        Result la = load(a, root_), lb = load(b, full);
        ASSERT_EQ(la.rc, 0) << la.log;
        ASSERT_EQ(lb.rc, 0) << lb.log;
        EXPECT_EQ(hashes(a), hashes(db)) << "round " << round;
        EXPECT_EQ(hashes(a), hashes(b));
        EXPECT_EQ(saved_bytes(a), saved_bytes(b));
    }
}

// A snapshot loaded is the base of the next one: only what changed is written.
TEST_F(Snapshot, LoadedDatabaseSavesIncrementally) {
    WexilDb *db = graph();
    ASSERT_EQ(save(db, root_).rc, 0);
    WexilDb *copy = new_db();
    ASSERT_EQ(load(copy, root_).rc, 0);
    set_person(copy, 40, 9); // its block, its old and new city's blocks
    WexilSnapshotPlan *plan = nullptr;
    ASSERT_EQ(wexil_snapshot_plan(copy, root_.c_str(), &plan), 0);
    std::vector<std::string> written;
    for (size_t i = 0; i < plan->nr_files; i++)
        if (plan->files[i].save) written.push_back(plan->files[i].name);
    wexil_snapshot_plan_free(copy, plan);
    EXPECT_GE(written.size(), 2u);
    EXPECT_LE(written.size(), 4u) << testing::PrintToString(written);
    // Writes that no database sees (a node's container given alone) make their
    // type's next snapshot a full one rather than a stale one.
    WexilTypeEntry *te = type(copy, 1);
    ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(wexil_find_node(te, 1)), wexil_get_fs_by_te_field(te, 0)),
              nullptr);
    ASSERT_EQ(wexil_snapshot_plan(copy, root_.c_str(), &plan), 0);
    for (size_t i = 0; i < plan->nr_files; i++)
        if (plan->files[i].kind == WEXIL_SNAPSHOT_FILE_RANGE) {
            EXPECT_EQ(plan->files[i].save, 1) << plan->files[i].name;
        }
    wexil_snapshot_plan_free(copy, plan);
}

// A range loaded after a snapshot changes the other ends of its references,
// which lie in other blocks: those are written again too, so the next
// snapshot loads, hashes and all.
TEST_F(Snapshot, MergeLoadMarksTheOtherEnds) {
    WexilDb *db = graph();
    ASSERT_EQ(save(db, root_).rc, 0);
    WexilDb *other = graph();
    // Block 0 names a new friend in the last block and a new home city,
    // whose residents list is in another block and not in any file of its own.
    befriend(other, 1, NR_PEOPLE, 2024);
    set_person(other, 1, 7);
    const std::string range = make_dir() + "/range";
    ASSERT_EQ(wexil_dump_save_range(other, type(other, 1), range.c_str(), 1, CAP, nullptr), 0);
    std::vector<char> log(4096, 0);
    ASSERT_EQ(wexil_dump_load_range(db, range.c_str(), log.data(), log.size()), 0) << log.data();
    Result r = save(db, root_);
    ASSERT_EQ(r.rc, 0) << r.log;
    WexilDb *copy = new_db();
    Result l = load(copy, root_);
    ASSERT_EQ(l.rc, 0) << l.log;
    EXPECT_EQ(hashes(copy), hashes(db));
}

// A save that stops before its commit (a killed process) leaves the previous
// snapshot loadable as it was, and its marks come back for the next save.
TEST_F(Snapshot, InterruptedSaveKeepsThePreviousSnapshot) {
    WexilDb *db = graph();
    ASSERT_EQ(save(db, root_).rc, 0);
    const auto before = hashes(db);
    const std::string old_manifest = slurp(manifest(root_));
    set_person(db, 7, 3);
    WexilSnapshotPlan *plan = nullptr;
    ASSERT_EQ(wexil_snapshot_plan(db, root_.c_str(), &plan), 0);
    size_t marked = 0;
    for (size_t i = 0; i < plan->nr_files; i++) {
        marked += plan->files[i].save;
        ASSERT_EQ(wexil_snapshot_save_file(db, plan, i), 0);
    }
    ASSERT_GT(marked, 0u);
    wexil_snapshot_plan_free(db, plan); // no commit
    EXPECT_EQ(slurp(manifest(root_)), old_manifest);
    WexilDb *copy = new_db();
    ASSERT_EQ(load(copy, root_).rc, 0);
    EXPECT_EQ(hashes(copy), before);

    ASSERT_EQ(wexil_snapshot_plan(db, root_.c_str(), &plan), 0);
    size_t again = 0;
    for (size_t i = 0; i < plan->nr_files; i++) again += plan->files[i].save;
    EXPECT_EQ(again, marked);
    wexil_snapshot_plan_free(db, plan);
    // The next commit removes the orphans of the interrupted save, and only
    // this library's own files: a host's file beside them stays.
    spit(root_ + "/notes.txt", "mine");
    ASSERT_EQ(save(db, root_).rc, 0);
    SnapshotManifest m;
    std::string bytes = slurp(manifest(root_));
    ASSERT_EQ(snapshot_manifest_parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &m, nullptr, 0), 0);
    std::set<std::string> named = {WEXIL_SNAPSHOT_MANIFEST, "notes.txt"};
    for (size_t i = 0; i < m.nr_entries; i++) named.insert(m.entries[i].name);
    wexil_free(m.entries);
    EXPECT_EQ(files(root_), named);
}

TEST_F(Snapshot, HostThreadsSaveOnePlan) {
    WexilDb *db = graph();
    WexilSnapshotPlan *plan = nullptr;
    ASSERT_EQ(wexil_snapshot_plan(db, root_.c_str(), &plan), 0);
    std::vector<std::thread> threads;
    std::vector<int> rcs(4, 0);
    for (size_t t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (size_t i = t; i < plan->nr_files; i += 4)
                if (int rc = wexil_snapshot_save_file(db, plan, i)) rcs[t] = rc;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(rcs, std::vector<int>(4, 0));
    ASSERT_EQ(wexil_snapshot_commit(db, plan, nullptr, 0), 0);
    wexil_snapshot_plan_free(db, plan);
    WexilDb *copy = new_db();
    Result l = load(copy, root_);
    ASSERT_EQ(l.rc, 0) << l.log;
    EXPECT_EQ(hashes(copy), hashes(db));
}

// The manifest is outside input: every damage is refused, with a line saying
// why, before a single dump is loaded.
TEST_F(Snapshot, DamagedManifestRefusedBeforeLoading) {
    WexilDb *db = graph();
    ASSERT_EQ(save(db, root_).rc, 0);
    const std::string good = slurp(manifest(root_));
    SnapshotManifest m;
    ASSERT_EQ(snapshot_manifest_parse(reinterpret_cast<const uint8_t *>(good.data()), good.size(), &m, nullptr, 0), 0);
    std::vector<WexilSnapshotEntry> entries(m.entries, m.entries + m.nr_entries);
    wexil_free(m.entries);
    auto encoded = [&](std::vector<WexilSnapshotEntry> v, uint64_t gen = 1) {
        std::string out(snapshot_manifest_size(v.data(), v.size()), '\0');
        snapshot_manifest_encode(reinterpret_cast<uint8_t *>(out.data()), gen, v.data(), v.size());
        return out;
    };
    auto with_name = [&](size_t i, const char *name) {
        auto v = entries;
        snprintf(v[i].name, sizeof v[i].name, "%s", name);
        return encoded(v);
    };
    std::string later = encoded(entries);
    later[SNAPSHOT_MAGIC_LEN] = 2;
    store_le32(&later[later.size() - 4], crc32c(0, later.data(), later.size() - 4));
    auto swapped = entries;
    std::swap(swapped[1], swapped[2]);
    auto bad_hash = entries;
    bad_hash[1].hash.low ^= 1;

    struct Case {
        const char *what;
        std::string bytes;
        int rc;
        const char *log;
    };
    std::vector<Case> cases = {
        {"truncated", good.substr(0, good.size() / 2), WEXIL_EINVAL, "CRC"},
        {"too short", good.substr(0, 10), WEXIL_EINVAL, "truncated"},
        {"flipped byte", [&] { std::string b = good; b[40] ^= 0x20; return b; }(), WEXIL_EINVAL, "CRC"},
        {"later version", later, WEXIL_ENOTSUP, "version 2"},
        {"slash", with_name(1, "../range.wdb"), WEXIL_EINVAL, "outside"},
        {"dot dot", with_name(1, ".."), WEXIL_EINVAL, "outside"},
        {"absolute", with_name(0, "/etc/passwd"), WEXIL_EINVAL, "outside"},
        {"same name twice", with_name(2, entries[1].name), WEXIL_EINVAL, "twice"},
        {"ranges out of order", encoded(swapped), WEXIL_EINVAL, "order"},
        {"range hash", encoded(bad_hash), WEXIL_EINVAL, "hash mismatch"},
    };
    for (const Case &c : cases) {
        spit(manifest(root_), c.bytes);
        WexilDb *fresh = new_db();
        Result r = load(fresh, root_);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.what << ": " << r.log;
        if (strcmp(c.what, "range hash") != 0) {
            EXPECT_EQ(type(fresh, 1), nullptr) << c.what;
        }
    }

    // Files the manifest names must be there at their size.
    spit(manifest(root_), good);
    const std::string victim = root_ + "/" + entries[2].name, kept = slurp(victim);
    spit(victim, kept + "x");
    Result grown = load(new_db(), root_);
    EXPECT_EQ(grown.rc, WEXIL_EINVAL);
    EXPECT_NE(grown.log.find("bytes; the manifest says"), std::string::npos) << grown.log;
    unlink(victim.c_str());
    Result gone = load(new_db(), root_);
    EXPECT_EQ(gone.rc, WEXIL_EINVAL);
    EXPECT_NE(gone.log.find("missing"), std::string::npos) << gone.log;
    // A FIFO in the manifest's place is refused at once, not waited on.
    unlink(manifest(root_).c_str());
    ASSERT_EQ(mkfifo(manifest(root_).c_str(), 0600), 0);
    EXPECT_EQ(load(new_db(), root_).rc, WEXIL_EINVAL);
}

} // namespace
