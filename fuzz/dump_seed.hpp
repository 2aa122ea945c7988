// The database behind the dump harnesses' seeds: a person type with every
// field kind (micro buffer, string, fixed string, text, weak reference(s),
// alias sets, references with edge metadata, a single reference) and a group
// type holding the inverse sides, filled over two node blocks, with expiry
// entries. Also the two-way reference check run after a load.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "store/fields.hpp"
#include "fuzz_common.hpp"
#include "file_util.hpp"
#include "schema_builder.hpp"
#include "seed_graph.hpp"
#include "base/version.hpp"
#include "wexil/wexil.h"
#include "wexil/wexil_refs.h"

namespace dump_seed {

using Bytes = std::vector<uint8_t>;

// Large blocks keep the block table, which every database of a run
// allocates and every walk over its nodes scans, small: 255 blocks.
constexpr uint32_t CAP = uint32_t(1) << 24;
using seed_graph::NR_PERSONS;
constexpr uint32_t person_id(uint32_t i) { return seed_graph::person_id(CAP, i); }

using seed_graph::wire;
inline const SchemaBuf &person() {
    static const SchemaBuf s = seed_graph::person(CAP);
    return s;
}
inline const SchemaBuf &group() {
    static const SchemaBuf s = seed_graph::group(CAP);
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
    bool ok = seed_graph::populate(db, CAP, [](const char *step) { fprintf(stderr, "seed step failed: %s\n", step); });
    FUZZ_CHECK(ok);
}

using ::read_file;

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
