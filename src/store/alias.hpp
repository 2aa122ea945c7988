// Alias sets: one per ALIAS or ALIASES field of a node type, each holding
// unique names that point at node ids. Names live only here, never in a node's
// field container.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/size_pool.hpp"
#include "util/rbtree.hpp"
#include "wexil/wexil_alias.h"

struct WexilTypeEntry;

// One name. All aliases of one destination form a chain, reached from its
// head through the set's head table or destination tree.
//
// A record holds its links, its destination and its name, and nothing for
// what it does not need: only a record that joined a chain behind its head
// can ever have a predecessor (a head never goes behind another name), so
// only such a record has the back link, in the word just before it
// (ALIAS_BACK_LINK). The destination index lives outside the records.
inline constexpr uint8_t ALIAS_BACK_LINK = 0x01;
struct WexilAlias {
    rb_node by_name;
    WexilAlias *next;
    uint32_t dest;
    uint8_t flags; // ALIAS_BACK_LINK
    char name[];   // zero-terminated
};
inline constexpr size_t ALIAS_RECORD_HEAD = offsetof(WexilAlias, name);

// The previous alias of the same destination; null for a chain head.
inline WexilAlias *alias_prev(const WexilAlias *a) {
    return a->flags & ALIAS_BACK_LINK ? reinterpret_cast<WexilAlias *const *>(a)[-1] : nullptr;
}

// The entry of a chain head in the destination tree, for ids that the head
// table does not cover.
struct WexilAliasHead {
    rb_node by_dest;
    WexilAlias *alias;
};

// A set keeps its chain heads in a table indexed by destination id, so that
// lookups, the hashes and the dump writer reach a node's chain with one load,
// and a walk in id order reads the table front to back. The table holds every
// head of an id below head_cap; it doubles to take a new head beyond, while it
// stays dense (8 entries per name at most) and below ALIAS_HEADS_MAX ids (8
// bytes each). Heads of other ids have an entry in the destination tree.
// Should the table ever fail to grow, it stays as it is for good and new heads
// beyond it go to the tree. Records and tree entries come from the set's
// size-class pool.
inline constexpr uint32_t ALIAS_HEADS_MIN = 1024;
inline constexpr uint32_t ALIAS_HEADS_MAX = 1u << 23;
struct WexilAliases {
    uint8_t field;  // index of the owning field
    uint8_t single; // 1 for ALIAS: a node holds at most one name
    bool no_heads;  // the table could not grow: it stays as it is
    uint32_t head_cap;
    rb_root alias_by_name;
    rb_root alias_by_dest; // WexilAliasHead entries of the heads of ids >= head_cap
    uint64_t nr_aliases;
    struct WexilTypeBlocks *blocks; // the owning type's, for its change marks
    struct WexilAlias **heads; // head_cap entries: the head of id i, or null
    WexilAliasHead *spare_heads; // reserved tree entries, linked through `alias`
    SizePool pool;
};

struct WexilAlias_cmp_name {
    static int cmp(const WexilAlias *a, const WexilAlias *b);
};
struct WexilAlias_cmp_dest {
    static int cmp(const WexilAliasHead *a, const WexilAliasHead *b) { return three_way(a->alias->dest, b->alias->dest); }
    static auto key(uint32_t dest) {
        return [dest](const WexilAliasHead *e) { return three_way(dest, e->alias->dest); };
    }
};
using WexilAliasesByName = RbTree<WexilAlias, offsetof(WexilAlias, by_name), WexilAlias_cmp_name>;
using WexilAliasesByDest = RbTree<WexilAliasHead, offsetof(WexilAliasHead, by_dest), WexilAlias_cmp_dest>;

// Creates the type's alias-set array (none for a type without alias fields).
// Returns 0 or WEXIL_ENOMEM.
int wexil_init_aliases(WexilTypeEntry *te) noexcept;
// Frees the array and whatever aliases are left in it (names of ids that never
// had a node); the type's nodes are gone by then.
void wexil_destroy_aliases(WexilTypeEntry *te) noexcept;
// Drops every alias of node_id in every set of the type.
void wexil_remove_all_aliases(WexilTypeEntry *te, uint32_t node_id) noexcept;

// A record for wexil_set_alias_p on this set, from the set's pool: name
// bytes up to the first zero or name_len, terminated. In an ALIASES set it
// has the back link when dest already has a chain, or when `behind`: the
// caller sets it after another name of dest. Null when memory runs out.
WexilAlias *wexil_alias_alloc(WexilAliases *aliases, uint32_t dest, const char *name, size_t name_len,
                              bool behind = false) noexcept;
// Gives back a record of wexil_alias_alloc that was never set.
void wexil_alias_free(WexilAliases *aliases, WexilAlias *a) noexcept;
// Sets a prepared alias; the set owns it afterwards. Returns the previous
// destination of the name, 0 when the name is new. Cannot fail after
// alias_heads_reserve for its destination succeeded and when the record has
// its back link wherever wexil_alias_alloc would give it one.
uint32_t wexil_set_alias_p(WexilAliases *aliases, WexilAlias *a) noexcept;

// Makes room now for the chain heads of `count` new chains up to dest: grows
// the head table to take dest (when it would), or else reserves their tree
// entries. 0, or WEXIL_ENOMEM.
int alias_heads_reserve(WexilAliases *aliases, uint32_t dest, size_t count) noexcept;

// Sets many prepared records as wexil_set_alias_p would one after another in
// the order given, with no name search per record where it can: the names
// are sorted and put into the name tree in order, each from the place of the
// one before. When a name is already in the set or comes twice in the list,
// or the destinations are not in ascending order, the records are set one by
// one instead. 0, and the set owns the `n` records of `list` (the list's
// entries may be replaced); or WEXIL_ENOMEM with nothing set, the records
// still the caller's.
int alias_set_many(WexilAliases *aliases, WexilAlias **list, size_t n) noexcept;

// The head of dest's chain, or null when it has no alias in the set.
WexilAlias *wexil_alias_chain_head(const WexilAliases *aliases, uint32_t dest) noexcept;

// The alias chains of a type's nodes visited in ascending id: one position per
// alias set in the set's destination tree, moved forward as the ids grow, so
// that a walk over a block finds every node's chain without a tree search.
// The alias sets must not change while the cursor is in use.
inline constexpr size_t ALIAS_CURSOR_MAX_SETS = 256; // alias fields have a u8 index
struct WexilAliasCursor {
    WexilTypeEntry *te;
    size_t nr_sets;
    WexilAliasHead *pos[ALIAS_CURSOR_MAX_SETS]; // per set: the first tree entry whose dest is not below the last id asked
};
// Positions the cursor at the first chain head of each set with dest >= first_id.
void alias_cursor_init(WexilAliasCursor *c, WexilTypeEntry *te, uint32_t first_id) noexcept;
// The head of node_id's chain in alias set i, or null; node_id never below
// the previous one asked for (the same id may be asked again). The table,
// read in id order, serves the walk here; the tree position is kept out of
// line for ids beyond it.
WexilAlias *alias_cursor_tree_head(WexilAliasCursor *c, size_t i, uint32_t node_id) noexcept;
inline WexilAlias *alias_cursor_head(WexilAliasCursor *c, size_t i, uint32_t node_id, const WexilAliases *set) {
    if (node_id < set->head_cap) {
        // The heads of the next ids, while the node walk fetches their nodes.
        if (node_id + 16 < set->head_cap) __builtin_prefetch(set->heads[node_id + 8]);
        return set->heads[node_id];
    }
    return alias_cursor_tree_head(c, i, node_id);
}
