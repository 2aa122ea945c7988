// Schema buffers: parsing, the field map template, the reference save map, and
// the refusal of malformed buffers.
#include <gtest/gtest.h>

#include <random>

#include "base/common.hpp"
#include "store/db.hpp"
#include "schema_builder.hpp"

namespace {

struct DbFixture : ::testing::Test {
    WexilDb *db = wexil_db_create();
    ~DbFixture() override { wexil_db_destroy(db); }
    int create(uint16_t type, const SchemaBuf &s) { return wexil_db_create_type(db, type, s.data(), s.size()); }
    WexilFieldsSchema *fsch(uint16_t type) { return &wexil_get_type_by_index(db, type)->ns.fields_schema; }
};

using Schema = DbFixture;

TEST_F(Schema, EmptyType) {
    ASSERT_EQ(create(1, SchemaBuf(100, 0, 0)), 0);
    WexilFieldsSchema *f = fsch(1);
    EXPECT_EQ(f->nr_fields, 0);
    EXPECT_EQ(f->field_map_template_len, 0u);
    EXPECT_EQ(f->fixed_data_size, 0u);
    EXPECT_EQ(wexil_get_block_capacity(wexil_get_type_by_index(db, 1)), 100u);
}

TEST_F(Schema, MalformedBuffersAreRefused) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int err;
    } cases[] = {
        {"5-byte buffer", {2, 0, 0, 0, 0}, WEXIL_EINVAL},
        {"block capacity 0", SchemaBuf(0, 0, 0).bytes(), WEXIL_EINVAL},
        {"block capacity 1", SchemaBuf(1, 0, 0).bytes(), WEXIL_EINVAL},
        {"fixed above fields", SchemaBuf(10, 1, 2).text().bytes(), WEXIL_EINVAL},
        {"count byte 0x80", SchemaBuf(10, 0x80, 0).bytes(), WEXIL_ENOBUFS},
        {"more records than declared", SchemaBuf(10, 1, 0).text().text().bytes(), WEXIL_EINVAL},
        {"fewer records than declared", SchemaBuf(10, 3, 0).text().text().bytes(), WEXIL_EINVAL},
        {"type byte 10", SchemaBuf(10, 1, 0).raw({10}).bytes(), WEXIL_EINTYPE},
        {"type byte 10 after the last record", SchemaBuf(10, 1, 0).text().raw({10}).bytes(), WEXIL_EINTYPE},
        {"null field", SchemaBuf(10, 1, 0).raw({0}).bytes(), WEXIL_EINTYPE},
        {"short micro buffer", SchemaBuf(10, 1, 0).raw({1, 4}).bytes(), WEXIL_EINVAL},
        {"short string", SchemaBuf(10, 1, 0).raw({2}).bytes(), WEXIL_EINVAL},
        {"short weak reference", SchemaBuf(10, 1, 0).raw({6, 0, 1, 0}).bytes(), WEXIL_EINVAL},
        {"short reference", SchemaBuf(10, 1, 0).raw({4, 0, 1, 0, 0, 0, 0, 0}).bytes(), WEXIL_EINVAL},
        {"edge length past the end", SchemaBuf(10, 1, 0).raw({4, 0, 2, 0, 0, 7, 0, 0, 0, 1, 2}).bytes(),
         WEXIL_EINVAL},
        {"edge length 3", SchemaBuf(10, 1, 0).ref(4, 2, 0, 0, {0, 0, 0}).bytes(), WEXIL_EINVAL},
        {"edge fixed above fields", SchemaBuf(10, 1, 0).ref(4, 2, 0, 0, {0, 0, 0, 0, 1, 2, 3}).bytes(),
         WEXIL_EINVAL},
        {"edge count 128", SchemaBuf(10, 1, 0).ref(4, 2, 0, 0, {0, 0, 0, 0, 128, 0}).bytes(), WEXIL_ENOBUFS},
        {"edge records short", SchemaBuf(10, 1, 0).ref(4, 2, 0, 0, {0, 0, 0, 0, 2, 0, 3}).bytes(), WEXIL_EINVAL},
        {"fixed offset reaches 262144",
         SchemaBuf(10, 6, 6).micro_buffer(65535).micro_buffer(65535).micro_buffer(65535).micro_buffer(65535)
             .micro_buffer(8).micro_buffer(8).bytes(),
         WEXIL_EINVAL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wexil_db_create_type(db, 7, c.bytes.data(), c.bytes.size()), c.err) << c.what;
        EXPECT_EQ(wexil_get_type_by_index(db, 7), nullptr) << c.what;
    }
}

TEST_F(Schema, FieldCountLimits) {
    SchemaBuf s(10, 127, 0);
    for (int i = 0; i < 127; i++) s.text();
    ASSERT_EQ(create(1, s), 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    EXPECT_NE(wexil_get_fs_by_te_field(te, 126), nullptr);
    EXPECT_EQ(wexil_get_fs_by_te_field(te, 126)->field, 126);
    EXPECT_EQ(wexil_get_fs_by_te_field(te, 127), nullptr);
}

TEST_F(Schema, FixedFieldOffsetsAndSizes) {
    // micro buffers 3 and 10, a free string, a fixed string of 20, a text, a reference, a non-fixed text
    SchemaBuf s(10, 7, 6);
    s.micro_buffer(3).micro_buffer(10).string(0).string(20).text().ref(4, 1, 5).text();
    ASSERT_EQ(create(1, s), 0);
    WexilFieldsSchema *f = fsch(1);
    const uint16_t expect[] = {(0 >> 2) | 1, (8 >> 2) | 1, (24 >> 2) | 1, (40 >> 2) | 1, (80 >> 2) | 1,
                               (96 >> 2) | 1, 0};
    ASSERT_EQ(f->field_map_template_len, 14u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(f->field_map_template[i], expect[i]) << i;
    EXPECT_EQ(f->fixed_data_size, 112u);
    EXPECT_EQ(f->field_schemas[3].string.fixed_len, 20u);
    // decoding an entry gives the byte offset back
    EXPECT_EQ((f->field_map_template[1] >> 1) * 8, 8);
}

TEST_F(Schema, StringFixedLengthLimit) {
    ASSERT_EQ(create(1, SchemaBuf(10, 3, 0).string(48).string(49).string(255)), 0);
    WexilFieldsSchema *f = fsch(1);
    EXPECT_EQ(f->field_schemas[0].string.fixed_len, 48u);
    EXPECT_EQ(f->field_schemas[1].string.fixed_len, 0u);
    EXPECT_EQ(f->field_schemas[2].string.fixed_len, 0u);
}

TEST_F(Schema, ReferenceRecordLengths) {
    // m = 0 consumes 9 bytes; m = 6 with an edge count of 0 consumes 15 and has no edge schema;
    // a weak reference consumes 9 whatever its trailing bytes say.
    SchemaBuf s(10, 4, 0);
    s.ref(4, 2, 0).ref(5, 2, 1, 0, {1, 2, 3, 4, 0, 0}).weak(6, 3, 0xffffffff).text();
    ASSERT_EQ(create(1, s), 0);
    WexilFieldsSchema *f = fsch(1);
    EXPECT_EQ(f->field_schemas[0].type, WEXIL_FIELD_TYPE_REFERENCE);
    EXPECT_EQ(f->field_schemas[1].type, WEXIL_FIELD_TYPE_REFERENCES);
    EXPECT_EQ(f->field_schemas[1].edge_constraint.fields_schema, nullptr);
    EXPECT_EQ(f->field_schemas[2].edge_constraint.dst_node_type, 3);
    EXPECT_EQ(f->field_schemas[3].type, WEXIL_FIELD_TYPE_TEXT);
}

TEST_F(Schema, EdgeSchemaAndDependentFlag) {
    std::vector<uint8_t> edge = SchemaBuf(0, 2, 1).micro_buffer(8).string(0).bytes();
    ASSERT_EQ(create(1, SchemaBuf(10, 1, 0).ref(4, 2, 0, 0xff, edge)), 0);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(&fsch(1)->field_schemas[0]);
    ASSERT_NE(efc, nullptr);
    EXPECT_EQ(efc->flags, EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT); // only bit 0 of the record's flags is kept
    ASSERT_NE(efc->fields_schema, nullptr);
    EXPECT_EQ(efc->fields_schema->nr_fields, 2);
    EXPECT_EQ(efc->fields_schema->fixed_data_size, 8u);
    EXPECT_EQ(efc->fields_schema->field_schemas[1].type, WEXIL_FIELD_TYPE_STRING);
}

TEST_F(Schema, FirstParsedSideSaves) {
    ASSERT_EQ(create(1, SchemaBuf(10, 3, 0).text().text().ref(4, 2, 3)), 0);
    ASSERT_EQ(create(2, SchemaBuf(10, 4, 0).text().text().text().ref(5, 1, 2)), 0);
    EXPECT_EQ(fsch(1)->field_schemas[2].edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP, 0);
    EXPECT_EQ(fsch(2)->field_schemas[3].edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP,
              EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP);
    // within one type, of two fields naming each other, the lower index saves
    // (neither has an edge schema: both borrow the other's, none, at registration)
    ASSERT_EQ(create(3, SchemaBuf(10, 2, 0).ref(4, 3, 1).ref(4, 3, 0)), 0);
    EXPECT_EQ(fsch(3)->field_schemas[0].edge_constraint.flags, EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED);
    EXPECT_EQ(fsch(3)->field_schemas[1].edge_constraint.flags,
              EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP | EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED);
}

TEST_F(Schema, FailedParseLeavesNoSavePairs) {
    // type 1's reference pairs with type 2 field 0, but type 1's buffer is bad after it
    ASSERT_EQ(create(1, SchemaBuf(10, 2, 0).ref(4, 2, 0).raw({10})), WEXIL_EINTYPE);
    ASSERT_EQ(create(2, SchemaBuf(10, 1, 0).ref(4, 1, 0)), 0);
    EXPECT_EQ(fsch(2)->field_schemas[0].edge_constraint.flags, 0) << "type 2 must save: type 1 never existed";
    ASSERT_EQ(create(1, SchemaBuf(10, 1, 0).ref(4, 2, 0)), 0);
    EXPECT_EQ(fsch(1)->field_schemas[0].edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP,
              EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP);
}

TEST_F(Schema, AliasIndexes) {
    // aliases inside edge metadata neither take an alias index nor a save pair
    std::vector<uint8_t> edge = SchemaBuf(0, 2, 0).alias().ref(4, 9, 9).bytes();
    ASSERT_EQ(create(1, SchemaBuf(10, 5, 0).alias().text().ref(4, 2, 0, 0, edge).alias().aliases()), 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    WexilFieldsSchema *f = fsch(1);
    EXPECT_EQ(f->field_schemas[0].alias_index, 0u);
    EXPECT_EQ(f->field_schemas[3].alias_index, 1u);
    EXPECT_EQ(f->field_schemas[4].alias_index, 2u);
    EXPECT_EQ(te->ns.nr_alias_fields, 3u);
    EXPECT_FALSE(ref_save_map_contains(&db->ref_save_map, ref_save_map_key(1, 9, 9, 9)));
    EXPECT_TRUE(ref_save_map_contains(&db->ref_save_map, ref_save_map_key(2, 1, 0, 2)));
}

TEST_F(Schema, DeeplyNestedEdgeSchemasAreRefused) {
    // Each level is a one-field edge schema holding a reference with the next level.
    std::vector<uint8_t> inner = SchemaBuf(0, 0, 0).bytes();
    for (int depth = 0; depth < 40; depth++) inner = SchemaBuf(0, 1, 0).ref(4, 2, 0, 0, inner).bytes();
    SchemaBuf s(10, 1, 0);
    s.ref(4, 2, 0, 0, inner);
    EXPECT_EQ(create(1, s), WEXIL_EINVAL);
}

// Every truncation and random byte flip of a rich schema is answered without
// a crash or a leak (the sanitizer build checks the latter).
TEST_F(Schema, DamagedBuffersNeverCrash) {
    std::vector<uint8_t> edge = SchemaBuf(0, 2, 1).micro_buffer(4).text().bytes();
    SchemaBuf s(100, 8, 3);
    s.micro_buffer(12).string(10).text().ref(4, 2, 1, 1, edge).ref(5, 3, 0).weak(7, 4).alias().aliases();
    const std::vector<uint8_t> &good = s.bytes();
    for (size_t cut = 0; cut < good.size(); cut++) {
        EXPECT_LT(wexil_db_create_type(db, 50, good.data(), cut), 0) << cut;
    }
    std::mt19937 rng(12345);
    uint16_t type = 100;
    for (int round = 0; round < 2000; round++) {
        std::vector<uint8_t> b = good;
        int flips = 1 + rng() % 3;
        for (int k = 0; k < flips; k++) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        // keep the block table small: a flip in the capacity could ask for billions of blocks
        b[2] = 1;
        b[3] = 0;
        int r = wexil_db_create_type(db, type, b.data(), b.size());
        if (r == 0) type++;
        EXPECT_LE(r, 0);
    }
}

} // namespace
