// Content hashes of field containers, nodes and node ranges: the byte stream
// each contributes to an XXH3-128 state, and the never-zero digest.
#pragma once

#include <xxhash.h>

#include <cstddef>

#include "wexil/wexil_hash.h"

struct WexilAlias;
struct WexilAliasCursor;

inline WexilHash128 wexil_hash128_from_xxh(XXH128_hash_t h) { return WexilHash128{h.low64, h.high64}; }
inline bool wexil_hash128_is_zero(WexilHash128 h) { return h.low == 0 && h.high == 0; }

// The digest of the state under the never-zero rule. The digest step is a
// parameter so that tests can force the rare zero digest.
using wexil_hash_digest_fn = XXH128_hash_t (*)(const XXH3_state_t *state);
WexilHash128 hash_digest_nonzero(XXH3_state_t *state, wexil_hash_digest_fn digest = XXH3_128bits_digest) noexcept;

// Feeds a digest as 16 bytes: low half, then high half, each LSB first.
void hash_update_digest(XXH3_state_t *state, WexilHash128 h) noexcept;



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
