// Edge metadata: one container seen from both ends of a reference, the
// refusals of the setter, metadata strings, borrowed and conflicting edge
// schemas, and release of the container exactly once from either side.
#include <gtest/gtest.h>

#include <string>

#include "refs_util.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_lang.h"

namespace {

using namespace refs_test;
using Bytes = std::vector<uint8_t>;

// Positions follow the order in which the constructor appends fields, and both types use the same
// position for the two ends of one reference. So slot(s, d, f) and slot(d, s, f) look at the same
// link, and reordering one schema alone would break that.
enum : uint8_t { RICH, SINGLE, PLAIN, EMPTY_EDGE, SAME_EDGE, OTHER_EDGE };
// Positions inside the edge schema built as rich, in the order of its builder calls: M_STR is
// string(0) and M_FIX is string(6).
enum : uint8_t { M_MB, M_STR, M_REFS, M_TEXT, M_FIX, M_WREFS };
constexpr uint16_t TS = 1, TD = 2;

// Builds a string value as two zero bytes, the payload and a four-byte trailer, so the size is the
// payload plus 6: wire("since 1999") gives 16 bytes and wire("") gives 6.
Bytes wire(const std::string &payload, uint32_t crc = 0x11223344u) {
    Bytes b(2 + payload.size() + 4, 0);
    for (size_t i = 0; i < payload.size(); i++) b[2 + i] = static_cast<uint8_t>(payload[i]);
    // The trailer is written low byte first: the default 0x11223344 becomes 44 33 22 11.
    for (size_t i = 0; i < 4; i++) b[2 + payload.size() + i] = static_cast<uint8_t>(crc >> (8 * i));
    return b;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own database and
// two unlinked nodes. The member initialisers run before the constructor body, which therefore
// already has an open db.
struct EdgeMeta : ::testing::Test {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *ts = nullptr, *td = nullptr;
    WexilNode *s = nullptr, *d = nullptr;

    EdgeMeta() {
        // The second argument is the number of fields appended, here six, and must be kept in step
        // with the calls. The references and text fields are present so that the setter can be
        // seen refusing them.
        auto rich = SchemaBuf(0, 6, 1)
                        .micro_buffer(4)
                        .string(0)
                        .ref(WEXIL_FIELD_TYPE_REFERENCES, TD, 0)
                        .text()
                        .string(6)
                        .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, TD)
                        .bytes();
        auto mb4 = SchemaBuf(0, 1, 0).micro_buffer(4).bytes();
        auto str = SchemaBuf(0, 1, 0).string(0).bytes();
        auto none = SchemaBuf(0, 0, 0).bytes();
        SchemaBuf s_schema(65536, 6, 0);
        // The pairs differ in who declares the edge schema: RICH only here, SINGLE only on D,
        // PLAIN on neither side, EMPTY_EDGE here with zero fields, SAME_EDGE on both alike, and
        // OTHER_EDGE on both but as a micro buffer here and a string on D.
        s_schema.ref(WEXIL_FIELD_TYPE_REFERENCES, TD, RICH, 0, rich)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, TD, SINGLE)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TD, PLAIN)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TD, EMPTY_EDGE, 0, none)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TD, SAME_EDGE, 0, mb4)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TD, OTHER_EDGE, 0, mb4);
        SchemaBuf d_schema(65536, 6, 0);
        d_schema.ref(WEXIL_FIELD_TYPE_REFERENCES, TS, RICH)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, TS, SINGLE, 0, mb4) // declared on this side only
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TS, PLAIN)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TS, EMPTY_EDGE)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TS, SAME_EDGE, 0, mb4)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, TS, OTHER_EDGE, 0, str);
        // Each schema names the other type, so the first is created while TD does not exist yet;
        // the entries are looked up once both are in place. EXPECT is used because GoogleTest's
        // ASSERT macros cannot be used in a constructor.
        EXPECT_EQ(wexil_db_create_type(db, TS, s_schema.data(), s_schema.size()), 0);
        EXPECT_EQ(wexil_db_create_type(db, TD, d_schema.data(), d_schema.size()), 0);
        ts = wexil_get_type_by_index(db, TS);
        td = wexil_get_type_by_index(db, TD);
        // The ids 1 and 2 are repeated as literals in the removal calls and the expected id lists
        // below.
        s = wexil_upsert_node(ts, 1);
        d = wexil_upsert_node(td, 2);
    }
    ~EdgeMeta() override { wexil_db_destroy(db); }

    WexilFieldSchema *fs_s(uint8_t f) { return wexil_get_fs_by_te_field(ts, f); }
    WexilFieldSchema *fs_d(uint8_t f) { return wexil_get_fs_by_te_field(td, f); }
    EdgeFieldConstraint *efc_s(uint8_t f) { return wexil_get_edge_field_constraint(fs_s(f)); }
    EdgeFieldConstraint *efc_d(uint8_t f) { return wexil_get_edge_field_constraint(fs_d(f)); }
    // The slot of the reference between s and the given node in field f, from
    // s's side or from the other node's side.
    WexilNodeReference *slot(WexilNode *owner, WexilNode *other, uint8_t f) {
        const WexilFieldSchema *fs = wexil_get_fs_by_node(db, owner, f);
        // A single-reference field returns its slot whatever other is, even after the reference
        // was removed, which lets a test inspect a cleared slot. The list branch below returns
        // null when other is not found, and reads the list unchecked, so the field must already
        // have held a reference.
        if (fs->type == WEXIL_FIELD_TYPE_REFERENCE) return wexil_fields_get_reference(db, owner, fs);
        WexilNodeReferences *r = wexil_fields_get_references(db, owner, fs);
        ptrdiff_t i = fast_linear_search_references(r->refs, r->nr_refs, other);
        return i < 0 ? nullptr : &r->refs[i];
    }
    // Inserts from S's side only: from must be a TS node and to a TD node. A failed ASSERT here
    // leaves this helper but not the calling test.
    void link(uint8_t f, WexilNode *from, WexilNode *to) {
        ASSERT_EQ(wexil_fields_references_insert(db, from, fs_s(f), -1, 0, td, to, nullptr), 0);
    }
    int set_meta(WexilNode *owner, WexilNode *other, uint8_t f, uint8_t field, const Bytes &v) {
        // The condition groups as (owner == s || owner->type == TS), so the constraint always
        // belongs to the end that owns the slot. The two nodes must be linked first, or a null
        // slot is passed on.
        EdgeFieldConstraint *efc = owner == s || owner->type == TS ? efc_s(f) : efc_d(f);
        return wexil_fields_set_reference_meta(db, owner, slot(owner, other, f), efc, field, v.data(), v.size());
    }
    // Copies the stored bytes out, so tests compare contents and not addresses. The container must
    // exist, since r->meta is used without a check.
    Bytes raw(WexilNodeReference *r, const WexilFieldSchema *fs) {
        WexilFieldsPointer p = wexil_fields_get_raw2(r->meta, fs);
        return Bytes(p.base + p.off, p.base + p.off + p.len);
    }
    // The schema is resolved through the database, so this also works for an end that declares
    // none and borrows the other's. The index is not checked and must be below the number of edge
    // fields.
    const WexilFieldSchema *meta_fs(EdgeFieldConstraint *efc, uint8_t field) {
        return &wexil_get_edge_field_fields_schema(db, efc)->field_schemas[field];
    }
};

TEST_F(EdgeMeta, OneValueSeenFromBothEnds) {
    link(RICH, s, d);
    // Both slot pointers are kept for the whole test, which adds no further references; meta is
    // read through them again after each write.
    WexilNodeReference *here = slot(s, d, RICH), *there = slot(d, s, RICH);
    EXPECT_EQ(here->meta, nullptr); // nothing until the first write
    ASSERT_EQ(set_meta(s, d, RICH, M_MB, {1, 2, 3, 4}), 0);
    ASSERT_NE(here->meta, nullptr);
    EXPECT_EQ(there->meta, here->meta);
    // Borrowed on D's side: D's field declares no edge schema.
    EXPECT_EQ(raw(there, meta_fs(efc_d(RICH), M_MB)), (Bytes{1, 2, 3, 4}));
    // Written from the other end, read from this one.
    Bytes v = wire("since 1999");
    ASSERT_EQ(set_meta(d, s, RICH, M_STR, v), 0);
    wexil_string *str = wexil_fields_get_wexil_string3(here, meta_fs(efc_s(RICH), M_STR));
    ASSERT_NE(str, nullptr);
    size_t len;
    const char *buf = wexil_string_to_buf(str, &len);
    EXPECT_EQ(Bytes(buf, buf + len), v);
    // The "fixed" field of an edge schema has no storage until it is set.
    EXPECT_EQ(wexil_fields_get_info(here->meta, M_FIX), 0);
    EXPECT_EQ(wexil_fields_get_wexil_string3(here, meta_fs(efc_s(RICH), M_FIX)), nullptr);
    // Two four-byte ids, 7 and 8, low byte first, hence a count of 2 below. No such nodes exist in
    // this test: weak references are stored without their targets.
    Bytes w{7, 0, 0, 0, 8, 0, 0, 0};
    ASSERT_EQ(set_meta(s, d, RICH, M_WREFS, w), 0);
    EXPECT_EQ(wexil_fields_get_weak_references(db, there->meta, M_WREFS).nr_refs, 2u);
    check_two_way(db, {TS, TD});
}

TEST_F(EdgeMeta, SetterRefusals) {
    link(RICH, s, d);
    WexilNodeReference *r = slot(s, d, RICH);
    // The text value has a language byte, a zero byte, four letters and four zero bytes.
    Bytes mb{1, 2, 3, 4}, t{WEXIL_LANG_EN, 0, 'h', 'i', 'y', 'a', 0, 0, 0, 0};
    // The last two rows are one past a limit: five bytes for a micro buffer of 4, and a
    // seven-letter payload for a string of at most 6. Bytes(5, 1) needs its parentheses, as braces
    // would give the two bytes 5 and 1.
    struct Case {
        uint8_t field;
        Bytes value;
        int result;
    } cases[] = {
        {6, mb, WEXIL_EINVAL},       // field == nr_fields
        {M_REFS, mb, WEXIL_ENOTSUP}, // references in metadata
        {M_TEXT, t, WEXIL_ENOTSUP},  // texts need a node
        {M_MB, Bytes(5, 1), WEXIL_EINVAL},
        {M_FIX, wire("toolong"), WEXIL_ENOBUFS},
    };
    // All rows use the same reference, so anything a refusal left behind would still be there for
    // the check after the loop, which accepts either no container or one with no data.
    for (const auto &c : cases)
        EXPECT_EQ(wexil_fields_set_reference_meta(db, s, r, efc_s(RICH), c.field, c.value.data(), c.value.size()),
                  c.result)
            << int(c.field);
    // Refusals before the container is needed create none.
    EXPECT_EQ(r->meta == nullptr || wexil_fields_get_data_len(r->meta) == 0, true);

    // A slot without a destination. Field and value are valid ones, so the missing destination
    // alone explains the refusal.
    WexilNodeReference empty{};
    EXPECT_EQ(wexil_fields_set_reference_meta(db, s, &empty, efc_s(RICH), M_MB, mb.data(), 4), WEXIL_ENOENT);
    WexilNode *d3 = wexil_upsert_node(td, 3);
    ASSERT_EQ(wexil_fields_references_insert(db, s, fs_s(PLAIN), -1, 0, td, d3, nullptr), 0);
    EXPECT_EQ(wexil_fields_set_reference_meta(db, s, slot(s, d3, PLAIN), efc_s(PLAIN), 0, mb.data(), 4),
              WEXIL_EINVAL); // no edge schema on either side
    // An edge schema without fields never gets a container.
    ASSERT_EQ(wexil_fields_references_insert(db, s, fs_s(EMPTY_EDGE), -1, 0, td, d3, nullptr), 0);
    WexilNodeReference *e = slot(s, d3, EMPTY_EDGE);
    wexil_fields_ensure_ref_meta(db, s, e, efc_s(EMPTY_EDGE));
    EXPECT_EQ(e->meta, nullptr);
    EXPECT_EQ(wexil_fields_get_wexil_string3(e, meta_fs(efc_s(RICH), M_STR)), nullptr);
}

TEST_F(EdgeMeta, MetadataStrings) {
    link(RICH, s, d);
    WexilNodeReference *r = slot(s, d, RICH);
    wexil_string *out = nullptr;
    struct Case {
        uint8_t field;
        size_t len;
        int result;
    } cases[] = {
        {6, 4, WEXIL_EINTYPE},
        {M_MB, 4, WEXIL_EINTYPE},
        {M_FIX, 7, WEXIL_ENOBUFS},
        {M_FIX, 6, 0},
        {M_STR, 12, 0},
    };
    // Refused rows come before the successful ones because out is not reset between rows: a
    // refusal placed after a success would pass only if the call cleared out itself. The M_STR row
    // must stay last, as the checks below expect out to be its 12-byte string.
    for (const auto &c : cases) {
        EXPECT_EQ(wexil_fields_get_reference_meta_mutable_string(db, s, r, efc_s(RICH), c.field, c.len, &out),
                  c.result)
            << int(c.field);
        EXPECT_EQ(out != nullptr, c.result == 0);
    }
    EXPECT_EQ(wexil_string_get_len(out), 12u);
    EXPECT_EQ(wexil_fields_get_wexil_string3(slot(d, s, RICH), meta_fs(efc_d(RICH), M_STR)), out);
    // A string that already exists is returned as it is, and the requested length of 99 is
    // ignored. A field that is not a string, next, gives null.
    EXPECT_EQ(wexil_fields_ensure_string2(db, s, efc_s(RICH), r, meta_fs(efc_s(RICH), M_STR), 99), out);
    EXPECT_EQ(wexil_fields_ensure_string2(db, s, efc_s(RICH), r, meta_fs(efc_s(RICH), M_MB), 4), nullptr);
    WexilNodeReference empty{};
    EXPECT_EQ(wexil_fields_get_reference_meta_mutable_string(db, s, &empty, efc_s(RICH), M_STR, 1, &out),
              WEXIL_ENOENT);
    // No edge schema: a refusal, not a broken precondition (dumps reach this).
    WexilNode *d3 = wexil_upsert_node(td, 3);
    ASSERT_EQ(wexil_fields_references_insert(db, s, fs_s(PLAIN), -1, 0, td, d3, nullptr), 0);
    // The same situation makes wexil_fields_set_reference_meta return WEXIL_EINVAL; the two calls
    // report a missing edge schema differently.
    EXPECT_EQ(wexil_fields_get_reference_meta_mutable_string(db, s, slot(s, d3, PLAIN), efc_s(PLAIN), 0, 1, &out),
              WEXIL_EINTYPE);
}

TEST_F(EdgeMeta, ReleasedOnceFromEitherSide) {
    // Run under the sanitizer: a second free or a leak of the container or its
    // values shows there.
    struct Case {
        const char *how;
        void (*remove)(EdgeMeta &);
    } cases[] = {
        {"del_ref from the source", [](EdgeMeta &t) { wexil_fields_del_ref(t.db, t.s, t.fs_s(RICH), 2); }},
        {"del_ref from the destination", [](EdgeMeta &t) { wexil_fields_del_ref(t.db, t.d, t.fs_d(RICH), 1); }},
        {"clear", [](EdgeMeta &t) { wexil_fields_clear_references(t.db, t.s, t.fs_s(RICH)); }},
        {"field delete on the destination", [](EdgeMeta &t) { wexil_fields_del(t.db, t.d, t.fs_d(RICH)); }},
        {"destination deleted", [](EdgeMeta &t) {
             wexil_del_node(t.db, t.td, t.d);
             // The old pointer is dead after the delete, and the rest of the loop body uses d.
             // Reusing id 2 keeps the literal ids valid.
             t.d = wexil_upsert_node(t.td, 2);
         }},
    };
    for (const auto &c : cases) {
        link(RICH, s, d);
        // Fills a 106-byte string, a weak reference list and the length-limited string, so each
        // way of removal has several kinds of value to release.
        ASSERT_EQ(set_meta(s, d, RICH, M_STR, wire(std::string(100, 'm'))), 0);
        ASSERT_EQ(set_meta(s, d, RICH, M_WREFS, {1, 0, 0, 0}), 0);
        ASSERT_EQ(set_meta(s, d, RICH, M_FIX, wire("")), 0);
        c.remove(*this);
        EXPECT_EQ(list_ids(db, s, fs_s(RICH)), Ids{}) << c.how;
        link(RICH, s, d);
        EXPECT_EQ(slot(s, d, RICH)->meta, nullptr) << c.how; // a new reference starts bare
        EXPECT_EQ(slot(d, s, RICH)->meta, nullptr) << c.how;
        // Leaves the field empty again, so the next row's link inserts a new reference and not a
        // repeated one.
        wexil_fields_del_ref(db, s, fs_s(RICH), 2);
    }
}

TEST_F(EdgeMeta, SingleFieldsAndRelinking) {
    ASSERT_EQ(wexil_fields_reference_set(db, s, fs_s(SINGLE), d, nullptr), 0);
    // The schema is declared on D's side and borrowed from S's.
    ASSERT_EQ(set_meta(s, d, SINGLE, 0, {9, 9, 9, 9}), 0);
    EXPECT_EQ(raw(slot(d, s, SINGLE), meta_fs(efc_d(SINGLE), 0)), (Bytes{9, 9, 9, 9}));
    // Setting the same destination again relinks both sides: the metadata goes.
    ASSERT_EQ(wexil_fields_reference_set(db, s, fs_s(SINGLE), d, nullptr), 0);
    EXPECT_EQ(slot(s, d, SINGLE)->meta, nullptr);
    // Written from D this time, so the delete that follows from S has metadata to release.
    ASSERT_EQ(set_meta(d, s, SINGLE, 0, {1, 1, 1, 1}), 0);
    // A removed reference leaves the slot fully clear: the field takes a new one.
    EXPECT_EQ(wexil_fields_del(db, s, fs_s(SINGLE)), 0);
    EXPECT_EQ(slot(s, d, SINGLE)->dst, nullptr);
    EXPECT_EQ(slot(s, d, SINGLE)->meta, nullptr);
    ASSERT_EQ(wexil_fields_reference_set(db, s, fs_s(SINGLE), d, nullptr), 0);
    check_two_way(db, {TS, TD});
}

TEST_F(EdgeMeta, MovesAndSwapsCarryTheMetadata) {
    WexilNode *d3 = wexil_upsert_node(td, 3), *d4 = wexil_upsert_node(td, 4);
    for (WexilNode *n : {d, d3, d4}) link(RICH, s, n);
    ASSERT_EQ(set_meta(s, d3, RICH, M_MB, {3, 3, 3, 3}), 0);
    // The container's address is remembered to show later that reordering carries the same
    // container along and does not rebuild it.
    WexilFields *m = slot(s, d3, RICH)->meta;
    // The ids start as 2, 3, 4. Swapping positions 0 and 1 gives 3, 2, 4, and moving position 0 to
    // -1, the end, gives 2, 4, 3, so d3 is found at index 2.
    ASSERT_EQ(wexil_fields_references_swap(s, fs_s(RICH), 0, 1), 0);
    ASSERT_EQ(wexil_fields_references_move(s, fs_s(RICH), 0, -1), 0);
    EXPECT_EQ(list_ids(db, s, fs_s(RICH)), (Ids{2, 4, 3}));
    EXPECT_EQ(wexil_fields_get_references(db, s, fs_s(RICH))->refs[2].meta, m);
    check_two_way(db, {TS, TD});
}

TEST_F(EdgeMeta, BothSidesDeclaringAnEdgeSchema) {
    link(SAME_EDGE, s, d);
    EXPECT_EQ(set_meta(s, d, SAME_EDGE, 0, {5, 5, 5, 5}), 0);
    EXPECT_EQ(raw(slot(d, s, SAME_EDGE), meta_fs(efc_d(SAME_EDGE), 0)), (Bytes{5, 5, 5, 5}));
    // Layouts that differ would free one kind of value as another: refused
    // from both ends, the reference itself is unaffected.
    link(OTHER_EDGE, s, d);
    EXPECT_EQ(set_meta(s, d, OTHER_EDGE, 0, {5, 5, 5, 5}), WEXIL_EINTYPE);
    // Each value fits the schema of the end it is written from, four bytes for S's micro buffer
    // and a string for D, so the refusals come from the differing schemas and not from the data.
    EXPECT_EQ(set_meta(d, s, OTHER_EDGE, 0, wire("x")), WEXIL_EINTYPE);
    wexil_string *out = nullptr;
    EXPECT_EQ(wexil_fields_get_reference_meta_mutable_string(db, d, slot(d, s, OTHER_EDGE), efc_d(OTHER_EDGE), 0, 4,
                                                             &out),
              WEXIL_EINTYPE);
    // This call returns no status here, so the refusal is visible only in meta staying null.
    wexil_fields_ensure_ref_meta(db, s, slot(s, d, OTHER_EDGE), efc_s(OTHER_EDGE));
    EXPECT_EQ(slot(s, d, OTHER_EDGE)->meta, nullptr);
    check_two_way(db, {TS, TD});
}

} // namespace
