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

struct WexilAliases {
    uint8_t field;  // index of the owning field
    uint8_t single; // 1 for ALIAS: a node holds at most one name
    rb_root alias_by_name;
    rb_root alias_by_dest;
    uint64_t nr_aliases;
};

struct WexilAlias_cmp_name {
    static int cmp(const WexilAlias *a, const WexilAlias *b);
};
struct WexilAlias_cmp_dest {
    static int cmp(const WexilAlias *a, const WexilAlias *b) {
        return a->dest < b->dest ? -1 : a->dest > b->dest ? 1 : 0;
    }
};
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
