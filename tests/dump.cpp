// Dumps: round trips of a database with every field kind, references with
// edge metadata and aliases (ranges loaded in any order, compared node by node
// and by range hashes), the exact body bytes, and damaged dumps: every cut of
// a body, flipped markers, lengths and counts too large, duplicate types and
// references no writer accepts. Each ends in a negative code with a log line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <xxhash.h>

#include "base/common.hpp"
#include "store/db.hpp"
#include "io/dump.hpp"
#include "io/io.hpp"
#include "reliability_util.hpp"
#include "schema_builder.hpp"
#include "sweep.hpp"
#include "seed_graph.hpp"
#include "base/version.hpp"
#include "wexil/wexil.h"
#include "wexil/wexil_refs.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool operator==(WexilHash128 a, WexilHash128 b) { return a.low == b.low && a.high == b.high; }

// A body under construction, little-endian.
struct Body {
    std::string b;
    Body &u8(uint8_t v) { b.push_back(static_cast<char>(v)); return *this; }
    Body &u16(uint16_t v) { for (int i = 0; i < 2; i++) u8(static_cast<uint8_t>(v >> (8 * i))); return *this; }
    Body &u32(uint32_t v) { for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i))); return *this; }
    Body &u64(uint64_t v) { for (int i = 0; i < 8; i++) u8(static_cast<uint8_t>(v >> (8 * i))); return *this; }
    Body &str(const std::string &s) { b += s; return *this; }
    Body &bytes(const Bytes &v) { b.append(v.begin(), v.end()); return *this; }
};

using seed_graph::wire;

void patch32(std::string &s, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) s[off + i] = static_cast<char>(v >> (8 * i));
}
void patch64(std::string &s, size_t off, uint64_t v) {
    for (int i = 0; i < 8; i++) s[off + i] = static_cast<char>(v >> (8 * i));
}
size_t find32(const std::string &s, uint32_t v, size_t from = 0) {
    std::string k(4, '\0');
    patch32(k, 0, v);
    return s.find(k, from);
}

// Ids per block: persons fill parts of two blocks.
constexpr uint32_t CAP = 4096;

const SchemaBuf PERSON = seed_graph::person(CAP);
const SchemaBuf GROUP = seed_graph::group(CAP);

class Dump : public testing::Test {
protected:
    void SetUp() override {
        saved_versions_ = wexil_db_version_info;
        std::string tmpl = testing::TempDir() + "dump_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = wexil_db_create();
    }
    void TearDown() override {
        wexil_db_destroy(db_);
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
        wexil_db_version_info = saved_versions_;
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    static WexilTypeEntry *add_type(WexilDb *db, uint16_t id, const SchemaBuf &sb) {
        EXPECT_EQ(wexil_db_create_type(db, id, sb.data(), sb.size()), 0);
        return wexil_get_type_by_index(db, id);
    }

    // The logical body of a container: its length comes from the footer count.
    static std::string read_body(const std::string &file) {
        FILE *f = fopen(file.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        fseek(f, -16, SEEK_END);
        uint8_t foot[16];
        EXPECT_EQ(fread(foot, 1, 16, f), 16u);
        fclose(f);
        uint64_t len = load_le64(foot) - 104;
        wexil_io io;
        EXPECT_EQ(wexil_io_init_file(&io, file.c_str(), WEXIL_IO_FLAGS_READ | WEXIL_IO_FLAGS_COMPRESSED), 0);
        std::string body(len, '\0');
        EXPECT_EQ(io.wdb_read(body.data(), 1, len, &io), len);
        EXPECT_EQ(wexil_io_end(&io, nullptr), 0);
        return body;
    }
    static void write_body(const std::string &file, const std::string &body) {
        wexil_io io;
        ASSERT_EQ(wexil_io_init_file(&io, file.c_str(), WEXIL_IO_FLAGS_WRITE | WEXIL_IO_FLAGS_COMPRESSED), 0);
        io.wdb_write(body.data(), 1, body.size(), &io);
        ASSERT_EQ(wexil_io_end(&io, nullptr), 0);
    }

    struct Load {
        int rc;
        std::string log;
    };
    static Load load(int (*fn)(WexilDb *, const char *, char *, size_t), WexilDb *db, const std::string &file) {
        std::vector<char> buf(4096, '\0');
        int rc = fn(db, file.c_str(), buf.data(), buf.size());
        return Load{rc, std::string(buf.data())};
    }
    static Load load_common(WexilDb *db, const std::string &f) { return load(wexil_dump_load_common, db, f); }
    static Load load_range(WexilDb *db, const std::string &f) { return load(wexil_dump_load_range, db, f); }

    // Fills db (types 1 and 2 registered) with every kind of value.
    static void populate(WexilDb *db) {
        ASSERT_TRUE(seed_graph::populate(db, CAP, [](const char *step) { ADD_FAILURE() << step; }));
    }

    static std::vector<std::tuple<int64_t, uint16_t, uint32_t>> expiry(WexilDb *db) {
        std::vector<std::tuple<int64_t, uint16_t, uint32_t>> v;
        SVectorIterator it;
        SVector_ForeachBegin(&it, &db->expire.list);
        while (auto *head = static_cast<WexilExpireEntry *>(SVector_Foreach(&it)))
            for (WexilExpireEntry *e = head; e; e = e->next) v.emplace_back(e->time, e->type, e->node_id);
        return v;
    }

    static std::string raw(WexilFields *f, const WexilFieldSchema *fs) {
        WexilFieldsPointer r = wexil_fields_get_raw2(f, fs);
        return r.len ? std::string(reinterpret_cast<char *>(r.base + r.off), r.len) : std::string();
    }
    static std::vector<std::string> names(WexilAliases *set, uint32_t id) {
        std::vector<std::string> v;
        for (WexilAlias *a = wexil_get_alias_by_dest(set, id); a; a = wexil_get_next_alias(a))
            v.emplace_back(wexil_get_alias_name(a, nullptr));
        return v;
    }

    // Every node of every type: the same hash, the same bytes of each string
    // and text, the same aliases in the same order, the same references.
    static void expect_same(WexilDb *a, WexilDb *b) {
        for (uint16_t type : {1, 2}) {
            WexilTypeEntry *ta = wexil_get_type_by_index(a, type), *tb = wexil_get_type_by_index(b, type);
            ASSERT_NE(tb, nullptr);
            ASSERT_EQ(wexil_node_count(ta), wexil_node_count(tb)) << type;
            for (WexilNode *na = wexil_min_node(ta); na; na = wexil_next_node(ta, na)) {
                uint32_t id = wexil_get_node_id(na);
                WexilNode *nb = wexil_find_node(tb, id);
                ASSERT_NE(nb, nullptr) << type << ":" << id;
                EXPECT_TRUE(wexil_node_hash(a, ta, na) == wexil_node_hash(b, tb, nb)) << type << ":" << id;
                WexilFieldsSchema *fsch = wexil_get_fields_schema_by_te(ta);
                for (uint8_t i = 0; i < wexil_get_nr_fields(fsch); i++) {
                    WexilFieldSchema *fa = wexil_get_fs_by_te_field(ta, i), *fb = wexil_get_fs_by_te_field(tb, i);
                    EXPECT_EQ(wexil_fields_get_info(wexil_get_node_fields(na), i) != 0,
                              wexil_fields_get_info(wexil_get_node_fields(nb), i) != 0)
                        << type << ":" << id << "." << int(i);
                    uint8_t t = wexil_get_fs_type(fa);
                    if (t == WEXIL_FIELD_TYPE_STRING) {
                        EXPECT_EQ(raw(wexil_get_node_fields(na), fa), raw(wexil_get_node_fields(nb), fb));
                        wexil_string *sa = wexil_fields_get_wexil_string(na, fa);
                        wexil_string *sb = wexil_fields_get_wexil_string(nb, fb);
                        if (sa && sb) {
                            EXPECT_EQ(wexil_string_get_flags(sa) & WEXIL_STRING_COMPRESS,
                                      wexil_string_get_flags(sb) & WEXIL_STRING_COMPRESS);
                        }
                    } else if (t == WEXIL_FIELD_TYPE_TEXT) {
                        for (uint32_t lang : {WEXIL_LANG_EN, WEXIL_LANG_DE}) {
                            const char *ba = nullptr, *bb = nullptr;
                            size_t la = 0, lb = 0;
                            int ra = wexil_fields_get_text(a, na, fa, lang, &ba, &la);
                            int rb = wexil_fields_get_text(b, nb, fb, lang, &bb, &lb);
                            EXPECT_EQ(ra, rb);
                            if (!ra && !rb) {
                                EXPECT_EQ(std::string(ba, la), std::string(bb, lb));
                            }
                        }
                    } else if (t == WEXIL_FIELD_TYPE_ALIAS || t == WEXIL_FIELD_TYPE_ALIASES) {
                        EXPECT_EQ(names(wexil_get_aliases(ta, i), id), names(wexil_get_aliases(tb, i), id));
                    } else if (t == WEXIL_FIELD_TYPE_REFERENCES) {
                        WexilNodeReferences *ra = wexil_fields_get_references(a, na, fa);
                        WexilNodeReferences *rb = wexil_fields_get_references(b, nb, fb);
                        ASSERT_EQ(ra == nullptr, rb == nullptr);
                        if (!ra) continue;
                        ASSERT_EQ(ra->nr_refs, rb->nr_refs);
                        for (uint32_t k = 0; k < ra->nr_refs; k++) {
                            EXPECT_EQ(wexil_get_node_id(ra->refs[k].dst), wexil_get_node_id(rb->refs[k].dst));
                            EXPECT_EQ(ra->refs[k].meta == nullptr, rb->refs[k].meta == nullptr);
                        }
                    }
                }
            }
        }
        EXPECT_EQ(expiry(a), expiry(b));
    }

    std::string dir_;
    WexilDb *db_ = nullptr;
    wexil_db_version_info_t saved_versions_;
};

TEST_F(Dump, RoundTripInAnyOrder) {
    add_type(db_, 1, PERSON);
    add_type(db_, 2, GROUP);
    ASSERT_NO_FATAL_FAILURE(populate(db_));
    WexilTypeEntry *p = wexil_get_type_by_index(db_, 1), *g = wexil_get_type_by_index(db_, 2);

    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    struct Range {
        const char *file;
        WexilTypeEntry *te;
        uint32_t start, end;
        WexilHash128 hash;
    } ranges[] = {{"p1", p, 1, CAP, {}}, {"p2", p, CAP + 1, 2 * CAP, {}}, {"g1", g, 1, CAP, {}}};
    for (Range &r : ranges) {
        ASSERT_EQ(wexil_dump_save_range(db_, r.te, path(r.file).c_str(), r.start, r.end, &r.hash), 0);
        EXPECT_TRUE(r.hash == wexil_node_hash_range(db_, r.te, r.start, r.end)) << r.file;
    }

    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const auto &order : orders) {
        SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2]);
        WexilDb *db2 = wexil_db_create();
        Load c = load_common(db2, path("common"));
        ASSERT_EQ(c.rc, 0) << c.log;
        for (int i : order) {
            Load r = load_range(db2, path(ranges[i].file));
            EXPECT_EQ(r.rc, 0) << ranges[i].file << ": " << r.log;
            EXPECT_EQ(r.log, "");
        }
        expect_same(db_, db2);
        for (const Range &r : ranges) {
            WexilTypeEntry *te2 = wexil_get_type_by_index(db2, wexil_get_type_id(r.te));
            EXPECT_TRUE(wexil_node_hash_range(db2, te2, r.start, r.end) == r.hash) << r.file;
        }
        wexil_db_destroy(db2);
    }
}

// Two-way references and metadata come back whichever side's range is loaded
// first; the destinations exist empty in between.
TEST_F(Dump, ReferencesCreateDestinationsEmptyUntilTheirRange) {
    add_type(db_, 1, PERSON);
    WexilTypeEntry *g = add_type(db_, 2, GROUP);
    ASSERT_NO_FATAL_FAILURE(populate(db_));
    WexilTypeEntry *p = wexil_get_type_by_index(db_, 1);
    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, p, path("p1").c_str(), 1, CAP, nullptr), 0);

    WexilDb *db2 = wexil_db_create();
    ASSERT_EQ(load_common(db2, path("common")).rc, 0);
    ASSERT_EQ(load_range(db2, path("p1")).rc, 0);
    WexilTypeEntry *g2 = wexil_get_type_by_index(db2, 2), *p2 = wexil_get_type_by_index(db2, 1);
    EXPECT_EQ(wexil_node_count(g2), 4u);
    WexilNode *g1 = wexil_find_node(g2, 1);
    ASSERT_NE(g1, nullptr);
    EXPECT_EQ(wexil_fields_get_wexil_string(g1, wexil_get_fs_by_te_field(g2, 2)), nullptr);
    // The metadata is shared by both slots: the group's side sees it.
    WexilNodeReferences *refs = wexil_fields_get_references(db2, g1, wexil_get_fs_by_te_field(g2, 0));
    ASSERT_NE(refs, nullptr);
    bool seen = false;
    for (uint32_t k = 0; k < refs->nr_refs; k++) {
        if (wexil_get_node_id(refs->refs[k].dst) != 4) continue;
        ASSERT_NE(refs->refs[k].meta, nullptr);
        WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db2, &wexil_get_fs_by_te_field(g2, 0)->edge_constraint);
        EXPECT_EQ(raw(refs->refs[k].meta, get_fs_by_fields_schema_field(efs, 0)), std::string("\x09\x08\x07\x04", 4));
        seen = true;
    }
    EXPECT_TRUE(seen);
    (void)g;
    (void)p2;
    wexil_db_destroy(db2);
}

// A references list long enough for several runs of the writer, with edge
// metadata here and there, that straddles the end of the first 1 MiB block (a
// string fills most of it); destinations in pairs 2^17 apart, and one id used
// by both types. The body is compared with one built here, the range hash with
// XXH3 over the node input built here, and loads in both orders with the
// original.
TEST_F(Dump, LongReferenceListAcrossTheBlockEnd) {
    constexpr uint32_t BIG = 1u << 18, FAR = 1u << 17, NR = 600;
    const Bytes edge = SchemaBuf(0, 1, 0).micro_buffer(2).bytes();
    const SchemaBuf src = SchemaBuf(BIG, 2, 0).string(0).ref(WEXIL_FIELD_TYPE_REFERENCES, 2, 0, 0, edge);
    const SchemaBuf dst = SchemaBuf(BIG, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 1);
    WexilTypeEntry *ts = add_type(db_, 1, src), *td = add_type(db_, 2, dst);
    WexilFieldSchema *fs_refs = wexil_get_fs_by_te_field(ts, 1);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(fs_refs);
    auto dst_id = [](uint32_t k) { return 1000 + k / 2 + (k % 2) * FAR; };

    // Node 1000 of type 1 goes first, so that the inverse list of 2:1000 is
    // not in id order.
    WexilNode *other = wexil_upsert_node(ts, 1000);
    for (uint32_t id : {1000u, 1000u + FAR})
        ASSERT_EQ(wexil_fields_references_insert(db_, other, fs_refs, -1, 0, td, wexil_upsert_node(td, id), nullptr), 0);
    WexilNode *n = wexil_upsert_node(ts, 7);
    const uint32_t len = (1u << 20) - 1549;
    Bytes str = wire(0, std::string(len, 's'), 0xC0FFEE);
    ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(ts, 0), str.data(), str.size()), 0);
    std::vector<uint32_t> order(NR);
    for (uint32_t k = 0; k < NR; k++) order[k] = (k * 7) % NR; // a fixed shuffle
    for (uint32_t k : order) {
        WexilNodeReference *ref = nullptr;
        ASSERT_EQ(wexil_fields_references_insert(db_, n, fs_refs, -1, 0, td, wexil_upsert_node(td, dst_id(k)), &ref), 0);
        if (k % 97 == 3) {
            uint8_t m[2] = {uint8_t(k), uint8_t(k >> 8)};
            ASSERT_EQ(wexil_fields_set_reference_meta(db_, n, ref, efc, 0, m, 2), 0);
        }
    }

    Body e, in7, in1000;
    e.u32(DUMP_RANGE_MAGIC).u16(1).u32(2);
    e.u32(DUMP_NODE_MAGIC).u32(7).u32(DUMP_FIELDS_MAGIC).u32(2);
    e.u8(0).u8(WEXIL_FIELD_TYPE_STRING).u32(static_cast<uint32_t>(str.size())).u8(WEXIL_STRING_CRC).bytes(str);
    e.u32(DUMP_FIELD_END_MAGIC);
    e.u8(1).u8(WEXIL_FIELD_TYPE_REFERENCES).u32(NR);
    const size_t list_start = e.b.size();
    in7.u32(7).u32(0xC0FFEE);
    for (uint32_t k : order) {
        const bool meta = k % 97 == 3;
        e.u32(dst_id(k)).u8(meta ? 1 : 0);
        in7.u32(dst_id(k));
        if (meta) {
            e.u32(DUMP_FIELDS_MAGIC).u32(1).u8(0).u8(WEXIL_FIELD_TYPE_MICRO_BUFFER).u8(uint8_t(k)).u8(uint8_t(k >> 8));
            e.u32(DUMP_FIELD_END_MAGIC);
            in7.u8(uint8_t(k)).u8(uint8_t(k >> 8));
        }
    }
    const size_t list_end = e.b.size();
    e.u32(DUMP_FIELD_END_MAGIC).u32(DUMP_ALIASES_MAGIC).u64(0);
    e.u32(DUMP_NODE_MAGIC).u32(1000).u32(DUMP_FIELDS_MAGIC).u32(2);
    e.u8(0).u8(0).u32(DUMP_FIELD_END_MAGIC);
    e.u8(1).u8(WEXIL_FIELD_TYPE_REFERENCES).u32(2).u32(1000).u8(0).u32(1000 + FAR).u8(0);
    e.u32(DUMP_FIELD_END_MAGIC).u32(DUMP_ALIASES_MAGIC).u64(0);
    in1000.u32(1000).u8(0).u32(1000).u32(1000 + FAR);
    ASSERT_LT(list_start, size_t{1} << 20);
    ASSERT_GT(list_end, size_t{1} << 20);

    WexilHash128 h1, h2;
    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, ts, path("r1").c_str(), 1, BIG, &h1), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, td, path("r2").c_str(), 1, BIG, &h2), 0);
    EXPECT_TRUE(read_body(path("r1")) == e.b);
    Body digests;
    for (const Body *b : {&in7, &in1000}) {
        XXH128_hash_t d = XXH3_128bits(b->b.data(), b->b.size());
        digests.u64(d.low64).u64(d.high64);
    }
    XXH128_hash_t expect = XXH3_128bits(digests.b.data(), digests.b.size());
    EXPECT_TRUE(h1 == (WexilHash128{expect.low64, expect.high64}));
    EXPECT_TRUE(h1 == wexil_node_hash_range(db_, ts, 1, BIG));
    EXPECT_TRUE(h2 == wexil_node_hash_range(db_, td, 1, BIG));

    for (bool dst_first : {false, true}) {
        SCOPED_TRACE(dst_first ? "destinations first" : "sources first");
        WexilDb *db2 = wexil_db_create();
        ASSERT_EQ(load_common(db2, path("common")).rc, 0);
        for (const char *f : dst_first ? std::vector<const char *>{"r2", "r1"} : std::vector<const char *>{"r1", "r2"}) {
            Load l = load_range(db2, path(f));
            EXPECT_EQ(l.rc, 0) << f << ": " << l.log;
        }
        expect_same(db_, db2);
        EXPECT_TRUE(wexil_node_hash_range(db2, wexil_get_type_by_index(db2, 1), 1, BIG) == h1);
        EXPECT_TRUE(wexil_node_hash_range(db2, wexil_get_type_by_index(db2, 2), 1, BIG) == h2);
        wexil_db_destroy(db2);
    }
}

// The exact body of a small range: a node with a string, a text and two
// aliases in one set, and a node whose fields are all unset.
TEST_F(Dump, RangeBodyBytes) {
    WexilTypeEntry *te = add_type(db_, 5, SchemaBuf(100, 3, 0).string(0).text().aliases());
    WexilNode *n = wexil_upsert_node(te, 3);
    Bytes s = wire(0, "ab", 0x04030201), t = wire(WEXIL_LANG_EN, "cd", 0x08070605);
    ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te, 0), s.data(), s.size()), 0);
    ASSERT_EQ(wexil_fields_set_text(n, wexil_get_fs_by_te_field(te, 1), t.data(), t.size()), 0);
    wexil_set_alias(wexil_get_aliases(te, 2), 3, "n1", 2);
    wexil_set_alias(wexil_get_aliases(te, 2), 3, "n2", 2);
    wexil_upsert_node(te, 4);
    WexilHash128 h;
    ASSERT_EQ(wexil_dump_save_range(db_, te, path("r").c_str(), 1, 100, &h), 0);

    Body e;
    e.u32(DUMP_RANGE_MAGIC).u16(5).u32(2);
    e.u32(DUMP_NODE_MAGIC).u32(3).u32(DUMP_FIELDS_MAGIC).u32(3);
    e.u8(0).u8(WEXIL_FIELD_TYPE_STRING).u32(8).u8(WEXIL_STRING_CRC).bytes(s).u32(DUMP_FIELD_END_MAGIC);
    e.u8(1).u8(WEXIL_FIELD_TYPE_TEXT).u8(1).u32(8).u8(WEXIL_STRING_CRC).u8(0).u8(0).u8(0).bytes(t);
    e.u32(DUMP_FIELD_END_MAGIC);
    e.u8(2).u8(0).u32(DUMP_FIELD_END_MAGIC);
    e.u32(DUMP_ALIASES_MAGIC).u64(1).u64(2).u32(2).str("n1").u32(2).str("n2");
    e.u32(DUMP_NODE_MAGIC).u32(4).u32(DUMP_FIELDS_MAGIC).u32(3);
    for (uint8_t i = 0; i < 3; i++) e.u8(i).u8(0).u32(DUMP_FIELD_END_MAGIC);
    e.u32(DUMP_ALIASES_MAGIC).u64(1).u64(0);
    EXPECT_EQ(read_body(path("r")), e.b);

    WexilDb *db2 = wexil_db_create();
    WexilTypeEntry *te2 = add_type(db2, 5, SchemaBuf(100, 3, 0).string(0).text().aliases());
    ASSERT_EQ(load_range(db2, path("r")).rc, 0);
    EXPECT_EQ(wexil_get_alias(te2, wexil_get_aliases(te2, 2), "n1", 2), wexil_find_node(te2, 3));
    EXPECT_EQ(wexil_get_alias(te2, wexil_get_aliases(te2, 2), "n2", 2), wexil_find_node(te2, 3));
    EXPECT_TRUE(wexil_node_hash_range(db2, te2, 1, 100) == h);
    wexil_db_destroy(db2);
}

TEST_F(Dump, EmptyRanges) {
    WexilTypeEntry *te = add_type(db_, 5, SchemaBuf(10, 0, 0));
    wexil_upsert_node(te, 5);
    wexil_upsert_node(te, 25);
    XXH128_hash_t none = XXH3_128bits(nullptr, 0);
    const struct {
        uint32_t start, end;
    } cases[] = {{6, 30}, {3, 2}, {31, 1000}};
    Body e;
    e.u32(DUMP_RANGE_MAGIC).u16(5).u32(0);
    for (const auto &c : cases) {
        WexilHash128 h{};
        ASSERT_EQ(wexil_dump_save_range(db_, te, path("r").c_str(), c.start, c.end, &h), 0);
        EXPECT_EQ(read_body(path("r")), e.b) << c.start;
        EXPECT_TRUE(h == (WexilHash128{none.low64, none.high64})) << c.start;
        Load l = load_range(db_, path("r"));
        EXPECT_EQ(l.rc, 0) << l.log;
        EXPECT_EQ(wexil_node_count(te), 2u);
    }
}

TEST_F(Dump, CommonBodyBytes) {
    SchemaBuf a = SchemaBuf(100, 1, 0).text(), b = SchemaBuf(50, 1, 1).micro_buffer(3);
    add_type(db_, 9, a);
    add_type(db_, 4, b);
    ASSERT_EQ(wexil_expire_node(db_, 9, 1, 20), 0);
    ASSERT_EQ(wexil_expire_node(db_, 4, 2, 10), 0);
    ASSERT_EQ(wexil_expire_node(db_, 4, 3, 20), 0);
    ASSERT_EQ(wexil_dump_save_common(db_, path("c").c_str()), 0);
    // Types in registration order, not by id.
    Body e;
    e.u32(DUMP_SCHEMA_MAGIC).u32(2);
    e.u16(9).u32(static_cast<uint32_t>(a.size())).bytes(a.bytes());
    e.u16(4).u32(static_cast<uint32_t>(b.size())).bytes(b.bytes());
    e.u32(DUMP_EXPIRE_MAGIC).u32(3);
    e.u16(4).u32(2).u64(10).u16(9).u32(1).u64(20).u16(4).u32(3).u64(20);
    EXPECT_EQ(read_body(path("c")), e.b);
}

// Types registered out of id order (groups first, so the group side saves the
// pairs): ranges saved before a reload and after it combine without losing a
// reference or its metadata, and the re-saved dumps are the same bytes.
TEST_F(Dump, RangesSavedBeforeAndAfterAReloadCombine) {
    add_type(db_, 2, GROUP);
    add_type(db_, 1, PERSON);
    ASSERT_NO_FATAL_FAILURE(populate(db_));
    const struct {
        const char *name;
        uint16_t type;
        uint32_t start, end;
    } ranges[] = {{"p1", 1, 1, CAP}, {"p2", 1, CAP + 1, 2 * CAP}, {"g1", 2, 1, CAP}};
    auto save_all = [&](WexilDb *db, const std::string &prefix) {
        ASSERT_EQ(wexil_dump_save_common(db, path(prefix + "common").c_str()), 0);
        for (const auto &r : ranges)
            ASSERT_EQ(wexil_dump_save_range(db, wexil_get_type_by_index(db, r.type), path(prefix + r.name).c_str(),
                                            r.start, r.end, nullptr),
                      0);
    };
    auto load_all = [&](WexilDb *db, const std::string &common, const std::vector<std::string> &files) {
        Load c = load_common(db, path(common));
        ASSERT_EQ(c.rc, 0) << c.log;
        for (const std::string &f : files) {
            Load r = load_range(db, path(f));
            ASSERT_EQ(r.rc, 0) << f << ": " << r.log;
        }
    };
    ASSERT_NO_FATAL_FAILURE(save_all(db_, "old-"));
    WexilDb *reloaded = wexil_db_create();
    ASSERT_NO_FATAL_FAILURE(load_all(reloaded, "old-common", {"old-p1", "old-p2", "old-g1"}));
    ASSERT_NO_FATAL_FAILURE(save_all(reloaded, "new-"));
    wexil_db_destroy(reloaded);
    EXPECT_EQ(read_body(path("new-common")), read_body(path("old-common")));
    for (const auto &r : ranges)
        EXPECT_EQ(read_body(path(std::string("new-") + r.name)), read_body(path(std::string("old-") + r.name)))
            << r.name;

    // Every mix of old and new ranges.
    for (unsigned mix = 0; mix < 8; mix++) {
        SCOPED_TRACE(testing::Message() << "mix " << mix);
        std::vector<std::string> files;
        for (unsigned i = 0; i < 3; i++) files.push_back(std::string(mix >> i & 1 ? "new-" : "old-") + ranges[i].name);
        WexilDb *db = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(load_all(db, mix & 1 ? "new-common" : "old-common", files));
        expect_same(db_, db);
        wexil_db_destroy(db);
    }
}

// A single reference emptied on the side that does not save the pair loses
// its storage across a dump; it hashes as a field without storage, so the
// reloaded node hashes as before.
TEST_F(Dump, AnEmptiedSingleReferenceHashesTheSameAfterAReload) {
    WexilTypeEntry *p = add_type(db_, 1, PERSON), *g = add_type(db_, 2, GROUP);
    WexilNode *person = wexil_upsert_node(p, 1), *group = wexil_upsert_node(g, 1);
    ASSERT_EQ(wexil_fields_reference_set(db_, person, wexil_get_fs_by_te_field(p, 9), group, nullptr), 0);
    ASSERT_EQ(wexil_fields_del(db_, person, wexil_get_fs_by_te_field(p, 9)), 0);
    ASSERT_NE(wexil_fields_get_info(wexil_get_node_fields(group), 1), 0u); // empty storage on the group side
    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, p, path("p").c_str(), 1, CAP, nullptr), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, g, path("g").c_str(), 1, CAP, nullptr), 0);
    WexilDb *db = wexil_db_create();
    ASSERT_EQ(load_common(db, path("common")).rc, 0);
    ASSERT_EQ(load_range(db, path("g")).rc, 0);
    ASSERT_EQ(load_range(db, path("p")).rc, 0);
    WexilTypeEntry *g2 = wexil_get_type_by_index(db, 2), *p2 = wexil_get_type_by_index(db, 1);
    EXPECT_TRUE(wexil_node_hash(db_, g, group) == wexil_node_hash(db, g2, wexil_find_node(g2, 1)));
    EXPECT_TRUE(wexil_node_hash(db_, p, person) == wexil_node_hash(db, p2, wexil_find_node(p2, 1)));
    EXPECT_TRUE(wexil_node_hash_range(db_, g, 1, CAP) == wexil_node_hash_range(db, g2, 1, CAP));
    wexil_db_destroy(db);
}

// A merge load gives each string the dump's compression mark, fixed-length
// or not, in node fields and edge metadata alike.
TEST_F(Dump, AMergeLoadTakesTheDumpsStringMarks) {
    const Bytes edge = SchemaBuf(0, 2, 0).string(12).string(0).bytes();
    const SchemaBuf a = SchemaBuf(100, 3, 0).string(12).string(0).ref(WEXIL_FIELD_TYPE_REFERENCES, 21, 0, 0, edge);
    const SchemaBuf b = SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 20, 2);
    // marker 1 marks a value compressed (its bytes are taken as they are).
    auto fill = [&](WexilDb *db, uint8_t marker) {
        WexilTypeEntry *ta = add_type(db, 20, a), *tb = add_type(db, 21, b);
        WexilNode *n = wexil_upsert_node(ta, 1);
        for (uint8_t f : {0, 1}) {
            Bytes v = wire(0, "abc", 5, marker);
            ASSERT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(ta, f), v.data(), v.size()), 0);
        }
        WexilNodeReference *ref = nullptr;
        WexilFieldSchema *rfs = wexil_get_fs_by_te_field(ta, 2);
        ASSERT_EQ(wexil_fields_references_insert(db, n, rfs, -1, 0, tb, wexil_upsert_node(tb, 1), &ref), 0);
        for (uint8_t f : {0, 1}) {
            Bytes v = wire(0, "xyz", 6, marker);
            ASSERT_EQ(wexil_fields_set_reference_meta(db, n, ref, wexil_get_edge_field_constraint(rfs), f, v.data(),
                                                      v.size()),
                      0);
        }
    };
    // Compression marks of node 1's two strings and its first edge's two.
    auto marks = [](WexilDb *db) {
        WexilTypeEntry *ta = wexil_get_type_by_index(db, 20);
        WexilNode *n = wexil_find_node(ta, 1);
        WexilFieldSchema *rfs = wexil_get_fs_by_te_field(ta, 2);
        WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, wexil_get_edge_field_constraint(rfs));
        WexilNodeReference *ref = &wexil_fields_get_references(db, n, rfs)->refs[0];
        std::vector<int> v;
        for (uint8_t f : {0, 1}) v.push_back(wexil_string_get_flags(wexil_fields_get_wexil_string(n, wexil_get_fs_by_te_field(ta, f))) & WEXIL_STRING_COMPRESS);
        for (uint8_t f : {0, 1}) v.push_back(wexil_string_get_flags(wexil_fields_get_wexil_string3(ref, get_fs_by_fields_schema_field(efs, f))) & WEXIL_STRING_COMPRESS);
        return v;
    };
    for (uint8_t dumped : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "dumped with marker " << int(dumped));
        WexilDb *src = wexil_db_create(), *dst = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(fill(src, dumped));
        ASSERT_NO_FATAL_FAILURE(fill(dst, 1 - dumped));
        ASSERT_EQ(wexil_dump_save_range(src, wexil_get_type_by_index(src, 20), path("r").c_str(), 1, 100, nullptr), 0);
        Load l = load_range(dst, path("r"));
        ASSERT_EQ(l.rc, 0) << l.log;
        EXPECT_EQ(marks(dst), marks(src));
        EXPECT_EQ(marks(src), std::vector<int>(4, dumped ? WEXIL_STRING_COMPRESS : 0));
        wexil_db_destroy(src);
        wexil_db_destroy(dst);
    }
}

// A range's names are set as one node after another would set them: over
// names the database holds (moved, behind the chain a node has), a name twice
// in the range (the later node keeps it), and a range whose last node has a
// damaged name (the nodes before keep theirs, that node none in the set).
TEST_F(Dump, RangeAliasesAsSetNodeByNode) {
    // Node records 3 and 5 of type 5 with their names in one ALIASES set.
    auto body = [](const std::vector<std::vector<std::string>> &per_node, bool cut) {
        Body e;
        e.u32(DUMP_RANGE_MAGIC).u16(5).u32(static_cast<uint32_t>(per_node.size()));
        for (size_t k = 0; k < per_node.size(); k++) {
            e.u32(DUMP_NODE_MAGIC).u32(static_cast<uint32_t>(3 + 2 * k)).u32(DUMP_FIELDS_MAGIC).u32(1);
            e.u8(0).u8(0).u32(DUMP_FIELD_END_MAGIC);
            e.u32(DUMP_ALIASES_MAGIC).u64(1).u64(per_node[k].size());
            for (size_t i = 0; i < per_node[k].size(); i++) {
                const std::string &n = per_node[k][i];
                if (cut && k + 1 == per_node.size() && i + 1 == per_node[k].size())
                    e.u32(0xFFFFFFFF); // a length beyond the file
                else
                    e.u32(static_cast<uint32_t>(n.size())).str(n);
            }
        }
        return e.b;
    };
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> nodes;
        bool cut;
        int rc;
        std::vector<std::string> at3, at5, at9;
    };
    // Before each load, node 3 has "x" and node 9 has "n2".
    const Case cases[] = {
        {"names moved and behind a chain", {{"n1", "n2", "n3"}, {"m"}}, false, 0, {"x", "n2", "n3", "n1"}, {"m"}, {}},
        {"a name twice", {{"n1", "d"}, {"d", "m"}}, false, 0, {"x", "n1"}, {"d", "m"}, {"n2"}},
        {"a damaged last name", {{"n1", "n4"}, {"m", "k"}}, true, WEXIL_EINVAL, {"x", "n4", "n1"}, {}, {"n2"}},
    };
    for (const Case &c : cases) {
        WexilDb *db = wexil_db_create();
        WexilTypeEntry *te = add_type(db, 5, SchemaBuf(100, 1, 0).aliases());
        WexilAliases *set = wexil_get_aliases(te, 0);
        wexil_set_alias(set, 3, "x", 1);
        wexil_set_alias(set, 9, "n2", 2);
        write_body(path("r"), body(c.nodes, c.cut));
        EXPECT_EQ(load_range(db, path("r")).rc, c.rc) << c.name;
        EXPECT_EQ(names(set, 3), c.at3) << c.name;
        EXPECT_EQ(names(set, 5), c.at5) << c.name;
        EXPECT_EQ(names(set, 9), c.at9) << c.name;
        EXPECT_EQ(wexil_alias_count(set), c.at3.size() + c.at5.size() + c.at9.size()) << c.name;
        wexil_db_destroy(db);
    }
}

// A writer that numbers every alias record of a schema in parse order, those
// inside edge schemas too, lists one set more per such record; its sets of
// edge records are empty. Both numberings load.
TEST_F(Dump, AliasSetsNumberedWithTheEdgeSchemasRecords) {
    const Bytes edge = SchemaBuf(0, 1, 0).alias().bytes();
    const SchemaBuf a = SchemaBuf(100, 3, 0).alias().ref(WEXIL_FIELD_TYPE_REFERENCES, 11, 0, 0, edge).aliases();
    WexilTypeEntry *te = add_type(db_, 10, a);
    add_type(db_, 11, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 10, 1));
    ASSERT_EQ(te->ns.nr_alias_fields, 2u);
    auto body = [](std::initializer_list<std::vector<std::string>> sets) {
        Body b;
        b.u32(DUMP_RANGE_MAGIC).u16(10).u32(1).u32(DUMP_NODE_MAGIC).u32(1).u32(DUMP_FIELDS_MAGIC).u32(3);
        for (uint8_t i = 0; i < 3; i++) b.u8(i).u8(0).u32(DUMP_FIELD_END_MAGIC);
        b.u32(DUMP_ALIASES_MAGIC).u64(sets.size());
        for (const auto &names : sets) {
            b.u64(names.size());
            for (const std::string &n : names) b.u32(static_cast<uint32_t>(n.size())).str(n);
        }
        return b.b;
    };
    const struct {
        const char *name;
        std::string body;
        int rc;
        const char *log;
    } cases[] = {
        {"own numbering", body({{"a"}, {"b", "c"}}), 0, nullptr},
        {"parse order", body({{"a"}, {}, {"b", "c"}}), 0, nullptr},
        {"a name in an edge record's set", body({{"a"}, {"x"}, {"b", "c"}}), WEXIL_EINVAL,
         "Failed to load aliases of 10:1"},
        {"more sets than records", body({{"a"}, {}, {"b", "c"}, {}}), WEXIL_EINVAL,
         "Too many alias sets for type 10: 4 > 3"},
    };
    for (const auto &c : cases) {
        WexilDb *db = wexil_db_create();
        WexilTypeEntry *t = add_type(db, 10, a);
        add_type(db, 11, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 10, 1));
        write_body(path("r"), c.body);
        Load l = load_range(db, path("r"));
        EXPECT_EQ(l.rc, c.rc) << c.name << ": " << l.log;
        if (c.log) {
            EXPECT_NE(l.log.find(c.log), std::string::npos) << c.name << ": " << l.log;
        } else {
            EXPECT_EQ(names(wexil_get_aliases(t, 0), 1), std::vector<std::string>{"a"}) << c.name;
            EXPECT_EQ(names(wexil_get_aliases(t, 2), 1), (std::vector<std::string>{"b", "c"})) << c.name;
        }
        wexil_db_destroy(db);
    }
    // This library writes its own numbering.
    wexil_set_alias(wexil_get_aliases(te, 0), 1, "a", 1);
    ASSERT_NE(wexil_upsert_node(te, 1), nullptr);
    ASSERT_EQ(wexil_dump_save_range(db_, te, path("own").c_str(), 1, 100, nullptr), 0);
    std::string saved = read_body(path("own"));
    EXPECT_EQ(load_le64(saved.data() + find32(saved, DUMP_ALIASES_MAGIC) + 4), 2u);
}

// The memory entries (the fuzz harnesses' way in) write and read exactly the
// bodies the files hold, and refuse a body not read to its end.
TEST_F(Dump, MemoryBodiesAreTheFilesBodies) {
    WexilTypeEntry *p = add_type(db_, 1, PERSON);
    add_type(db_, 2, GROUP);
    ASSERT_NO_FATAL_FAILURE(populate(db_));
    WexilHash128 file_hash{}, mem_hash{};
    ASSERT_EQ(wexil_dump_save_range(db_, p, path("p").c_str(), 1, CAP, &file_hash), 0);
    ASSERT_EQ(wexil_dump_save_common(db_, path("c").c_str()), 0);
    unsigned char *range = nullptr, *common = nullptr;
    size_t range_len = 0, common_len = 0;
    ASSERT_EQ(dump_save_range_memory(db_, p, 1, CAP, &mem_hash, &range, &range_len), 0);
    ASSERT_EQ(dump_save_common_memory(db_, &common, &common_len), 0);
    EXPECT_TRUE(mem_hash == file_hash);
    const std::string r(reinterpret_cast<char *>(range), range_len), c(reinterpret_cast<char *>(common), common_len);
    wexil_free(range);
    wexil_free(common);
    EXPECT_EQ(r, read_body(path("p")));
    EXPECT_EQ(c, read_body(path("c")));

    auto load_mem = [](int (*fn)(WexilDb *, const void *, size_t, char *, size_t), WexilDb *db,
                       const std::string &body) {
        std::vector<char> log(1024, '\0');
        int rc = fn(db, body.data(), body.size(), log.data(), log.size());
        return Load{rc, log.data()};
    };
    WexilDb *db = wexil_db_create();
    Load lc = load_mem(dump_load_common_memory, db, c);
    ASSERT_EQ(lc.rc, 0) << lc.log;
    Load lr = load_mem(dump_load_range_memory, db, r);
    EXPECT_EQ(lr.rc, 0) << lr.log;
    // Persons save every field they have: their range hashes the same.
    EXPECT_TRUE(wexil_node_hash_range(db, wexil_get_type_by_index(db, 1), 1, CAP) == file_hash);
    Load longer = load_mem(dump_load_range_memory, db, r + "x");
    EXPECT_EQ(longer.rc, WEXIL_EINVAL);
    EXPECT_NE(longer.log.find("Body not read to its end: 1 bytes left"), std::string::npos) << longer.log;
    EXPECT_EQ(load_mem(dump_load_range_memory, db, r.substr(0, r.size() - 1)).rc, WEXIL_EINVAL);
    wexil_db_destroy(db);
}

// The file writer puts a whole node record into the block at once where it
// can (no text, no edge metadata to write); the memory writer, which has no
// block, writes every record piece by piece. With the texts of odd persons
// removed, and the references with edge metadata of every other one of
// them, records of both kinds alternate, with and without aliases: both
// writers give the same bytes and the same hash.
TEST_F(Dump, RecordsInOnePieceAreThePieceByPieceBytes) {
    WexilTypeEntry *types[2] = {add_type(db_, 1, PERSON), add_type(db_, 2, GROUP)};
    ASSERT_NO_FATAL_FAILURE(populate(db_));
    size_t without_text = 0;
    for (WexilNode *n = wexil_min_node(types[0]); n; n = wexil_next_node(types[0], n)) {
        if (wexil_get_node_id(n) % 2 == 0) continue;
        ASSERT_EQ(wexil_fields_del(db_, n, wexil_get_fs_by_te_field(types[0], 3)), 0);
        // Every person has a reference with edge metadata: some lose it.
        if (wexil_get_node_id(n) % 4 == 1) {
            ASSERT_EQ(wexil_fields_del(db_, n, wexil_get_fs_by_te_field(types[0], 8)), 0);
        }
        without_text++;
    }
    ASSERT_GT(without_text, 2u);
    for (WexilTypeEntry *te : types) {
        SCOPED_TRACE(wexil_get_type_by_index(db_, 1) == te ? "persons" : "groups");
        WexilHash128 file_hash{}, mem_hash{};
        ASSERT_EQ(wexil_dump_save_range(db_, te, path("r").c_str(), 1, CAP, &file_hash), 0);
        unsigned char *mem = nullptr;
        size_t len = 0;
        ASSERT_EQ(dump_save_range_memory(db_, te, 1, CAP, &mem_hash, &mem, &len), 0);
        const std::string body(reinterpret_cast<char *>(mem), len);
        wexil_free(mem);
        EXPECT_TRUE(body == read_body(path("r")));
        EXPECT_TRUE(file_hash == mem_hash);
        EXPECT_TRUE(file_hash == wexil_node_hash_range(db_, te, 1, CAP));
    }
}

// ---- Damage ----------------------------------------------------------------------

// The fixture of the damage tables: type 5 (a string, a text, an alias set),
// one node 3, saved as a common and a range dump.
class DumpDamage : public Dump {
protected:
    void SetUp() override {
        Dump::SetUp();
        te_ = add_type(db_, 5, schema_);
        WexilNode *n = wexil_upsert_node(te_, 3);
        Bytes s = wire(0, "ab", 1), t = wire(WEXIL_LANG_EN, "cd", 2);
        ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te_, 0), s.data(), s.size()), 0);
        ASSERT_EQ(wexil_fields_set_text(n, wexil_get_fs_by_te_field(te_, 1), t.data(), t.size()), 0);
        wexil_set_alias(wexil_get_aliases(te_, 2), 3, "n1", 2);
        add_type(db_, 6, SchemaBuf(100, 1, 0).text());
        ASSERT_EQ(wexil_expire_node(db_, 5, 3, 9), 0);
        ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
        ASSERT_EQ(wexil_dump_save_range(db_, te_, path("range").c_str(), 1, 100, nullptr), 0);
        common_ = read_body(path("common"));
        range_ = read_body(path("range"));
    }

    // Loads a damaged body into a fresh database; the common one first for a
    // range. The database is destroyed after, so leaks show under the sanitizer.
    Load try_range(const std::string &body) {
        write_body(path("bad"), body);
        WexilDb *db = wexil_db_create();
        EXPECT_EQ(wexil_db_create_type(db, 5, schema_.data(), schema_.size()), 0);
        Load l = load_range(db, path("bad"));
        wexil_db_destroy(db);
        return l;
    }
    Load try_common(const std::string &body, WexilDb *db = nullptr) {
        write_body(path("bad"), body);
        WexilDb *own = db ? nullptr : wexil_db_create();
        Load l = load_common(db ? db : own, path("bad"));
        wexil_db_destroy(own);
        return l;
    }

    // Every line of a log is "> " and a message, ended by one newline.
    static void expect_whole_lines(const std::string &log, const char *name) {
        EXPECT_TRUE(log.empty() || log.back() == '\n') << name << ": " << log;
        for (size_t p = 0, nl; p < log.size(); p = nl + 1) {
            nl = log.find('\n', p);
            if (nl == std::string::npos) nl = log.size();
            EXPECT_GT(nl - p, 2u) << name << ": empty line in " << log;
            EXPECT_EQ(log.compare(p, 2, "> "), 0) << name << ": " << log;
        }
    }

    SchemaBuf schema_ = SchemaBuf(100, 3, 0).string(0).text().aliases();
    WexilTypeEntry *te_ = nullptr;
    std::string common_, range_;
};

TEST_F(DumpDamage, EveryCutOfABodyIsRefused) {
    uint64_t offered = 0; // for sweep::keeps()
    for (const std::string *body : {&range_, &common_}) {
        for (size_t len = 0; len < body->size(); len++) {
            if (!sweep::keeps(offered++)) continue;
            Load l = body == &range_ ? try_range(body->substr(0, len)) : try_common(body->substr(0, len));
            EXPECT_LT(l.rc, 0) << len;
            EXPECT_NE(l.log, "") << len;
        }
    }
    // Cuts of the file itself, not of its logical body.
    std::string file;
    {
        FILE *f = fopen(path("range").c_str(), "rb");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
        fclose(f);
    }
    for (size_t len : {size_t{0}, size_t{50}, size_t{96}, size_t{100}, file.size() - 24, file.size() - 1}) {
        FILE *f = fopen(path("cut").c_str(), "wb");
        fwrite(file.data(), 1, len, f);
        fclose(f);
        WexilDb *db = wexil_db_create();
        EXPECT_EQ(wexil_db_create_type(db, 5, schema_.data(), schema_.size()), 0);
        EXPECT_LT(load_range(db, path("cut")).rc, 0) << len;
        wexil_db_destroy(db);
    }
}

TEST_F(DumpDamage, RangeRecordsRefusedWithALogLine) {
    // Offsets in the range body of node 3.
    const size_t node = 10, fields = node + 8, f0 = fields + 8, s_len = f0 + 2, f0_end = s_len + 5 + 8;
    const size_t f1 = f0_end + 4, t_len = f1 + 3, f2 = t_len + 8 + 8 + 4, aliases = f2 + 6;
    ASSERT_EQ(load_le32(range_.data() + f0_end), DUMP_FIELD_END_MAGIC);
    ASSERT_EQ(load_le32(range_.data() + aliases), DUMP_ALIASES_MAGIC);
    auto set32 = [&](size_t off, uint32_t v) { std::string b = range_; patch32(b, off, v); return b; };
    auto set64 = [&](size_t off, uint64_t v) { std::string b = range_; patch64(b, off, v); return b; };
    auto set8 = [&](size_t off, uint8_t v) { std::string b = range_; b[off] = static_cast<char>(v); return b; };
    const struct {
        const char *name;
        std::string body;
        const char *log;
        int rc = -1; // below 0: any error
    } cases[] = {
        {"range marker", set8(0, 0), "Invalid types magic"},
        {"unknown type", set8(4, 77), "Type not found: 77"},
        {"node count too large", set32(6, UINT32_MAX), "Too many nodes for type 5"},
        {"node count one more", set32(6, 2), "Invalid node magic for type 5"},
        {"node marker", set8(node + 1, 0), "Invalid node magic for type 5"},
        {"node id 0", set32(node + 4, 0), "Invalid node id for type 5"},
        {"node id beyond the last block", set32(node + 4, UINT32_MAX), "Invalid node id for type 5"},
        {"fields marker", set8(fields, 0), "Invalid magic for node fields load fields of 5:3"},
        {"field count too large", set32(fields + 4, 0x7FFFFFFF), "Too many field records for 5:3"},
        {"field index", set8(f0, 9), "Field Schema not found for 5:3.9"},
        {"stored type", set8(f0 + 1, WEXIL_FIELD_TYPE_TEXT), "Invalid field type found for 5:3.0: 3 != 2"},
        {"stored type beyond the table", set8(f0 + 1, 200), "Invalid field type found for 5:3.0: 200 != 2"},
        {"string length too large", set32(s_len, 0xFFFFFFF0), "Failed to set field (5:3.0 string)"},
        {"string length below its CRC", set32(s_len, 3), "Failed to set field (5:3.0 string)"},
        // Any failed record fails the load, also one between two good ones.
        {"field end marker", set8(f0_end + 3, 0), "Invalid field end magic for 5:3.0", WEXIL_EINVAL},
        {"last field end marker", set8(aliases - 1, 0), "Invalid field end magic for 5:3.2"},
        {"text entry length too large", set32(t_len, 0x7FFFFFFF), "Failed to set field (5:3.1 text)"},
        {"text entry too short", set32(t_len, 2), "Failed to set field (5:3.1 text)"},
        {"text language beyond the table", set8(t_len + 8, 250), "Failed to set field (5:3.1 text)"},
        {"aliases marker", set8(aliases, 0), "Invalid aliases magic for type 5"},
        {"alias set count", set64(aliases + 4, 2), "Too many alias sets for type 5"},
        {"alias count too large", set64(aliases + 12, UINT64_MAX), "Failed to load aliases of 5:3"},
        {"alias name too long", set32(aliases + 20, 0xFFFFFFFF), "Failed to load aliases of 5:3"},
    };
    for (const auto &c : cases) {
        Load l = try_range(c.body);
        if (c.rc < 0)
            EXPECT_LT(l.rc, 0) << c.name;
        else
            EXPECT_EQ(l.rc, c.rc) << c.name;
        EXPECT_NE(l.log.find(c.log), std::string::npos) << c.name << ": " << l.log;
        expect_whole_lines(l.log, c.name);
    }
}

TEST_F(DumpDamage, CommonRecordsRefusedWithALogLine) {
    const size_t type0 = 8, expire = find32(common_, DUMP_EXPIRE_MAGIC);
    const size_t type1 = type0 + 6 + schema_.size();
    ASSERT_EQ(load_le16(common_.data() + type1), 6);
    auto set32 = [&](size_t off, uint32_t v) { std::string b = common_; patch32(b, off, v); return b; };
    auto set8 = [&](size_t off, uint8_t v) { std::string b = common_; b[off] = static_cast<char>(v); return b; };
    const struct {
        const char *name;
        std::string body;
        const char *log;
    } cases[] = {
        {"schema marker", set8(0, 0), "Invalid schema magic"},
        {"type count too large", set32(4, 0xFFFFFF), "nr_types schema"},
        {"schema length too large", set32(type0 + 2, 0xFFFFFFF0), "Schema of type 5 too long"},
        {"schema block capacity 0", set32(type0 + 6, 0), "Failed to create a node type entry: ERR_WEXIL EINVAL"},
        // A damaged file can name one id twice, with the same or other bytes.
        {"type id twice, other bytes", set8(type1, 5), "Failed to create a node type entry: ERR_WEXIL EEXIST"},
        {"expiry marker", set8(expire, 0), "Invalid types magic"},
        {"expiry count too large", set32(expire + 4, 0x10000000), "nr_expire"},
    };
    for (const auto &c : cases) {
        Load l = try_common(c.body);
        EXPECT_EQ(l.rc, WEXIL_EINVAL) << c.name;
        EXPECT_NE(l.log.find(c.log), std::string::npos) << c.name << ": " << l.log;
        expect_whole_lines(l.log, c.name);
    }
    // The same schema twice in one file.
    Body twice;
    twice.u32(DUMP_SCHEMA_MAGIC).u32(2);
    for (int i = 0; i < 2; i++) twice.u16(5).u32(static_cast<uint32_t>(schema_.size())).bytes(schema_.bytes());
    twice.u32(DUMP_EXPIRE_MAGIC).u32(0);
    Load l = try_common(twice.b);
    EXPECT_EQ(l.rc, WEXIL_EINVAL);
    EXPECT_NE(l.log.find("Failed to create a node type entry: ERR_WEXIL EEXIST Exist"), std::string::npos) << l.log;
}

// A database that registered a type already, with the same or other bytes.
TEST_F(DumpDamage, CommonIntoADatabaseThatHasTheType) {
    for (bool same : {true, false}) {
        WexilDb *db = wexil_db_create();
        SchemaBuf other = SchemaBuf(100, 1, 0).string(0);
        const SchemaBuf &sb = same ? schema_ : other;
        ASSERT_EQ(wexil_db_create_type(db, 5, sb.data(), sb.size()), 0);
        Load l = try_common(common_, db);
        EXPECT_EQ(l.rc, WEXIL_EINVAL) << same;
        EXPECT_NE(l.log.find("Failed to create a node type entry: "), std::string::npos) << l.log;
        wexil_db_destroy(db);
    }
}

// A refused value ends the load: its bytes are not read as further records.
// Each body below loaded with 0 when a refused value was skipped: a fixed
// string of 8 bytes declares 13, and those are a whole record for field 1
// (or for the next metadata field) with its end marker; a bad end marker
// between two good metadata records was only logged.
TEST_F(Dump, AnyRefusedValueOrRecordFailsTheLoad) {
    // 30: a fixed string, a micro buffer, references to 31 with metadata of
    // the same two kinds.
    const Bytes edge = SchemaBuf(0, 2, 0).string(8).micro_buffer(7).bytes();
    const SchemaBuf a = SchemaBuf(100, 3, 0).string(8).micro_buffer(7).ref(WEXIL_FIELD_TYPE_REFERENCES, 31, 0, 0, edge);
    const SchemaBuf b = SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 30, 2);
    const std::string smuggled = Body().u8(1).u8(1).str("SMUGGLE").u32(DUMP_FIELD_END_MAGIC).b;
    ASSERT_EQ(smuggled.size(), 13u);
    auto node = [](uint32_t nr, const std::string &records) {
        return Body().u32(DUMP_RANGE_MAGIC).u16(30).u32(1).u32(DUMP_NODE_MAGIC).u32(1).u32(DUMP_FIELDS_MAGIC)
            .u32(nr).str(records).b;
    };
    // Field 2 holding one reference to 31:1 with the given metadata records;
    // the node's field end marker, aliases marker and count follow.
    auto with_meta = [&](uint32_t nr, const std::string &records) {
        return node(1, Body().u8(2).u8(5).u32(1).u32(1).u8(1).u32(DUMP_FIELDS_MAGIC).u32(nr).str(records).b) +
               Body().u32(DUMP_FIELD_END_MAGIC).u32(DUMP_ALIASES_MAGIC).u64(0).b;
    };
    const std::string mb = Body().u8(1).u8(1).str("1234567").b;
    const struct {
        const char *name;
        std::string body;
        const char *log;
    } cases[] = {
        // The string's CRC is the aliases marker, then a count of 0.
        {"node field", node(2, Body().u8(0).u8(2).u32(17).u8(1).str(smuggled).b) +
                           Body().u32(DUMP_ALIASES_MAGIC).u64(0).b,
         "Failed to set field (30:1.0 string): ERR_WEXIL ENOBUFS"},
        // The string's CRC is the node field's end marker.
        {"edge metadata", with_meta(2, Body().u8(0).u8(2).u32(17).u8(1).str(smuggled).b),
         "Failed to set edge (30:1.0 string): ERR_WEXIL ENOBUFS"},
        {"edge metadata end marker", with_meta(2, mb + Body().u32(0xDEADBEEF).b + mb + Body().u32(DUMP_FIELD_END_MAGIC).b),
         "Invalid field end magic for 30:1.1"},
    };
    for (const auto &c : cases) {
        WexilDb *db = wexil_db_create();
        WexilTypeEntry *te = add_type(db, 30, a);
        add_type(db, 31, b);
        write_body(path("bad"), c.body);
        Load l = load_range(db, path("bad"));
        EXPECT_EQ(l.rc, WEXIL_EINVAL) << c.name << ": " << l.log;
        EXPECT_NE(l.log.find(c.log), std::string::npos) << c.name << ": " << l.log;
        // Nothing reached field 1 from the string's bytes.
        WexilNode *n = wexil_find_node(te, 1);
        ASSERT_NE(n, nullptr) << c.name;
        EXPECT_EQ(wexil_fields_get_info(wexil_get_node_fields(n), 1), 0u) << c.name;
        wexil_db_destroy(db);
    }
}

// Single bytes changed anywhere: any result but a crash or a leak.
TEST_F(DumpDamage, AnyByteChanged) {
    uint64_t offered = 0; // for sweep::keeps()
    for (size_t off = 0; off < range_.size(); off++) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            if (!sweep::keeps(offered++)) continue;
            std::string b = range_;
            b[off] = static_cast<char>(b[off] ^ mask);
            (void)try_range(b);
        }
    }
    for (size_t off = 0; off < common_.size(); off++) {
        if (!sweep::keeps(offered++)) continue;
        std::string b = common_;
        b[off] = static_cast<char>(b[off] ^ 0xFF);
        (void)try_common(b);
    }
}

// References that no writer accepts, as a damaged file can name them.
TEST_F(Dump, ReferencesTheWritersRefuse) {
    WexilDb *db = wexil_db_create();
    // 10: a references field that is its own inverse; 11 -> 12, whose inverse
    // field would be a string (so 12 is refused at registration and stays
    // unregistered); 13 -> an unregistered type; 14: a reference without edge
    // schema; 15 <-> 16 single references.
    add_type(db, 10, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 10, 0));
    add_type(db, 11, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 12, 0));
    const SchemaBuf string_12 = SchemaBuf(100, 1, 0).string(0);
    EXPECT_EQ(wexil_db_create_type(db, 12, string_12.data(), string_12.size()), WEXIL_EINVAL);
    add_type(db, 13, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 99, 0));
    add_type(db, 14, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 14, 0));
    add_type(db, 15, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCE, 16, 0));
    add_type(db, 16, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCE, 15, 0));
    auto body = [](uint16_t type, uint8_t stored, uint32_t dst, uint8_t meta, uint32_t count = 1) {
        Body b;
        b.u32(DUMP_RANGE_MAGIC).u16(type).u32(1).u32(DUMP_NODE_MAGIC).u32(1).u32(DUMP_FIELDS_MAGIC).u32(1);
        b.u8(0).u8(stored).u32(count).u32(dst).u8(meta);
        if (meta) b.u32(DUMP_FIELDS_MAGIC).u32(1).u8(0).u8(1).u32(0).u32(DUMP_FIELD_END_MAGIC);
        b.u32(DUMP_FIELD_END_MAGIC).u32(DUMP_ALIASES_MAGIC).u64(0);
        return b.b;
    };
    const struct {
        const char *name;
        std::string body;
        const char *log;
    } cases[] = {
        {"self reference through its own inverse", body(10, 5, 1, 0), "Failed to set field (10:1.0 references)"},
        {"inverse field that is no reference", body(11, 5, 1, 0), "Failed to set field (11:1.0 references)"},
        {"destination type not registered", body(13, 5, 1, 0), "Failed to set field (13:1.0 references)"},
        {"destination beyond the last block", body(11, 5, UINT32_MAX, 0), "Failed to set field (11:1.0 references)"},
        {"metadata without edge schema", body(14, 5, 2, 1), "Field schema not found for the field 0"},
        {"single reference to the same id of another type", body(15, 4, 1, 0), nullptr},
        {"single field with two references", body(15, 4, 1, 0, 2), "Failed to set field (15:1.0 reference)"},
        {"reference count too large", body(11, 5, 1, 0, UINT32_MAX), "Failed to set field (11:1.0 references)"},
    };
    for (const auto &c : cases) {
        write_body(path("bad"), c.body);
        Load l = load_range(db, path("bad"));
        if (c.log) {
            EXPECT_LT(l.rc, 0) << c.name;
            EXPECT_NE(l.log.find(c.log), std::string::npos) << c.name << ": " << l.log;
        } else {
            // Node 1 of type 15 pointing at node 1 of type 16 is no self reference.
            EXPECT_EQ(l.rc, 0) << c.name << ": " << l.log;
        }
    }
    wexil_db_destroy(db);
}

// ---- Bulk linking against one reference at a time -----------------------------------

// A graph whose references run inside one type (lists both ways, with edge
// metadata on one side), between two types (a single field against a list)
// and single against single; nodes over several blocks so that most ranges
// hold both sides of some references.
class DumpLinks : public Dump {
protected:
    static constexpr uint32_t BLOCK = 16;
    static constexpr uint32_t N1 = 70, N2 = 30;
    // Type 1: 0 <-> 1 lists (metadata: 2 bytes), 2 -> 2:0 single against a
    // list, 3 <-> 2:1 single against single. Type 2: 0, 1 the inverses.
    static void add_types(WexilDb *db) {
        const Bytes edge = SchemaBuf(0, 1, 0).micro_buffer(2).bytes();
        add_type(db, 1,
                 SchemaBuf(BLOCK, 4, 0)
                     .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 1, 0, edge)
                     .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 0)
                     .ref(WEXIL_FIELD_TYPE_REFERENCE, 2, 0)
                     .ref(WEXIL_FIELD_TYPE_REFERENCE, 2, 1));
        add_type(db, 2,
                 SchemaBuf(BLOCK, 2, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 2).ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 3));
    }

    // Random references through the ordinary operations, the same on every
    // database given the same seed.
    static void scramble(WexilDb *db, uint32_t seed, int rounds) {
        WexilTypeEntry *t1 = wexil_get_type_by_index(db, 1), *t2 = wexil_get_type_by_index(db, 2);
        uint32_t x = seed;
        auto rnd = [&x](uint32_t n) {
            x = x * 1103515245u + 12345u;
            return (x >> 8) % n;
        };
        for (int k = 0; k < rounds; k++) {
            WexilNode *a = wexil_upsert_node(t1, 1 + rnd(N1));
            switch (rnd(4)) {
            case 0:
            case 1: {
                WexilNode *b = wexil_upsert_node(t1, 1 + rnd(N1));
                WexilFieldSchema *fs = wexil_get_fs_by_te_field(t1, static_cast<uint8_t>(rnd(2)));
                WexilNodeReferences *r = wexil_fields_get_references(db, a, fs);
                ptrdiff_t at = r && r->nr_refs ? static_cast<ptrdiff_t>(rnd(r->nr_refs + 1)) : -1;
                WexilNodeReference *ref = nullptr;
                if (wexil_fields_references_insert(db, a, fs, at, 0, t1, b, &ref) == 0 && rnd(2)) {
                    uint8_t m[2] = {uint8_t(k), uint8_t(seed)};
                    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(fs);
                    ASSERT_EQ(wexil_fields_set_reference_meta(db, a, ref, efc, 0, m, 2), 0);
                }
                break;
            }
            case 2:
                (void)wexil_fields_reference_set(db, a, wexil_get_fs_by_te_field(t1, 2),
                                                 wexil_upsert_node(t2, 1 + rnd(N2)), nullptr);
                break;
            default:
                (void)wexil_fields_reference_set(db, a, wexil_get_fs_by_te_field(t1, 3),
                                                 wexil_upsert_node(t2, 1 + rnd(N2)), nullptr);
            }
        }
    }

    // Every block of both types saved as a range dump of its own.
    struct Range {
        std::string file;
        uint16_t type;
        uint32_t start;
    };
    void save_ranges(std::vector<Range> *ranges) {
        for (uint16_t type : {1, 2})
            for (uint32_t start = 1; start <= (type == 1 ? N1 : N2); start += BLOCK) {
                ranges->push_back({"r" + std::to_string(type) + "_" + std::to_string(start), type, start});
                ASSERT_EQ(wexil_dump_save_range(db_, wexil_get_type_by_index(db_, type),
                                                path(ranges->back().file).c_str(), start, start + BLOCK - 1, nullptr),
                          0);
            }
    }

    // A range body applied one reference at a time through the public
    // operations, in the order the format describes (the other side of each
    // reference written at once).
    static void load_one_by_one(WexilDb *db, const std::string &body) {
        size_t at = 0;
        auto u8 = [&] { return static_cast<uint8_t>(body[at++]); };
        auto u32 = [&] {
            uint32_t v = 0;
            for (int i = 0; i < 4; i++) v |= uint32_t(u8()) << (8 * i);
            return v;
        };
        ASSERT_EQ(u32(), DUMP_RANGE_MAGIC);
        uint16_t type = u8();
        type |= uint16_t(u8() << 8);
        WexilTypeEntry *te = wexil_get_type_by_index(db, type);
        for (uint32_t n = u32(); n--;) {
            ASSERT_EQ(u32(), DUMP_NODE_MAGIC);
            WexilNode *node = wexil_upsert_node(te, u32());
            ASSERT_EQ(u32(), DUMP_FIELDS_MAGIC);
            for (uint32_t r = u32(); r--;) {
                WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, u8());
                const uint8_t stored = u8();
                if (stored) {
                    // A stored field has storage again, empty or not.
                    ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(node), fs), nullptr);
                    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(fs);
                    WexilTypeEntry *td = wexil_get_type_by_index(db, efc->dst_node_type);
                    const uint32_t count = u32();
                    for (uint32_t i = 0; i < count; i++) {
                        WexilNode *dst = wexil_upsert_node(td, u32());
                        const uint8_t flag = u8();
                        WexilNodeReference *ref = nullptr;
                        int rc = stored == WEXIL_FIELD_TYPE_REFERENCES
                                     ? wexil_fields_references_insert(db, node, fs, i, 1, td, dst, &ref)
                                     : wexil_fields_reference_set(db, node, fs, dst, &ref);
                        if (rc == WEXIL_EEXIST && stored == WEXIL_FIELD_TYPE_REFERENCE)
                            ref = wexil_fields_get_reference(db, node, fs);
                        ASSERT_TRUE(rc == 0 || rc == WEXIL_EEXIST) << rc;
                        if (!flag) continue;
                        ASSERT_EQ(u32(), DUMP_FIELDS_MAGIC);
                        for (uint32_t k = u32(); k--;) {
                            const uint8_t idx = u8(), t = u8();
                            if (t) {
                                uint8_t m[2] = {u8(), u8()};
                                ASSERT_EQ(wexil_fields_set_reference_meta(db, node, ref, efc, idx, m, 2), 0);
                            }
                            ASSERT_EQ(u32(), DUMP_FIELD_END_MAGIC);
                        }
                    }
                }
                ASSERT_EQ(u32(), DUMP_FIELD_END_MAGIC);
            }
            ASSERT_EQ(u32(), DUMP_ALIASES_MAGIC);
            at += 8; // no alias sets
        }
        ASSERT_EQ(at, body.size());
    }

    // Both databases hold the same references in the same order, with
    // metadata shared by both ends and equal on both databases.
    // hashes: also compare node hashes (a round trip does not keep storage
    // that a single field lost its reference from on the side that skips it).
    static void expect_same_links(WexilDb *a, WexilDb *b, bool hashes = true) {
        for (uint16_t type : {1, 2}) {
            WexilTypeEntry *ta = wexil_get_type_by_index(a, type), *tb = wexil_get_type_by_index(b, type);
            ASSERT_EQ(wexil_node_count(ta), wexil_node_count(tb)) << type;
            for (WexilNode *na = wexil_min_node(ta); na; na = wexil_next_node(ta, na)) {
                const uint32_t id = wexil_get_node_id(na);
                WexilNode *nb = wexil_find_node(tb, id);
                ASSERT_NE(nb, nullptr);
                if (hashes) {
                    EXPECT_TRUE(wexil_node_hash(a, ta, na) == wexil_node_hash(b, tb, nb)) << type << ":" << id;
                }
                for (uint8_t f = 0; f < wexil_get_nr_fields(wexil_get_fields_schema_by_te(ta)); f++) {
                    WexilFieldSchema *fa = wexil_get_fs_by_te_field(ta, f);
                    auto list = [](WexilDb *db, WexilNode *n, WexilFieldSchema *fs) {
                        std::vector<std::pair<uint32_t, std::string>> v;
                        const WexilNodeReference *r = nullptr;
                        uint32_t nr = 0;
                        if (wexil_get_fs_type(fs) == WEXIL_FIELD_TYPE_REFERENCES) {
                            if (WexilNodeReferences *rs = wexil_fields_get_references(db, n, fs)) {
                                r = rs->refs;
                                nr = rs->nr_refs;
                                std::vector<uint32_t> ids(rs->index, rs->index + nr), sorted;
                                for (uint32_t k = 0; k < nr; k++) sorted.push_back(wexil_get_node_id(r[k].dst));
                                std::sort(sorted.begin(), sorted.end());
                                EXPECT_EQ(ids, sorted) << "id index of " << wexil_get_node_id(n);
                            }
                        } else if ((r = wexil_fields_get_reference(db, n, fs)) && r->dst) {
                            nr = 1;
                        }
                        for (uint32_t k = 0; k < nr; k++) {
                            std::string m = r[k].meta ? raw(r[k].meta, get_fs_by_fields_schema_field(
                                                                            wexil_get_edge_field_fields_schema(
                                                                                db, wexil_get_edge_field_constraint(fs)),
                                                                            0))
                                                      : "-";
                            v.emplace_back(wexil_get_node_id(r[k].dst), m);
                            // The other end names this node, with the same container.
                            EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(fs);
                            WexilFieldSchema *inv =
                                wexil_get_fs_by_te_field(wexil_get_type_by_index(db, efc->dst_node_type), efc->inverse_field);
                            const WexilNodeReference *back = nullptr;
                            if (wexil_get_fs_type(inv) == WEXIL_FIELD_TYPE_REFERENCES) {
                                WexilNodeReferences *o = wexil_fields_get_references(db, r[k].dst, inv);
                                for (uint32_t j = 0; o && j < o->nr_refs; j++)
                                    if (o->refs[j].dst == n) back = &o->refs[j];
                            } else {
                                back = wexil_fields_get_reference(db, r[k].dst, inv);
                                if (back && back->dst != n) back = nullptr;
                            }
                            EXPECT_NE(back, nullptr) << "other end of " << wexil_get_node_id(n);
                            if (back) {
                                EXPECT_EQ(back->meta, r[k].meta);
                            }
                        }
                        return v;
                    };
                    EXPECT_EQ(list(a, na, fa), list(b, nb, wexil_get_fs_by_te_field(tb, f)))
                        << type << ":" << id << "." << int(f);
                }
            }
        }
    }
};

// The bulk load gives every list what loading one reference at a time gives
// it, after every range, in every order, also when merging into a database
// that holds other references already.
TEST_F(DumpLinks, BulkLoadMatchesOneReferenceAtATime) {
    add_types(db_);
    ASSERT_NO_FATAL_FAILURE(scramble(db_, 1, 900));
    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    std::vector<Range> ranges;
    ASSERT_NO_FATAL_FAILURE(save_ranges(&ranges));
    std::vector<size_t> order(ranges.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    for (int trial = 0; trial < 6; trial++) {
        SCOPED_TRACE(trial);
        if (trial) std::shuffle(order.begin(), order.end(), std::mt19937(trial));
        WexilDb *bulk = wexil_db_create(), *single = wexil_db_create();
        ASSERT_EQ(load_common(bulk, path("common")).rc, 0);
        ASSERT_EQ(load_common(single, path("common")).rc, 0);
        if (trial >= 3) { // a merge: other references first, the same on both
            ASSERT_NO_FATAL_FAILURE(scramble(bulk, 7 + trial, 300));
            ASSERT_NO_FATAL_FAILURE(scramble(single, 7 + trial, 300));
        }
        for (size_t i : order) {
            SCOPED_TRACE(ranges[i].file);
            Load l = load_range(bulk, path(ranges[i].file));
            ASSERT_EQ(l.rc, 0) << l.log;
            ASSERT_NO_FATAL_FAILURE(load_one_by_one(single, read_body(path(ranges[i].file))));
            ASSERT_NO_FATAL_FAILURE(expect_same_links(bulk, single));
        }
        if (trial < 3) {
            ASSERT_NO_FATAL_FAILURE(expect_same_links(db_, bulk, false));
        }
        wexil_db_destroy(bulk);
        wexil_db_destroy(single);
    }
}

// Ranges loaded together give what loading them one by one in the same
// order gives: the same lists in the same order, metadata shared by both
// ends, node and range hashes, and saved bytes. Covered: both types naming
// each other, edge metadata, single references, merges into references made
// before, lists that earlier ranges filled in part (some ranges loaded alone
// first), and batches written out early (a small bound on pending links).
TEST_F(DumpLinks, RangesLoadedTogetherAsOneByOne) {
    add_types(db_);
    ASSERT_NO_FATAL_FAILURE(scramble(db_, 2, 900));
    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    std::vector<Range> ranges;
    ASSERT_NO_FATAL_FAILURE(save_ranges(&ranges));
    // Every range of both databases saved again: the same bytes, the same hashes.
    auto expect_same_saves = [&](WexilDb *a, WexilDb *b) {
        for (const Range &r : ranges) {
            WexilHash128 ha, hb;
            ASSERT_EQ(wexil_dump_save_range(a, wexil_get_type_by_index(a, r.type), path("sa").c_str(), r.start,
                                            r.start + BLOCK - 1, &ha),
                      0);
            ASSERT_EQ(wexil_dump_save_range(b, wexil_get_type_by_index(b, r.type), path("sb").c_str(), r.start,
                                            r.start + BLOCK - 1, &hb),
                      0);
            EXPECT_TRUE(ha == hb) << r.file;
            EXPECT_TRUE(read_body(path("sa")) == read_body(path("sb"))) << r.file;
        }
    };
    const struct {
        unsigned seed;   // 0: saved order, else shuffled
        size_t alone;    // ranges loaded one by one into both first
        bool merge;      // other references made first, the same on both
        size_t bound;    // pending links at most (0: the default)
    } trials[] = {
        {0, 0, false, 0}, {0, 0, false, 3}, {1, 0, false, 0}, {2, 0, false, 1},
        {3, 2, false, 0}, {4, 3, true, 0},  {5, 0, true, 7},  {6, 1, true, 0},
    };
    for (const auto &t : trials) {
        SCOPED_TRACE(testing::Message() << "seed " << t.seed << ", alone " << t.alone << ", merge " << t.merge
                                        << ", bound " << t.bound);
        std::vector<size_t> order(ranges.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        if (t.seed) std::shuffle(order.begin(), order.end(), std::mt19937(t.seed));
        WexilDb *multi = wexil_db_create(), *single = wexil_db_create();
        ASSERT_EQ(load_common(multi, path("common")).rc, 0);
        ASSERT_EQ(load_common(single, path("common")).rc, 0);
        if (t.merge) {
            ASSERT_NO_FATAL_FAILURE(scramble(multi, 40 + t.seed, 300));
            ASSERT_NO_FATAL_FAILURE(scramble(single, 40 + t.seed, 300));
        }
        std::vector<std::string> names;
        for (size_t k = 0; k < order.size(); k++) {
            const std::string &f = ranges[order[k]].file;
            if (k < t.alone) {
                ASSERT_EQ(load_range(multi, path(f)).rc, 0);
            } else {
                names.push_back(path(f));
            }
            ASSERT_EQ(load_range(single, path(f)).rc, 0);
        }
        std::vector<const char *> argv;
        for (const std::string &f : names) argv.push_back(f.c_str());
        dump_set_pending_link_bound(t.bound);
        std::vector<char> log(4096, '\0');
        const int rc = wexil_dump_load_ranges(multi, argv.data(), argv.size(), log.data(), log.size());
        dump_set_pending_link_bound(0);
        ASSERT_EQ(rc, 0) << log.data();
        ASSERT_NO_FATAL_FAILURE(expect_same_links(multi, single));
        ASSERT_NO_FATAL_FAILURE(expect_same_saves(multi, single));
        if (!t.merge) {
            ASSERT_NO_FATAL_FAILURE(expect_same_links(db_, multi, false));
        }
        wexil_db_destroy(multi);
        wexil_db_destroy(single);
    }
}

// A damaged range among several: the load stops there, with the ranges
// before it in and no half link, exactly as loading them one by one up to
// the damaged one leaves the database.
TEST_F(DumpLinks, RangesLoadedTogetherStopAtADamagedOne) {
    add_types(db_);
    ASSERT_NO_FATAL_FAILURE(scramble(db_, 3, 900));
    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    WexilTypeEntry *t1 = wexil_get_type_by_index(db_, 1), *t2 = wexil_get_type_by_index(db_, 2);
    ASSERT_EQ(wexil_dump_save_range(db_, t2, path("a").c_str(), 1, BLOCK, nullptr), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, t1, path("b").c_str(), 1, BLOCK, nullptr), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, t1, path("c").c_str(), BLOCK + 1, 2 * BLOCK, nullptr), 0);
    const std::string body = read_body(path("b"));
    const std::string a = path("a"), cut = path("cut"), c = path("c");
    const char *names[] = {a.c_str(), cut.c_str(), c.c_str()};
    for (size_t at = 20; at < body.size(); at += 7) {
        if (!sweep::keeps(at)) continue;
        SCOPED_TRACE(at);
        std::string damaged = body.substr(0, at);
        if (at % 2) {
            damaged = body;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x5a); // a flipped byte, not always damage
        }
        write_body(cut, damaged);
        WexilDb *multi = wexil_db_create(), *single = wexil_db_create();
        ASSERT_EQ(load_common(multi, path("common")).rc, 0);
        ASSERT_EQ(load_common(single, path("common")).rc, 0);
        std::vector<char> log(4096, '\0');
        const int rc = wexil_dump_load_ranges(multi, names, 3, log.data(), log.size());
        int one = 0;
        for (const char *f : names)
            if ((one = load_range(single, f).rc) != 0) break;
        EXPECT_EQ(rc, one);
        if (rc) {
            EXPECT_NE(log[0], '\0');
        }
        ASSERT_NO_FATAL_FAILURE(expect_same_links(multi, multi));
        ASSERT_NO_FATAL_FAILURE(expect_same_links(multi, single));
        wexil_db_destroy(multi);
        wexil_db_destroy(single);
    }
    // No name, no load.
    const char *none[] = {a.c_str(), nullptr};
    WexilDb *db = wexil_db_create();
    ASSERT_EQ(load_common(db, path("common")).rc, 0);
    EXPECT_EQ(wexil_dump_load_ranges(db, none, 2, nullptr, 0), WEXIL_EINVAL);
    EXPECT_EQ(wexil_node_count(wexil_get_type_by_index(db, 2)), 0u);
    EXPECT_EQ(wexil_dump_load_ranges(db, nullptr, 0, nullptr, 0), 0);
    wexil_db_destroy(db);
}

// A range that fails part way leaves no half link: whatever references it
// made have both their ends, with one metadata container between them.
TEST_F(DumpLinks, FailedRangeLeavesBothEndsOfEveryReference) {
    add_types(db_);
    ASSERT_NO_FATAL_FAILURE(scramble(db_, 3, 900));
    ASSERT_EQ(wexil_dump_save_common(db_, path("common").c_str()), 0);
    ASSERT_EQ(wexil_dump_save_range(db_, wexil_get_type_by_index(db_, 1), path("r").c_str(), 1, BLOCK, nullptr), 0);
    const std::string body = read_body(path("r"));
    for (size_t cut = 40; cut < body.size(); cut += 53) {
        SCOPED_TRACE(cut);
        write_body(path("cut"), body.substr(0, cut));
        WexilDb *db = wexil_db_create();
        ASSERT_EQ(load_common(db, path("common")).rc, 0);
        Load l = load_range(db, path("cut"));
        EXPECT_LT(l.rc, 0);
        ASSERT_NO_FATAL_FAILURE(expect_same_links(db, db));
        wexil_db_destroy(db);
    }
}

// Save, load, save again: every test database comes back to the same bytes,
// every file of it, whichever order its ranges are loaded in.
TEST_F(DumpLinks, SaveLoadSaveIsByteIdentical) {
    struct Fixture {
        const char *name;
        std::function<void(WexilDb *)> build;
    };
    const Fixture fixtures[] = {
        {"every field kind", [](WexilDb *db) {
             add_type(db, 1, PERSON);
             add_type(db, 2, GROUP);
             populate(db);
         }},
        {"references inside and between types", [](WexilDb *db) {
             add_types(db);
             scramble(db, 5, 1200);
         }},
        {"graph of the reliability tests", [](WexilDb *db) {
             rel::add_graph_types(db);
             rel::build_graph(db, 300, 12, 60, 4);
         }},
    };
    // One file per non-empty block of every type, then the common dump.
    auto save_all = [this](WexilDb *db, const std::string &tag) {
        std::vector<std::string> files;
        SVectorIterator it;
        SVector_ForeachBegin(&it, &db->types);
        while (void *word = SVector_Foreach(&it)) {
            WexilTypeEntry *te = tagged_type_entry(word);
            const uint32_t cap = wexil_get_block_capacity(te);
            WexilNode *max = wexil_max_node(te);
            for (uint32_t start = 1; max && start <= wexil_get_node_id(max); start += cap) {
                const std::string f = tag + "_" + std::to_string(te->type) + "_" + std::to_string(start);
                EXPECT_EQ(wexil_dump_save_range(db, te, path(f).c_str(), start, start + cap - 1, nullptr), 0);
                files.push_back(f);
            }
        }
        EXPECT_EQ(wexil_dump_save_common(db, path(tag + "_common").c_str()), 0);
        return files;
    };
    for (const Fixture &fx : fixtures) {
        SCOPED_TRACE(fx.name);
        WexilDb *db = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(fx.build(db));
        const std::vector<std::string> first = save_all(db, "a");
        wexil_db_destroy(db);
        for (bool reverse : {false, true}) {
            WexilDb *again = wexil_db_create();
            ASSERT_EQ(load_common(again, path("a_common")).rc, 0);
            std::vector<std::string> order = first;
            if (reverse) std::reverse(order.begin(), order.end());
            for (const std::string &f : order) {
                Load l = load_range(again, path(f));
                ASSERT_EQ(l.rc, 0) << f << ": " << l.log;
            }
            const std::vector<std::string> second = save_all(again, "b");
            ASSERT_EQ(second.size(), first.size());
            for (size_t i = 0; i < first.size(); i++)
                EXPECT_TRUE(rel::read_file(path(first[i])) == rel::read_file(path(second[i]))) << first[i];
            EXPECT_TRUE(rel::read_file(path("a_common")) == rel::read_file(path("b_common")));
            wexil_db_destroy(again);
        }
    }
}

} // namespace
