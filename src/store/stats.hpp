// Where a database's bytes are counted: the counters of each node type (kept
// with its block table, so that calls given only a type entry, an alias set or
// a field schema reach them) and of the database itself. The holders and the
// add/sub helpers are mem/mem_stats.hpp's; this header finds the counters a
// field's bytes belong to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/common.hpp"
#include "mem/blockpool.hpp"
#include "mem/mem_stats.hpp"
#include "store/db.hpp"
#include "store/node.hpp"
#include "store/schema.hpp"

// WexilFieldSchema::scope_: where a field schema lives. A node type's field
// schemas lie inside its 65536-aligned type entry; an edge schema is its own
// allocation, which a WexilEdgeSchemaHead precedes. Zero (a schema record not
// made by the parser) counts nowhere.
inline constexpr uint8_t FS_SCOPE_NONE = 0;
inline constexpr uint8_t FS_SCOPE_TYPE = 1;
inline constexpr uint8_t FS_SCOPE_EDGE = 2;

struct WexilEdgeSchemaHead {
    WexilTypeEntry *owner; // the type whose field declared the schema
    uint64_t pad_;         // keeps the schema 16-byte aligned
};
static_assert(sizeof(WexilEdgeSchemaHead) == 16);

inline WexilStatsCounters *te_counters(WexilTypeEntry *te) { return te->blocks ? &te->blocks->stats : nullptr; }

inline const WexilFieldsSchema *fields_schema_of(const WexilFieldSchema *fs) {
    return reinterpret_cast<const WexilFieldsSchema *>(reinterpret_cast<const char *>(fs - fs->field) -
                                                       offsetof(WexilFieldsSchema, field_schemas));
}
inline WexilTypeEntry *edge_schema_owner(const WexilFieldsSchema *edge) {
    return reinterpret_cast<const WexilEdgeSchemaHead *>(edge)[-1].owner;
}

// The field schema of a reference field's constraint.
inline const WexilFieldSchema *fs_of_efc(const EdgeFieldConstraint *efc) {
    return reinterpret_cast<const WexilFieldSchema *>(reinterpret_cast<const char *>(efc) -
                                                      offsetof(WexilFieldSchema, edge_constraint));
}

// The counters the bytes of a field's values go to, and the holder they go
// under there (every value inside edge metadata is edge metadata).
struct WexilStatsSink {
    WexilStatsCounters *c;
    unsigned holder;
};
inline WexilStatsSink fs_sink(const WexilFieldSchema *fs, unsigned holder) {
    switch (fs->scope_) {
    case FS_SCOPE_TYPE:
        return {te_counters(reinterpret_cast<WexilTypeEntry *>(reinterpret_cast<uintptr_t>(fs) &
                                                               ~WEXIL_TYPE_ENTRY_MASK)),
                holder};
    case FS_SCOPE_EDGE: return {te_counters(edge_schema_owner(fields_schema_of(fs))), WEXIL_STATS_EDGE_META};
    default: return {nullptr, holder};
    }
}
// The counters of the containers a fields schema describes (edge metadata for
// an edge schema). Null for a schema without fields: it never holds bytes.
inline WexilStatsSink fields_schema_sink(const WexilFieldsSchema *fsch, unsigned holder) {
    if (!fsch->nr_fields) return {nullptr, holder};
    return fs_sink(&fsch->field_schemas[0], holder);
}

// Bytes of a value of the field that moved: was (usable bytes before, 0 for
// none) to what p holds now (null: freed).
inline void stats_fs_moved(const WexilFieldSchema *fs, unsigned holder, size_t was, const void *p) {
    WexilStatsSink s = fs_sink(fs, holder);
    stats_moved(s.c, s.holder, was, p);
}
inline void stats_fs_delta(const WexilFieldSchema *fs, unsigned holder, size_t was, size_t now) {
    WexilStatsSink s = fs_sink(fs, holder);
    if (s.c) s.c->bytes[s.holder] += now - was;
}
inline void stats_fs_add(const WexilFieldSchema *fs, unsigned holder, const void *p) {
    WexilStatsSink s = fs_sink(fs, holder);
    stats_add_block(s.c, s.holder, p);
}
inline void stats_fs_sub(const WexilFieldSchema *fs, unsigned holder, const void *p) {
    WexilStatsSink s = fs_sink(fs, holder);
    stats_sub_block(s.c, s.holder, p);
}

// A container's data block: always requested at the size class of its
// data length (fields.cpp), so that is its usable size, known without asking.
inline size_t fields_block_bytes(const WexilFields *f) {
    const size_t len = wexil_fields_data_len(f);
    return wexil_fields_data(f) && len ? alloc_size_class(len) : 0;
}

// An edge-metadata container of schema efs that came, or goes with its data
// block (a container is one allocation of fields_container_size).
// Containers come from the database's block pool at their size rounded to
// its grain; the few larger than its blocks are heap blocks of that request.
inline size_t meta_container_request(size_t nr_fields) {
    return ALIGNED_SIZE(fields_container_size(nr_fields), BLOCKPOOL_GRAIN);
}
inline size_t meta_container_bytes(size_t nr_fields) {
    const size_t bytes = meta_container_request(nr_fields);
    return bytes > BLOCKPOOL_MAX_BYTES ? heap_size_class(bytes) : bytes;
}
inline void stats_meta_add(const WexilFieldsSchema *efs, const WexilFields *) {
    WexilStatsSink s = fields_schema_sink(efs, WEXIL_STATS_EDGE_META);
    stats_add(s.c, s.holder, meta_container_bytes(efs->nr_fields));
}
inline void stats_meta_release(const WexilFieldsSchema *efs, const WexilFields *meta) {
    if (!efs) return;
    WexilStatsSink s = fields_schema_sink(efs, WEXIL_STATS_EDGE_META);
    stats_sub(s.c, s.holder,
              meta_container_bytes(wexil_fields_nr_fields(meta)) + fields_block_bytes(meta));
}

// Heap bytes of a string record's content (0 for inline content).
size_t string_heap_bytes(const wexil_string *s) noexcept;
// Heap bytes a text field holds: its entry array and their contents.
size_t text_heap_bytes(const void *text_record) noexcept;

// The fixed records of a type counted when it registers: the entry, the
// schema copy, the parsed schema's allocations and the block table.
size_t type_fixed_bytes(const WexilTypeEntry *te) noexcept;
