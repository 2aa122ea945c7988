// The dump loaders' id -> node tables, kept on the database (see below). Apart
// from the node module so that the database record can hold them without
// the node record's headers.
#pragma once

#include <cstddef>
#include <cstdint>

struct WexilNode;
struct WexilTypeEntry;

// Nodes by type and id for the dump loaders, kept on the database from one
// range load to the next: a load mentions every node of a reference graph
// many times (its own record, then once per reference into it from any
// range), and a search of the node's block for each mention cost more than
// the rest of the load. One table per type, indexed by id, so that a hit is
// one load and needs no look at the node; a deleted node leaves its slot, so
// every pointer here is the live node of that id. The tables together hold at
// most NODE_CACHE_MAX_SLOTS slots (64 MiB); ids beyond what that covers are
// looked up in their blocks as before.
inline constexpr size_t NODE_CACHE_MIN_SLOTS = size_t(1) << 12;
inline constexpr size_t NODE_CACHE_MAX_SLOTS = size_t(1) << 23;
struct WexilNodeCacheTable {
    uint16_t type;
    uint32_t nr_slots; // a power of two; slot i holds the node of id i
    size_t filled;     // nodes held: all of the type's when it equals its node count
    WexilNode **slots;
};
struct WexilNodeCache {
    WexilNodeCacheTable *tables;
    size_t nr_tables;
    size_t nr_slots; // of all tables
    size_t last;     // the table asked last
};
// wexil_upsert_node through the cache. Null when the node cannot be had;
// *nomem tells that memory ran out (also for the table itself).
WexilNode *node_cache_upsert(WexilNodeCache *c, WexilTypeEntry *te, uint32_t id, bool *nomem) noexcept;
// The existing node id of te, found without creating anything: its slot, or
// a search of its block. Null when there is none.
WexilNode *node_cache_find(WexilNodeCache *c, WexilTypeEntry *te, uint32_t id) noexcept;
// The node the table of type holds for id, or null (nothing searched).
WexilNode *node_cache_peek(WexilNodeCache *c, uint16_t type, uint32_t id) noexcept;
// Starts the load of id's slot, for a lookup a little later.
void node_cache_prefetch(WexilNodeCache *c, uint16_t type, uint32_t id) noexcept;
// Starts the load of node id's record (data false) or of its data block
// (data true, once the record has had time to arrive), when the table holds
// the node: a range's records come in id order, and the nodes they fill lie
// anywhere in memory.
void node_cache_prefetch_node(WexilNodeCache *c, uint16_t type, uint32_t id, bool data) noexcept;
// Forgets node (called when it is deleted).
void node_cache_drop(WexilNodeCache *c, const WexilNode *node) noexcept;
void node_cache_free(WexilNodeCache *c) noexcept;
