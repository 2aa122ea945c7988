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
#include <string>
#include <tuple>
#include <vector>

#include <xxhash.h>

#include "base/common.hpp"
#include "store/db.hpp"
#include "io/dump.hpp"
#include "io/io.hpp"
#include "schema_builder.hpp"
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
    Body e;
    e.u32(DUMP_SCHEMA_MAGIC).u32(2);
    e.u16(4).u32(static_cast<uint32_t>(b.size())).bytes(b.bytes());
    e.u16(9).u32(static_cast<uint32_t>(a.size())).bytes(a.bytes());
    e.u32(DUMP_EXPIRE_MAGIC).u32(3);
    e.u16(4).u32(2).u64(10).u16(9).u32(1).u64(20).u16(4).u32(3).u64(20);
    EXPECT_EQ(read_body(path("c")), e.b);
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
    for (const std::string *body : {&range_, &common_}) {
        for (size_t len = 0; len < body->size(); len++) {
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
        {"range marker", set8(0, 0), "Ivalid types magic"},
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
        // A section's result is its last record's: a bad marker between two
        // good records is logged and the values stay loaded.
        {"field end marker", set8(f0_end + 3, 0), "Invalid field end magic for 5:3.0", 0},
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
        {"expiry marker", set8(expire, 0), "Ivalid types magic"},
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

// Single bytes changed anywhere: any result but a crash or a leak.
TEST_F(DumpDamage, AnyByteChanged) {
    for (size_t off = 0; off < range_.size(); off++) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            std::string b = range_;
            b[off] = static_cast<char>(b[off] ^ mask);
            (void)try_range(b);
        }
    }
    for (size_t off = 0; off < common_.size(); off++) {
        std::string b = common_;
        b[off] = static_cast<char>(b[off] ^ 0xFF);
        (void)try_common(b);
    }
}

// References that no writer accepts, as a damaged file can name them.
TEST_F(Dump, ReferencesTheWritersRefuse) {
    WexilDb *db = wexil_db_create();
    // 10: a references field that is its own inverse; 11 -> 12 whose inverse
    // field is a string; 13 -> an unregistered type; 14: a reference without
    // edge schema; 15 <-> 16 single references.
    add_type(db, 10, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 10, 0));
    add_type(db, 11, SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 12, 0));
    add_type(db, 12, SchemaBuf(100, 1, 0).string(0));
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
    EXPECT_EQ(wexil_node_count(wexil_get_type_by_index(db, 12)), 1u); // created before the refusal
    wexil_db_destroy(db);
}

} // namespace
