// Alias sets: one per ALIAS or ALIASES field of a node type, each holding
// unique names that point at node ids. Names live only here, never in a node's
// field container.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/rbtree.hpp"
#include "wexil/wexil_alias.h"

struct WexilTypeEntry;

// One name. All aliases of one destination form a chain; only its head is in
// the destination tree.
struct WexilAlias {
    rb_node by_name;
    rb_node by_dest; // linked only while the alias heads its chain
    WexilAlias *prev;
    WexilAlias *next;
    uint32_t dest;
    char name[]; // zero-terminated
};

// Besides the destination tree, a set keeps its chain heads in a table
// indexed by destination id, so that the hashes and the dump writer reach a
// node's chain with one load instead of a tree search per node, and a walk in
// id order reads the table front to back. The table holds every head of an id
// below head_cap; it doubles to take a new head beyond, while it stays dense
// (8 entries per name at most) and below ALIAS_HEADS_MAX ids (8 bytes each);
// heads of other ids are found in the tree. Should the table ever fail to
// grow, it is dropped for good and the tree serves alone.
inline constexpr uint32_t ALIAS_HEADS_MIN = 1024;
inline constexpr uint32_t ALIAS_HEADS_MAX = 1u << 23;
struct WexilAliases {
    uint8_t field;  // index of the owning field
    uint8_t single; // 1 for ALIAS: a node holds at most one name
    bool no_heads;  // the table could not grow: the tree alone
    uint32_t head_cap;
    rb_root alias_by_name;
    rb_root alias_by_dest;
    uint64_t nr_aliases;
    struct WexilTypeBlocks *blocks; // the owning type's, for its change marks
    struct WexilAlias **heads; // head_cap entries: the head of id i, or null
};

struct WexilAlias_cmp_name {
    static int cmp(const WexilAlias *a, const WexilAlias *b);
};
using WexilAlias_cmp_dest = RbKeyCmp<WexilAlias, uint32_t, &WexilAlias::dest>;
using WexilAliasesByName = RbTree<WexilAlias, offsetof(WexilAlias, by_name), WexilAlias_cmp_name>;
using WexilAliasesByDest = RbTree<WexilAlias, offsetof(WexilAlias, by_dest), WexilAlias_cmp_dest>;

// Creates the type's alias-set array (none for a type without alias fields).
// Returns 0 or WEXIL_ENOMEM.
int wexil_init_aliases(WexilTypeEntry *te) noexcept;
// Frees the array and whatever aliases are left in it (names of ids that never
// had a node); the type's nodes are gone by then.
void wexil_destroy_aliases(WexilTypeEntry *te) noexcept;
// Drops every alias of node_id in every set of the type.
void wexil_remove_all_aliases(WexilTypeEntry *te, uint32_t node_id) noexcept;

// A record for wexil_set_alias_p: name bytes up to the first zero or name_len,
// terminated. Null when memory runs out.
WexilAlias *wexil_alias_alloc(uint32_t dest, const char *name, size_t name_len) noexcept;
// Sets a prepared alias; the set owns it afterwards. Returns the previous
// destination of the name, 0 when the name is new.
uint32_t wexil_set_alias_p(WexilAliases *aliases, WexilAlias *a) noexcept;

// Grows the set's head table now to take dest's chain (when it would): 0, or
// WEXIL_ENOMEM with the table as it was.
int alias_heads_reserve(WexilAliases *aliases, uint32_t dest) noexcept;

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
    WexilAlias *pos[ALIAS_CURSOR_MAX_SETS]; // per set: the first head whose dest is not below the last id asked
};
// Positions the cursor at the first chain head of each set with dest >= first_id.
void alias_cursor_init(WexilAliasCursor *c, WexilTypeEntry *te, uint32_t first_id) noexcept;
// The head of node_id's chain in alias set i, or null; node_id never below
// the previous one asked for (the same id may be asked again).
WexilAlias *alias_cursor_head(WexilAliasCursor *c, size_t i, uint32_t node_id) noexcept;
