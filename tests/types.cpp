// The field kinds table against the facts it replaced, written out once more
// by hand: names, storage sizes, and which kinds are references, weak
// references, aliases, allowed in edge metadata and carry dump value bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "store/schema.hpp"
#include "store/types.hpp"

namespace {

// The last two rows hold values that are no field kind. They expect the name "invalid", size 0 and
// false from every predicate, so these functions must accept any number without relying on the
// caller to check it first.
TEST(FieldKinds, EveryTypeValueAnswersAsBefore) {
    struct Case {
        unsigned type;
        const char *name;
        size_t size; // storage for a micro buffer of 5 bytes and a non-fixed string
        bool ref, dst, alias, meta, dump;
    } cases[] = {
        {WEXIL_FIELD_TYPE_NULL, "null", 0, false, false, false, true, false},
        {WEXIL_FIELD_TYPE_MICRO_BUFFER, "micro buffer", 5, false, false, false, true, true},
        {WEXIL_FIELD_TYPE_STRING, "string", 16, false, false, false, true, true},
        {WEXIL_FIELD_TYPE_TEXT, "text", 9, false, false, false, false, true},
        {WEXIL_FIELD_TYPE_REFERENCE, "reference", 16, true, true, false, false, true},
        {WEXIL_FIELD_TYPE_REFERENCES, "references", 24, true, true, false, false, true},
        {WEXIL_FIELD_TYPE_WEAK_REFERENCE, "weak reference", 4, false, true, false, true, true},
        {WEXIL_FIELD_TYPE_WEAK_REFERENCES, "weak references", 16, false, true, false, true, true},
        {WEXIL_FIELD_TYPE_ALIAS, "alias", 0, false, false, true, false, false},
        {WEXIL_FIELD_TYPE_ALIASES, "aliases", 0, false, false, true, false, false},
        {10, "invalid", 0, false, false, false, false, false},
        {255, "invalid", 0, false, false, false, false, false},
    };
    for (const Case &c : cases) {
        // The expectations below do not say which row they belong to; the trace adds the type
        // value to each failure.
        SCOPED_TRACE(c.type);
        // Valid kinds are 0 to 9, and the row for 10 tests the first value past them. A new kind
        // has to move this bound and that row together.
        const bool valid = c.type < 10;
        EXPECT_EQ(wexil_is_valid_field_type(c.type), valid);
        EXPECT_STREQ(wexil_str_field_type(c.type), c.name);
        WexilFieldSchema fs;
        // Zeroing leaves the string's fixed length at 0, which is what its expected 16 bytes stand
        // for.
        memset(&fs, 0, sizeof fs);
        fs.type = static_cast<uint8_t>(c.type);
        // A micro buffer takes its size from its own length, so 5 here gives the 5 in the table.
        if (c.type == WEXIL_FIELD_TYPE_MICRO_BUFFER) fs.smb.len = 5;
        EXPECT_EQ(wexil_fields_get_data_size(&fs), c.size);
        EXPECT_EQ(field_type_is_ref(c.type), c.ref);
        EXPECT_EQ(field_type_has_dst_type(c.type), c.dst);
        EXPECT_EQ(field_type_is_alias(c.type), c.alias);
        EXPECT_EQ(field_type_in_edge_meta(c.type), c.meta);
        // The kind record is looked up for valid values alone, so the dump column of the two
        // invalid rows is not compared.
        if (valid) {
            EXPECT_EQ(field_kind(c.type).dump_value, c.dump);
        }
    }
}

TEST(FieldKinds, StringStorageGrowsWithItsFixedLength) {
    WexilFieldSchema fs;
    memset(&fs, 0, sizeof fs);
    fs.type = WEXIL_FIELD_TYPE_STRING;
    // Storage follows the fixed length plus 13 with a floor of 16: 3 gives 16, 4 gives 17, 20
    // gives 33 and 48 gives 61, while 0 stays at 16 instead of 13.
    for (auto [fixed, size] : {std::pair<size_t, size_t>{0, 16}, {3, 16}, {4, 17}, {20, 33}, {48, 61}}) {
        fs.string.fixed_len = fixed;
        EXPECT_EQ(wexil_fields_get_data_size(&fs), size) << fixed;
    }
}

} // namespace
