// Schema buffers: parsing the binary description of a node type (and of the
// edge metadata of its reference fields) into field schemas and the field map
// template that places the fixed fields in a node's data block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_db.h"
#include "wexil/wexil_fields.h"

struct WexilDb;
struct WexilTypeEntry;

struct WexilFieldsSchema {
    uint8_t nr_fields;
    uint8_t nr_fixed_fields;
    uint16_t *field_map_template;  // owned; one entry per field
    size_t field_map_template_len; // bytes, 2 * nr_fields
    size_t fixed_data_size;        // bytes of fixed-field data per container, a multiple of 8
    WexilFieldSchema field_schemas[];
};
static_assert(sizeof(WexilFieldsSchema) == 32);
static_assert(sizeof(WexilFieldSchema) == 24);
static_assert(offsetof(WexilFieldSchema, smb) == 8 && offsetof(WexilFieldSchema, edge_constraint) == 8);
static_assert(sizeof(EdgeFieldConstraint) == 16 && offsetof(EdgeFieldConstraint, fields_schema) == 8);

struct WexilNodeSchema {
    size_t nr_alias_fields;
    WexilFieldsSchema fields_schema; // last: its field schemas fill the rest of the type entry
};
static_assert(sizeof(WexilNodeSchema) == 40);

inline constexpr size_t SCHEMABUF_HEADER_LEN = 6;
// Fixed-field offsets are kept in 16-bit map entries in units of 8 bytes.
inline constexpr size_t SCHEMABUF_MAX_FIXED_OFFSET = 0x40000;
// Edge schemas inside edge schemas are meaningless (edge metadata holds no
// references); the nesting is bounded so that no buffer can exhaust the stack.
inline constexpr unsigned SCHEMABUF_MAX_EDGE_DEPTH = 16;

struct schemabuf_info {
    size_t block_capacity;
    size_t nr_fixed_fields; // sign-extended from its byte
    size_t nr_fields;       // sign-extended from its byte
};

int schemabuf_get_info(schemabuf_info *info, const uint8_t *buf, size_t len) noexcept;
int schemabuf_parse_ns(WexilDb *db, WexilTypeEntry *te, WexilNodeSchema *ns, const uint8_t *buf, size_t len) noexcept;
void schemabuf_deinit_fields_schema(WexilFieldsSchema *fields_schema) noexcept;

// wexil_fields_get_data_size (storage bytes of a field) is exported: wexil_fields.h.

// Bytes of an edge fields schema allocation for nr_fields fields.
inline size_t fields_schema_alloc_size(size_t nr_fields) {
    return sizeof(WexilFieldsSchema) + nr_fields * sizeof(WexilFieldSchema);
}
