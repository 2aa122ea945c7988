// The database handle and its type registry.
#include <gtest/gtest.h>

#include "base/common.hpp"
#include "store/db.hpp"
#include "schema_builder.hpp"

namespace {

// Starts each test with an empty database, registers serialized schemas in it and reads the
// resulting type entries back. The helper passes on the library's return code without judging it,
// so the same call serves for success, for a duplicate and for a fatal update. Tests that use the
// fixture leave teardown to its destructor, while the teardown and node pool tests manage a
// database of their own.
struct Db : ::testing::Test {
    WexilDb *db = wexil_db_create();
    ~Db() override { wexil_db_destroy(db); }
    int create(uint16_t type, const SchemaBuf &s) { return wexil_db_create_type(db, type, s.data(), s.size()); }
};

TEST(TypeEntryLayout, SizesAndOffsets) {
    static_assert(sizeof(WexilFieldSchema) == 24);
    // The three nested offsets add up to the distance from the start of a type entry to its first
    // field schema. A change of layout in any of the three structs moves the sum.
    EXPECT_EQ(offsetof(WexilTypeEntry, ns) + offsetof(WexilNodeSchema, fields_schema) +
                  offsetof(WexilFieldsSchema, field_schemas),
              168u);
    EXPECT_EQ(WEXIL_TYPE_ENTRY_SIZE, 65536u);
    EXPECT_EQ(offsetof(WexilTypeEntry, type), 0u);
}

TEST_F(Db, SameBytesTwiceIsEexist) {
    SchemaBuf s(100, 2, 1);
    s.micro_buffer(4).text();
    ASSERT_EQ(create(3, s), 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 3);
    ASSERT_NE(te, nullptr);
    // The rejected call must leave the first registration alone: same entry address, same stored
    // bytes.
    EXPECT_EQ(create(3, s), WEXIL_EEXIST);
    EXPECT_EQ(wexil_get_type_by_index(db, 3), te);
    EXPECT_EQ(te->schema_len, s.size());
    EXPECT_EQ(memcmp(te->schema_buf, s.data(), s.size()), 0);
    // The low 16 bits are zero, so the entry is aligned to 65536 bytes, the same figure as
    // WEXIL_TYPE_ENTRY_SIZE.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(te) & 0xffff, 0u);
    EXPECT_EQ(wexil_get_type_id(te), 3);
}

TEST_F(Db, SchemaUpdateIsFatal) {
    ASSERT_EQ(create(3, SchemaBuf(100, 1, 0).text()), 0);
    // EXPECT_DEATH runs the call in a child process, so here the database keeps its one-field
    // schema and is destroyed normally.
    EXPECT_DEATH(create(3, SchemaBuf(100, 2, 0).text().text()), "Schema update not supported");
}

TEST_F(Db, ManyTypesStayFindable) {
    // inserted out of order; the registry turns into a tree on the way
    for (int i = 0; i < 150; i++) {
        // 37 and 150 share no factor, so the 150 steps hit each type from 1 to 150 once, in the
        // order 1, 38, 75, 112, 149, 36 and so on.
        uint16_t type = static_cast<uint16_t>((i * 37) % 150 + 1);
        // The capacity carries the type number, so the loop below notices an entry holding another
        // type's schema.
        ASSERT_EQ(create(type, SchemaBuf(100000 + type, 1, 0).text()), 0) << type;
    }
    EXPECT_EQ(db->types.vec_mode, SVECTOR_MODE_RBTREE);
    for (uint16_t type = 1; type <= 150; type++) {
        WexilTypeEntry *te = wexil_get_type_by_index(db, type);
        ASSERT_NE(te, nullptr) << type;
        EXPECT_EQ(te->type, type);
        EXPECT_EQ(wexil_get_block_capacity(te), 100000u + type);
    }
    EXPECT_EQ(wexil_get_type_by_index(db, 0), nullptr);
    EXPECT_EQ(wexil_get_type_by_index(db, 151), nullptr);
}

TEST_F(Db, FieldSchemaAccessors) {
    ASSERT_EQ(create(1, SchemaBuf(10, 3, 0).string(0).ref(5, 2, 0).weak(6, 2)), 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    WexilNodeSchema *ns = wexil_get_ns_by_te(te);
    EXPECT_EQ(wexil_get_fs_by_ns_field(ns, 2), wexil_get_fs_by_te_field(te, 2));
    // Fields are numbered 0 to 2, so 3 is the first index out of range and gives null.
    EXPECT_EQ(wexil_get_fs_by_te_field(te, 3), nullptr);
    EXPECT_EQ(wexil_get_fs_type(wexil_get_fs_by_te_field(te, 1)), WEXIL_FIELD_TYPE_REFERENCES);
    // Of the three fields only the references field has an edge constraint; the string and the
    // weak reference give null.
    EXPECT_EQ(wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(te, 0)), nullptr);
    EXPECT_EQ(wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(te, 2)), nullptr);
    EXPECT_NE(wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(te, 1)), nullptr);
    EXPECT_EQ(wexil_get_nr_fields(wexil_get_fields_schema_by_te(te)), 3u);
}

TEST_F(Db, EdgeSchemaDeclaredOnOneSide) {
    std::vector<uint8_t> edge = SchemaBuf(0, 1, 1).micro_buffer(8).bytes();
    ASSERT_EQ(create(1, SchemaBuf(10, 1, 0).ref(4, 2, 0, 0, edge)), 0);
    // Field 0 points back at type 1 without an edge schema of its own. Field 1 pairs with field 0
    // of type 3, where neither side has one.
    ASSERT_EQ(create(2, SchemaBuf(10, 2, 0).ref(5, 1, 0).ref(4, 3, 0)), 0);
    ASSERT_EQ(create(3, SchemaBuf(10, 1, 0).ref(4, 2, 1)), 0);

    EdgeFieldConstraint *owner = wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(wexil_get_type_by_index(db, 1), 0));
    EdgeFieldConstraint *other = wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(wexil_get_type_by_index(db, 2), 0));
    EXPECT_EQ(wexil_get_edge_field_fields_schema(db, owner), owner->fields_schema);
    WexilFieldsSchema *borrowed = wexil_get_edge_field_fields_schema(db, other);
    // The lookup returns the very pointer the other side holds, not a copy, and sets the flag on
    // the asking side.
    EXPECT_EQ(borrowed, owner->fields_schema);
    EXPECT_TRUE(other->flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED);

    // neither side declares one: null, and the answer is kept
    EdgeFieldConstraint *none = wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(wexil_get_type_by_index(db, 2), 1));
    EXPECT_EQ(wexil_get_edge_field_fields_schema(db, none), nullptr);
    EXPECT_TRUE(none->flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED);
    none->dst_node_type = 999; // a second lookup must not go to the destination type again
    EXPECT_EQ(wexil_get_edge_field_fields_schema(db, none), nullptr);
    // Puts the real destination back before the fixture destroys the database.
    none->dst_node_type = 3;
}

TEST(FieldTypes, NamesAndValidity) {
    const char *names[] = {"null",           "micro buffer",    "string", "text",   "reference", "references",
                           "weak reference", "weak references", "alias",  "aliases", "invalid", "invalid"};
    // Types 0 to 9 are valid. 10 and 11 cover the first values past the end, and 1000 one far
    // outside.
    for (unsigned t = 0; t < 12; t++) {
        EXPECT_STREQ(wexil_str_field_type(t), names[t]);
        EXPECT_EQ(wexil_is_valid_field_type(t), t < 10);
    }
    EXPECT_STREQ(wexil_str_field_type(1000), "invalid");
}

TEST(DbTeardown, EmptyAndWithTypes) {
    wexil_db_destroy(wexil_db_create());
    WexilDb *db = wexil_db_create();
    std::vector<uint8_t> edge = SchemaBuf(0, 1, 0).text().bytes();
    for (uint16_t t = 1; t <= 120; t++) {
        SchemaBuf s(100000, 2, 1);
        // Field 1 names its own type and its own index as the other side, so every type is its own
        // partner and brings an edge schema that teardown must release.
        s.micro_buffer(4).ref(4, t, 1, 0, edge);
        ASSERT_EQ(wexil_db_create_type(db, t, s.data(), s.size()), 0);
    }
    wexil_db_destroy(db); // the sanitizer build reports anything left behind
}

TEST(NodePool, GeometryOfATwoFieldType) {
    WexilDb *db = wexil_db_create();
    SchemaBuf s(1000, 2, 0);
    s.text().text();
    ASSERT_EQ(wexil_db_create_type(db, 1, s.data(), s.size()), 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    mempool_geometry info = mempool_slab_info(&te->nodepool);
    EXPECT_EQ(info.obj_size, 48u);
    EXPECT_EQ(info.chunk_size, 72u);
    // 29126 chunks of 72 bytes take 2097072 bytes, which leaves 80 of the 2097152 in a slab.
    EXPECT_EQ(info.nr_total, 29126u);
    EXPECT_EQ(info.slab_size, 2u * 1024 * 1024);
    EXPECT_EQ(te->nodepool.advice, 0x42u);
    wexil_db_destroy(db);
}

} // namespace
