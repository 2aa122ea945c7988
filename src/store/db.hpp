// The database handle and the type entries of its registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/alias.hpp"
#include "store/cursor.hpp"
#include "store/expire.hpp"
#include "mem/mempool.hpp"
#include "store/node.hpp"
#include "util/rbtree.hpp"
#include "store/ref_save_map.hpp"
#include "store/schema.hpp"
#include "util/svector.hpp"
#include "store/trx.hpp"
#include "wexil/wexil_db.h"

// Block table: node ids split into blocks of block_capacity consecutive ids,
// one node index tree per block, used or not.
//
// The heads are kept in chunks of WEXIL_BLOCKS_PER_CHUNK, allocated (zeroed)
// when the first node of one of their blocks arrives: a small capacity (which a
// schema from a damaged dump can carry) then costs a table of chunk pointers,
// not gigabytes of empty heads, and walks skip whole empty chunks at once.
inline constexpr uint32_t WEXIL_BLOCKS_PER_CHUNK = 4096;
struct WexilTypeBlocks {
    uint32_t block_capacity;
    uint32_t len;       // UINT32_MAX / block_capacity
    uint32_t nr_chunks; // ceil(len / WEXIL_BLOCKS_PER_CHUNK)
    rb_root **chunks;   // nr_chunks pointers, null while none of their blocks held a node
    uint64_t block_div; // wexil_block_div(block_capacity)
};

// Division of a 32-bit id by the capacity as a multiplication: with
// c = ceil(2^64 / d), n / d is the high word of c * n for every 32-bit n and
// every d of 2 or more (a capacity of 1 is refused at type creation). A divide
// instruction sat on the path of every lookup and every new node.
inline uint64_t wexil_block_div(uint32_t capacity) { return UINT64_MAX / capacity + 1; }
inline uint32_t wexil_block_quot(const WexilTypeBlocks *blocks, uint32_t n) {
    return static_cast<uint32_t>((static_cast<unsigned __int128>(blocks->block_div) * n) >> 64);
}

// The tree head of block i, or null when its chunk was never needed (an empty block).
inline rb_root *wexil_block(const WexilTypeBlocks *blocks, uint32_t i) {
    rb_root *chunk = blocks->chunks[i / WEXIL_BLOCKS_PER_CHUNK];
    return chunk ? &chunk[i % WEXIL_BLOCKS_PER_CHUNK] : nullptr;
}
inline bool wexil_block_empty(const WexilTypeBlocks *blocks, uint32_t i) {
    const rb_root *root = wexil_block(blocks, i);
    return !root || !root->rb_node_top;
}
struct ida;

struct WexilDb {
    struct trx_state trx_state;
    struct walk_state walk;
    SVector types;           // tagged type pointers, sorted by type id
    struct ref_save_map ref_save_map;
    WexilExpire expire;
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
    WexilTypeBlocks *blocks;
    WexilAliases *aliases; // one alias set per alias field, by alias_index
    size_t nr_nodes;
    mempool nodepool;
    WexilNode *max_node;
    WexilTypeCursors cursors;
    uint8_t *schema_buf;
    size_t schema_len;
    WexilNodeSchema ns; // last: its field schemas fill the rest of the entry
};
inline constexpr size_t WEXIL_TYPE_ENTRY_HEADER = 160;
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
