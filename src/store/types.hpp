// Field kinds: one row per WEXIL_FIELD_TYPE_* value with what the rest of the
// store asks of a kind (its name, its storage in a data block, whether it is a
// two-way reference, a weak reference or an alias, whether edge metadata may
// hold it, and whether a dump record of it carries value bytes). Every such
// question is answered from this table, so a kind's facts live in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_db.h"

// How a kind's storage size is found: a constant, or from its field schema.
enum WexilFieldSize : uint8_t {
    FIELD_SIZE_FIXED,  // WexilFieldKind::size bytes
    FIELD_SIZE_SMB,    // fs->smb.len
    FIELD_SIZE_STRING, // max(size, fs->string.fixed_len + 13)
};

struct WexilFieldKind {
    const char *name; // wexil_str_field_type
    uint8_t size;     // storage bytes (the least, for strings)
    WexilFieldSize sizing;
    bool ref;          // REFERENCE, REFERENCES: two-way, with an inverse field
    bool has_dst_type; // the four reference kinds: edge_constraint.dst_node_type names a type
    bool alias;        // ALIAS, ALIASES: the names live in the type's alias sets
    bool edge_meta;    // may be set in edge metadata (which has no node of its own)
    bool dump_value;   // a dump record of a stored value of this kind carries value bytes
};

inline constexpr unsigned WEXIL_NR_FIELD_TYPES = 10;

// clang-format off
inline constexpr WexilFieldKind wexil_field_kinds[WEXIL_NR_FIELD_TYPES] = {
    // name              size  sizing             ref    dst    alias  meta   dump
    {"null",               0,  FIELD_SIZE_FIXED,  false, false, false, true,  false},
    {"micro buffer",       0,  FIELD_SIZE_SMB,    false, false, false, true,  true},
    {"string",            16,  FIELD_SIZE_STRING, false, false, false, true,  true},
    {"text",               9,  FIELD_SIZE_FIXED,  false, false, false, false, true},
    {"reference",         16,  FIELD_SIZE_FIXED,  true,  true,  false, false, true},
    {"references",        24,  FIELD_SIZE_FIXED,  true,  true,  false, false, true},
    {"weak reference",     4,  FIELD_SIZE_FIXED,  false, true,  false, true,  true},
    {"weak references",   16,  FIELD_SIZE_FIXED,  false, true,  false, true,  true},
    {"alias",              0,  FIELD_SIZE_FIXED,  false, false, true,  false, false},
    {"aliases",            0,  FIELD_SIZE_FIXED,  false, false, true,  false, false},
};
// clang-format on
static_assert(WEXIL_FIELD_TYPE_ALIASES + 1 == WEXIL_NR_FIELD_TYPES);

constexpr bool field_type_valid(unsigned type) { return type < WEXIL_NR_FIELD_TYPES; }
// The row of a valid type.
constexpr const WexilFieldKind &field_kind(unsigned type) { return wexil_field_kinds[type]; }
constexpr bool field_type_is_ref(unsigned type) { return field_type_valid(type) && field_kind(type).ref; }
constexpr bool field_type_is_alias(unsigned type) { return field_type_valid(type) && field_kind(type).alias; }
constexpr bool field_type_has_dst_type(unsigned type) {
    return field_type_valid(type) && field_kind(type).has_dst_type;
}
constexpr bool field_type_in_edge_meta(unsigned type) { return field_type_valid(type) && field_kind(type).edge_meta; }
