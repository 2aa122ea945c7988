// Shared by the corruption, fault-injection, crash and model tests: a scratch
// directory, whole-file reads and writes, a two-type graph with every field
// kind that can be made as large as a test needs, loads with their error log,
// the consistency check of a whole database, and the heap bytes a thread
// holds (for leak checks outside the sanitizer build, whose leak checker
// covers the rest).
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_util.hpp"
#include "refs_util.hpp"
#include "sweep.hpp"
#include "schema_builder.hpp"
#include "base/version.hpp"
#include "mem/alloc.hpp"
#include "wexil/wexil.h"

namespace rel {

using Bytes = std::vector<uint8_t>;

inline bool same(WexilHash128 a, WexilHash128 b) { return a.low == b.low && a.high == b.high; }

// Optional larger runs: WEXIL_LONG_TESTS=1 multiplies the sizes of the
// randomised tests.
inline bool long_tests() {
    const char *v = getenv("WEXIL_LONG_TESTS");
    return v && *v && strcmp(v, "0") != 0;
}

struct Rng {
    uint64_t x;
    explicit Rng(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    }
    uint32_t below(uint64_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }
};

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = testing::TempDir() + "rel_XXXXXX";
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~ScratchDir() {
        for (const std::string &n : list()) unlink(path(n).c_str());
        rmdir(dir_.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::vector<std::string> list() const {
        std::vector<std::string> v;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(v.begin(), v.end());
        return v;
    }

private:
    std::string dir_;
};

using ::read_file;

inline bool write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

struct Load {
    int rc;
    std::string log;
};
inline Load load(int (*fn)(WexilDb *, const char *, char *, size_t), WexilDb *db, const std::string &file) {
    std::vector<char> buf(4096, '\0');
    int rc = fn(db, file.c_str(), buf.data(), buf.size() - 1);
    return Load{rc, std::string(buf.data())};
}

// Heap bytes the calling thread has allocated and not freed; 0 where the
// system allocator is used (the sanitizer's leak checker watches those).
inline int64_t thread_live_bytes() {
    uint64_t alloc = 0, freed = 0;
    if (!wexil_alloc_thread_bytes(&alloc, &freed)) return 0;
    return static_cast<int64_t>(alloc - freed);
}

// ---- The graph ----------------------------------------------------------------------

// person (type 1) and group (type 2). Persons hold every kind of value; the
// reference fields 7 and 8 pair with the group's 0 and 1, so a range dump of
// persons carries the references and its load creates the groups empty.
constexpr uint32_t CAP = 1u << 16; // few blocks: walking past the last node scans them all
constexpr uint16_t PERSON = 1, GROUP = 2;
namespace pf {
enum : uint8_t { MB, NAME, TEXT, WEAK, WEAKS, ALIAS, ALIASES, GROUPS, LEADS, NR };
}
namespace gf {
enum : uint8_t { MEMBERS, LEADER, TITLE, NR };
}
namespace ef {
enum : uint8_t { MB, NOTE, WEAKS, NR };
}
inline Bytes edge_schema() {
    return SchemaBuf(0, ef::NR, 0).micro_buffer(4).string(0).weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, PERSON).bytes();
}
inline SchemaBuf person_schema() {
    return SchemaBuf(CAP, pf::NR, 1)
        .micro_buffer(4)
        .string(0)
        .text()
        .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, PERSON)
        .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, GROUP)
        .alias()
        .aliases()
        .ref(WEXIL_FIELD_TYPE_REFERENCES, GROUP, gf::MEMBERS, 0, edge_schema())
        .ref(WEXIL_FIELD_TYPE_REFERENCE, GROUP, gf::LEADER);
}
inline SchemaBuf group_schema() {
    return SchemaBuf(CAP, gf::NR, 0)
        .ref(WEXIL_FIELD_TYPE_REFERENCES, PERSON, pf::GROUPS)
        .ref(WEXIL_FIELD_TYPE_REFERENCE, PERSON, pf::LEADS)
        .string(0);
}

// A string or text value in its wire form.
inline Bytes wire(uint8_t lang, const std::string &payload, uint32_t crc) {
    Bytes b;
    b.reserve(payload.size() + 6);
    b.push_back(lang);
    b.push_back(0);
    for (char c : payload) b.push_back(static_cast<uint8_t>(c));
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
}

inline std::string noise_text(Rng &rng, size_t n) {
    static const char words[] = "graph node edge field value alias text reference ";
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = rng.chance(70) ? words[(i + rng.below(4)) % (sizeof words - 1)] : static_cast<char>('a' + rng.below(26));
    return s;
}

inline void add_graph_types(WexilDb *db) {
    SchemaBuf p = person_schema(), g = group_schema();
    ASSERT_EQ(wexil_db_create_type(db, PERSON, p.data(), p.size()), 0);
    ASSERT_EQ(wexil_db_create_type(db, GROUP, g.data(), g.size()), 0);
}

// Persons 1..nr_persons with names of about name_len bytes, groups
// 1..nr_groups; `version` changes every value, so two versions of one graph
// have different range hashes.
inline void build_graph(WexilDb *db, uint32_t nr_persons, uint32_t nr_groups, size_t name_len, uint64_t version) {
    Rng rng(version);
    WexilTypeEntry *p = wexil_get_type_by_index(db, PERSON), *g = wexil_get_type_by_index(db, GROUP);
    auto pfs = [&](uint8_t f) { return wexil_get_fs_by_te_field(p, f); };
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(pfs(pf::GROUPS));
    WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, efc);
    ASSERT_NE(efs, nullptr);
    std::vector<WexilNode *> groups(nr_groups + 1);
    for (uint32_t i = 1; i <= nr_groups; i++) {
        groups[i] = wexil_upsert_node(g, i);
        Bytes t = wire(0, "group " + std::to_string(i) + "/" + std::to_string(version), uint32_t(i + version));
        ASSERT_EQ(wexil_fields_set(db, groups[i], wexil_get_fs_by_te_field(g, gf::TITLE), t.data(), t.size()), 0);
    }
    for (uint32_t i = 1; i <= nr_persons; i++) {
        WexilNode *n = wexil_upsert_node(p, i);
        uint8_t mb[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(version), 7};
        ASSERT_EQ(wexil_fields_set(db, n, pfs(pf::MB), mb, sizeof mb), 0);
        Bytes name = wire(0, noise_text(rng, name_len / 2 + rng.below(name_len + 1)), uint32_t(rng.next()));
        ASSERT_EQ(wexil_fields_set(db, n, pfs(pf::NAME), name.data(), name.size()), 0);
        Bytes en = wire(WEXIL_LANG_EN, "text " + std::to_string(i), uint32_t(rng.next()));
        ASSERT_EQ(wexil_fields_set_text(n, pfs(pf::TEXT), en.data(), en.size()), 0);
        if (i % 2) {
            Bytes de = wire(WEXIL_LANG_DE, "Text " + std::to_string(i), uint32_t(rng.next()));
            ASSERT_EQ(wexil_fields_set_text(n, pfs(pf::TEXT), de.data(), de.size()), 0);
        }
        WexilNodeWeakReference w{1 + rng.below(nr_persons)};
        ASSERT_EQ(wexil_fields_set(db, n, pfs(pf::WEAK), &w, sizeof w), 0);
        uint32_t ids[3] = {1 + rng.below(nr_groups), 1 + rng.below(nr_groups + 5), i};
        ASSERT_EQ(wexil_fields_set(db, n, pfs(pf::WEAKS), ids, sizeof ids), 0);
        // Appended rather than "p" + std::to_string(i): g++ 12 at -O3 reports a
        // false -Wrestrict overlap in libstdc++'s insert at position 0.
        std::string a = "p";
        a += std::to_string(i);
        wexil_set_alias(wexil_get_aliases(p, pf::ALIAS), i, a.data(), a.size());
        for (uint32_t k = 0; k < i % 3; k++) {
            std::string b = a + "-" + std::to_string(k);
            wexil_set_alias(wexil_get_aliases(p, pf::ALIASES), i, b.data(), b.size());
        }
        for (uint32_t k = 0, want = 1 + rng.below(3); k < want; k++) {
            WexilNodeReference *ref = nullptr;
            int rc = wexil_fields_references_insert(db, n, pfs(pf::GROUPS), rng.chance(30) ? 0 : -1, 0, g,
                                                    groups[1 + rng.below(nr_groups)], &ref);
            ASSERT_TRUE(rc == 0 || rc == WEXIL_EEXIST) << rc;
            if (rc || !rng.chance(60)) continue;
            uint8_t m[4] = {uint8_t(k), uint8_t(i), uint8_t(version), 1};
            ASSERT_EQ(wexil_fields_set_reference_meta(db, n, ref, efc, ef::MB, m, sizeof m), 0);
            Bytes note = wire(0, "edge " + std::to_string(i) + "." + std::to_string(k), uint32_t(rng.next()));
            ASSERT_EQ(wexil_fields_set_reference_meta(db, n, ref, efc, ef::NOTE, note.data(), note.size()), 0);
            uint32_t w2[2] = {i, uint32_t(version)};
            ASSERT_EQ(wexil_fields_set_reference_meta(db, n, ref, efc, ef::WEAKS, w2, sizeof w2), 0);
        }
        if (rng.chance(20)) {
            ASSERT_EQ(wexil_fields_reference_set(db, n, pfs(pf::LEADS), groups[1 + rng.below(nr_groups)], nullptr), 0);
        }
    }
    ASSERT_EQ(wexil_expire_node(db, PERSON, 2, int64_t(1000 + version)), 0);
    ASSERT_EQ(wexil_expire_node(db, GROUP, 1, int64_t(2000 + version)), 0);
}

// ---- Consistency --------------------------------------------------------------------

// The whole database as its readers see it: every type's nodes in strictly
// ascending id order, found again by id and counted right; every reference
// two-way with its metadata shared and every id index its list's sorted ids;
// every alias of a node resolving back to it; every node hashable (which
// reads every value it holds).
inline void check_db(WexilDb *db, const std::vector<uint16_t> &wanted) {
    std::vector<uint16_t> types;
    for (uint16_t t : wanted)
        if (wexil_get_type_by_index(db, t)) types.push_back(t);
    for (uint16_t t : types) {
        WexilTypeEntry *te = wexil_get_type_by_index(db, t);
        size_t count = 0;
        uint32_t last = 0;
        WexilFieldsSchema *schema = wexil_get_fields_schema_by_te(te);
        for (WexilNode *n = wexil_min_node(te); n; n = wexil_next_node(te, n)) {
            uint32_t id = wexil_get_node_id(n);
            ASSERT_GT(id, last) << "type " << t;
            last = id;
            ASSERT_EQ(wexil_find_node(te, id), n) << t << ":" << id;
            ASSERT_EQ(wexil_get_node_type(n), t);
            count++;
            (void)wexil_node_hash(db, te, n);
            for (unsigned f = 0; f < wexil_get_nr_fields(schema); f++) {
                uint8_t type = wexil_get_fs_type(get_fs_by_fields_schema_field(schema, uint8_t(f)));
                if (type != WEXIL_FIELD_TYPE_ALIAS && type != WEXIL_FIELD_TYPE_ALIASES) continue;
                WexilAliases *set = wexil_get_aliases(te, uint8_t(f));
                std::vector<std::string> names;
                for (WexilAlias *a = wexil_get_alias_by_dest(set, id); a; a = wexil_get_next_alias(a))
                    names.emplace_back(wexil_get_alias_name(a, nullptr));
                if (type == WEXIL_FIELD_TYPE_ALIAS) {
                    ASSERT_LE(names.size(), 1u) << t << ":" << id;
                }
                for (const std::string &name : names)
                    ASSERT_EQ(wexil_get_alias(te, set, name.data(), name.size()), n) << name;
            }
        }
        ASSERT_EQ(count, wexil_node_count(te)) << "type " << t;
        size_t back = 0;
        for (WexilNode *n = wexil_max_node(te); n; n = wexil_prev_node(te, n)) back++;
        ASSERT_EQ(back, count) << "type " << t;
    }
    ASSERT_NO_FATAL_FAILURE(refs_test::check_two_way(db, types));
}

} // namespace rel
