// Dump calls side by side, as wexil_dump.h allows them: several threads save
// and hash different ranges of one database that no thread writes, while
// other threads each load and save a database of their own. Every file and
// hash comes out as a single thread makes it. Run in the plain and sanitizer
// suites, and built alone with ThreadSanitizer (-DWEXIL_TSAN=ON), which
// reports any unordered access between the threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "schema_builder.hpp"
#include "wexil/wexil.h"

namespace {

constexpr uint32_t BLOCK = 64;
constexpr uint32_t NR_BLOCKS = 6;
constexpr uint32_t NR_NODES = BLOCK * NR_BLOCKS;

bool same(WexilHash128 a, WexilHash128 b) { return a.low == b.low && a.high == b.high; }

std::string read_file(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        fclose(f);
    }
    return s;
}

std::vector<uint8_t> wire(const std::string &payload, uint32_t crc) {
    std::vector<uint8_t> b = {0, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
}

// Type 1: a string, references out with edge metadata (their inverse, field
// 2, borrows the edge schema), references in, names. Type 2: a single
// reference back to type 1's list field 3, whose edge schema it borrows.
void add_types(WexilDb *db) {
    const auto edge = SchemaBuf(0, 2, 0).micro_buffer(4).string(0).bytes();
    const SchemaBuf t1 = SchemaBuf(BLOCK, 5, 0)
                             .string(0)
                             .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 2, 0, edge)
                             .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 1)
                             .ref(WEXIL_FIELD_TYPE_REFERENCES, 2, 0, 0, edge)
                             .aliases();
    const SchemaBuf t2 = SchemaBuf(BLOCK, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 3);
    ASSERT_EQ(wexil_db_create_type(db, 1, t1.data(), t1.size()), 0);
    ASSERT_EQ(wexil_db_create_type(db, 2, t2.data(), t2.size()), 0);
}

void populate(WexilDb *db) {
    WexilTypeEntry *t1 = wexil_get_type_by_index(db, 1), *t2 = wexil_get_type_by_index(db, 2);
    WexilFieldSchema *out = wexil_get_fs_by_te_field(t1, 1), *back = wexil_get_fs_by_te_field(t2, 0);
    uint32_t x = 17;
    auto rnd = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (uint32_t id = 1; id <= NR_NODES; id++) {
        WexilNode *n = wexil_upsert_node(t1, id);
        auto s = wire("node " + std::to_string(id), id * 3);
        ASSERT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(t1, 0), s.data(), s.size()), 0);
        std::string name = "n" + std::to_string(id * 7919 % 100003);
        wexil_set_alias(wexil_get_aliases(t1, 4), id, name.data(), name.size());
    }
    for (uint32_t id = 1; id <= NR_NODES; id++) {
        WexilNode *n = wexil_find_node(t1, id);
        for (int k = 0; k < 6; k++) {
            WexilNodeReference *ref = nullptr;
            WexilNode *dst = wexil_find_node(t1, 1 + rnd() % NR_NODES);
            if (wexil_fields_references_insert(db, n, out, -1, 0, t1, dst, &ref) || k % 2) continue;
            uint8_t m[4] = {uint8_t(id), uint8_t(k), 1, 2};
            ASSERT_EQ(wexil_fields_set_reference_meta(db, n, ref, wexil_get_edge_field_constraint(out), 0, m, 4), 0);
        }
    }
    for (uint32_t id = 1; id <= NR_NODES / 2; id++) {
        WexilNode *g = wexil_upsert_node(t2, id);
        WexilNodeReference *ref = nullptr;
        ASSERT_EQ(wexil_fields_reference_set(db, g, back, wexil_find_node(t1, 1 + rnd() % NR_NODES), &ref), 0);
        uint8_t m[4] = {9, 9, uint8_t(id), 0};
        ASSERT_EQ(wexil_fields_set_reference_meta(db, g, ref, wexil_get_edge_field_constraint(back), 0, m, 4), 0);
    }
}

struct Range {
    uint16_t type;
    uint32_t start;
    std::string name;
};

class DumpThreads : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "dump_threads_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(add_types(db_));
        ASSERT_NO_FATAL_FAILURE(populate(db_));
        for (uint16_t type : {1, 2})
            for (uint32_t b = 0; b < (type == 1 ? NR_BLOCKS : NR_BLOCKS / 2); b++)
                ranges_.push_back({type, 1 + b * BLOCK, std::to_string(type) + "_" + std::to_string(b)});
        // What one thread makes: the files and hashes every thread must
        // match, from a twin of db_, which the threads get untouched by any
        // save or hash before.
        WexilDb *twin = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(add_types(twin));
        ASSERT_NO_FATAL_FAILURE(populate(twin));
        ASSERT_EQ(wexil_dump_save_common(twin, path("common").c_str()), 0);
        common_ = read_file(path("common"));
        for (const Range &r : ranges_) {
            WexilHash128 h{};
            ASSERT_EQ(wexil_dump_save_range(twin, te(twin, r.type), path(r.name).c_str(), r.start, r.start + BLOCK - 1, &h), 0);
            files_.push_back(read_file(path(r.name)));
            hashes_.push_back(h);
        }
        wexil_db_destroy(twin);
    }
    void TearDown() override {
        wexil_db_destroy(db_);
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    static WexilTypeEntry *te(WexilDb *db, uint16_t type) { return wexil_get_type_by_index(db, type); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Saves range i of db into `file` and checks the bytes and the hash.
    bool save_and_check(WexilDb *db, size_t i, const std::string &file) const {
        const Range &r = ranges_[i];
        WexilHash128 h{};
        if (wexil_dump_save_range(db, te(db, r.type), file.c_str(), r.start, r.start + BLOCK - 1, &h)) return false;
        return same(h, hashes_[i]) && read_file(file) == files_[i] &&
               same(wexil_node_hash_range(db, te(db, r.type), r.start, r.start + BLOCK - 1), hashes_[i]);
    }

    std::string dir_;
    WexilDb *db_ = nullptr;
    std::vector<Range> ranges_;
    std::string common_;
    std::vector<std::string> files_;
    std::vector<WexilHash128> hashes_;
};

TEST_F(DumpThreads, SavesOfOneDatabaseBesideLoadsOfOthers) {
    constexpr int SAVERS = 4, LOADERS = 3, ROUNDS = 3;
    ASSERT_EQ(ranges_.size(), 9u);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < SAVERS; t++) {
        threads.emplace_back([this, t, &failures] {
            for (int round = 0; round < ROUNDS; round++) {
                for (size_t i = static_cast<size_t>(t); i < ranges_.size(); i += SAVERS) {
                    const std::string file = path("s" + std::to_string(t) + "_" + ranges_[i].name);
                    if (!save_and_check(db_, i, file)) failures++;
                    // Node hashes of the same range, beside the other savers.
                    WexilTypeEntry *e = te(db_, ranges_[i].type);
                    for (uint32_t id = ranges_[i].start; id < ranges_[i].start + BLOCK; id += 7)
                        if (WexilNode *n = wexil_find_node(e, id)) (void)wexil_node_hash(db_, e, n);
                }
                if (wexil_dump_save_common(db_, path("c" + std::to_string(t)).c_str()) ||
                    read_file(path("c" + std::to_string(t))) != common_)
                    failures++;
            }
        });
    }
    for (int t = 0; t < LOADERS; t++) {
        threads.emplace_back([this, t, &failures] {
            for (int round = 0; round < ROUNDS; round++) {
                WexilDb *db = wexil_db_create();
                char log[512] = {};
                int rc = wexil_dump_load_common(db, path("common").c_str(), log, sizeof log - 1);
                // Each loader takes the ranges in an order of its own (steps
                // 1, 2, 4 are prime to their number, 9).
                for (size_t k = 0; k < ranges_.size() && !rc; k++) {
                    const size_t i = (k * (size_t{1} << t) + static_cast<size_t>(round)) % ranges_.size();
                    rc = wexil_dump_load_range(db, path(ranges_[i].name).c_str(), log, sizeof log - 1);
                }
                if (rc) failures++;
                for (size_t i = 0; i < ranges_.size() && !rc; i++)
                    if (!save_and_check(db, i, path("l" + std::to_string(t) + "_" + ranges_[i].name))) failures++;
                wexil_db_destroy(db);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
