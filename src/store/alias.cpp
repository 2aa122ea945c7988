// Alias sets: names ordered in one tree, destination chains reached through a
// head table or a tree of head entries, the records in a size-class pool, and
// the lazy removal of names whose node does not exist.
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

WexilAliasHead *find_entry(const WexilAliases *aliases, uint32_t dest) {
    return WexilAliasesByDest::find_by(&aliases->alias_by_dest, WexilAlias_cmp_dest::key(dest));
}

WexilAliasHead *nfind_entry(const WexilAliases *aliases, uint32_t dest) {
    return WexilAliasesByDest::nfind_by(&aliases->alias_by_dest, WexilAlias_cmp_dest::key(dest));
}

inline void mark(WexilAliases *aliases, uint32_t dest) {
    if (__builtin_expect(aliases->blocks && aliases->blocks->marks, 0)) change_marks_set_slow(aliases->blocks, dest);
}

// ---- Records ----

constexpr size_t BACK_LINK_BYTES = sizeof(WexilAlias *);

inline size_t record_size(size_t name_len, bool back) {
    return (back ? BACK_LINK_BYTES : 0) + ALIAS_RECORD_HEAD + name_len + 1;
}

inline void set_prev(WexilAlias *a, WexilAlias *prev) {
    wexil_assert(a->flags & ALIAS_BACK_LINK);
    reinterpret_cast<WexilAlias **>(a)[-1] = prev;
}

WexilAlias *record_new(WexilAliases *aliases, uint32_t dest, const char *name, size_t len, bool back) {
    auto *mem = static_cast<char *>(size_pool_get(&aliases->pool, record_size(len, back)));
    if (!mem) return nullptr;
    auto *a = reinterpret_cast<WexilAlias *>(back ? mem + BACK_LINK_BYTES : mem);
    a->flags = back ? ALIAS_BACK_LINK : 0;
    if (back) set_prev(a, nullptr);
    a->next = nullptr;
    a->dest = dest;
    if (len) memcpy(a->name, name, len);
    a->name[len] = 0;
    return a;
}

void record_free(WexilAliases *aliases, WexilAlias *a) {
    const bool back = a->flags & ALIAS_BACK_LINK;
    char *mem = reinterpret_cast<char *>(a) - (back ? BACK_LINK_BYTES : 0);
    size_pool_return(&aliases->pool, mem, record_size(strlen(a->name), back));
}

// The same record with the back link (a not yet in any tree or chain); null
// when memory ran out, a then unchanged.
WexilAlias *with_back_link(WexilAliases *aliases, WexilAlias *a) {
    WexilAlias *b = record_new(aliases, a->dest, a->name, strlen(a->name), true);
    if (b) record_free(aliases, a);
    return b;
}

// ---- Chain heads ----

WexilAliasHead *entry_new(WexilAliases *aliases) {
    if (WexilAliasHead *e = aliases->spare_heads) {
        aliases->spare_heads = reinterpret_cast<WexilAliasHead *>(e->alias);
        return e;
    }
    return static_cast<WexilAliasHead *>(size_pool_get(&aliases->pool, sizeof(WexilAliasHead)));
}

void entry_free(WexilAliases *aliases, WexilAliasHead *e) { size_pool_return(&aliases->pool, e, sizeof *e); }

size_t count_spares(const WexilAliases *aliases) {
    size_t n = 0;
    for (const WexilAliasHead *e = aliases->spare_heads; e; e = reinterpret_cast<const WexilAliasHead *>(e->alias)) n++;
    return n;
}

// Grows the head table to cover dest, moving the tree entries of the new part
// into it. It grows only while it stays dense: at most 8 entries per name in
// the set, so that a few names of large ids cost no large table.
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
    stats_moved(aliases->pool.stats, WEXIL_STATS_ALIASES, was, heads);
    memset(heads + old, 0, size_t{cap - old} * sizeof(WexilAlias *));
    WexilAliasHead *e = nfind_entry(aliases, old);
    while (e && e->alias->dest < cap) {
        WexilAliasHead *next = WexilAliasesByDest::next(e);
        heads[e->alias->dest] = e->alias;
        WexilAliasesByDest::remove(&aliases->alias_by_dest, e);
        entry_free(aliases, e);
        e = next;
    }
    aliases->heads = heads;
    aliases->head_cap = cap;
    return true;
}

// dest's chain is headed by head now (null: dest has none). false when a new
// tree entry was needed and memory ran out; never for a dest that had a head.
bool set_head(WexilAliases *aliases, uint32_t dest, WexilAlias *head) {
    if (dest >= aliases->head_cap && head && !heads_grow(aliases, dest, 0)) aliases->no_heads = true;
    if (dest < aliases->head_cap) {
        aliases->heads[dest] = head;
        return true;
    }
    WexilAliasHead *e = find_entry(aliases, dest);
    if (!head) {
        if (e) {
            WexilAliasesByDest::remove(&aliases->alias_by_dest, e);
            entry_free(aliases, e);
        }
        return true;
    }
    if (e) {
        e->alias = head; // the same dest: the entry keeps its place
        return true;
    }
    e = entry_new(aliases);
    if (!e) return false;
    e->alias = head;
    if (WexilAliasesByDest::insert(&aliases->alias_by_dest, e)) DB_PANIC("alias chain of %u has two heads", dest);
    return true;
}

// ---- Set operations ----

void alias_remove(WexilAliases *aliases, WexilAlias *a) {
    mark(aliases, a->dest);
    WexilAliasesByName::remove(&aliases->alias_by_name, a);
    aliases->nr_aliases--;
    WexilAlias *prev = alias_prev(a);
    if (prev)
        prev->next = a->next;
    else
        set_head(aliases, a->dest, a->next); // dest has its entry: cannot fail
    if (a->next) set_prev(a->next, prev);
    record_free(aliases, a);
}

// Links a, in the name tree already, into its destination's chain: second
// place behind the head, so the head stays the first name the node received;
// in an ALIAS set in place of the node's name.
void link_chain(WexilAliases *aliases, WexilAlias *a) {
    WexilAlias *h = wexil_alias_chain_head(aliases, a->dest);
    if (!h) {
        if (!set_head(aliases, a->dest, a)) DB_PANIC("out of memory for the alias chain of %u", a->dest);
        return;
    }
    if (aliases->single) {
        // The head is the node's only name; its entry or slot passes to a.
        wexil_assert(!h->next);
        WexilAliasesByName::remove(&aliases->alias_by_name, h);
        aliases->nr_aliases--;
        set_head(aliases, a->dest, a);
        record_free(aliases, h);
        return;
    }
    set_prev(a, h);
    a->next = h->next;
    if (h->next) set_prev(h->next, a);
    h->next = a;
}

void free_all(WexilAliases *aliases) {
    rb_release_all(&aliases->alias_by_name, [aliases](rb_node *n) { record_free(aliases, WexilAliasesByName::elem(n)); });
    rb_release_all(&aliases->alias_by_dest, [aliases](rb_node *n) { entry_free(aliases, WexilAliasesByDest::elem(n)); });
    while (aliases->spare_heads) entry_free(aliases, entry_new(aliases));
    aliases->nr_aliases = 0;
    size_pool_destroy(&aliases->pool);
    stats_sub_block(aliases->pool.stats, WEXIL_STATS_ALIASES, aliases->heads);
    wexil_free(aliases->heads);
    aliases->heads = nullptr;
    aliases->head_cap = 0;
}

bool needs_back_link(const WexilAliases *aliases, uint32_t dest, bool behind) {
    return !aliases->single && (behind || wexil_alias_chain_head(aliases, dest));
}

// ---- Many names at once ----

struct SortItem {
    uint64_t key; // the name's first 8 bytes, big-endian, zero-padded
    WexilAlias *a;
};

uint64_t name_key(const char *name) {
    uint64_t k = 0;
    for (int i = 0; i < 8 && name[i]; i++) k |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    return k;
}

// By name: a stable radix sort on the keys, then the names of equal keys in
// order by the rest (few, for names that differ early). tmp has n items.
void sort_by_name(SortItem *v, SortItem *tmp, size_t n) {
    uint64_t all_or = 0, all_and = ~uint64_t{0};
    for (size_t i = 0; i < n; i++) {
        all_or |= v[i].key;
        all_and &= v[i].key;
    }
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((all_or ^ all_and) >> shift & 0xff) == 0) continue; // a digit every key shares
        size_t count[257] = {};
        for (size_t i = 0; i < n; i++) count[(v[i].key >> shift & 0xff) + 1]++;
        for (size_t d = 0; d < 256; d++) count[d + 1] += count[d];
        for (size_t i = 0; i < n; i++) tmp[count[v[i].key >> shift & 0xff]++] = v[i];
        memcpy(v, tmp, n * sizeof *v);
    }
    for (size_t i = 1; i < n; i++) {
        if (v[i].key != v[i - 1].key) continue;
        SortItem x = v[i];
        size_t j = i;
        while (j > 0 && v[j - 1].key == x.key && strcmp(v[j - 1].a->name, x.a->name) > 0) {
            v[j] = v[j - 1];
            j--;
        }
        v[j] = x;
    }
}

void set_one_by_one(WexilAliases *aliases, WexilAlias **list, size_t n) {
    for (size_t i = 0; i < n; i++) wexil_set_alias_p(aliases, list[i]);
}

} // namespace

int alias_heads_reserve(WexilAliases *aliases, uint32_t dest, size_t count) noexcept {
    if (!heads_grow(aliases, dest, count)) return WEXIL_ENOMEM; // the table as it was
    if (dest < aliases->head_cap) return 0;
    for (size_t have = count_spares(aliases); have < count; have++) {
        auto *e = static_cast<WexilAliasHead *>(size_pool_get(&aliases->pool, sizeof(WexilAliasHead)));
        if (!e) return WEXIL_ENOMEM;
        e->alias = reinterpret_cast<WexilAlias *>(aliases->spare_heads);
        aliases->spare_heads = e;
    }
    return 0;
}

WexilAlias *wexil_alias_chain_head(const WexilAliases *aliases, uint32_t dest) noexcept {
    if (dest < aliases->head_cap) return aliases->heads[dest];
    if (!aliases->alias_by_dest.rb_node_top) return nullptr;
    WexilAliasHead *e = find_entry(aliases, dest);
    return e ? e->alias : nullptr;
}

void alias_cursor_init(WexilAliasCursor *c, WexilTypeEntry *te, uint32_t first_id) noexcept {
    c->te = te;
    c->nr_sets = te->ns.nr_alias_fields;
    wexil_assert(c->nr_sets <= ALIAS_CURSOR_MAX_SETS);
    for (size_t i = 0; i < c->nr_sets; i++) c->pos[i] = nfind_entry(&te->aliases[i], first_id);
}

WexilAlias *alias_cursor_tree_head(WexilAliasCursor *c, size_t i, uint32_t node_id) noexcept {
    WexilAliasHead *e = c->pos[i];
    while (e && e->alias->dest < node_id) e = WexilAliasesByDest::next(e);
    c->pos[i] = e;
    return e && e->alias->dest == node_id ? e->alias : nullptr;
}

int wexil_init_aliases(WexilTypeEntry *te) noexcept {
    size_t n = te->ns.nr_alias_fields;
    te->aliases = nullptr;
    if (!n) return 0;
    auto *sets = static_cast<WexilAliases *>(wexil_calloc(n, sizeof(WexilAliases)));
    if (!sets) return WEXIL_ENOMEM;
    WexilStatsCounters *stats = te->blocks ? &te->blocks->stats : nullptr;
    for (size_t i = 0; i < n; i++) size_pool_init(&sets[i].pool, stats, WEXIL_STATS_ALIASES);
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

WexilAlias *wexil_alias_alloc(WexilAliases *aliases, uint32_t dest, const char *name, size_t name_len,
                              bool behind) noexcept {
    size_t len = name_len ? strnlen(name, name_len) : 0;
    return record_new(aliases, dest, name, len, needs_back_link(aliases, dest, behind));
}

void wexil_alias_free(WexilAliases *aliases, WexilAlias *a) noexcept { record_free(aliases, a); }

uint32_t wexil_set_alias_p(WexilAliases *aliases, WexilAlias *a) noexcept {
    wexil_assert(a->dest > 0);
    mark(aliases, a->dest);
    a->next = nullptr;
    // A name that will stand behind another needs its back link; whether it
    // will is known now, as the name search below only removes names.
    if (a->flags & ALIAS_BACK_LINK)
        set_prev(a, nullptr);
    else if (needs_back_link(aliases, a->dest, false) && !(a = with_back_link(aliases, a)))
        DB_PANIC("out of memory for an alias");
    uint32_t old_dest = 0;
    while (WexilAlias *old = WexilAliasesByName::insert(&aliases->alias_by_name, a)) {
        old_dest = old->dest;
        alias_remove(aliases, old);
    }
    aliases->nr_aliases++;
    link_chain(aliases, a);
    return old_dest;
}

int alias_set_many(WexilAliases *aliases, WexilAlias **list, size_t n) noexcept {
    if (!n) return 0;
    // Room first, so that nothing below fails once the set changes: the head
    // table for the largest id, or tree entries for the chains beyond it.
    uint32_t max_dest = 0;
    bool ascending = true;
    for (size_t i = 0; i < n; i++) {
        ascending &= !i || list[i]->dest >= list[i - 1]->dest;
        max_dest = wexil_max(max_dest, list[i]->dest);
    }
    if (!heads_grow(aliases, max_dest, n)) return WEXIL_ENOMEM;
    size_t beyond = 0;
    for (size_t i = 0; i < n; i++) beyond += list[i]->dest >= aliases->head_cap;
    if (beyond && alias_heads_reserve(aliases, max_dest, beyond)) return WEXIL_ENOMEM;
    auto *v = static_cast<SortItem *>(wexil_malloc(2 * n * sizeof(SortItem)));
    if (!v) return WEXIL_ENOMEM;
    // Every name that may come behind another of its node gets its back
    // link now: with the ids ascending, the names of one node are together;
    // out of order, any may.
    if (!aliases->single) {
        for (size_t i = 0; i < n; i++) {
            WexilAlias *a = list[i];
            if (a->flags & ALIAS_BACK_LINK) continue;
            if (ascending && !needs_back_link(aliases, a->dest, i && list[i - 1]->dest == a->dest)) continue;
            if (!(a = with_back_link(aliases, a))) {
                wexil_free(v);
                return WEXIL_ENOMEM;
            }
            list[i] = a;
        }
    }

    bool one_by_one = !ascending;
    if (!one_by_one) {
        for (size_t i = 0; i < n; i++) v[i] = SortItem{name_key(list[i]->name), list[i]};
        sort_by_name(v, v + n, n);
        for (size_t i = 1; i < n && !one_by_one; i++)
            one_by_one = v[i].key == v[i - 1].key && !strcmp(v[i].a->name, v[i - 1].a->name);
    }
    if (!one_by_one) {
        WexilAlias *hint = nullptr;
        for (size_t i = 0; i < n; i++) {
            if (WexilAliasesByName::insert_after(&aliases->alias_by_name, v[i].a, hint)) {
                // A name the set has already: the records go one by one, as
                // its move takes the name from another node's chain.
                for (size_t k = 0; k < i; k++) WexilAliasesByName::remove(&aliases->alias_by_name, v[k].a);
                one_by_one = true;
                break;
            }
            hint = v[i].a;
        }
    }
    wexil_free(v);
    if (one_by_one) {
        set_one_by_one(aliases, list, n);
    } else {
        for (size_t i = 0; i < n; i++) {
            WexilAlias *a = list[i];
            mark(aliases, a->dest);
            a->next = nullptr;
            if (a->flags & ALIAS_BACK_LINK) set_prev(a, nullptr);
            aliases->nr_aliases++;
            link_chain(aliases, a);
        }
    }
    while (aliases->spare_heads) entry_free(aliases, entry_new(aliases)); // what the chains did not take
    return 0;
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
    WexilAlias *a = wexil_alias_alloc(aliases, dest, name, name_len);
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
    WexilAlias *a = wexil_alias_chain_head(aliases, dest);
    if (!a) return;
    mark(aliases, dest);
    set_head(aliases, dest, nullptr);
    while (a) {
        WexilAlias *next = a->next;
        WexilAliasesByName::remove(&aliases->alias_by_name, a);
        aliases->nr_aliases--;
        record_free(aliases, a);
        a = next;
    }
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
