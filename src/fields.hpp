// The field container of a node or an edge-metadata record.
#pragma once

#include <cstdint>

struct WexilDb;
struct WexilNode;
struct WexilFieldsSchema;

// data: the data block, with two tag bits (bit 0: shared by both sides of a
// two-way reference). len_nr: data_len in the low 24 bits, nr_fields in the high 8.
struct WexilFields {
    uintptr_t data;
    uint32_t len_nr;
    uint16_t fields_map[];
};

inline constexpr uintptr_t WEXIL_FIELDS_DATA_TAGS = 3;
inline uint8_t *wexil_fields_data(const WexilFields *f) {
    return reinterpret_cast<uint8_t *>(f->data & ~WEXIL_FIELDS_DATA_TAGS);
}
inline uint32_t wexil_fields_data_len(const WexilFields *f) { return f->len_nr & 0xffffff; }
inline uint8_t wexil_fields_nr_fields(const WexilFields *f) { return static_cast<uint8_t>(f->len_nr >> 24); }

// Sets up an empty container: the fixed fields get their zeroed storage.
// Returns 0 or WEXIL_ENOMEM.
int wexil_fields_init(WexilFields *fields, const WexilFieldsSchema *fields_schema) noexcept;
// Deletes every field value of the node and releases its data block.
void wexil_fields_destroy(WexilDb *db, WexilNode *node) noexcept;
