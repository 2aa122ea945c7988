/*
 * Content hashes of fields, nodes and node ranges (XXH3, 128 bits).
 *
 * A hash is a fingerprint for comparing replicas and dumps, not a checksum of
 * memory: strings and texts contribute their stored CRCs (their bytes are
 * never read), references the ids of their destinations followed by their edge
 * metadata, and a node's alias names follow its fields. Every integer is fed
 * least significant byte first.
 *
 * Never zero: a digest whose two halves are both 0 is never handed out; the
 * state is fed the 8 bytes of the u64 value 1 and digested again until it is
 * not 0. A digest of 0 therefore means "no content" (an empty range).
 *
 * Ranges after a load: what the two sides of a reference share (its edge
 * metadata, and a single reference itself) is stored in the dump of one side
 * only (EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP in wexil_db.h). Since a node's
 * hash covers its references with their metadata, a loaded range's hash
 * equals the one its wexil_dump_save_range returned only once every range it
 * references (through reference and references fields, either side) is
 * loaded as well. Compare after loading the common dump and all ranges.
 *
 * The XXH3 states are xxHash's own (XXH3_createState / XXH3_freeState from
 * libxxhash); the functions that take one use the caller's state and never
 * free it. Nothing here allocates except wexil_fields_hash, wexil_node_hash
 * and wexil_node_hash_range, which create and free states of their own.
 */
#ifndef WEXIL_HASH_H
#define WEXIL_HASH_H

#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"
#include "wexil_fields.h"

WEXIL_BEGIN_DECLS

/* A 128-bit digest: the low and the high 64 bits of XXH3_128bits_digest. */
typedef struct WexilHash128 {
    uint64_t low;
    uint64_t high;
} WexilHash128;

/* xxHash's streaming state (XXH3_state_t in <xxhash.h>). */
struct XXH3_state_s;

/*
 * Feeds the fields of a container into the caller's state, field by field in
 * index order (the count comes from fields_schema, which must be the schema
 * the container was made for: a node type's or an edge's):
 *   no storage, or NULL      one byte 0x00
 *   MICRO_BUFFER             its smb.len bytes
 *   STRING                   4 bytes: the stored CRC (0 for a string never built)
 *   TEXT                     the stored CRC of each entry, 4 bytes each
 *   REFERENCE                the destination's 4-byte id, then its edge
 *                            metadata hashed the same way; an empty one (also
 *                            one emptied after it held a reference) one byte
 *                            0x00, as if it had no storage: the side of a pair
 *                            that does not save it loses that storage across a
 *                            dump, and replicas must still compare equal
 *   REFERENCES               the same for each reference in list order
 *   WEAK_REFERENCE           its 4 stored bytes
 *   WEAK_REFERENCES          its ids, 4 bytes each, in stored order
 *   ALIAS, ALIASES           nothing
 * Nothing separates the fields.
 */
WEXIL_EXPORT void wexil_fields_hash_update(struct XXH3_state_s *state, WexilDb *db,
                                           WexilFieldsSchema *fields_schema, WexilFields *fields) WEXIL_NOEXCEPT;
/* The never-zero digest of the container alone. */
WEXIL_EXPORT WexilHash128 wexil_fields_hash(WexilDb *db, WexilFieldsSchema *fields_schema,
                                            WexilFields *fields) WEXIL_NOEXCEPT;

/*
 * The node's never-zero digest. The caller's state is reset first and left
 * holding the node's input: its id (4 bytes), its fields (as above), then the
 * names of its aliases, alias set by alias set, each chain in the order
 * wexil_get_alias_by_dest / wexil_get_next_alias give, without terminators.
 */
WEXIL_EXPORT WexilHash128 wexil_node_hash_update(WexilDb *db, WexilTypeEntry *te, WexilNode *node,
                                                 struct XXH3_state_s *state) WEXIL_NOEXCEPT;
/* The same with a state of its own. */
WEXIL_EXPORT WexilHash128 wexil_node_hash(WexilDb *db, WexilTypeEntry *te, WexilNode *node) WEXIL_NOEXCEPT;
/*
 * The digest of the node digests (16 bytes each, low half first) of the
 * type's nodes with ids in [start, end], in ascending id; 0 in both halves
 * when there are none. The first node is looked for in the block of `start`
 * only (as wexil_nfind_node): pass ranges that begin at a block's first id.
 * start must not be 0.
 */
WEXIL_EXPORT WexilHash128 wexil_node_hash_range(WexilDb *db, WexilTypeEntry *te, uint32_t start,
                                                uint32_t end) WEXIL_NOEXCEPT;
/*
 * The never-zero digest of the caller's own XXH3 state (reset for 128 bits);
 * the state may have been fed the value 1 once or more when this returns.
 */
WEXIL_EXPORT WexilHash128 wexil_hash_digest_zig(struct XXH3_state_s *state) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_HASH_H */
