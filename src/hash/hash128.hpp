// Content hashes of field containers, nodes and node ranges: the byte stream
// each contributes to an XXH3-128 state, and the never-zero digest.
#pragma once

#include <xxhash.h>

#include <cstddef>

#include "wexil/wexil_hash.h"

struct WexilAlias;

inline WexilHash128 wexil_hash128_from_xxh(XXH128_hash_t h) { return WexilHash128{h.low64, h.high64}; }
inline bool wexil_hash128_is_zero(WexilHash128 h) { return h.low == 0 && h.high == 0; }

// The digest of the state under the never-zero rule. The digest step is a
// parameter so that tests can force the rare zero digest.
using wexil_hash_digest_fn = XXH128_hash_t (*)(const XXH3_state_t *state);
WexilHash128 hash_digest_nonzero(XXH3_state_t *state, wexil_hash_digest_fn digest = XXH3_128bits_digest) noexcept;

// Feeds a digest as 16 bytes: low half, then high half, each LSB first.
void hash_update_digest(XXH3_state_t *state, WexilHash128 h) noexcept;

// The alias chains of a type's nodes visited in ascending id: one position per
// alias set in the set's destination tree, moved forward as the ids grow, so
// that a walk over a block finds every node's chain without a tree search.
// The alias sets must not change while the cursor is in use.
inline constexpr size_t ALIAS_CURSOR_MAX_SETS = 256; // alias fields have a u8 index
struct WexilAliasCursor {
    WexilTypeEntry *te;
    size_t nr_sets;
    WexilAlias *pos[ALIAS_CURSOR_MAX_SETS]; // per set: the first head whose dest is not below the last id asked
};
// Positions the cursor at the first chain head of each set with dest >= first_id.
void alias_cursor_init(WexilAliasCursor *c, WexilTypeEntry *te, uint32_t first_id) noexcept;
// The head of node_id's chain in alias set i, or null; node_id never below
// the previous one asked for (the same id may be asked again).
WexilAlias *alias_cursor_head(WexilAliasCursor *c, size_t i, uint32_t node_id) noexcept;

// The nodes of one type from `first` while their ids are <= end, in ascending
// id (in-block successor, then the next non-empty block). A node's hash input
// is a chain of loads (data block, then string contents and reference arrays,
// then the destinations); the walk starts those loads for the next few nodes
// in stages, so that the chains of several nodes are in flight at once.
// Reads only; the nodes must not change during the walk.
inline constexpr int NODE_WALK_AHEAD = 3;  // data blocks this many nodes ahead
inline constexpr int NODE_WALK_VALUES = 3; // strings and reference arrays
inline constexpr int NODE_WALK_DSTS = 2;   // destinations
struct WexilNodeWalk {
    WexilTypeEntry *te;
    uint32_t end;
    WexilNode *w[NODE_WALK_AHEAD + 1]; // w[0] comes next; null past the end
};
void node_walk_init(WexilNodeWalk *w, WexilTypeEntry *te, WexilNode *first, uint32_t end) noexcept;
// The next node, or null when the walk is done.
WexilNode *node_walk_next(WexilNodeWalk *w) noexcept;

// The range hash built node by node in ascending id, with states of its own
// and no allocation: what wexil_node_hash_range computes, for the dump writer
// that walks the same nodes.
inline constexpr size_t HASH_STATE_BYTES = 576; // sizeof(XXH3_state_t) of this xxHash release
struct WexilRangeHasher {
    alignas(64) unsigned char range[HASH_STATE_BYTES];
    alignas(64) unsigned char node[HASH_STATE_BYTES];
};
void range_hasher_init(WexilRangeHasher *h) noexcept;
// Hashes the node (its aliases through the cursor) and feeds its digest.
void range_hasher_add(WexilRangeHasher *h, WexilDb *db, WexilTypeEntry *te, WexilNode *node,
                      WexilAliasCursor *aliases) noexcept;
// The never-zero digest of what was fed (of no input when nothing was).
WexilHash128 range_hasher_digest(WexilRangeHasher *h) noexcept;
