// The database behind the dump harnesses' seeds: a person type with every
// field kind (micro buffer, string, fixed string, text, weak reference(s),
// alias sets, references with edge metadata, a single reference) and a group
// type holding the inverse sides, filled over two node blocks, with expiry
// entries. Also the two-way reference check run after a load.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "store/fields.hpp"
#include "fuzz_common.hpp"
#include "schema_builder.hpp"
#include "base/version.hpp"
#include "wexil/wexil.h"
#include "wexil/wexil_refs.h"

namespace dump_seed {

using Bytes = std::vector<uint8_t>;

// Large blocks keep the block table, which every database of a run
// allocates and every walk over its nodes scans, small: 255 blocks.
constexpr uint32_t CAP = uint32_t(1) << 24;
constexpr uint32_t NR_PERSONS = 13;
constexpr uint32_t person_id(uint32_t i) { return i <= 6 ? i : CAP + i; }

inline Bytes wire(uint8_t lang, const std::string &payload, uint32_t crc, uint8_t marker = 0) {
    Bytes b{lang, marker};
    b.insert(b.end(), payload.begin(), payload.end());
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
}

inline const SchemaBuf &person() {
    static const Bytes edge = SchemaBuf(0, 3, 0).micro_buffer(4).string(0).weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, 1).bytes();
    static const SchemaBuf s = SchemaBuf(CAP, 10, 1)
                                   .micro_buffer(4)                                  // 0, fixed
                                   .string(0)                                        // 1
                                   .string(12)                                       // 2, fixed length
                                   .text()                                           // 3
                                   .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, 1)         // 4
                                   .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, 1)        // 5
                                   .alias()                                          // 6
                                   .aliases()                                        // 7
                                   .ref(WEXIL_FIELD_TYPE_REFERENCES, 2, 0, 0, edge) // 8
                                   .ref(WEXIL_FIELD_TYPE_REFERENCE, 2, 1);          // 9
    return s;
}
inline const SchemaBuf &group() {
    static const SchemaBuf s = SchemaBuf(CAP, 3, 0)
                                   .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 8) // 0
                                   .ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 9)  // 1
                                   .string(0);                             // 2
    return s;
}

// A fixed revision keeps the seeds the same from one build to the next.
inline void fix_revision() {
    memcpy(wexil_db_version_info.running, "fuzz-seed-revision-000000000000000000000", WEXIL_VERSION_LEN);
    memset(wexil_db_version_info.created, 0, WEXIL_VERSION_LEN);
}

inline void add_types(WexilDb *db) {
    FUZZ_CHECK(wexil_db_create_type(db, 1, person().data(), person().size()) == 0);
    FUZZ_CHECK(wexil_db_create_type(db, 2, group().data(), group().size()) == 0);
}

// Every kind of value; persons k = 1 .. NR_PERSONS-1 at person_id(k).
inline void populate(WexilDb *db) {
    WexilTypeEntry *p = wexil_get_type_by_index(db, 1), *g = wexil_get_type_by_index(db, 2);
    auto pfs = [&](uint8_t i) { return wexil_get_fs_by_te_field(p, i); };
    WexilNode *groups[5] = {};
    for (uint32_t i = 1; i <= 4; i++) {
        groups[i] = wexil_upsert_node(g, i);
        Bytes v = wire(0, "group " + std::to_string(i), 1000 + i);
        FUZZ_CHECK(wexil_fields_set(db, groups[i], wexil_get_fs_by_te_field(g, 2), v.data(), v.size()) == 0);
    }
    for (uint32_t k = 1; k < NR_PERSONS; k++) {
        const uint32_t i = person_id(k);
        WexilNode *n = wexil_upsert_node(p, i);
        uint8_t mb[4] = {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3)};
        FUZZ_CHECK(wexil_fields_set(db, n, pfs(0), mb, 4) == 0);
        if (k == 11) { // storage without a string
            FUZZ_CHECK(wexil_fields_ensure(wexil_get_node_fields(n), pfs(1)) != nullptr);
            continue;
        }
        Bytes s = wire(0, "name of person " + std::to_string(i), i * 7, i == 3 ? 1 : 0);
        FUZZ_CHECK(wexil_fields_set(db, n, pfs(1), s.data(), s.size()) == 0);
        Bytes fx = wire(0, "f" + std::to_string(k), i); // fits the fixed length
        FUZZ_CHECK(wexil_fields_set(db, n, pfs(2), fx.data(), fx.size()) == 0);
        Bytes en = wire(WEXIL_LANG_EN, "text " + std::to_string(i), 2 * i), de = wire(WEXIL_LANG_DE, "Text", i);
        FUZZ_CHECK(wexil_fields_set_text(n, pfs(3), en.data(), en.size()) == 0);
        if (i % 2) FUZZ_CHECK(wexil_fields_set_text(n, pfs(3), de.data(), de.size()) == 0);
        WexilNodeWeakReference w{i % 5};
        FUZZ_CHECK(wexil_fields_set(db, n, pfs(4), &w, sizeof w) == 0);
        uint32_t ids[] = {i, 40, i + 1};
        FUZZ_CHECK(wexil_fields_set(db, n, pfs(5), ids, sizeof ids) == 0);
        std::string name = "p-" + std::to_string(i);
        wexil_set_alias(wexil_get_aliases(p, 6), i, name.data(), name.size());
        for (const char *suffix : {"-x", "-y", "-z"}) {
            if (i % 3) break;
            std::string a = name + suffix;
            wexil_set_alias(wexil_get_aliases(p, 7), i, a.data(), a.size());
        }
        WexilNode *ga = groups[i % 4 + 1], *gb = groups[(i + 1) % 4 + 1];
        WexilNodeReference *ref = nullptr;
        FUZZ_CHECK(wexil_fields_references_insert(db, n, pfs(8), -1, 0, g, ga, &ref) == 0);
        EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(pfs(8));
        uint8_t m[4] = {9, 8, 7, uint8_t(i)};
        FUZZ_CHECK(wexil_fields_set_reference_meta(db, n, ref, efc, 0, m, 4) == 0);
        Bytes ms = wire(0, "edge " + std::to_string(i), 77);
        FUZZ_CHECK(wexil_fields_set_reference_meta(db, n, ref, efc, 1, ms.data(), ms.size()) == 0);
        uint32_t wids[] = {5, i};
        FUZZ_CHECK(wexil_fields_set_reference_meta(db, n, ref, efc, 2, wids, sizeof wids) == 0);
        FUZZ_CHECK(wexil_fields_references_insert(db, n, pfs(8), i % 4 ? -1 : 0, 0, g, gb, nullptr) == 0);
        if (i <= 4) FUZZ_CHECK(wexil_fields_reference_set(db, n, pfs(9), groups[i], nullptr) == 0);
    }
    FUZZ_CHECK(wexil_expire_node(db, 1, 3, 100) == 0);
    FUZZ_CHECK(wexil_expire_node(db, 1, 5, 50) == 0);
    FUZZ_CHECK(wexil_expire_node(db, 2, 1, 100) == 0);
    FUZZ_CHECK(wexil_expire_node(db, 1, 99, -7) == 0);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    FUZZ_CHECK(in.good());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Saves go through a temporary beside the target, so they need a directory.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/wexil_fuzz_XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
        dir_ = tmpl;
    }
    ~TempDir() {
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Every node is found by its id; every reference slot points to a live node
// of the field's destination type whose inverse field points back exactly
// once, both slots share one metadata container, and each list's id index is
// its ids sorted, without duplicates.
inline void check_db(WexilDb *db, std::initializer_list<uint16_t> types) {
    std::set<const WexilNode *> live;
    for (uint16_t t : types) {
        WexilTypeEntry *te = wexil_get_type_by_index(db, t);
        FUZZ_CHECK(te != nullptr);
        size_t count = 0;
        for (WexilNode *n = wexil_min_node(te); n; n = wexil_next_node(te, n)) {
            FUZZ_CHECK(wexil_find_node(te, wexil_get_node_id(n)) == n);
            FUZZ_CHECK(wexil_get_node_type(n) == t);
            live.insert(n);
            count++;
        }
        FUZZ_CHECK(count == wexil_node_count(te));
    }
    auto back_hits = [&](WexilNode *dst, const WexilFieldSchema *fs_dst, WexilNode *src,
                         const WexilNodeReference *slot) {
        size_t hits = 0;
        auto one = [&](const WexilNodeReference *r) {
            if (r->dst != src) return;
            hits++;
            FUZZ_CHECK(r->meta == slot->meta);
        };
        if (fs_dst->type == WEXIL_FIELD_TYPE_REFERENCE) {
            if (WexilNodeReference *r = wexil_fields_get_reference(db, dst, fs_dst)) one(r);
        } else if (WexilNodeReferences *r = wexil_fields_get_references(db, dst, fs_dst)) {
            for (uint32_t i = 0; i < r->nr_refs; i++) one(&r->refs[i]);
        }
        return hits;
    };
    auto check_slot = [&](WexilNode *n, WexilFieldSchema *fs, const WexilNodeReference *slot) {
        FUZZ_CHECK(live.count(slot->dst) == 1);
        EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(fs);
        FUZZ_CHECK(wexil_get_node_type(slot->dst) == efc->dst_node_type);
        WexilFieldSchema *fs_dst =
            wexil_get_fs_by_te_field(wexil_get_type_by_index(db, efc->dst_node_type), efc->inverse_field);
        FUZZ_CHECK(fs_dst != nullptr);
        FUZZ_CHECK(back_hits(slot->dst, fs_dst, n, slot) == 1);
        if (slot->meta) FUZZ_CHECK(fields_is_shared(slot->meta));
    };
    for (uint16_t t : types) {
        WexilTypeEntry *te = wexil_get_type_by_index(db, t);
        WexilFieldsSchema *schema = wexil_get_fields_schema_by_te(te);
        for (WexilNode *n = wexil_min_node(te); n; n = wexil_next_node(te, n)) {
            for (unsigned f = 0; f < wexil_get_nr_fields(schema); f++) {
                WexilFieldSchema *fs = get_fs_by_fields_schema_field(schema, static_cast<uint8_t>(f));
                if (fs->type == WEXIL_FIELD_TYPE_REFERENCE) {
                    WexilNodeReference *r = wexil_fields_get_reference(db, n, fs);
                    if (r && r->dst) check_slot(n, fs, r);
                    else if (r) FUZZ_CHECK(r->meta == nullptr);
                } else if (fs->type == WEXIL_FIELD_TYPE_REFERENCES) {
                    WexilNodeReferences *r = wexil_fields_get_references(db, n, fs);
                    if (!r) continue;
                    std::vector<uint32_t> ids;
                    for (uint32_t i = 0; i < r->nr_refs; i++) {
                        check_slot(n, fs, &r->refs[i]);
                        ids.push_back(wexil_get_node_id(r->refs[i].dst));
                    }
                    std::sort(ids.begin(), ids.end());
                    FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
                    FUZZ_CHECK(ids.empty() || std::equal(ids.begin(), ids.end(), r->index));
                    FUZZ_CHECK(r->reserved == 0);
                }
            }
        }
    }
}

} // namespace dump_seed
