// Content hashes of field containers, nodes and node ranges: the byte stream
// each contributes to an XXH3-128 state, and the never-zero digest.
#pragma once

#include <xxhash.h>

#include "wexil/wexil_hash.h"

inline WexilHash128 wexil_hash128_from_xxh(XXH128_hash_t h) { return WexilHash128{h.low64, h.high64}; }
inline bool wexil_hash128_is_zero(WexilHash128 h) { return h.low == 0 && h.high == 0; }

// The digest of the state under the never-zero rule. The digest step is a
// parameter so that tests can force the rare zero digest.
using wexil_hash_digest_fn = XXH128_hash_t (*)(const XXH3_state_t *state);
WexilHash128 hash_digest_nonzero(XXH3_state_t *state, wexil_hash_digest_fn digest = XXH3_128bits_digest) noexcept;

// Feeds a digest as 16 bytes: low half, then high half, each LSB first.
void hash_update_digest(XXH3_state_t *state, WexilHash128 h) noexcept;
