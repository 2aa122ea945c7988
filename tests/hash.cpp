// Content hashes: the exact byte stream of each field kind, node and range
// hashes against XXH3 over hand-built input, the block rule of the range's
// first node, and the never-zero digest (forced through the digest seam).
#include <gtest/gtest.h>

#include <xxhash.h>

#include <string>
#include <vector>

#include "schema_builder.hpp"
#include "wexil/wexil.h"
#include "wexil/wexil_refs.h"
#include "hash/hash128.hpp"
#include "store/alias.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

WexilHash128 xxh(const Bytes &b) {
    XXH128_hash_t h = XXH3_128bits(b.data(), b.size());
    return WexilHash128{h.low64, h.high64};
}

void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_digest(Bytes &b, WexilHash128 h) {
    for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(h.low >> (8 * i)));
    for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(h.high >> (8 * i)));
}

bool operator==(WexilHash128 a, WexilHash128 b) { return a.low == b.low && a.high == b.high; }

// A string or text wire value: language, marker, payload, then the caller's CRC.
Bytes wire(uint8_t lang, const std::string &payload, uint32_t crc) {
    Bytes b;
    b.reserve(payload.size() + 6);
    b.push_back(lang);
    b.push_back(0);
    for (char c : payload) b.push_back(static_cast<uint8_t>(c));
    put32(b, crc);
    return b;
}

class Hash : public testing::Test {
protected:
    void SetUp() override { db_ = wexil_db_create(); }
    void TearDown() override { wexil_db_destroy(db_); }

    WexilTypeEntry *type(uint16_t id, const SchemaBuf &sb) {
        EXPECT_EQ(wexil_db_create_type(db_, id, sb.data(), sb.size()), 0);
        return wexil_get_type_by_index(db_, id);
    }
    WexilHash128 fields_hash(WexilTypeEntry *te, WexilNode *n) {
        return wexil_fields_hash(db_, wexil_get_fields_schema_by_te(te), wexil_get_node_fields(n));
    }

    // The range hash of [start, end] is the hash of its nodes' hashes in
    // ascending id (0 for no node).
    void expect_range_of_node_hashes(WexilTypeEntry *te, uint32_t start, uint32_t end) {
        Bytes digests;
        for (WexilNode *n = wexil_nfind_node(te, start); n && wexil_get_node_id(n) <= end; n = wexil_next_node(te, n))
            put_digest(digests, wexil_node_hash(db_, te, n));
        WexilHash128 expect = digests.empty() ? WexilHash128{0, 0} : xxh(digests);
        EXPECT_TRUE(wexil_node_hash_range(db_, te, start, end) == expect) << start << ".." << end;
    }

    WexilDb *db_ = nullptr;
};

TEST_F(Hash, NodeWithoutFieldsHashesItsId) {
    WexilTypeEntry *te = type(1, SchemaBuf(100, 0, 0));
    WexilNode *n = wexil_upsert_node(te, 5);
    EXPECT_TRUE(wexil_node_hash(db_, te, n) == xxh({5, 0, 0, 0}));
    // The caller's state is left holding the node's input.
    XXH3_state_t *st = XXH3_createState();
    XXH3_128bits_reset(st);
    XXH3_128bits_update(st, "junk", 4);
    WexilHash128 h = wexil_node_hash_update(db_, te, n, st);
    EXPECT_TRUE(h == xxh({5, 0, 0, 0}));
    EXPECT_TRUE(wexil_hash_digest_zig(st) == h);
    XXH3_freeState(st);
}

TEST_F(Hash, FieldsWithoutStorageFeedOneZeroByteEach) {
    WexilTypeEntry *te = type(1, SchemaBuf(100, 3, 0).micro_buffer(4).string(0).weak(6, 1));
    WexilNode *n = wexil_upsert_node(te, 1);
    EXPECT_TRUE(fields_hash(te, n) == xxh({0, 0, 0}));
}

// Every non-reference kind, with the exact bytes it feeds.
TEST_F(Hash, ByteStreamOfEachFieldKind) {
    WexilTypeEntry *te = type(1, SchemaBuf(100, 8, 1)
                                     .micro_buffer(3)   // 0, fixed: always has storage
                                     .string(0)         // 1
                                     .string(10)        // 2, fixed-length string
                                     .text()            // 3
                                     .weak(6, 1)        // 4
                                     .weak(7, 1)        // 5
                                     .aliases()         // 6
                                     .string(0));       // 7, given storage but never built
    WexilNode *n = wexil_upsert_node(te, 9);
    auto fs = [&](uint8_t i) { return wexil_get_fs_by_te_field(te, i); };
    ASSERT_EQ(wexil_fields_set(db_, n, fs(0), "abc", 3), 0);
    Bytes s1 = wire(0, "hello", 0x11223344);
    ASSERT_EQ(wexil_fields_set(db_, n, fs(1), s1.data(), s1.size()), 0);
    Bytes s2 = wire(0, "fix", 0xA1A2A3A4);
    ASSERT_EQ(wexil_fields_set(db_, n, fs(2), s2.data(), s2.size()), 0);
    Bytes t1 = wire(WEXIL_LANG_EN, "one", 0x01020304), t2 = wire(WEXIL_LANG_DE, "zwei", 0x05060708);
    ASSERT_EQ(wexil_fields_set_text(n, fs(3), t1.data(), t1.size()), 0);
    ASSERT_EQ(wexil_fields_set_text(n, fs(3), t2.data(), t2.size()), 0);
    WexilNodeWeakReference w{0};
    ASSERT_EQ(wexil_fields_set(db_, n, fs(4), &w, sizeof w), 0); // id 0 still feeds its 4 bytes
    uint32_t ids[] = {7, 3, 7};
    ASSERT_EQ(wexil_fields_set(db_, n, fs(5), ids, sizeof ids), 0);
    ASSERT_EQ(wexil_fields_ensure(wexil_get_node_fields(n), fs(6)), nullptr); // alias fields get no storage
    ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(n), fs(7)), nullptr);
    wexil_set_alias(wexil_get_aliases(te, 6), 9, "nine", 4);

    Bytes f = {'a', 'b', 'c'};
    put32(f, 0x11223344);
    put32(f, 0xA1A2A3A4);
    put32(f, 0x01020304);
    put32(f, 0x05060708);
    put32(f, 0);
    for (uint32_t id : ids) put32(f, id);
    // field 6: an alias field without storage feeds one zero byte; field 7: CRC 0
    f.push_back(0);
    put32(f, 0);
    EXPECT_TRUE(fields_hash(te, n) == xxh(f));

    Bytes node = {9, 0, 0, 0};
    node.insert(node.end(), f.begin(), f.end());
    node.insert(node.end(), {'n', 'i', 'n', 'e'});
    EXPECT_TRUE(wexil_node_hash(db_, te, n) == xxh(node));
}

TEST_F(Hash, StringsHashByTheirStoredCrc) {
    WexilTypeEntry *te = type(1, SchemaBuf(100, 1, 0).string(0));
    const WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, 0);
    WexilNode *a = wexil_upsert_node(te, 1), *b = wexil_upsert_node(te, 2), *c = wexil_upsert_node(te, 3);
    Bytes va = wire(0, "alpha", 42), vb = wire(0, "a different text", 42), vc = wire(0, "alpha", 43);
    ASSERT_EQ(wexil_fields_set(db_, a, fs, va.data(), va.size()), 0);
    ASSERT_EQ(wexil_fields_set(db_, b, fs, vb.data(), vb.size()), 0);
    ASSERT_EQ(wexil_fields_set(db_, c, fs, vc.data(), vc.size()), 0);
    EXPECT_TRUE(fields_hash(te, a) == fields_hash(te, b));
    EXPECT_FALSE(fields_hash(te, a) == fields_hash(te, c));
}

TEST_F(Hash, EqualContentEqualHashAndAnyChangeDiffers) {
    WexilTypeEntry *te = type(1, SchemaBuf(100, 3, 0).micro_buffer(2).weak(7, 1).alias());
    WexilNode *a = wexil_upsert_node(te, 1), *b = wexil_upsert_node(te, 2);
    auto fs = [&](uint8_t i) { return wexil_get_fs_by_te_field(te, i); };
    for (WexilNode *n : {a, b}) {
        ASSERT_EQ(wexil_fields_set(db_, n, fs(0), "xy", 2), 0);
        uint32_t id = 4;
        ASSERT_EQ(wexil_fields_set(db_, n, fs(1), &id, 4), 0);
    }
    EXPECT_TRUE(fields_hash(te, a) == fields_hash(te, b));
    // Same fields, different ids.
    EXPECT_FALSE(wexil_node_hash(db_, te, a) == wexil_node_hash(db_, te, b));

    WexilHash128 before = wexil_node_hash(db_, te, a);
    WexilHash128 range_before = wexil_node_hash_range(db_, te, 1, 100);
    wexil_set_alias(wexil_get_aliases(te, 2), 1, "a", 1);
    EXPECT_FALSE(wexil_node_hash(db_, te, a) == before);
    EXPECT_FALSE(wexil_node_hash_range(db_, te, 1, 100) == range_before);
    EXPECT_TRUE(fields_hash(te, a) == fields_hash(te, b)); // aliases are not fields

    before = wexil_node_hash(db_, te, a);
    ASSERT_EQ(wexil_fields_set(db_, a, fs(0), "xz", 2), 0);
    EXPECT_FALSE(wexil_node_hash(db_, te, a) == before);
    before = wexil_node_hash(db_, te, a);
    uint32_t id = 5;
    ASSERT_EQ(wexil_fields_set(db_, a, fs(1), &id, 4), 0);
    EXPECT_FALSE(wexil_node_hash(db_, te, a) == before);
}

TEST_F(Hash, RangeHashIsTheHashOfNodeDigests) {
    WexilTypeEntry *te = type(1, SchemaBuf(100, 1, 0).micro_buffer(1));
    for (uint32_t id : {1u, 2u, 3u}) {
        WexilNode *n = wexil_upsert_node(te, id);
        uint8_t v = static_cast<uint8_t>(id * 10);
        ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te, 0), &v, 1), 0);
    }
    WexilHash128 zero{0, 0};
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 3, 2) == zero);
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 4, 100) == zero);

    Bytes one;
    put_digest(one, wexil_node_hash(db_, te, wexil_find_node(te, 2)));
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 2, 2) == xxh(one));

    Bytes all;
    for (uint32_t id : {1u, 2u, 3u}) put_digest(all, wexil_node_hash(db_, te, wexil_find_node(te, id)));
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 1, 3) == xxh(all));
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 1, UINT32_MAX) == xxh(all));
}

// Pieces of every short length fed into a state that is already partly
// full, so that some land in its buffer and some run past its end: the
// result is XXH3 of the same bytes in one piece.
TEST_F(Hash, PiecesOfAnyLengthAtAnyBufferFill) {
    for (uint8_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 200}) {
        WexilTypeEntry *te = type(len, SchemaBuf(100, 3, 1).micro_buffer(len).weak(6, 1).string(0));
        WexilNode *n = wexil_upsert_node(te, 1);
        Bytes mb(len);
        for (uint8_t i = 0; i < len; i++) mb[i] = static_cast<uint8_t>(i * 37 + len);
        ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te, 0), mb.data(), len), 0);
        WexilNodeWeakReference w{0x01020304};
        ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te, 1), &w, sizeof w), 0);
        Bytes str = wire(0, "s", 0xA0B0C0D0);
        ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te, 2), str.data(), str.size()), 0);
        std::vector<size_t> fills = {0, 1, 100, 200, 1000};
        for (size_t f = 230; f <= 260; f++) fills.push_back(f);
        XXH3_state_t *st = XXH3_createState();
        for (size_t fill : fills) {
            Bytes expect(fill, 0x5a);
            XXH3_128bits_reset(st);
            XXH3_128bits_update(st, expect.data(), expect.size());
            wexil_fields_hash_update(st, db_, wexil_get_fields_schema_by_te(te), wexil_get_node_fields(n));
            expect.insert(expect.end(), mb.begin(), mb.end());
            put32(expect, 0x01020304);
            put32(expect, 0xA0B0C0D0);
            XXH128_hash_t h = XXH3_128bits_digest(st);
            EXPECT_TRUE((WexilHash128{h.low64, h.high64}) == xxh(expect)) << int(len) << " after " << fill;
        }
        XXH3_freeState(st);
    }
}

// The range walk finds alias chains by moving through the alias sets beside
// the nodes; each node's share must be what its own hash finds by search,
// also where names belong to ids without a node and where the range starts
// in the middle of a set.
TEST_F(Hash, RangeWalkFindsTheSameAliasesAsTheNodeHash) {
    WexilTypeEntry *te = type(1, SchemaBuf(10, 3, 0).aliases().micro_buffer(1).alias());
    for (uint32_t id : {1u, 2u, 3u, 4u, 6u, 12u, 25u}) {
        WexilNode *n = wexil_upsert_node(te, id);
        uint8_t v = static_cast<uint8_t>(id);
        ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te, 1), &v, 1), 0);
    }
    WexilAliases *many = wexil_get_aliases(te, 0), *one = wexil_get_aliases(te, 2);
    const struct {
        WexilAliases *set;
        uint32_t id;
        const char *name;
    } names[] = {{many, 2, "b"}, {many, 3, "c1"}, {many, 3, "c2"}, {many, 3, "c3"}, {many, 5, "no node"},
                 {many, 12, "l"}, {many, 30, "past"}, {one, 1, "a"}, {one, 4, "dddd"}, {one, 11, "x"},
                 {one, 25, "y"}};
    for (const auto &a : names) wexil_set_alias(a.set, a.id, a.name, strlen(a.name));
    const struct {
        uint32_t start, end;
    } ranges[] = {{1, 100}, {3, 4}, {4, 12}, {5, 10}, {11, 30}, {2, 2}};
    for (const auto &r : ranges) expect_range_of_node_hashes(te, r.start, r.end);
}

// Across the end of the alias head table (a set with few names keeps it at
// its first size and puts the heads of later ids in its tree): nodes with
// and without names alternate, in both sets, and names of ids without a
// node lie in between. Every range hashes as the node hashes of its nodes.
TEST_F(Hash, RangeWalkAcrossTheAliasHeadTableEnd) {
    WexilTypeEntry *te = type(1, SchemaBuf(64, 3, 0).aliases().micro_buffer(1).alias());
    WexilAliases *many = wexil_get_aliases(te, 0), *one = wexil_get_aliases(te, 2);
    for (uint32_t id = 1000; id <= 1060; id++) {
        if (id % 7 == 3) continue; // no node; some of these still get a name
        WexilNode *n = wexil_upsert_node(te, id);
        uint8_t v = static_cast<uint8_t>(id);
        ASSERT_EQ(wexil_fields_set(db_, n, wexil_get_fs_by_te_field(te, 1), &v, 1), 0);
    }
    for (uint32_t id = 1000; id <= 1060; id++) {
        const std::string name = std::to_string(id);
        if (id % 3 == 0) wexil_set_alias(many, id, name.data(), name.size());
        if (id % 6 == 0) wexil_set_alias(many, id, (name + "b").data(), name.size() + 1);
        if (id % 4 == 1) wexil_set_alias(one, id, (name + "o").data(), name.size() + 1);
    }
    ASSERT_EQ(many->head_cap, ALIAS_HEADS_MIN);
    const struct {
        uint32_t start, end;
    } ranges[] = {{1, 2000}, {1000, 1023}, {1020, 1030}, {1024, 1060}, {1031, 1031}, {1040, 1050}};
    for (const auto &r : ranges) expect_range_of_node_hashes(te, r.start, r.end);
}

TEST_F(Hash, RangeFirstNodeIsLookedForInTheBlockOfStartOnly) {
    WexilTypeEntry *te = type(1, SchemaBuf(10, 0, 0));
    wexil_upsert_node(te, 5);
    wexil_upsert_node(te, 25);
    WexilHash128 zero{0, 0};
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 6, 30) == zero);
    Bytes b;
    put_digest(b, wexil_node_hash(db_, te, wexil_find_node(te, 25)));
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 21, 30) == xxh(b));
    // From the block of 5 on, the walk crosses into later blocks.
    Bytes both;
    put_digest(both, wexil_node_hash(db_, te, wexil_find_node(te, 5)));
    put_digest(both, wexil_node_hash(db_, te, wexil_find_node(te, 25)));
    EXPECT_TRUE(wexil_node_hash_range(db_, te, 1, 30) == xxh(both));
}

// The zero digest cannot be produced on purpose; the seam forces it.
int zero_digests_left;
XXH128_hash_t forced_zero_digest(const XXH3_state_t *state) {
    if (zero_digests_left > 0) {
        zero_digests_left--;
        return XXH128_hash_t{0, 0};
    }
    return XXH3_128bits_digest(state);
}

TEST(HashDigest, ZeroDigestIsFedTheValueOneUntilNotZero) {
    XXH3_state_t *st = XXH3_createState();
    for (int zeros : {0, 1, 3}) {
        XXH3_128bits_reset(st);
        XXH3_128bits_update(st, "abc", 3);
        zero_digests_left = zeros;
        WexilHash128 h = hash_digest_nonzero(st, forced_zero_digest);
        Bytes expect = {'a', 'b', 'c'};
        for (int i = 0; i < zeros; i++) expect.insert(expect.end(), {1, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_TRUE(h == xxh(expect)) << zeros;
        EXPECT_FALSE(wexil_hash128_is_zero(h));
    }
    XXH3_128bits_reset(st);
    WexilHash128 empty = wexil_hash_digest_zig(st);
    EXPECT_TRUE(empty == xxh({}));
    EXPECT_FALSE(wexil_hash128_is_zero(empty));
    XXH3_freeState(st);
}

} // namespace

namespace {

// References feed destination ids in list order, each followed by its edge
// metadata; the metadata is part of both nodes' hashes.
TEST_F(Hash, ReferencesFeedIdsInListOrderWithTheirMetadata) {
    Bytes edge = SchemaBuf(0, 1, 0).micro_buffer(2).bytes();
    WexilTypeEntry *s = type(1, SchemaBuf(100, 2, 0)
                                    .ref(WEXIL_FIELD_TYPE_REFERENCES, 2, 0, 0, edge)
                                    .ref(WEXIL_FIELD_TYPE_REFERENCE, 2, 1));
    WexilTypeEntry *d = type(2, SchemaBuf(100, 2, 0)
                                    .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 0)
                                    .ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 1));
    WexilNode *src = wexil_upsert_node(s, 1), *d7 = wexil_upsert_node(d, 7), *d3 = wexil_upsert_node(d, 3);
    const WexilFieldSchema *refs = wexil_get_fs_by_te_field(s, 0), *single = wexil_get_fs_by_te_field(s, 1);
    ASSERT_EQ(wexil_fields_references_insert(db_, src, refs, -1, 0, d, d7, nullptr), 0);
    ASSERT_EQ(wexil_fields_references_insert(db_, src, refs, -1, 0, d, d3, nullptr), 0);
    // The single field never had storage: one zero byte.
    EXPECT_TRUE(fields_hash(s, src) == xxh({7, 0, 0, 0, 3, 0, 0, 0, 0}));
    ASSERT_EQ(wexil_fields_references_swap(src, refs, 0, 1), 0);
    EXPECT_TRUE(fields_hash(s, src) == xxh({3, 0, 0, 0, 7, 0, 0, 0, 0}));

    // Set, then emptied: the field keeps its storage but hashes as one that
    // never had any (a dump cannot carry that storage on the side that does
    // not save the pair).
    ASSERT_EQ(wexil_fields_reference_set(db_, src, single, d7, nullptr), 0);
    EXPECT_TRUE(fields_hash(s, src) == xxh({3, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0}));
    ASSERT_EQ(wexil_fields_del(db_, src, single), 0);
    EXPECT_NE(wexil_fields_get_info(wexil_get_node_fields(src), 1), 0u);
    EXPECT_TRUE(fields_hash(s, src) == xxh({3, 0, 0, 0, 7, 0, 0, 0, 0}));

    WexilHash128 d3_before = wexil_node_hash(db_, d, d3);
    WexilNodeReferences *r = wexil_fields_get_references(db_, src, refs);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(wexil_fields_set_reference_meta(db_, src, &r->refs[0], wexil_get_edge_field_constraint(
                                                  wexil_get_fs_by_te_field(s, 0)), 0, "mx", 2), 0);
    // Metadata follows its reference's id, on the source side and on the
    // destination side (which borrows the edge schema).
    EXPECT_TRUE(fields_hash(s, src) == xxh({3, 0, 0, 0, 'm', 'x', 7, 0, 0, 0, 0}));
    EXPECT_TRUE(fields_hash(d, d3) == xxh({1, 0, 0, 0, 'm', 'x', 0}));
    EXPECT_FALSE(wexil_node_hash(db_, d, d3) == d3_before);
}

} // namespace
