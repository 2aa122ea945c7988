// Alias sets: names ordered in one tree, destination chains whose heads are in
// a second tree, and the lazy removal of names whose node does not exist.
#include "store/alias.hpp"

#include "base/common.hpp"
#include "store/change_marks.hpp"
#include "store/db.hpp"
#include "wexil/wexil_node.h"

int WexilAlias_cmp_name::cmp(const WexilAlias *a, const WexilAlias *b) {
    return strcmp(a->name, b->name);
}

namespace {

// Lookup key: the caller's bytes, which need not be terminated. Stored names
// are, so comparing against them never reads past either buffer.
struct NameKey {
    const char *bytes;
    size_t len; // up to the first zero byte
    NameKey(const char *name, size_t name_len) : bytes(name), len(name_len ? strnlen(name, name_len) : 0) {}
    int cmp(const WexilAlias *a) const {
        int r = len ? strncmp(bytes, a->name, len) : 0;
        if (r) return r;
        return a->name[len] ? -1 : 0;
    }
};

WexilAlias *find_by_name(const WexilAliases *aliases, const NameKey &key) {
    return WexilAliasesByName::find_by(&aliases->alias_by_name, [&key](const WexilAlias *a) { return key.cmp(a); });
}

WexilAlias *find_by_dest(const WexilAliases *aliases, uint32_t dest) {
    return WexilAliasesByDest::find_by(&aliases->alias_by_dest, WexilAlias_cmp_dest::key(dest));
}

inline void mark(WexilAliases *aliases, uint32_t dest) {
    if (__builtin_expect(aliases->blocks && aliases->blocks->marks, 0)) change_marks_set_slow(aliases->blocks, dest);
}

// Grows the head table to cover dest, filling the new part from the tree.
// It grows only while it stays dense: at most 8 entries per name in the set,
// so that a few names of large ids cost no large table.
// false when memory ran out (the table is then as it was). `extra`: names
// about to arrive, counted for the density.
bool heads_grow(WexilAliases *aliases, uint32_t dest, uint64_t extra) {
    if (aliases->no_heads || dest >= ALIAS_HEADS_MAX || dest < aliases->head_cap) return true;
    const uint32_t old = aliases->head_cap;
    uint32_t cap = old ? old : ALIAS_HEADS_MIN;
    while (cap <= dest) cap *= 2;
    if (cap > ALIAS_HEADS_MIN && cap / 8 > aliases->nr_aliases + extra + 1) return true;
    const size_t was = stats_usable(aliases->heads);
    auto *heads = static_cast<WexilAlias **>(wexil_realloc(aliases->heads, size_t{cap} * sizeof(WexilAlias *)));
    if (!heads) return false;
    stats_moved(&aliases->blocks->stats, WEXIL_STATS_ALIASES, was, heads);
    memset(heads + old, 0, size_t{cap - old} * sizeof(WexilAlias *));
    WexilAlias *h = WexilAliasesByDest::nfind_by(&aliases->alias_by_dest, [old](const WexilAlias *x) {
        return old < x->dest ? -1 : old > x->dest ? 1 : 0;
    });
    for (; h && h->dest < cap; h = WexilAliasesByDest::next(h)) heads[h->dest] = h;
    aliases->heads = heads;
    aliases->head_cap = cap;
    return true;
}

void heads_cover(WexilAliases *aliases, uint32_t dest) {
    if (heads_grow(aliases, dest, 0)) return;
    stats_sub_block(&aliases->blocks->stats, WEXIL_STATS_ALIASES, aliases->heads);
    wexil_free(aliases->heads);
    aliases->heads = nullptr;
    aliases->head_cap = 0;
    aliases->no_heads = true;
}

// dest's chain is headed by head now (null: dest has none); the tree has it
// already.
void set_head(WexilAliases *aliases, uint32_t dest, WexilAlias *head) {
    if (dest >= aliases->head_cap && head) heads_cover(aliases, dest);
    if (dest < aliases->head_cap) aliases->heads[dest] = head;
}

void alias_remove(WexilAliases *aliases, WexilAlias *a) {
    mark(aliases, a->dest);
    WexilAliasesByName::remove(&aliases->alias_by_name, a);
    aliases->nr_aliases--;
    if (a->prev) {
        a->prev->next = a->next;
    } else {
        WexilAliasesByDest::remove(&aliases->alias_by_dest, a);
        if (a->next && WexilAliasesByDest::insert(&aliases->alias_by_dest, a->next))
            DB_PANIC("alias chain of %u has two heads", a->dest);
        set_head(aliases, a->dest, a->next);
    }
    if (a->next) a->next->prev = a->prev;
    stats_sub_block(&aliases->blocks->stats, WEXIL_STATS_ALIASES, a);
    wexil_free(a);
}

void free_all(WexilAliases *aliases) {
    rb_release_all(&aliases->alias_by_name, [](rb_node *n) { wexil_free(WexilAliasesByName::elem(n)); });
    aliases->alias_by_dest.rb_node_top = nullptr;
    aliases->nr_aliases = 0;
    wexil_free(aliases->heads);
    aliases->heads = nullptr;
    aliases->head_cap = 0;
}

} // namespace

int alias_heads_reserve(WexilAliases *aliases, uint32_t dest) noexcept {
    return heads_grow(aliases, dest, 1) ? 0 : WEXIL_ENOMEM;
}

WexilAlias *wexil_alias_chain_head(const WexilAliases *aliases, uint32_t dest) noexcept {
    if (dest < aliases->head_cap) return aliases->heads[dest];
    return aliases->nr_aliases ? find_by_dest(aliases, dest) : nullptr;
}

void alias_cursor_init(WexilAliasCursor *c, WexilTypeEntry *te, uint32_t first_id) noexcept {
    c->te = te;
    c->nr_sets = te->ns.nr_alias_fields;
    wexil_assert(c->nr_sets <= ALIAS_CURSOR_MAX_SETS);
    for (size_t i = 0; i < c->nr_sets; i++)
        c->pos[i] = WexilAliasesByDest::nfind_by(&te->aliases[i].alias_by_dest, WexilAlias_cmp_dest::key(first_id));
}

WexilAlias *alias_cursor_head(WexilAliasCursor *c, size_t i, uint32_t node_id) noexcept {
    // The table, read in id order, serves the walk; the tree position is
    // kept for ids beyond it.
    const WexilAliases *set = &c->te->aliases[i];
    if (node_id < set->head_cap) {
        // The heads of the next ids, while the node walk fetches their nodes.
        if (node_id + 16 < set->head_cap) __builtin_prefetch(set->heads[node_id + 8]);
        return set->heads[node_id];
    }
    WexilAlias *a = c->pos[i];
    while (a && a->dest < node_id) a = WexilAliasesByDest::next(a);
    c->pos[i] = a;
    return a && a->dest == node_id ? a : nullptr;
}

int wexil_init_aliases(WexilTypeEntry *te) noexcept {
    size_t n = te->ns.nr_alias_fields;
    te->aliases = nullptr;
    if (!n) return 0;
    auto *sets = static_cast<WexilAliases *>(wexil_calloc(n, sizeof(WexilAliases)));
    if (!sets) return WEXIL_ENOMEM;
    WexilFieldsSchema *fsch = &te->ns.fields_schema;
    for (unsigned f = 0; f < fsch->nr_fields; f++) {
        const WexilFieldSchema *fs = &fsch->field_schemas[f];
        if (fs->type != WEXIL_FIELD_TYPE_ALIAS && fs->type != WEXIL_FIELD_TYPE_ALIASES) continue;
        wexil_assert(fs->alias_index < n);
        WexilAliases *set = &sets[fs->alias_index];
        set->field = static_cast<uint8_t>(f);
        set->single = fs->type == WEXIL_FIELD_TYPE_ALIAS;
        set->blocks = te->blocks;
    }
    te->aliases = sets;
    return 0;
}

void wexil_destroy_aliases(WexilTypeEntry *te) noexcept {
    if (te->aliases)
        for (size_t i = 0; i < te->ns.nr_alias_fields; i++) free_all(&te->aliases[i]);
    wexil_free(te->aliases);
    te->aliases = nullptr;
    te->ns.nr_alias_fields = 0;
}

void wexil_remove_all_aliases(WexilTypeEntry *te, uint32_t node_id) noexcept {
    for (size_t i = 0; i < te->ns.nr_alias_fields; i++) wexil_del_alias_by_dest(&te->aliases[i], node_id);
}

WexilAlias *wexil_alias_alloc(uint32_t dest, const char *name, size_t name_len) noexcept {
    size_t len = name_len ? strnlen(name, name_len) : 0;
    auto *a = static_cast<WexilAlias *>(wexil_malloc(sizeof(WexilAlias) + len + 1));
    if (!a) return nullptr;
    a->prev = a->next = nullptr;
    a->dest = dest;
    if (len) memcpy(a->name, name, len);
    a->name[len] = 0;
    return a;
}

uint32_t wexil_set_alias_p(WexilAliases *aliases, WexilAlias *a) noexcept {
    wexil_assert(a->dest > 0);
    mark(aliases, a->dest);
    stats_add_block(&aliases->blocks->stats, WEXIL_STATS_ALIASES, a);
    a->prev = a->next = nullptr;
    uint32_t old_dest = 0;
    while (WexilAlias *old = WexilAliasesByName::insert(&aliases->alias_by_name, a)) {
        old_dest = old->dest;
        alias_remove(aliases, old);
    }
    aliases->nr_aliases++;

    // A new name takes second place in its node's chain, so the head stays the
    // first name the node received.
    WexilAlias *h = WexilAliasesByDest::insert(&aliases->alias_by_dest, a);
    if (h) {
        a->prev = h;
        a->next = h->next;
        if (h->next) h->next->prev = a;
        h->next = a;
        if (aliases->single) alias_remove(aliases, h);
    } else {
        set_head(aliases, a->dest, a);
    }
    return old_dest;
}

extern "C" WEXIL_EXPORT WexilAliases *wexil_get_aliases(WexilTypeEntry *te, uint8_t field) noexcept {
    const WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, field);
    if (!fs || (fs->type != WEXIL_FIELD_TYPE_ALIAS && fs->type != WEXIL_FIELD_TYPE_ALIASES)) return nullptr;
    if (fs->alias_index >= te->ns.nr_alias_fields) return nullptr;
    return &te->aliases[fs->alias_index];
}

extern "C" WEXIL_EXPORT uint32_t wexil_set_alias(WexilAliases *aliases, uint32_t dest, const char *name,
                                                 size_t name_len) noexcept {
    wexil_assert(dest > 0);
    WexilAlias *a = wexil_alias_alloc(dest, name, name_len);
    if (!a) DB_PANIC("out of memory for an alias of %zu bytes", name_len);
    return wexil_set_alias_p(aliases, a);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_get_alias(WexilTypeEntry *te, WexilAliases *aliases, const char *name,
                                                   size_t name_len) noexcept {
    WexilAlias *a = find_by_name(aliases, NameKey(name, name_len));
    if (!a) return nullptr;
    uint32_t dest = a->dest;
    if (WexilNode *node = wexil_find_node(te, dest)) return node;
    wexil_del_alias_by_dest(aliases, dest);
    return nullptr;
}

extern "C" WEXIL_EXPORT uint32_t wexil_del_alias_by_name(WexilAliases *aliases, const char *name,
                                                         size_t name_len) noexcept {
    WexilAlias *a = find_by_name(aliases, NameKey(name, name_len));
    if (!a) return 0;
    uint32_t dest = a->dest;
    alias_remove(aliases, a);
    return dest;
}

extern "C" WEXIL_EXPORT void wexil_del_alias_by_dest(WexilAliases *aliases, uint32_t dest) noexcept {
    WexilAlias *h = wexil_alias_chain_head(aliases, dest);
    if (!h) return;
    mark(aliases, dest);
    set_head(aliases, dest, nullptr);
    WexilAliasesByDest::remove(&aliases->alias_by_dest, h);
    WexilAliasesByName::remove(&aliases->alias_by_name, h);
    aliases->nr_aliases--;
    WexilAlias *a = h->next;
    while (a) {
        WexilAlias *next = a->next;
        WexilAliasesByName::remove(&aliases->alias_by_name, a);
        aliases->nr_aliases--;
        stats_sub_block(&aliases->blocks->stats, WEXIL_STATS_ALIASES, a);
        wexil_free(a);
        a = next;
    }
    stats_sub_block(&aliases->blocks->stats, WEXIL_STATS_ALIASES, h);
    wexil_free(h);
}

extern "C" WEXIL_EXPORT WexilAlias *wexil_get_alias_by_dest(WexilAliases *aliases, uint32_t dest) noexcept {
    return wexil_alias_chain_head(aliases, dest);
}

extern "C" WEXIL_EXPORT WexilAlias *wexil_get_next_alias(const WexilAlias *alias) noexcept {
    return alias ? alias->next : nullptr;
}

extern "C" WEXIL_EXPORT const char *wexil_get_alias_name(const WexilAlias *alias, size_t *len_out) noexcept {
    if (len_out) *len_out = strlen(alias->name);
    return alias->name;
}

extern "C" WEXIL_EXPORT uint64_t wexil_alias_count(const WexilAliases *aliases) noexcept {
    return aliases->nr_aliases;
}
