// Field containers: storage placement and growth, the block limits, the set
// dispatch, raw views, deletion and destruction; weak references, strings and
// texts, and wire values that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "mem/alloc.hpp"
#include "store/db.hpp"
#include "store/fields.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_fields.h"
#include "wexil/wexil_lang.h"
#include "wexil/wexil_node.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A string or text wire value: language, marker, payload, then the CRC as given.
Bytes wire(uint8_t lang, uint8_t marker, const std::string &payload, uint32_t crc = 0xA1B2C3D4u) {
    // The size is 2 + payload + 4, so "hello" gives 11 bytes and an empty payload gives 6, the
    // shortest string or text value the setters accept in these tests.
    Bytes b(2 + payload.size() + 4);
    b[0] = lang;
    b[1] = marker;
    for (size_t i = 0; i < payload.size(); i++) b[2 + i] = static_cast<uint8_t>(payload[i]);
    // The CRC goes in lowest byte first, so 0xCAFEBABE ends the value as BE BA FE CA. It is not
    // computed from the content, which is why a test can tell a CRC that was stored as given from
    // one that was recalculated.
    for (size_t i = 0; i < 4; i++) b[2 + payload.size() + i] = static_cast<uint8_t>(crc >> (8 * i));
    return b;
}

// Packs the ids as consecutive 32-bit words in the host's byte order, the form the weak reference
// setters take: two ids give 8 bytes.
Bytes ids(std::initializer_list<uint32_t> v) {
    Bytes b(v.size() * 4);
    memcpy(b.data(), v.begin(), b.size());
    return b;
}

// Exactly sized heap copy, so that the sanitizer sees any read past the value.
std::unique_ptr<uint8_t[]> exact(const Bytes &b) {
    // The length travels separately, so the single byte allocated for an empty value is not part
    // of it. The copy below is skipped for an empty vector because its data pointer may be null,
    // which memcpy does not allow.
    auto p = std::make_unique<uint8_t[]>(b.size() ? b.size() : 1);
    if (!b.empty()) memcpy(p.get(), b.data(), b.size());
    return p;
}

// Copies the viewed bytes out, so a result can still be compared after the block has moved or the
// field has been overwritten. A view with length 0 gives an empty vector.
Bytes raw_bytes(WexilFieldsPointer r) { return Bytes(r.base + r.off, r.base + r.off + r.len); }

// These are field indexes into type 1, so their order must match the order in which the fixture's
// constructor adds the fields: MB8 is 0, ALIAS is 6 and MB5 is 7.
enum : uint8_t { MB8, STR, FIX10, TEXT, WREF, WREFS, ALIAS, MB5 };

// Each test runs on a fresh instance with its own database, so no test sees storage left by
// another. The member initialisers run in declaration order before the constructor body, so db
// exists by the time the types are created.
struct Fields : ::testing::Test {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    WexilTypeEntry *dst_te = nullptr;
    WexilNode *node = nullptr;

    Fields() {
        // Type 1: no fixed fields, one of every kind that lives in a container.
        SchemaBuf s(65536, 8, 0);
        // The 2 given to both weak fields names type 2 as their target. That type is created only
        // afterwards, so creating type 1 must not require the target to exist yet.
        s.micro_buffer(8).string(0).string(10).text().weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, 2)
            .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, 2).alias().micro_buffer(5);
        EXPECT_EQ(wexil_db_create_type(db, 1, s.data(), s.size()), 0);
        // Type 2 supplies the nodes that the weak reference test points at.
        SchemaBuf d(65536, 1, 1);
        d.micro_buffer(4);
        EXPECT_EQ(wexil_db_create_type(db, 2, d.data(), d.size()), 0);
        te = wexil_get_type_by_index(db, 1);
        dst_te = wexil_get_type_by_index(db, 2);
        node = wexil_upsert_node(te, 1);
    }
    // Destroying the database also frees the nodes and their field values, so tests need not
    // delete what they set. It does not use the node pointer, so a test may delete that node
    // itself.
    ~Fields() override { wexil_db_destroy(db); }

    const WexilFieldSchema *fs(uint8_t i) { return wexil_get_fs_by_te_field(te, i); }
    WexilFields *fields() { return wexil_get_node_fields(node); }
    // The heap copy is gone once this returns. A field must therefore have copied what it keeps,
    // or later reads of it would touch freed memory.
    int set(uint8_t f, const Bytes &v) {
        auto p = exact(v);
        return wexil_fields_set(db, node, fs(f), p.get(), v.size());
    }
    WexilFieldInfo info(uint8_t f) { return wexil_fields_get_info(fields(), f); }
    // The info word holds the offset in 8-byte units above the in-use bit, so a stored 3 means
    // byte 24. A field without storage also yields 0 here, the same as the first slice, so check
    // the in-use bit where the difference matters.
    size_t off(uint8_t f) { return static_cast<size_t>(info(f) >> WEXIL_FIELD_INFO_OFF_SHIFT) * 8; }
    Bytes raw(uint8_t f) { return raw_bytes(wexil_fields_get_raw(node, fs(f))); }
    // The record returned lies in the data block itself. Fetch it again after another field gets
    // its first storage, since growing the block can move it.
    wexil_string *str(uint8_t f) { return wexil_fields_get_wexil_string(node, fs(f)); }
};

// ---- Container and storage ------------------------------------------------------

TEST_F(Fields, StorageIsAppendedInFirstSetOrderAt8ByteSteps) {
    // With no fixed fields there is no block at all until the first set, although the container
    // already knows its 8 fields.
    EXPECT_EQ(fields()->data, 0u);
    EXPECT_EQ(wexil_fields_get_data_len(fields()), 0u);
    EXPECT_EQ(wexil_fields_get_nr_fields(fields()), 8u);

    ASSERT_EQ(set(MB5, {1, 2, 3, 4, 5}), 0);
    // The in-use bit is what sets this apart from a field that was never set, whose info is 0 as
    // well apart from that bit.
    EXPECT_EQ(info(MB5), WEXIL_FIELD_INFO_IN_USE); // off 0
    EXPECT_EQ(wexil_fields_get_data_len(fields()), 8u);
    ASSERT_EQ(set(STR, wire(0, 0, "hello")), 0);
    // MB5's 5 bytes were padded to 8, so the next slice starts at 8. The string takes a 16-byte
    // record whatever its content, which puts MB8 at 24 and, after its 8 bytes, the text at 32.
    EXPECT_EQ(off(STR), 8u);
    ASSERT_EQ(set(MB8, {9}), 0);
    EXPECT_EQ(off(MB8), 24u);
    ASSERT_EQ(set(TEXT, wire(WEXIL_LANG_EN, 0, "abc")), 0);
    EXPECT_EQ(off(TEXT), 32u);
    EXPECT_EQ(wexil_fields_get_data_len(fields()), 48u); // 9 bytes padded to 16
    EXPECT_EQ(info(WREF), 0); // never set: no storage

    // Values survive the block's moves and keep their slices when set again.
    EXPECT_EQ(raw(MB5), (Bytes{1, 2, 3, 4, 5}));
    // A shorter value still uses the slice assigned on the first set, so neither the offset nor
    // the length in use changes.
    ASSERT_EQ(set(MB5, {7}), 0);
    EXPECT_EQ(off(MB5), 0u);
    EXPECT_EQ(wexil_fields_get_data_len(fields()), 48u);
}

// The schema's third argument is the number of leading fields that get storage together with the
// node. Here the micro buffer and the string are fixed, while the text at index 2 has to wait for
// its first set.
TEST_F(Fields, FixedFieldsHaveZeroedStorageFromTheStart) {
    SchemaBuf s(65536, 3, 2);
    s.micro_buffer(3).string(20).text();
    ASSERT_EQ(wexil_db_create_type(db, 3, s.data(), s.size()), 0);
    WexilTypeEntry *t = wexil_get_type_by_index(db, 3);
    WexilNode *n = wexil_upsert_node(t, 5);
    WexilFields *f = wexil_get_node_fields(n);
    EXPECT_EQ(wexil_fields_get_data_len(f), 8u + 40u); // 3 -> 8, max(16, 20 + 13) = 33 -> 40
    EXPECT_EQ(wexil_fields_get_info(f, 0), WEXIL_FIELD_INFO_IN_USE);
    // The micro buffer's slice takes 8 bytes, so the string starts at byte 8, stored as 1 unit.
    EXPECT_EQ(wexil_fields_get_info(f, 1), (1u << WEXIL_FIELD_INFO_OFF_SHIFT) | WEXIL_FIELD_INFO_IN_USE);
    EXPECT_EQ(wexil_fields_get_info(f, 2), 0);
    EXPECT_EQ(wexil_fields_get_info(f, 3), 0); // beyond nr_fields
    const uint8_t *d = wexil_fields_data(f);
    // The 48 bytes are both slices with their padding, 8 + 40.
    EXPECT_TRUE(std::all_of(d, d + 48, [](uint8_t b) { return b == 0; }));
    // An unbuilt fixed string reads as empty; the first set builds it in place.
    const WexilFieldSchema *sfs = wexil_get_fs_by_te_field(t, 1);
    EXPECT_EQ(wexil_string_get_len(wexil_fields_get_wexil_string(n, sfs)), 0u);
    // The wire value is 2 + 10 + 4 = 16 bytes, within the field's 20.
    auto v = wire(0, 0, "0123456789");
    ASSERT_EQ(wexil_fields_set(db, n, sfs, v.data(), v.size()), 0);
    EXPECT_EQ(wexil_fields_get_data_len(f), 48u);
    // A built fixed string reports its full length F, here 20, and not the 12 content bytes that
    // were set.
    EXPECT_EQ(wexil_string_get_len(wexil_fields_get_wexil_string(n, sfs)), 20u);
}

TEST_F(Fields, ManyFieldsGrowTheBlockAndKeepTheirValues) {
    SchemaBuf s(65536, 100, 0);
    // The lengths cycle from 1 to 23, so slices of 8, 16 and 24 bytes are mixed.
    for (int i = 0; i < 100; i++) s.micro_buffer(static_cast<uint16_t>(1 + i % 23));
    ASSERT_EQ(wexil_db_create_type(db, 4, s.data(), s.size()), 0);
    WexilTypeEntry *t = wexil_get_type_by_index(db, 4);
    WexilNode *n = wexil_upsert_node(t, 1);
    WexilFields *f = wexil_get_node_fields(n);
    // Set in a scrambled order, then check every value and the order of slices.
    std::vector<uint8_t> order;
    // 37 and 100 share no factor, so the products modulo 100 visit each index exactly once: 0, 37,
    // 74, 11 and so on.
    for (int i = 0; i < 100; i++) order.push_back(static_cast<uint8_t>((i * 37) % 100));
    size_t expect_off = 0;
    for (uint8_t i : order) {
        const WexilFieldSchema *mfs = wexil_get_fs_by_te_field(t, i);
        // Each field is filled with its own index, so a value that ended up in another field's
        // slice shows in the final comparison.
        Bytes v(mfs->smb.len, i);
        ASSERT_EQ(wexil_fields_set(db, n, mfs, v.data(), v.size()), 0);
        // Offsets must follow the order of the sets and not the field index. Fields 0, 37 and 74
        // have lengths 1, 15 and 6, so they land at 0, 8 and 24, and field 11 follows at 32.
        ASSERT_EQ(static_cast<size_t>(wexil_fields_get_info(f, i) >> 1) * 8, expect_off);
        expect_off += ALIGNED_SIZE(mfs->smb.len, 8);
        ASSERT_EQ(wexil_fields_get_data_len(f), expect_off);
    }
    for (uint8_t i = 0; i < 100; i++) {
        const WexilFieldSchema *mfs = wexil_get_fs_by_te_field(t, i);
        // This reads back only after all the growth is done, so it covers values that were carried
        // along each time the block moved.
        EXPECT_EQ(raw_bytes(wexil_fields_get_raw(n, mfs)), Bytes(mfs->smb.len, i)) << int(i);
    }
    // Deleting and setting again reuses every slice.
    for (uint8_t i = 0; i < 100; i += 3) ASSERT_EQ(wexil_fields_del(db, n, wexil_get_fs_by_te_field(t, i)), 0);
    for (uint8_t i = 0; i < 100; i += 3) {
        uint8_t one = 0xEE;
        ASSERT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(t, i), &one, 1), 0);
    }
    // The length is unchanged because a deleted field keeps its slice. If deletion gave the slice
    // up, the sets above would have appended new ones.
    EXPECT_EQ(wexil_fields_get_data_len(f), expect_off);
}

// Fills the block exactly to its offset limit and then tries each way of getting storage. A
// refusal must leave the info words, the length and the stored values as they were.
TEST_F(Fields, BlockLimitsRefuseStorageWithoutChangingTheContainer) {
    SchemaBuf s(65536, 7, 0);
    // Each 65535-byte buffer is padded to 65536, so four of them fill 262144 bytes and the fifth
    // finds no room.
    for (int i = 0; i < 5; i++) s.micro_buffer(65535);
    s.string(0).weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, 2);
    ASSERT_EQ(wexil_db_create_type(db, 5, s.data(), s.size()), 0);
    WexilTypeEntry *t = wexil_get_type_by_index(db, 5);
    WexilNode *n = wexil_upsert_node(t, 1);
    WexilFields *f = wexil_get_node_fields(n);
    Bytes big(65535, 0x5A);
    for (uint8_t i = 0; i < 4; i++)
        ASSERT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(t, i), big.data(), big.size()), 0);
    ASSERT_EQ(wexil_fields_get_data_len(f), WEXIL_FIELDS_OFFSET_LIMIT);

    // No further slice can start at 262144: every kind of field is refused.
    auto v = wire(0, 0, "x");
    uint32_t id = 3;
    EXPECT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(t, 4), big.data(), big.size()), WEXIL_ENOBUFS);
    EXPECT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(t, 5), v.data(), v.size()), WEXIL_ENOBUFS);
    EXPECT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(t, 6), &id, 4), WEXIL_ENOBUFS);
    EXPECT_EQ(wexil_fields_ensure(f, wexil_get_fs_by_te_field(t, 6)), nullptr);
    // The pointer starts out as a non-null dummy, so the null check after the call proves that a
    // failing request clears the output itself.
    wexil_string *out = reinterpret_cast<wexil_string *>(1);
    EXPECT_EQ(wexil_fields_get_mutable_string(n, wexil_get_fs_by_te_field(t, 5), 3, &out), WEXIL_ENOBUFS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(wexil_fields_ensure_string(n, wexil_get_fs_by_te_field(t, 5), 3), nullptr);
    // An info word marked in use after a refusal would point at storage that does not exist, so
    // all three must still be 0.
    for (uint8_t i = 4; i < 7; i++) EXPECT_EQ(wexil_fields_get_info(f, i), 0);
    EXPECT_EQ(wexil_fields_get_data_len(f), WEXIL_FIELDS_OFFSET_LIMIT);
    // Field 3 holds the last slice below the limit, the one that a refused append would damage
    // first.
    EXPECT_EQ(raw_bytes(wexil_fields_get_raw(n, wexil_get_fs_by_te_field(t, 3))), big);
}

// ---- Micro buffers, deletion, raw views --------------------------------------------

TEST_F(Fields, MicroBufferIsZeroPaddedAndDeletedInPlace) {
    ASSERT_EQ(set(MB8, {1, 2, 3}), 0);
    EXPECT_EQ(raw(MB8), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    // The 0xFF fill makes leftovers visible: if the following 1-byte set did not zero the
    // remaining 7 bytes, they would still read as 0xFF.
    ASSERT_EQ(set(MB8, Bytes(8, 0xFF)), 0);
    ASSERT_EQ(set(MB8, {4}), 0);
    EXPECT_EQ(raw(MB8), (Bytes{4, 0, 0, 0, 0, 0, 0, 0}));
    // One byte more than the field holds is refused as a whole. The value is not cut to fit, and
    // the earlier content stays.
    EXPECT_EQ(set(MB8, Bytes(9, 1)), WEXIL_EINVAL);
    EXPECT_EQ(raw(MB8), (Bytes{4, 0, 0, 0, 0, 0, 0, 0}));

    // MB5 gets the slice right behind MB8, so a delete or set that ran past MB8's 8 bytes would
    // change it.
    ASSERT_EQ(set(MB5, {5, 5, 5, 5, 5}), 0);
    size_t before = off(MB8);
    EXPECT_EQ(wexil_fields_del(db, node, fs(MB8)), 0);
    EXPECT_EQ(raw(MB8), Bytes(8, 0));
    // Deletion zeroes the bytes but leaves the slice assigned, which is why the next set finds the
    // same offset. A deleted micro buffer therefore reads like one set to zeros.
    EXPECT_TRUE(info(MB8) & WEXIL_FIELD_INFO_IN_USE);
    ASSERT_EQ(set(MB8, {6}), 0);
    EXPECT_EQ(off(MB8), before);
    EXPECT_EQ(raw(MB5), Bytes(5, 5));
}

TEST_F(Fields, DeleteEdgeCases) {
    ASSERT_EQ(set(MB5, {5, 5, 5, 5, 5}), 0);
    // MB5 is the only field with storage and sits at offset 0. An unset field's info of 0 also
    // decodes to offset 0, so a delete that ignored the in-use bit would wipe MB5, and this copy
    // would show it.
    Bytes block(wexil_fields_data(fields()), wexil_fields_data(fields()) + wexil_fields_get_data_len(fields()));
    for (uint8_t f : {MB8, STR, FIX10, TEXT, WREF, WREFS}) EXPECT_EQ(wexil_fields_del(db, node, fs(f)), 0);
    EXPECT_EQ(Bytes(wexil_fields_data(fields()), wexil_fields_data(fields()) + block.size()), block);
    EXPECT_EQ(wexil_fields_del(db, node, fs(ALIAS)), 0); // no storage: nothing to refuse

    // The schema is copied so that the type's own entry stays intact. Index 8 is one past the last
    // of the 8 fields, and it is an error, unlike deleting a valid field that was never set.
    WexilFieldSchema beyond = *fs(MB8);
    beyond.field = 8;
    EXPECT_EQ(wexil_fields_del(db, node, &beyond), WEXIL_ENOENT);
}

// An alias never gets storage, so setting it is refused as unsupported and asking for storage
// returns null. Deleting it still succeeds, since there is nothing to remove.
TEST_F(Fields, AliasFieldsStoreNothingAndDoNotBlockDestruction) {
    EXPECT_EQ(set(ALIAS, {'a'}), WEXIL_ENOTSUP);
    EXPECT_EQ(info(ALIAS), 0);
    EXPECT_EQ(wexil_fields_ensure(fields(), fs(ALIAS)), nullptr);
    EXPECT_EQ(info(ALIAS), 0);
    EXPECT_EQ(wexil_fields_del(db, node, fs(ALIAS)), 0);
    WexilFieldsPointer r = wexil_fields_get_raw(node, fs(ALIAS));
    EXPECT_EQ(r.base, nullptr);
    EXPECT_EQ(r.len, 0u);
    // The fixture's node pointer is dangling after this call, so it has to be the test's last use
    // of it.
    wexil_del_node(db, te, node); // must not stop on the ensured alias field
}

TEST_F(Fields, RawViewByType) {
    WexilFieldsPointer none = wexil_fields_get_raw(node, fs(TEXT));
    EXPECT_EQ(none.len, 0u);
    EXPECT_EQ(none.off, 0u);

    ASSERT_EQ(set(MB5, {1}), 0);
    ASSERT_EQ(set(TEXT, wire(WEXIL_LANG_DE, 0, "abc")), 0);
    ASSERT_EQ(set(WREF, ids({42})), 0);
    ASSERT_EQ(set(WREFS, ids({1, 2})), 0);
    // This gives the string field its slice without building a string in it, which is the case
    // expected below with length 0.
    ASSERT_NE(wexil_fields_ensure(fields(), fs(STR)), nullptr);

    // The lengths depend on the kind of field. A micro buffer shows its schema length of 5
    // although only 1 byte was set, a text and a weak reference list show their records of 9 and
    // 16 bytes and not the values behind them, and a string shows its content, empty while
    // unbuilt.
    struct Case { uint8_t f; size_t len; } cases[] = {{MB5, 5}, {TEXT, 9}, {WREF, 4}, {WREFS, 16}, {STR, 0}};
    for (auto c : cases) {
        WexilFieldsPointer r = wexil_fields_get_raw(node, fs(c.f));
        EXPECT_EQ(r.len, c.len) << int(c.f);
        // A string's view leads to its content and not to its slice in the block, so the base and
        // offset checks do not apply to it.
        if (c.f != STR) {
            EXPECT_EQ(r.base, wexil_fields_data(fields())) << int(c.f);
            EXPECT_EQ(r.off, off(c.f)) << int(c.f);
        }
    }
    // The host reads the records through the view.
    auto *t = reinterpret_cast<const WexilText *>(wexil_fields_get_raw(node, fs(TEXT)).base + off(TEXT));
    ASSERT_EQ(t->len, 1);
    size_t n;
    // The marker byte is zero, so both strings are built with an explicit length of 5; a plain C
    // string would end after the language byte.
    EXPECT_EQ(std::string(wexil_string_to_buf(&t->tl[0], &n), 5), std::string("\x2c\0abc", 5));
    auto *w = reinterpret_cast<const WexilNodeWeakReferences *>(wexil_fields_data(fields()) + off(WREFS));
    EXPECT_EQ(w->nr_refs, 2u);
    EXPECT_EQ(w->refs[1], 2u);
}

// ---- Weak references -------------------------------------------------------------

TEST_F(Fields, WeakReferenceResolvesAnewAtEveryRead) {
    WexilNode *d = wexil_upsert_node(dst_te, 77);
    ASSERT_EQ(set(WREF, ids({77})), 0);
    // The reference comes back by value and holds only the id, so it can be kept and resolved
    // later, as done below after the target is deleted.
    WexilNodeWeakReference w = wexil_fields_get_weak_reference(db, fields(), WREF);
    EXPECT_EQ(w.dst_id, 77u);
    EXPECT_EQ(wexil_fields_resolve_weak_reference(db, fs(WREF), &w), d);
    // A field that is not a weak reference names no target to look in, so resolving through its
    // schema gives null even though the id exists.
    EXPECT_EQ(wexil_fields_resolve_weak_reference(db, fs(TEXT), &w), nullptr);
    // The stored id is still 77 after this, but the lookup is repeated on each resolve, so the
    // result changes to null instead of a stale pointer.
    wexil_del_node(db, dst_te, d);
    EXPECT_EQ(wexil_fields_resolve_weak_reference(db, fs(WREF), &w), nullptr);
    WexilNodeWeakReference none{0};
    EXPECT_EQ(wexil_fields_resolve_weak_reference(db, fs(WREF), &none), nullptr);
    WexilNodeWeakReference far{UINT32_MAX};
    EXPECT_EQ(wexil_fields_resolve_weak_reference(db, fs(WREF), &far), nullptr);

    // A single weak reference must be exactly 4 bytes. Both one more and one less are refused, and
    // the id 77 stays in place.
    EXPECT_EQ(set(WREF, Bytes(5, 1)), WEXIL_EINVAL);
    EXPECT_EQ(set(WREF, Bytes(3, 1)), WEXIL_EINVAL);
    EXPECT_EQ(wexil_fields_get_weak_reference(db, fields(), WREF).dst_id, 77u);
    ASSERT_EQ(wexil_fields_del(db, node, fs(WREF)), 0);
    EXPECT_EQ(wexil_fields_get_weak_reference(db, fields(), WREF).dst_id, 0u);
    // Index beyond the container, or a field without storage: all zero.
    EXPECT_EQ(wexil_fields_get_weak_reference(db, fields(), 200).dst_id, 0u);
    EXPECT_EQ(wexil_fields_get_weak_references(db, fields(), WREFS).refs, nullptr);
}

// Unlike the other kinds of field, setting this one adds to the list: {5, 9} and then {5} give {5,
// 9, 5}. A length that is not a multiple of 4 is refused, and an empty value succeeds without
// adding anything.
TEST_F(Fields, WeakReferencesAppendInOrderKeepingDuplicates) {
    ASSERT_EQ(set(WREFS, ids({5, 9})), 0);
    EXPECT_EQ(wexil_fields_get_weak_references(db, fields(), WREFS).nr_refs, 2u);
    ASSERT_EQ(set(WREFS, ids({5})), 0);
    EXPECT_EQ(set(WREFS, Bytes(6, 1)), WEXIL_EINVAL);
    ASSERT_EQ(set(WREFS, {}), 0);
    WexilNodeWeakReferences r = wexil_fields_get_weak_references(db, fields(), WREFS);
    ASSERT_EQ(r.nr_refs, 3u);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(std::vector<uint32_t>(r.refs, r.refs + 3), (std::vector<uint32_t>{5, 9, 5}));

    // A front gap left by someone else is closed before appending.
    auto *rec = reinterpret_cast<WexilNodeWeakReferences *>(wexil_fields_data(fields()) + off(WREFS));
    // Simulates the first id having been dropped from the front: refs moves one id on, offset
    // records that one step, and the count falls from 3 to 2, leaving {9, 5}. The three must
    // change together, since refs minus offset is where the allocation begins.
    rec->refs += 1;
    rec->offset = 1;
    rec->nr_refs = 2;
    ASSERT_EQ(set(WREFS, ids({11})), 0);
    r = wexil_fields_get_weak_references(db, fields(), WREFS);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(std::vector<uint32_t>(r.refs, r.refs + r.nr_refs), (std::vector<uint32_t>{9, 5, 11}));

    // Delete frees from the allocation's start, also with a gap.
    rec->refs += 1;
    rec->offset = 1;
    rec->nr_refs = 2;
    ASSERT_EQ(wexil_fields_del(db, node, fs(WREFS)), 0);
    EXPECT_EQ(wexil_fields_get_weak_references(db, fields(), WREFS).nr_refs, 0u);
}

// ---- Strings ------------------------------------------------------------------------

TEST_F(Fields, MutableStringStoresTheWireFormAndTheGivenCrc) {
    // The marker 'B' is not 1, so the value is not marked as compressed, and both header bytes are
    // kept like any others.
    auto v = wire('A', 'B', "hello", 0x01020304u);
    ASSERT_EQ(set(STR, v), 0);
    wexil_string *s = str(STR);
    // The length counts language, marker and payload, 2 + 5, but not the CRC. The raw view
    // compared below does include it, 11 bytes in all.
    EXPECT_EQ(wexil_string_get_len(s), 7u);
    // Masking with 0x7F limits the comparison to the low seven flag bits.
    EXPECT_EQ(wexil_string_get_flags(s) & 0x7F,
              WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE | WEXIL_STRING_STATIC);
    EXPECT_EQ(raw(STR), v);
    EXPECT_EQ(wexil_string_get_crc(s), 0x01020304u); // stored, not verified
    // The CRC passed in does not match the content, so verification fails. The setter keeps it
    // without complaint, and the caller has to supply the right one.
    EXPECT_EQ(wexil_string_verify_crc(s), 0);
    ASSERT_EQ(set(STR, wire('x', 0, "")), 0);
    EXPECT_EQ(wexil_string_get_len(str(STR)), 2u);

    ASSERT_EQ(wexil_fields_del(db, node, fs(STR)), 0);
    // A deleted mutable string goes back to an all-zero header, unlike a fixed string, which stays
    // built. The next set then builds it afresh in the same slice.
    EXPECT_EQ(str(STR)->hdr, 0u); // unbuilt again
    EXPECT_EQ(raw(STR).size(), 0u);
    ASSERT_EQ(set(STR, v), 0);
    EXPECT_EQ(raw(STR), v);
}

TEST_F(Fields, FixedStringTakesAtMostFBytesOfWireValue) {
    auto v10 = wire(1, 0, "abcd", 0xCAFEBABEu); // 10 bytes: 6 of content
    ASSERT_EQ(set(FIX10, v10), 0);
    wexil_string *s = str(FIX10);
    EXPECT_EQ(wexil_string_get_len(s), 10u);
    EXPECT_TRUE(wexil_string_get_flags(s) & WEXIL_STRING_MUTABLE_FIXED);
    // The 6 content bytes are zero-padded to F = 10 and the CRC follows at the end, so the raw
    // view is F + 4 = 14 bytes. The CRC does not sit right after the payload as it does on the
    // wire.
    Bytes expect{1, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0, 0xBE, 0xBA, 0xFE, 0xCA};
    EXPECT_EQ(raw(FIX10), expect);
    // The content lies inline in the data block.
    const uint8_t *blk = wexil_fields_data(fields());
    EXPECT_EQ(reinterpret_cast<uint8_t *>(s), blk + off(FIX10));

    // This value is 11 bytes with its CRC. The limit F applies to the whole wire value, so it is
    // refused even though its 7 content bytes would fit into 10.
    EXPECT_EQ(set(FIX10, wire(1, 0, "abcde")), WEXIL_ENOBUFS);
    EXPECT_EQ(raw(FIX10), expect);

    wexil_string *out = nullptr;
    // Here the requested length is content only and is compared with F directly, so 10 is accepted
    // and 11 is not.
    EXPECT_EQ(wexil_fields_get_mutable_string(node, fs(FIX10), 10, &out), 0);
    EXPECT_EQ(out, s);
    EXPECT_EQ(wexil_fields_get_mutable_string(node, fs(FIX10), 11, &out), WEXIL_ENOBUFS);

    // Deleting empties the content but keeps the string built at length F.
    ASSERT_EQ(wexil_fields_del(db, node, fs(FIX10)), 0);
    EXPECT_EQ(wexil_string_get_len(str(FIX10)), 10u);
    // The CRC after a delete matches the zeroed content. The one set before, 0xCAFEBABE, was
    // merely stored as given.
    EXPECT_EQ(wexil_string_verify_crc(str(FIX10)), 1);
    Bytes emptied = raw(FIX10);
    ASSERT_EQ(emptied.size(), 14u);
    EXPECT_EQ(Bytes(emptied.begin(), emptied.begin() + 10), Bytes(10, 0));
}

TEST_F(Fields, CompressionMarkIsOnlyEverAdded) {
    ASSERT_EQ(set(STR, wire(0, 0, "plain")), 0);
    EXPECT_FALSE(wexil_string_get_flags(str(STR)) & WEXIL_STRING_COMPRESS);
    // A marker of 1 sets the compression flag on the string. The plain value set afterwards does
    // not clear it, so the flag says only that some value since the string was built was marked,
    // not that the current one is.
    ASSERT_EQ(set(STR, wire(0, 1, "zzzz")), 0);
    EXPECT_TRUE(wexil_string_get_flags(str(STR)) & WEXIL_STRING_COMPRESS);
    ASSERT_EQ(set(STR, wire(0, 0, "again")), 0);
    EXPECT_TRUE(wexil_string_get_flags(str(STR)) & WEXIL_STRING_COMPRESS);
    // The stored bytes are the host's, whatever the mark.
    EXPECT_EQ(raw(STR), wire(0, 0, "again"));
}

TEST_F(Fields, MutableStringRequests) {
    wexil_string *out = nullptr;
    // Only string fields can be asked for a mutable string. The status call reports the wrong
    // type, while wexil_fields_ensure_string has just null to signal the same refusal or a length
    // past F.
    EXPECT_EQ(wexil_fields_get_mutable_string(node, fs(TEXT), 5, &out), WEXIL_EINTYPE);
    EXPECT_EQ(wexil_fields_ensure_string(node, fs(MB8), 5), nullptr);
    EXPECT_EQ(wexil_fields_ensure_string(node, fs(FIX10), 11), nullptr);

    // On an unbuilt field the requested length decides the size of the string, and the caller
    // fills the 20 bytes through the writable pointer.
    ASSERT_EQ(wexil_fields_get_mutable_string(node, fs(STR), 20, &out), 0);
    size_t n;
    char *m = wexil_string_to_mstr(out, &n);
    ASSERT_EQ(n, 20u);
    memset(m, 'q', 20);
    EXPECT_EQ(wexil_string_get_len(out), 20u);
    // A built string is handed back unchanged, whatever length is asked for.
    wexil_string *again = nullptr;
    // Callers that need a certain size must check the length of what they get: asking for 5 here
    // returns the existing 20-byte string.
    ASSERT_EQ(wexil_fields_get_mutable_string(node, fs(STR), 5, &again), 0);
    EXPECT_EQ(again, out);
    EXPECT_EQ(wexil_string_get_len(again), 20u);
    EXPECT_EQ(wexil_fields_ensure_string(node, fs(STR), 1), out);

    // The setter on a field given storage beforehand.
    WexilFieldInfo *nfo = wexil_fields_ensure(fields(), fs(STR));
    auto v = wire(0, 0, "set");
    EXPECT_EQ(wexil_fields_set_string(node, fs(STR), nfo, v.data(), v.size()), 0);
    EXPECT_EQ(raw(STR), v);
    // Five bytes cannot hold the language, the marker and a 4-byte CRC, so the value is refused
    // here as well, not just through wexil_fields_set.
    EXPECT_EQ(wexil_fields_set_string(node, fs(STR), nfo, v.data(), 5), WEXIL_EINVAL);
}

// The string setters write the records of string fields themselves; the
// string object's own operations, replayed on a record of their own, are the
// model: same header, same bytes, same CRC after every set of a sequence that
// builds, refills, grows and shrinks the value.
struct StringModel {
    // Room for the inline content and CRC of the longest fixed string.
    union {
        // The union lays the record over a larger byte array because a fixed string's content
        // continues inline behind the header, beyond the end of the record type.
        wexil_string rec;
        uint8_t storage[8 + 48 + 4 + 4];
    };
    size_t fixed;
    // Zeroing the storage gives a header of 0, which is how an unbuilt string looks; set relies on
    // that to build the record on first use.
    explicit StringModel(size_t f) : storage{}, fixed(f) {}
    ~StringModel() { wexil_string_free(&rec); }
    // Splits the wire value into content and CRC and applies the string object's own calls in the
    // order a field set must match: build if needed, replace the content, then add the compression
    // flag. The value must have at least 6 bytes.
    void set(const Bytes &v) {
        size_t n = v.size() - 4;
        uint32_t crc;
        memcpy(&crc, v.data() + n, 4);
        // The static flag is present once the record has been initialised, so it serves as the
        // sign that the string is built.
        if (!(wexil_string_get_flags(&rec) & WEXIL_STRING_STATIC)) {
            // A fixed string is first built empty at its full length F and gets its content from
            // the replace below. A mutable one is built from the value at once, and the replace
            // then repeats the same content.
            if (fixed)
                ASSERT_EQ(wexil_string_init(&rec, nullptr, fixed, WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE_FIXED), 0);
            else
                ASSERT_EQ(wexil_string_init_crc(&rec, v.data(), n, crc, WEXIL_STRING_MUTABLE), 0);
        }
        ASSERT_EQ(wexil_string_replace_crc(&rec, v.data(), n, crc), 0);
        if (v[1] == 1) wexil_string_set_compress(&rec);
    }
};

// The headers are compared as whole words, so a single differing flag is enough to fail. Buffer
// addresses are left out, because the two records own separate storage.
void expect_same_string(const wexil_string *got, const wexil_string *want, const std::string &what) {
    EXPECT_EQ(got->hdr, want->hdr) << what;
    size_t gl, wl;
    const char *g = wexil_string_to_buf(got, &gl), *w = wexil_string_to_buf(want, &wl);
    EXPECT_EQ(Bytes(g, g + gl), Bytes(w, w + wl)) << what;
}

TEST_F(Fields, StringSetsMatchTheStringObjectOperations) {
    SchemaBuf sb(65536, 12, 6);
    // Fixed lengths from the minimum of 6 up to 48, where 0 stands for a mutable string. The first
    // six are fixed fields with storage from the start, the other six get theirs on the first set.
    const uint8_t fixed_lens[] = {6, 7, 10, 16, 21, 48, 8, 12, 20, 33, 47, 0};
    for (uint8_t f : fixed_lens) sb.string(f);
    ASSERT_EQ(wexil_db_create_type(db, 7, sb.data(), sb.size()), 0);
    WexilTypeEntry *t = wexil_get_type_by_index(db, 7);
    for (uint8_t i = 0; i < 12; i++) {
        const WexilFieldSchema *sfs = wexil_get_fs_by_te_field(t, i);
        size_t f = sfs->string.fixed_len;
        // A fixed field takes wire values up to F bytes; 70 is simply the longest value tried on
        // the mutable one.
        size_t max = f ? f : 70;
        // Fixed fields 0-5 start unbuilt in fixed storage, the others get
        // storage on their first set; each goes through a shuffled run of lengths.
        WexilNode *n = wexil_upsert_node(t, 100 + i);
        StringModel model(f);
        for (size_t step = 0; step < 3 * (max - 5); step++) {
            // Wire lengths run from 6 to max, which makes max - 5 of them, and steps of 7 mix
            // growing with shrinking. For F = 10 the sequence is 6, 8, 10, 7, 9, and it is run
            // three times.
            size_t len = 6 + (step * 7) % (max - 5);
            // Every fifth value carries the compression marker. As the flag is never taken back,
            // the later unmarked values check that both sides keep it.
            uint8_t marker = step % 5 == 4 ? 1 : 0;
            Bytes v = wire(static_cast<uint8_t>(step), marker, std::string(len - 6, static_cast<char>('a' + step % 26)),
                           0x9E3779B9u * static_cast<uint32_t>(step + 1));
            ASSERT_EQ(wexil_fields_set(db, n, sfs, exact(v).get(), v.size()), 0);
            model.set(v);
            expect_same_string(wexil_fields_get_wexil_string(n, sfs), &model.rec,
                               "F " + std::to_string(f) + " len " + std::to_string(len));
            // A fatal assertion inside the model's set only leaves that function, so the test has
            // to stop here itself before comparing records that have already diverged.
            if (HasFailure()) return;
        }
        // A frozen record still takes values, as the string object's replace does.
        wexil_string_freeze(wexil_fields_get_wexil_string(n, sfs));
        wexil_string_freeze(&model.rec);
        // The payload of max - 6 characters brings the wire value to exactly the longest length
        // used for this field.
        Bytes v = wire(1, 0, std::string(max - 6, 'z'));
        ASSERT_EQ(wexil_fields_set(db, n, sfs, v.data(), v.size()), 0);
        model.set(v);
        expect_same_string(wexil_fields_get_wexil_string(n, sfs), &model.rec, "frozen F " + std::to_string(f));
        // Thawed again so that both go the usual way.
        wexil_fields_get_wexil_string(n, sfs)->hdr &= ~(uint64_t{WEXIL_STRING_FREEZE} << WEXIL_STRING_FLAGS_SHIFT);
        model.rec.hdr &= ~(uint64_t{WEXIL_STRING_FREEZE} << WEXIL_STRING_FLAGS_SHIFT);
    }
}

TEST_F(Fields, MutableStringOfTheSameLengthKeepsItsBuffer) {
    // Both payloads are 16 characters long, so the two wire values have the same 22 bytes in
    // length while language, marker and text differ.
    auto v = wire(0, 0, "sixteen bytes!!!");
    ASSERT_EQ(set(STR, v), 0);
    const uint8_t *buf = wexil_fields_get_raw(node, fs(STR)).base;
    auto w = wire(9, 1, "same length, new");
    ASSERT_EQ(set(STR, w), 0);
    // With an equal length the content is overwritten where it is. An unchanged address shows that
    // nothing was freed and allocated again.
    EXPECT_EQ(wexil_fields_get_raw(node, fs(STR)).base, buf);
    EXPECT_EQ(raw(STR), w);
    EXPECT_TRUE(wexil_string_get_flags(str(STR)) & WEXIL_STRING_COMPRESS);
}

TEST_F(Fields, StringValuesTakenFromTheFieldItself) {
    // The value lies in the field's own buffer, which the set replaces; its
    // compression marker (byte 1) is the value's as passed.
    auto v = wire(0, 1, "0123456789abcdef");
    ASSERT_EQ(set(STR, v), 0);
    // The view points straight into the string's own buffer, so the next call passes the field its
    // current storage as the new value. The setter must not release or overwrite that buffer
    // before it has read all of it.
    WexilFieldsPointer own = wexil_fields_get_raw(node, fs(STR));
    ASSERT_EQ(wexil_fields_set(db, node, fs(STR), own.base, own.len), 0);
    EXPECT_EQ(raw(STR), v);
    // The set may have replaced the buffer, so the old view must not be used again.
    own = wexil_fields_get_raw(node, fs(STR));
    // Starting 4 bytes in, the value begins with the payload characters '2' and '3', which now
    // count as language and marker. The last 4 bytes are still the original CRC.
    ASSERT_EQ(wexil_fields_set(db, node, fs(STR), own.base + 4, own.len - 4), 0);
    EXPECT_EQ(raw(STR), Bytes(v.begin() + 4, v.end()));

    // A fixed string from its own inline content: F bytes as a wire value.
    ASSERT_EQ(set(FIX10, wire(1, 0, "abcd", 0x04030201u)), 0);
    Bytes before = raw(FIX10); // 10 content bytes, then the CRC
    own = wexil_fields_get_raw(node, fs(FIX10));
    // Read as a wire value, the 10 inline bytes are 6 of content followed by 4 of CRC, and that
    // CRC is the old zero padding. Source and destination overlap, so the CRC must be read before
    // the padding or the new CRC is written.
    ASSERT_EQ(wexil_fields_set(db, node, fs(FIX10), own.base, 10), 0);
    // The expected result is the first 6 bytes, zero padding up to 10, and then old bytes 6 to 9
    // moved to the CRC's place at the end.
    Bytes want(before.begin(), before.begin() + 6);
    want.resize(10, 0);
    want.insert(want.end(), before.begin() + 6, before.begin() + 10);
    EXPECT_EQ(raw(FIX10), want);
}

TEST_F(Fields, MicroBufferSetsOfEveryLength) {
    // Every length into every size up to 40, with a neighbour slice behind the
    // padding that must stay as it is.
    SchemaBuf sb(65536, 41, 0);
    for (uint16_t k = 1; k <= 40; k++) sb.micro_buffer(k);
    // This is the guard at index 40, set on each node right after the field under test, so its
    // slice lies directly behind that field's padding.
    sb.micro_buffer(8);
    ASSERT_EQ(wexil_db_create_type(db, 8, sb.data(), sb.size()), 0);
    WexilTypeEntry *t = wexil_get_type_by_index(db, 8);
    const WexilFieldSchema *guard = wexil_get_fs_by_te_field(t, 40);
    const Bytes guard_v(8, 0xAA);
    for (uint8_t i = 0; i < 40; i++) {
        const WexilFieldSchema *mfs = wexil_get_fs_by_te_field(t, i);
        size_t k = mfs->smb.len;
        WexilNode *n = wexil_upsert_node(t, 1 + i);
        // A null pointer with length 0 is a valid value for a micro buffer. It assigns the slice,
        // at offset 0 because the node is new.
        ASSERT_EQ(wexil_fields_set(db, n, mfs, nullptr, 0), 0); // slice at 0
        ASSERT_EQ(wexil_fields_set(db, n, guard, guard_v.data(), 8), 0);
        // Taken only after both fields have their slices. The sets in the loop add no storage, so
        // the block stays where it is and the pointer remains valid.
        const uint8_t *blk = wexil_fields_data(wexil_get_node_fields(n));
        for (size_t len = 0; len <= k; len++) {
            Bytes v(len);
            // No byte of the pattern is ever zero, the range being 0x11 to 0x5F, so value bytes
            // cannot be mistaken for padding. It also shifts with len, so a set that wrote nothing
            // would be noticed.
            for (size_t j = 0; j < len; j++) v[j] = static_cast<uint8_t>(0x10 + len + j);
            ASSERT_EQ(wexil_fields_set(db, n, mfs, exact(v).get(), len), 0);
            Bytes want = v;
            want.resize(k, 0);
            ASSERT_EQ(raw_bytes(wexil_fields_get_raw(n, mfs)), want) << "size " << k << " len " << len;
            // Checks the bytes between the field's size and the end of its slice, which the raw
            // view does not show. For k = 5 these are bytes 5 to 7, and for a multiple of 8 the
            // range is empty.
            ASSERT_TRUE(std::all_of(blk + k, blk + ALIGNED_SIZE(k, 8), [](uint8_t b) { return b == 0; }));
            ASSERT_EQ(raw_bytes(wexil_fields_get_raw(n, guard)), guard_v);
        }
    }
}

TEST_F(Fields, GrownBlocksAreNoLargerThanAnExactRequest) {
    // Growth reserves the allocator's rounding of the length in use; the
    // block must never be larger than what a request of exactly that length
    // would get.
    SchemaBuf sb(65536, 60, 3);
    for (int i = 0; i < 60; i++) sb.micro_buffer(static_cast<uint16_t>(1 + (i * 29) % 71));
    ASSERT_EQ(wexil_db_create_type(db, 9, sb.data(), sb.size()), 0);
    WexilTypeEntry *t = wexil_get_type_by_index(db, 9);
    WexilNode *n = wexil_upsert_node(t, 1);
    WexilFields *f = wexil_get_node_fields(n);
    // The sanitizer and memcheck builds run over the system heap, which has
    // no size classes to compare.
    const bool size_classes = wexil_alloc_has_size_classes();
    // The loop runs up to 60 although the last field is 59, so that the block is also measured
    // after the final set; the break below ends that extra round before it would use a missing
    // field.
    for (uint8_t i = 3; i <= 60; i++) {
        size_t len = wexil_fields_get_data_len(f);
        if (!size_classes) {
            // The system heap reports requested sizes: only the bound holds.
            EXPECT_GE(wexil_sallocx(wexil_fields_data(f), 0), len);
        } else {
            // A fresh allocation of exactly the length in use shows which usable size the
            // allocator gives it. The block must report the same size, which rules out growing by
            // doubling or any other extra reserve.
            void *probe = wexil_malloc(len);
            EXPECT_EQ(wexil_sallocx(wexil_fields_data(f), 0), wexil_sallocx(probe, 0)) << "data_len " << len;
            wexil_free(probe);
        }
        if (i == 60) break;
        Bytes v(wexil_get_fs_by_te_field(t, i)->smb.len, i);
        ASSERT_EQ(wexil_fields_set(db, n, wexil_get_fs_by_te_field(t, i), v.data(), v.size()), 0);
    }
    // Reads back all the values set in the loop, since each growth may have moved the block.
    for (uint8_t i = 3; i < 60; i++) {
        const WexilFieldSchema *mfs = wexil_get_fs_by_te_field(t, i);
        EXPECT_EQ(raw_bytes(wexil_fields_get_raw(n, mfs)), Bytes(mfs->smb.len, i));
    }
}

// ---- Texts --------------------------------------------------------------------------

TEST_F(Fields, TextKeepsOneFindableEntryPerLanguage) {
    ASSERT_EQ(set(TEXT, wire(3, 0, "xx")), 0);
    ASSERT_EQ(set(TEXT, wire(7, 0, "seven")), 0);
    ASSERT_EQ(set(TEXT, wire(3, 0, "three")), 0);
    auto *t = reinterpret_cast<const WexilText *>(wexil_fields_data(fields()) + off(TEXT));
    // There were three sets but only two languages: the second value for language 3 replaced the
    // first and did not add an entry.
    EXPECT_EQ(t->len, 2);

    const char *buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 7, &buf, &len), 0);
    // The returned buffer is the whole wire value, with language and marker in front and the CRC
    // at the end, and not just the payload.
    EXPECT_EQ(Bytes(buf, buf + len), wire(7, 0, "seven"));
    ASSERT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 3, &buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), wire(3, 0, "three"));
    EXPECT_EQ(buf, t->tl[0].p); // replaced in place, first entry
    // Null output pointers are accepted, so the call can be used simply to ask whether a language
    // is present.
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 9, nullptr, nullptr), WEXIL_ENOENT);
    // 259 cut down to 8 bits would be 3, which is present. The lookup must compare the full value
    // and find nothing.
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 3 + 256, nullptr, nullptr), WEXIL_ENOENT);
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 3, nullptr, nullptr), 0);

    // Two content bytes only: kept, never found, so the language appends again.
    ASSERT_EQ(set(TEXT, wire(9, 0, "")), 0);
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 9, nullptr, nullptr), WEXIL_ENOENT);
    ASSERT_EQ(set(TEXT, wire(9, 0, "nine")), 0);
    // The four entries are languages 3 and 7, the empty one for 9, and "nine". The empty entry is
    // not replaced, because the setter does not find it either.
    EXPECT_EQ(t->len, 4);
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 9, nullptr, nullptr), 0);

    ASSERT_EQ(wexil_fields_del(db, node, fs(TEXT)), 0);
    // The record keeps its slice in the block after the delete, so t can still be read and shows
    // an emptied record.
    EXPECT_EQ(t->len, 0);
    EXPECT_EQ(t->tl, nullptr);
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 7, nullptr, nullptr), WEXIL_ENOENT);
}

// An entry is found only when its content (language, marker, payload) holds
// at least 3 bytes; an entry shrunk below that by an in-place replace is
// passed over, and the language then appends a new one.
TEST_F(Fields, TextSearchNeedsThreeContentBytes) {
    struct {
        const char *payload;
        bool found;
    } cases[] = {{"", false}, {"a", true}, {"ab", true}};
    uint8_t lang = 20;
    for (const auto &c : cases) {
        ASSERT_EQ(set(TEXT, wire(lang, 0, c.payload)), 0);
        const char *buf = nullptr;
        size_t len = 0;
        EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), lang, &buf, &len), c.found ? 0 : WEXIL_ENOENT)
            << "payload of " << strlen(c.payload);
        if (c.found) {
            EXPECT_EQ(Bytes(buf, buf + len), wire(lang, 0, c.payload));
        }
        lang++;
    }
    auto *t = reinterpret_cast<const WexilText *>(wexil_fields_data(fields()) + off(TEXT));
    // All three values were stored, including the one with the empty payload that cannot be found.
    ASSERT_EQ(t->len, 3);

    // The 1-byte payload entry (language 21) replaced by an empty payload.
    ASSERT_EQ(set(TEXT, wire(21, 0, "")), 0);
    EXPECT_EQ(t->len, 3);
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 21, nullptr, nullptr), WEXIL_ENOENT);
    ASSERT_EQ(set(TEXT, wire(21, 0, "back")), 0);
    EXPECT_EQ(t->len, 4);
    const char *buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 21, &buf, &len), 0);
    // The new value is the fourth entry. The shrunken one for the same language keeps its place at
    // index 1.
    EXPECT_EQ(buf, t->tl[3].p);
    EXPECT_EQ(Bytes(buf, buf + len), wire(21, 0, "back"));
}

TEST_F(Fields, TextAndStringSettersCheckTheFieldType) {
    auto v = wire(3, 0, "abc");
    // When called directly, the text functions check the field type themselves and answer with an
    // invalid argument error. A text field that merely has no value gives "no entry" instead, so
    // callers can tell the two apart.
    EXPECT_EQ(wexil_fields_set_text(node, fs(STR), v.data(), v.size()), WEXIL_EINVAL);
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(STR), 3, nullptr, nullptr), WEXIL_EINVAL);
    EXPECT_EQ(wexil_fields_get_text(db, node, fs(TEXT), 3, nullptr, nullptr), WEXIL_ENOENT);
    EXPECT_EQ(wexil_fields_set_text(node, fs(TEXT), v.data(), v.size()), 0);
}

TEST_F(Fields, TextRefusesA256thEntry) {
    // The empty payload leaves only 2 content bytes, so no set finds an earlier entry and each one
    // appends. That makes it possible to reach 255 entries with a single language.
    auto v = wire(5, 0, "");
    for (int i = 0; i < 255; i++) ASSERT_EQ(set(TEXT, v), 0) << i;
    EXPECT_EQ(set(TEXT, v), WEXIL_ENOBUFS);
    // A findable value is refused too: none of the 255 entries for language 5 can be found, so it
    // would need a new entry as well.
    EXPECT_EQ(set(TEXT, wire(5, 0, "findable")), WEXIL_ENOBUFS);
    auto *t = reinterpret_cast<const WexilText *>(wexil_fields_data(fields()) + off(TEXT));
    EXPECT_EQ(t->len, 255);
}

// ---- Refused wire values -----------------------------------------------------------

TEST_F(Fields, MalformedValuesAreRefusedAndLeaveNoStorage) {
    // Runs the table twice, first on empty fields and then with a string, a text and a micro
    // buffer already set. The first pass shows that a value is checked before any storage is given
    // out, the second that a refusal leaves existing data alone.
    struct Case {
        const char *what;
        uint8_t field;
        Bytes value;
        int expect;
    } cases[] = {
        {"empty string", STR, {}, WEXIL_EINVAL},
        {"string of 1", STR, {0}, WEXIL_EINVAL},
        {"string of 5", STR, {0, 0, 1, 2, 3}, WEXIL_EINVAL},
        {"fixed string one past F", FIX10, Bytes(11, 1), WEXIL_ENOBUFS},
        {"fixed string far past F", FIX10, Bytes(4096, 1), WEXIL_ENOBUFS},
        {"empty text", TEXT, {}, WEXIL_EINVAL},
        {"text of 5", TEXT, {WEXIL_LANG_EN, 0, 1, 2, 3}, WEXIL_EINVAL},
        {"language past the table", TEXT, wire(133, 0, "abc"), WEXIL_EINVAL},
        {"language 255", TEXT, wire(255, 0, "abc"), WEXIL_EINVAL},
        {"micro buffer one past", MB5, Bytes(6, 1), WEXIL_EINVAL},
        {"micro buffer far past", MB8, Bytes(70000, 1), WEXIL_EINVAL},
        {"weak reference of 5", WREF, Bytes(5, 1), WEXIL_EINVAL},
        {"weak reference of 3", WREF, Bytes(3, 1), WEXIL_EINVAL},
        {"weak references of 3", WREFS, Bytes(3, 1), WEXIL_EINVAL},
        {"weak references of 7", WREFS, Bytes(7, 1), WEXIL_EINVAL},
        {"alias", ALIAS, {'n'}, WEXIL_ENOTSUP},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(set(c.field, c.value), c.expect) << c.what;
        EXPECT_EQ(info(c.field), 0) << c.what;
    }
    EXPECT_EQ(wexil_fields_get_data_len(fields()), 0u);
    // The same values on fields that hold something change nothing.
    ASSERT_EQ(set(STR, wire(0, 0, "keep")), 0);
    ASSERT_EQ(set(TEXT, wire(WEXIL_LANG_EN, 0, "keep")), 0);
    ASSERT_EQ(set(MB5, {1, 2}), 0);
    // The copy takes in the records with the pointers inside them, so a buffer that was
    // reallocated during a refused set would show up as well. Content held outside the block is
    // not part of it, hence the separate check of the string at the end.
    Bytes before(wexil_fields_data(fields()), wexil_fields_data(fields()) + wexil_fields_get_data_len(fields()));
    for (const auto &c : cases) EXPECT_EQ(set(c.field, c.value), c.expect) << c.what;
    EXPECT_EQ(Bytes(wexil_fields_data(fields()), wexil_fields_data(fields()) + before.size()), before);
    EXPECT_EQ(raw(STR), wire(0, 0, "keep"));
}

TEST_F(Fields, ReferenceValuesShorterThanANodeAreRefused) {
    SchemaBuf s(65536, 2, 0);
    s.ref(WEXIL_FIELD_TYPE_REFERENCE, 6, 1).ref(WEXIL_FIELD_TYPE_REFERENCE, 6, 0);
    ASSERT_EQ(wexil_db_create_type(db, 6, s.data(), s.size()), 0);
    WexilTypeEntry *t = wexil_get_type_by_index(db, 6);
    WexilNode *a = wexil_upsert_node(t, 1);
    // The pointer is a real node, so the length of 7 is the only reason left for refusing it.
    EXPECT_EQ(wexil_fields_set(db, a, wexil_get_fs_by_te_field(t, 0), a, 7), WEXIL_EINVAL);
}

// ---- Explicit containers and destruction ------------------------------------------

TEST_F(Fields, ExplicitContainerTakesEveryInlineKindWithoutANode) {
    // An edge-metadata style container: allocated on its own, every field
    // without storage until set, no db or node at hand.
    WexilFieldsSchema *schema = wexil_get_fields_schema_by_te(te);
    // The zeroed allocation is a valid empty container: no block, length 0, and an info word of 0
    // for each field.
    auto *c = static_cast<WexilFields *>(wexil_calloc(1, fields_container_size(schema->nr_fields)));
    // One word holds both the number of fields and the length in use. Only the number is filled
    // in, shifted to its place, so the length starts at 0.
    c->len_nr = uint32_t{schema->nr_fields} << WEXIL_FIELDS_NR_FIELDS_SHIFT;
    WexilFieldSchema null_fs{};
    // The null field takes over MB5's index, because the container is addressed by index while the
    // type comes from the schema entry passed in.
    null_fs.field = MB5;
    null_fs.type = WEXIL_FIELD_TYPE_NULL;

    auto s = wire(0, 0, "meta"), tx = wire(WEXIL_LANG_FR, 0, "texte"), w = ids({4, 5});
    ASSERT_EQ(fields_set2(nullptr, nullptr, &null_fs, c, nullptr, 0), 0);
    ASSERT_EQ(fields_set2(nullptr, nullptr, fs(STR), c, s.data(), s.size()), 0);
    ASSERT_EQ(fields_set2(nullptr, nullptr, fs(TEXT), c, tx.data(), tx.size()), 0);
    ASSERT_EQ(fields_set2(nullptr, nullptr, fs(WREFS), c, w.data(), w.size()), 0);
    EXPECT_EQ(raw_bytes(wexil_fields_get_raw2(c, fs(STR))), s);
    // A null field is marked as in use but holds no bytes, so its view is empty.
    EXPECT_EQ(wexil_fields_get_raw2(c, &null_fs).len, 0u);
    EXPECT_EQ(wexil_fields_get_weak_references(nullptr, c, WREFS).nr_refs, 2u);
    EXPECT_EQ(wexil_fields_get_info(c, MB5), WEXIL_FIELD_INFO_IN_USE); // first slice, 0 bytes
    // The node's own container is not touched by a text set elsewhere.
    EXPECT_EQ(info(TEXT), 0);
    EXPECT_EQ(wexil_fields_get_data_len(fields()), 0u);

    share_fields(c);
    // The statement in a death test runs in a child process, so the container here stays shared
    // once and can still be used afterwards.
    EXPECT_DEATH(share_fields(c), "fields is already shared");
    EXPECT_DEATH(destroy_fields(c), "Can't destroy shared fields");
    // Destroying a shared container stops the process, so the tag is removed from the block
    // pointer by hand before the cleanup.
    c->data &= ~uintptr_t{WEXIL_FIELDS_DATA_TAG_SHARED};
    // destroy_fields is given no schema and so cannot know which records own memory outside the
    // block. The strings, texts and reference lists have to be freed field by field first; fields
    // that were never set go through this without error.
    for (uint8_t i = 0; i < schema->nr_fields; i++) {
        if (i == ALIAS) continue;
        EXPECT_EQ(fields_del(nullptr, nullptr, c, i == MB5 ? &null_fs : fs(i)), 0);
    }
    destroy_fields(c);
    EXPECT_EQ(c->data, 0u);
    EXPECT_EQ(c->len_nr, 0u);
    // destroy_fields released the contents and cleared the two header words, but the container
    // itself was allocated by this test and is freed here.
    wexil_free(c);
}

TEST_F(Fields, DestroyingNodesFreesEveryValue) {
    // Run under the sanitizer build: any value left behind is a leak.
    for (uint32_t id = 1; id <= 50; id++) {
        WexilNode *n = wexil_upsert_node(te, id);
        // The string grows with the id, from 3 to 150 characters, and "fix" makes a 9-byte wire
        // value that fits the fixed field's 10.
        auto s = wire(0, 0, std::string(id * 3, 's')), f = wire(0, 0, "fix"), w = ids({id, id + 1});
        ASSERT_EQ(wexil_fields_set(db, n, fs(STR), s.data(), s.size()), 0);
        ASSERT_EQ(wexil_fields_set(db, n, fs(FIX10), f.data(), f.size()), 0);
        for (uint8_t lang : {WEXIL_LANG_EN, WEXIL_LANG_DE, WEXIL_LANG_JA}) {
            auto t = wire(lang, 0, std::string(id, 't'));
            ASSERT_EQ(wexil_fields_set(db, n, fs(TEXT), t.data(), t.size()), 0);
        }
        ASSERT_EQ(wexil_fields_set(db, n, fs(WREFS), w.data(), w.size()), 0);
        // Only the first 4 bytes of w are passed, which is the first of its two ids.
        ASSERT_EQ(wexil_fields_set(db, n, fs(WREF), w.data(), 4), 0);
        ASSERT_EQ(wexil_fields_ensure(wexil_get_node_fields(n), fs(ALIAS)), nullptr);
    }
    // Odd ids are destroyed by hand and then deleted, while even ids are left to the database, so
    // both ways of releasing values are covered.
    for (uint32_t id = 1; id <= 50; id += 2) {
        WexilNode *n = wexil_find_node(te, id);
        WexilFields *f = wexil_get_node_fields(n);
        wexil_fields_destroy(db, n);
        EXPECT_EQ(f->data, 0u);
        // With this word cleared the container counts as having no fields, so the second
        // destruction during node deletion has nothing to walk through and frees nothing twice.
        EXPECT_EQ(f->len_nr, 0u);
        // Destroying again (as node deletion will) finds nothing left.
        wexil_del_node(db, te, n);
    }
    // The rest go with the database.
}

TEST_F(Fields, BrokenInternalStateStops) {
    ASSERT_EQ(set(MB8, {1}), 0);
    // An offset of 100 units is byte 800, far beyond the 8 bytes in use after the single set. Such
    // an info word can only come from corrupted state, so the accessor stops the process and does
    // not return a wild pointer.
    WexilFieldInfo bad = static_cast<WexilFieldInfo>((100 << WEXIL_FIELD_INFO_OFF_SHIFT) | WEXIL_FIELD_INFO_IN_USE);
    EXPECT_DEATH(wexil_fields_nfo2p(fields(), &bad), "nfo2p: Invalid field data access");
    // The type is changed on a copy, so the schema that the fixture's database still uses for its
    // cleanup stays valid.
    WexilFieldSchema odd = *fs(MB8);
    odd.type = 10;
    EXPECT_DEATH(wexil_fields_get_raw(node, &odd), "wexil_fields_get_raw2: Invalid type");
}

} // namespace
