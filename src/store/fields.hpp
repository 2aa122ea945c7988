// The field container of a node or an edge-metadata record: the data block,
// the field map that places each field's storage in it, and the operations the
// other field modules (references, edge metadata, hashing, dumps) build on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/common.hpp"
#include "wexil/wexil_db.h"
#include "wexil/wexil_fields.h"

struct WexilDb;
struct WexilNode;
struct WexilFieldsSchema;
struct WexilTypeEntry;

// data: the data block, with two tag bits (bit 0: shared by both sides of a
// two-way reference). len_nr: data_len in the low 24 bits, nr_fields in the high 8.
struct WexilFields {
    uintptr_t data;
    uint32_t len_nr;
    WexilFieldInfo fields_map[];
};
static_assert(offsetof(WexilFields, len_nr) == 8 && offsetof(WexilFields, fields_map) == 12);

inline constexpr uintptr_t WEXIL_FIELDS_DATA_TAGS = WEXIL_FIELDS_DATA_TAG_MASK;
inline constexpr uint32_t FIELDS_MAX_DATA_LEN = WEXIL_FIELDS_DATA_LEN_MASK; // below 2^24

inline uint8_t *wexil_fields_data(const WexilFields *f) {
    return reinterpret_cast<uint8_t *>(f->data & ~WEXIL_FIELDS_DATA_TAGS);
}
inline uint32_t wexil_fields_data_len(const WexilFields *f) { return f->len_nr & WEXIL_FIELDS_DATA_LEN_MASK; }
inline uint8_t wexil_fields_nr_fields(const WexilFields *f) {
    return static_cast<uint8_t>(f->len_nr >> WEXIL_FIELDS_NR_FIELDS_SHIFT);
}
inline bool nfo_in_use(WexilFieldInfo nfo) { return nfo & WEXIL_FIELD_INFO_IN_USE; }
inline size_t nfo_off(WexilFieldInfo nfo) {
    return static_cast<size_t>((nfo >> WEXIL_FIELD_INFO_OFF_SHIFT) & WEXIL_FIELD_INFO_OFF_MASK) * 8;
}
inline bool fields_is_shared(const WexilFields *f) { return (f->data & WEXIL_FIELDS_DATA_TAGS) != 0; }

// Bytes of a container allocated on its own (edge metadata) for nr_fields fields.
inline size_t fields_container_size(size_t nr_fields) {
    return offsetof(WexilFields, fields_map) + nr_fields * sizeof(WexilFieldInfo);
}

// wexil_fields_init and wexil_fields_destroy are exported: see wexil_fields.h.
// wexil_fields_destroy for a node of te, which the caller already holds.
void fields_destroy(WexilDb *db, WexilTypeEntry *te, WexilNode *node) noexcept;

// Appends zeroed storage for fs at the end of the data block. Returns the new
// map entry value (positive; the caller stores it in fields_map[fs->field]),
// or WEXIL_ENOBUFS when the block cannot address it, WEXIL_ENOMEM.
int alloc_block(WexilFields *fields, const WexilFieldSchema *fs) noexcept;
// The field's map entry after giving it zeroed storage if it had none; null
// on failure with the code in *err (when given).
WexilFieldInfo *fields_ensure(WexilFields *fields, const WexilFieldSchema *fs, int *err = nullptr) noexcept;
// Address of the storage an entry describes; stops the process when the
// offset lies beyond the data in use.
uint8_t *nfo2p(WexilFields *fields, const WexilFieldInfo *nfo) noexcept;

// The set dispatch by type on an explicit container. Null db and node are
// accepted for every type but references, which always act on node->fields.
int fields_set(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, WexilFields *fields, const void *value,
               size_t len) noexcept;
inline int fields_set2(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, WexilFields *fields,
                       const void *value, size_t len) noexcept {
    return fields_set(db, node, fs, fields, value, len);
}
// Deletes a value in an explicit container: 0, WEXIL_ENOENT for an index the
// container does not have, WEXIL_ENOTSUP for alias fields, or the error of a
// reference removal. node may be null unless the field is a reference field.
int fields_del(WexilDb *db, WexilNode *node, WexilFields *fields, const WexilFieldSchema *fs) noexcept;
// Marks a container as held by both slots of a two-way reference.
void share_fields(WexilFields *fields) noexcept;
// Frees the data block of a container whose values are already deleted and
// clears its map; a shared container stops the process.
void destroy_fields(WexilFields *fields) noexcept;

// The string record of a string field that has storage, built on first use
// (len zero bytes; a fixed string always F). Null when it cannot be built,
// also for len > F.
wexil_string *get_mutable_string(WexilFields *fields, const WexilFieldSchema *fs, WexilFieldInfo *nfo,
                                 size_t len) noexcept;
// The body of the string setters, on a field that has storage.
int set_field_string(WexilFields *fields, const WexilFieldSchema *fs, WexilFieldInfo *nfo, const void *value,
                     size_t len) noexcept;
// The text setter on an explicit container.
int set_text(WexilFields *fields, const WexilFieldSchema *fs, const void *value, size_t len) noexcept;

// The storage of a field of the container, or null when it has none. Read
// from the container's map alone; inline, as the walks and the reference
// writers take it for every node they touch.
inline uint8_t *field_storage(WexilFields *fields, const WexilFieldSchema *fs) noexcept {
    if (fs->field >= wexil_fields_nr_fields(fields)) return nullptr;
    const WexilFieldInfo nfo = fields->fields_map[fs->field];
    if (!nfo_in_use(nfo)) return nullptr;
    const size_t off = nfo_off(nfo);
    if (__builtin_expect(off > wexil_fields_data_len(fields), 0)) DB_PANIC("Invalid field data access");
    return wexil_fields_data(fields) + off;
}
