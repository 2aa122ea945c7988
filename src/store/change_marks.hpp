// What changed since the database's last snapshot: one mark per node block of
// each type, set by every write that changes a node's saved content (its
// fields, both ends of a reference, its aliases, its creation and deletion),
// and one flag for the common dump (types registered, the expiry queue). The
// marks exist only once a snapshot was saved or loaded, so a database that
// never takes one pays a null test per write and nothing else.
//
// The snapshot they are relative to is kept here as well (its directory and
// the files its manifest names), so that the next snapshot into the same
// directory rewrites only the marked ranges and names the others as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/db.hpp"
#include "store/node.hpp"
#include "wexil/wexil_hash.h"

// Block marks of one type, in chunks of WEXIL_BLOCKS_PER_CHUNK blocks like the
// block table itself: a chunk's bitmap exists once one of its blocks changed.
struct WexilChangeMarks {
    uint32_t nr_chunks;
    bool all;          // a mark could not be recorded: every block counts as changed
    uint64_t **chunks; // nr_chunks bitmaps of WEXIL_BLOCKS_PER_CHUNK bits, or null
};

// One file of a snapshot, as its manifest names it.
inline constexpr size_t SNAPSHOT_NAME_MAX = 63;
inline constexpr uint8_t SNAPSHOT_KIND_COMMON = 0;
inline constexpr uint8_t SNAPSHOT_KIND_RANGE = 1;
struct WexilSnapshotEntry {
    uint8_t kind;
    uint16_t type;
    uint32_t first_id;
    uint32_t last_id;
    uint64_t size;
    WexilHash128 hash;
    char name[SNAPSHOT_NAME_MAX + 1];
};

// The last snapshot this database saved or was loaded from.
struct WexilSnapshotBase {
    uint64_t generation;
    uint64_t dir_dev;
    uint64_t dir_ino;
    size_t nr_entries;
    WexilSnapshotEntry *entries; // the common dump first, then ranges by (type, first id)
    bool common_changed;         // types registered or expiry queue changed since
    uint32_t epoch;              // snapshot_epoch_advance() at its commit
};

// Marks the block of node_id as changed, when the type keeps marks.
void change_marks_set_slow(WexilTypeBlocks *blocks, uint32_t node_id) noexcept;
inline void wexil_mark_changed(WexilTypeEntry *te, uint32_t node_id) {
    if (__builtin_expect(te->blocks->marks != nullptr, 0)) change_marks_set_slow(te->blocks, node_id);
}
// The same by type and id, without reading the node.
void wexil_mark_id_changed(WexilDb *db, uint16_t type, uint32_t node_id) noexcept;
// The same from a node of the database (its type looked up only when marks
// are kept). Inline: without a snapshot it is one test of the database.
inline void wexil_mark_node_changed(WexilDb *db, const WexilNode *node) noexcept {
    if (__builtin_expect(db->snapshot != nullptr, 0)) wexil_mark_id_changed(db, node->type, node->node_id);
}
// The common dump changed (a type was registered, the expiry queue moved).
void wexil_mark_common_changed(WexilDb *db) noexcept;

// Writes that reach no database (calls given only a node or a container, and
// pointers handed out for the host to write through) cannot mark a block.
// They stamp their type (or every type) with the process's snapshot epoch
// instead, which each snapshot commit advances: a type stamped since a
// database's last snapshot counts as changed throughout.
void wexil_mark_type_written(uint16_t type) noexcept;
void wexil_mark_any_written() noexcept;
// Advances the epoch; the value a snapshot committed now remembers.
uint32_t snapshot_epoch_advance() noexcept;
// Whether the type was stamped at or after epoch.
bool snapshot_type_written_since(uint16_t type, uint32_t epoch) noexcept;

// Whether block i of the type changed since the last snapshot (true when no
// marks are kept: then nothing is known).
bool change_marks_test(const WexilTypeBlocks *blocks, uint32_t block_i) noexcept;
// Starts keeping marks for the type (all clear); 0 or WEXIL_ENOMEM.
int change_marks_start(WexilTypeBlocks *blocks) noexcept;
// Clears every mark of the type, keeping the type's marks on.
void change_marks_clear(WexilTypeBlocks *blocks) noexcept;
void change_marks_free(WexilTypeBlocks *blocks) noexcept;

void snapshot_base_free(WexilSnapshotBase *base) noexcept;
