// The node record. Its size depends on the type: the field map at its end has
// one 16-bit entry per field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/mem_stats.hpp"
#include "store/fields.hpp"
#include "store/node_cache.hpp"
#include "util/rbtree.hpp"
#include "store/trx.hpp"

struct WexilNode {
    uint32_t node_id;
    uint16_t type;
    trx trx_label;
    rb_node index_link;
    WexilFields fields; // last
};
static_assert(offsetof(WexilNode, fields) == 32);
static_assert(offsetof(WexilNode, fields) + offsetof(WexilFields, fields_map) == 44);

// Object size of the node records of a type with nr_fields fields.
inline constexpr size_t wexil_node_obj_size(size_t nr_fields) {
    return 44 + 2 * nr_fields > 48 ? 44 + 2 * nr_fields : 48;
}

struct WexilTypeEntry;

using WexilNode_cmp = RbKeyCmp<WexilNode, uint32_t, &WexilNode::node_id>;
// The per-block index of a type's nodes, ordered by id.
using WexilNodeIndex = RbTree<WexilNode, offsetof(WexilNode, index_link), WexilNode_cmp>;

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
    struct WexilChangeMarks *marks; // null unless the database keeps snapshot marks
    // The type's memory counters (store/stats.hpp), here so that an alias set
    // or a field schema of the type reaches them through its block table.
    WexilStatsCounters stats;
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

// The nodes of one type from `first` while their ids are <= end, in ascending
// id (in-block successor, then the next non-empty block). A node's hash input
// is a chain of loads (data block, then string contents and reference arrays,
// then the destinations); the walk starts those loads for the nodes ahead in
// stages, each stage a few nodes behind the one before, so that every load
// of a chain has had the time of several nodes to arrive before the next one
// depends on it, and the chains of many nodes are in flight at once.
// Reads only; the nodes must not change during the walk.
inline constexpr unsigned NODE_WALK_DATA = 12;  // data blocks this many nodes ahead
inline constexpr unsigned NODE_WALK_VALUES = 8; // strings and reference arrays
inline constexpr unsigned NODE_WALK_DSTS = 4;   // destinations
inline constexpr unsigned NODE_WALK_RING = 16;  // a power of two above NODE_WALK_DATA
static_assert((NODE_WALK_RING & (NODE_WALK_RING - 1)) == 0 && NODE_WALK_RING > NODE_WALK_DATA);
static_assert(NODE_WALK_DATA >= NODE_WALK_VALUES && NODE_WALK_VALUES > NODE_WALK_DSTS && NODE_WALK_DSTS > 0);
struct WexilNodeWalk {
    WexilTypeEntry *te;
    uint32_t end;
    unsigned at;                      // ring[at] comes next
    uint64_t values_mask, dsts_mask;  // the fields the value and destination stages read
    WexilNode *ring[NODE_WALK_RING]; // ring[(at + k) % RING]: k nodes after it, k <= DATA; null past the end
};
void node_walk_init(WexilNodeWalk *w, WexilTypeEntry *te, WexilNode *first, uint32_t end) noexcept;
// The next node, or null when the walk is done.
WexilNode *node_walk_next(WexilNodeWalk *w) noexcept;
