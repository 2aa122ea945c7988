// The database handle and the type entries of its registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/expire.hpp"
#include "mem/mem_stats.hpp"
#include "mem/blockpool.hpp"
#include "mem/mempool.hpp"
#include "store/node_cache.hpp"
#include "util/rbtree.hpp"
#include "store/ref_save_map.hpp"
#include "store/schema.hpp"
#include "base/version.hpp"
#include "util/svector.hpp"
#include "store/trx.hpp"
#include "wexil/wexil_db.h"

// The entry holds these by pointer; their modules (node, alias) build on
// this header, not the other way round.
struct ida;
struct WexilAliases;
struct WexilNode;
struct WexilTypeBlocks;

struct WexilDb {
    struct trx_state trx_state;
    struct walk_state walk;
    SVector types;           // tagged type pointers, sorted by type id
    struct ref_save_map ref_save_map;
    WexilExpire expire;
    struct WexilSnapshotBase *snapshot; // the last snapshot saved or loaded, or null
    WexilNodeCache node_cache; // the dump loaders'
    wexil_db_version_info_t versions; // created and updated: of the last container this database loaded
    WexilStatsCounters sort_stats; // the sort indices attached to it (wexil_sort_attach_db)
    blockpool blocks; // small blocks of exact sizes: reference lists
};

struct WexilTypeCursors {
    struct ida *ida;
    rb_root by_id;      // WexilCursorsById
    rb_root by_node_id; // WexilCursorsByNodeId
    size_t nr_cursors;
};
static_assert(sizeof(WexilTypeCursors) == 32);

inline constexpr size_t WEXIL_TYPE_ENTRY_SIZE = 65536;
inline constexpr uintptr_t WEXIL_TYPE_ENTRY_MASK = WEXIL_TYPE_ENTRY_SIZE - 1;

struct WexilTypeEntry {
    uint16_t type;
    // Ordinal of its registration in the database (0 for the first type).
    // The first registered side of a two-way pair saves it, so the common
    // dump lists types in this order and a load registers them the same way.
    uint32_t registered;
    WexilTypeBlocks *blocks;
    WexilAliases *aliases; // one alias set per alias field, by alias_index
    size_t nr_nodes;
    mempool nodepool;
    WexilNode *max_node;
    WexilTypeCursors cursors;
    uint8_t *schema_buf;
    size_t schema_len;
    blockpool *block_pool; // the database's, for the lists of this type's nodes
    WexilNodeSchema ns; // last: its field schemas fill the rest of the entry
};
inline constexpr size_t WEXIL_TYPE_ENTRY_HEADER = 168;
static_assert(offsetof(WexilTypeEntry, ns) + offsetof(WexilNodeSchema, fields_schema) +
                  offsetof(WexilFieldsSchema, field_schemas) ==
              WEXIL_TYPE_ENTRY_HEADER);
inline constexpr size_t WEXIL_TYPE_ENTRY_MAX_FIELDS_BYTES = WEXIL_TYPE_ENTRY_SIZE - WEXIL_TYPE_ENTRY_HEADER;

// Registry words: entry address | type id.
inline WexilTypeEntry *tagged_type_entry(const void *word) {
    return reinterpret_cast<WexilTypeEntry *>(reinterpret_cast<uintptr_t>(word) & ~WEXIL_TYPE_ENTRY_MASK);
}
inline uint16_t tagged_type_id(const void *word) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(word) & WEXIL_TYPE_ENTRY_MASK);
}

int SVector_WexilTypeEntry_compare(const void *a, const void *b) noexcept;

inline WexilFieldsSchema *wexil_te_fields_schema(WexilTypeEntry *te) { return &te->ns.fields_schema; }
