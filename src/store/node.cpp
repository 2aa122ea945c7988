// Node blocks and the node index: the block table of each type, the per-block
// id trees, node creation, lookup, order and deletion, and the prefetching
// walk over a run of nodes in ascending id.
#include "store/node.hpp"

#include "base/common.hpp"
#include "store/alias.hpp"
#include "store/change_marks.hpp"
#include "store/cursor.hpp"
#include "store/db.hpp"
#include "store/fields.hpp"
#include "text/string.hpp"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"

namespace {

// Block index of an id, or UINT32_MAX for ids beyond the last block.
uint32_t node_id2block_i(const WexilTypeBlocks *blocks, uint32_t node_id) {
    wexil_assert(node_id > 0);
    uint32_t block_i = wexil_block_quot(blocks, node_id - 1);
    return block_i < blocks->len ? block_i : UINT32_MAX;
}

WexilNode *block_min(const WexilTypeBlocks *blocks, uint32_t from) {
    for (uint32_t i = from; i < blocks->len;) {
        if (!blocks->chunks[i / WEXIL_BLOCKS_PER_CHUNK]) {
            i = (i / WEXIL_BLOCKS_PER_CHUNK + 1) * WEXIL_BLOCKS_PER_CHUNK; // a chunk never used: all empty
            continue;
        }
        if (!wexil_block_empty(blocks, i)) return WexilNodeIndex::min(wexil_block(blocks, i));
        i++;
    }
    return nullptr;
}

// The rightmost node of the last non-empty block at or below `from`.
WexilNode *block_max(const WexilTypeBlocks *blocks, uint32_t from) {
    for (uint32_t i = from + 1; i-- > 0;) {
        if (!blocks->chunks[i / WEXIL_BLOCKS_PER_CHUNK]) {
            i = i / WEXIL_BLOCKS_PER_CHUNK * WEXIL_BLOCKS_PER_CHUNK; // skip to the chunk's first block
            continue;
        }
        if (!wexil_block_empty(blocks, i)) return WexilNodeIndex::max(wexil_block(blocks, i));
    }
    return nullptr;
}

// The head of block i, allocating its chunk on first use; null when out of memory.
__attribute__((noinline)) rb_root *block_chunk_new(WexilTypeBlocks *blocks, uint32_t c) {
    auto *chunk = static_cast<rb_root *>(wexil_calloc(WEXIL_BLOCKS_PER_CHUNK, sizeof(rb_root)));
    stats_add_block(&blocks->stats, WEXIL_STATS_NODES, chunk);
    blocks->chunks[c] = chunk;
    return chunk;
}
inline rb_root *block_for_insert(WexilTypeBlocks *blocks, uint32_t i) {
    rb_root *chunk = blocks->chunks[i / WEXIL_BLOCKS_PER_CHUNK];
    if (__builtin_expect(!chunk, 0) && !(chunk = block_chunk_new(blocks, i / WEXIL_BLOCKS_PER_CHUNK))) return nullptr;
    return &chunk[i % WEXIL_BLOCKS_PER_CHUNK];
}

// Descents of a block's tree. Each step loads the node's id and both child
// links (one cache line for most records) and picks the child with a select
// rather than a branch: the direction at every level is a coin toss for
// random ids, and a mispredicted step costs more than the miss on the next
// node. Equality, taken once per descent, stays a branch. The empty asm keeps
// the compiler from turning the select back into a branch.
const rb_node *select_child(const rb_node *n, bool right) {
    const rb_node *l = n->rb_left, *r = n->rb_right;
    const rb_node *c = right ? r : l;
    asm("" : "+r"(c));
    return c;
}

WexilNode *index_find(const rb_root *root, uint32_t node_id) {
    for (const rb_node *n = root->rb_node_top; n;) {
        const uint32_t id = WexilNodeIndex::elem(n)->node_id;
        if (__builtin_expect(id == node_id, 0)) return WexilNodeIndex::elem(n);
        n = select_child(n, node_id > id);
    }
    return nullptr;
}

// The node of node_id, else the least node above it in the tree.
WexilNode *index_nfind(const rb_root *root, uint32_t node_id) {
    const rb_node *above = nullptr;
    for (const rb_node *n = root->rb_node_top; n;) {
        const uint32_t id = WexilNodeIndex::elem(n)->node_id;
        if (__builtin_expect(id == node_id, 0)) return WexilNodeIndex::elem(n);
        above = node_id < id ? n : above;
        n = select_child(n, node_id > id);
    }
    return WexilNodeIndex::elem(above);
}


// A record just linked into root at node_id's place becomes the node.
WexilNode *init_linked(WexilTypeEntry *te, rb_root *root, WexilNode *node, uint32_t node_id, bool first_in_block) {
    node->node_id = node_id;
    node->type = te->type;
    node->trx_label.label = 0;
    if (wexil_fields_init(&te->ns.fields_schema, &node->fields) != 0) {
        WexilNodeIndex::remove(root, node);
        mempool_return(&te->nodepool, node);
        return nullptr;
    }
    te->nr_nodes++;
    te->blocks->stats.nr_blocks += first_in_block; // the node pool's slabs are counted when read
    if (!te->max_node || te->max_node->node_id < node_id) te->max_node = node;
    wexil_mark_changed(te, node_id);
    return node;
}

} // namespace

extern "C" WEXIL_EXPORT WexilNode *wexil_upsert_node(WexilTypeEntry *te, uint32_t node_id) noexcept {
    if (node_id == 0) return nullptr;
    WexilTypeBlocks *blocks = te->blocks;
    uint32_t block_i = node_id2block_i(blocks, node_id);
    if (block_i == UINT32_MAX) return nullptr;
    rb_root *root = block_for_insert(blocks, block_i);
    if (!root) return nullptr;

    WexilNode *max = te->max_node;
    WexilNode *node;
    bool first = false;
    // max_node lies below node_id; it shares its block when it lies above the
    // block's first id less one.
    if (max && max->node_id < node_id && max->node_id > static_cast<uint64_t>(block_i) * blocks->block_capacity) {
        // Ascending ids: the new node is the successor of the greatest, which has
        // no right child, so it is linked there without a search.
        node = static_cast<WexilNode *>(mempool_get(&te->nodepool));
        rb_link_node(&node->index_link, &max->index_link, &max->index_link.rb_right);
        rb_insert_color(&node->index_link, root);
    } else {
        rb_node **link = &root->rb_node_top, *parent = nullptr;
        first = !*link;
        while (*link) {
            parent = *link;
            WexilNode *cur = WexilNodeIndex::elem(parent);
            if (__builtin_expect(cur->node_id == node_id, 0)) return cur;
            rb_node **l = &parent->rb_left, **r = &parent->rb_right;
            link = node_id > cur->node_id ? r : l;
            asm("" : "+r"(link)); // a select, as in index_find
        }
        node = static_cast<WexilNode *>(mempool_get(&te->nodepool));
        rb_link_node(&node->index_link, parent, link);
        rb_insert_color(&node->index_link, root);
    }
    return init_linked(te, root, node, node_id, first);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_find_node(WexilTypeEntry *te, uint32_t node_id) noexcept {
    uint32_t block_i = node_id2block_i(te->blocks, node_id);
    if (block_i == UINT32_MAX) return nullptr;
    const rb_root *root = wexil_block(te->blocks, block_i);
    if (!root) return nullptr;
    return index_find(root, node_id);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_nfind_node(WexilTypeEntry *te, uint32_t node_id) noexcept {
    uint32_t block_i = node_id2block_i(te->blocks, node_id);
    if (block_i == UINT32_MAX) return nullptr;
    const rb_root *root = wexil_block(te->blocks, block_i);
    if (!root) return nullptr;
    return index_nfind(root, node_id);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_min_node(WexilTypeEntry *te) noexcept { return block_min(te->blocks, 0); }

extern "C" WEXIL_EXPORT WexilNode *wexil_max_node(WexilTypeEntry *te) noexcept {
    return te->blocks->len ? block_max(te->blocks, te->blocks->len - 1) : nullptr;
}

extern "C" WEXIL_EXPORT WexilNode *wexil_next_node(WexilTypeEntry *te, const WexilNode *node) noexcept {
    if (WexilNode *n = WexilNodeIndex::next(node)) return n;
    uint32_t block_i = node_id2block_i(te->blocks, node->node_id);
    return block_min(te->blocks, block_i + 1);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_prev_node(WexilTypeEntry *te, const WexilNode *node) noexcept {
    if (WexilNode *n = WexilNodeIndex::prev(node)) return n;
    uint32_t block_i = node_id2block_i(te->blocks, node->node_id);
    return block_i == 0 ? nullptr : block_max(te->blocks, block_i - 1);
}

extern "C" WEXIL_EXPORT void wexil_del_node(WexilDb *db, WexilTypeEntry *te, WexilNode *node) noexcept {
    wexil_assert(node->type == te->type);
    node_cache_drop(&db->node_cache, node);
    uint32_t block_i = node_id2block_i(te->blocks, node->node_id);
    wexil_assert(block_i < te->blocks->len);
    wexil_mark_changed(te, node->node_id);
    wexil_remove_all_aliases(te, node->node_id);
    // The successor may lie many empty blocks away: it is looked for only when
    // the node carries cursors, while the node still links to it.
    if (te->cursors.nr_cursors && wexil_cursors_find_list(te, node->node_id))
        wexil_cursors_move_node(te, node, wexil_next_node(te, node));
    WexilNodeIndex::remove(wexil_block(te->blocks, block_i), node);
    if (wexil_block_empty(te->blocks, block_i)) te->blocks->stats.nr_blocks--;
    if (te->max_node == node) te->max_node = block_max(te->blocks, block_i);
    fields_destroy(db, te, node);
    mempool_return(&te->nodepool, node);
    te->nr_nodes--;
}

extern "C" WEXIL_EXPORT size_t wexil_node_count(const WexilTypeEntry *te) noexcept { return te->nr_nodes; }
extern "C" WEXIL_EXPORT uint32_t wexil_get_node_id(const WexilNode *node) noexcept { return node->node_id; }
extern "C" WEXIL_EXPORT uint16_t wexil_get_node_type(const WexilNode *node) noexcept { return node->type; }

// ---- The loaders' node cache

namespace {

WexilNodeCacheTable *cache_table(WexilNodeCache *c, uint16_t type) {
    if (c->last < c->nr_tables && c->tables[c->last].type == type) return &c->tables[c->last];
    for (size_t i = 0; i < c->nr_tables; i++) {
        if (c->tables[i].type != type) continue;
        c->last = i;
        return &c->tables[i];
    }
    return nullptr;
}

// Room for id in t (false when id lies beyond what the budget allows; *nomem
// when memory ran out). The table doubles until it covers id.
bool cache_cover(WexilNodeCache *c, WexilNodeCacheTable *t, uint32_t id, bool *nomem) {
    size_t n = t->nr_slots ? t->nr_slots : NODE_CACHE_MIN_SLOTS;
    while (n <= id) n *= 2;
    if (n == t->nr_slots) return true;
    if (c->nr_slots - t->nr_slots + n > NODE_CACHE_MAX_SLOTS) return false;
    auto *slots = static_cast<WexilNode **>(wexil_realloc(t->slots, n * sizeof(WexilNode *)));
    if (!slots) {
        *nomem = true;
        return false;
    }
    memset(slots + t->nr_slots, 0, (n - t->nr_slots) * sizeof(WexilNode *));
    c->nr_slots += n - t->nr_slots;
    t->slots = slots;
    t->nr_slots = static_cast<uint32_t>(n);
    return true;
}

// Node id, which does not exist, linked into its block next to a neighbour
// the table knows: the nearest node below it in the same block (it goes
// right after it) or above it. The table must hold every node of the type,
// so that no node lies between the two. Null when no neighbour is near (the
// caller searches the block then).
constexpr uint32_t NEIGHBOUR_SCAN = 32;
WexilNode *create_next_to(WexilTypeEntry *te, const WexilNodeCacheTable *t, uint32_t id, bool *done) {
    *done = false;
    WexilTypeBlocks *blocks = te->blocks;
    uint32_t block_i = node_id2block_i(blocks, id);
    if (block_i == UINT32_MAX) return nullptr;
    const uint64_t first = uint64_t{block_i} * blocks->block_capacity + 1;
    const uint64_t last = first + blocks->block_capacity - 1;
    WexilNode *pred = nullptr, *succ = nullptr;
    for (uint64_t k = id - 1; k >= first && k + NEIGHBOUR_SCAN >= id && !pred; k--) pred = t->slots[k];
    if (!pred)
        for (uint64_t k = id + 1; k <= last && k < t->nr_slots && k <= id + NEIGHBOUR_SCAN && !succ; k++)
            succ = t->slots[k];
    if (!pred && !succ) return nullptr;
    rb_root *root = block_for_insert(blocks, block_i);
    if (!root) return nullptr;
    *done = true;
    rb_node *parent, **link;
    if (pred) {
        // The successor's place: pred's right child, or the leftmost below it.
        parent = &pred->index_link;
        link = &parent->rb_right;
        while (*link) {
            parent = *link;
            link = &parent->rb_left;
        }
    } else {
        parent = &succ->index_link;
        link = &parent->rb_left;
        while (*link) {
            parent = *link;
            link = &parent->rb_right;
        }
    }
    auto *node = static_cast<WexilNode *>(mempool_get(&te->nodepool));
    rb_link_node(&node->index_link, parent, link);
    rb_insert_color(&node->index_link, root);
    return init_linked(te, root, node, id, false); // the block holds the neighbour
}

} // namespace

void node_cache_prefetch(WexilNodeCache *c, uint16_t type, uint32_t id) noexcept {
    if (c->last < c->nr_tables) {
        const WexilNodeCacheTable *t = &c->tables[c->last];
        if (t->type == type && id < t->nr_slots) __builtin_prefetch(&t->slots[id]);
    }
}

void node_cache_prefetch_node(WexilNodeCache *c, uint16_t type, uint32_t id, bool data) noexcept {
    if (c->last >= c->nr_tables) return;
    const WexilNodeCacheTable *t = &c->tables[c->last];
    if (t->type != type || id >= t->nr_slots) return;
    if (const WexilNode *n = t->slots[id]) {
        if (data)
            __builtin_prefetch(wexil_fields_data(&n->fields));
        else
            __builtin_prefetch(n);
    }
}

WexilNode *node_cache_peek(WexilNodeCache *c, uint16_t type, uint32_t id) noexcept {
    const WexilNodeCacheTable *t = cache_table(c, type);
    return t && id < t->nr_slots ? t->slots[id] : nullptr;
}

WexilNode *node_cache_find(WexilNodeCache *c, WexilTypeEntry *te, uint32_t id) noexcept {
    if (WexilNode *n = node_cache_peek(c, te->type, id)) return n;
    return wexil_find_node(te, id);
}

WexilNode *node_cache_upsert(WexilNodeCache *c, WexilTypeEntry *te, uint32_t id, bool *nomem) noexcept {
    *nomem = false;
    WexilNodeCacheTable *t = cache_table(c, te->type);
    if (t && id < t->nr_slots && t->slots[id]) return t->slots[id];
    if (t && id && id < t->nr_slots && t->filled == te->nr_nodes) {
        // The table holds every node of the type, so id has none: no search
        // of its block for it, nor for its place when a neighbour is near.
        bool done;
        WexilNode *n = create_next_to(te, t, id, &done);
        if (done) {
            if (n) {
                t->slots[id] = n;
                t->filled++;
            }
            return n;
        }
    }
    if (!t) {
        auto *tables = static_cast<WexilNodeCacheTable *>(
            wexil_realloc(c->tables, (c->nr_tables + 1) * sizeof(WexilNodeCacheTable)));
        if (!tables) {
            *nomem = true;
            return nullptr;
        }
        c->tables = tables;
        c->last = c->nr_tables++;
        t = &tables[c->last];
        *t = WexilNodeCacheTable{te->type, 0, 0, nullptr};
    }
    const bool cached = id < t->nr_slots || cache_cover(c, t, id, nomem);
    if (*nomem) return nullptr;
    WexilNode *n = wexil_upsert_node(te, id);
    if (n && cached && !t->slots[id]) {
        t->slots[id] = n;
        t->filled++;
    }
    return n;
}

void node_cache_drop(WexilNodeCache *c, const WexilNode *node) noexcept {
    if (!c->nr_tables) return;
    WexilNodeCacheTable *t = cache_table(c, node->type);
    if (t && node->node_id < t->nr_slots && t->slots[node->node_id] == node) {
        t->slots[node->node_id] = nullptr;
        t->filled--;
    }
}

void node_cache_free(WexilNodeCache *c) noexcept {
    for (size_t i = 0; i < c->nr_tables; i++) wexil_free(c->tables[i].slots);
    wexil_free(c->tables);
    *c = WexilNodeCache{};
}

// ---- The prefetching walk

namespace {

// The in-order successor within the node's block tree; past the block's last
// node, the next non-empty block.
inline WexilNode *walk_step(WexilNodeWalk *w, WexilNode *n) {
    if (!n) return nullptr;
    const rb_node *x = rb_next(&n->index_link);
    WexilNode *next = x ? WexilNodeIndex::elem(x) : wexil_next_node(w->te, n);
    return next && next->node_id <= w->end ? next : nullptr;
}

// The stages below do nothing but prefetch, which the compiler counts as no
// effect at all: it finds such a function free of side effects and drops
// every call to it (so it did, for as long as the stages were plain
// prefetches). The empty volatile statement beside each prefetch is an
// effect that it keeps.
inline void stage_prefetch(const void *p) {
    __builtin_prefetch(p);
    asm volatile("" : : "r"(p));
}

// Stage 1: the data block of the node's fields.
inline void fetch_data(WexilNode *n) {
    if (!n) return;
    const char *d = reinterpret_cast<const char *>(wexil_fields_data(&n->fields));
    const uint32_t len = wexil_fields_data_len(&n->fields);
    stage_prefetch(d);
    if (len > 64) stage_prefetch(d + 64);
    if (len > 128) stage_prefetch(d + 128);
}

// Stage 2 (the data block is in cache by now): string contents and the
// reference arrays.
// Calls fn(type, value) for every field of n that has storage inside its data
// block, among the fields of `mask` (bit i for field i; all of them for a
// type of more than 64 fields); the fetch stages only read addresses from
// what they are given.
template <class Fn>
__attribute__((always_inline)) inline void for_each_stored_field(WexilTypeEntry *te, WexilNode *n, uint64_t mask, Fn fn) {
    if (!n) return;
    WexilFieldsSchema *schema = wexil_te_fields_schema(te);
    WexilFields *f = &n->fields;
    const unsigned nr = wexil_min<unsigned>(wexil_fields_nr_fields(f), schema->nr_fields);
    const uint8_t *data = wexil_fields_data(f);
    const uint32_t len = wexil_fields_data_len(f);
    auto one = [&](unsigned i) {
        WexilFieldInfo nfo = f->fields_map[i];
        if (!nfo_in_use(nfo) || nfo_off(nfo) > len) return;
        fn(schema->field_schemas[i].type, data + nfo_off(nfo));
    };
    if (schema->nr_fields > 64) {
        for (unsigned i = 0; i < nr; i++) one(i);
        return;
    }
    if (nr < 64) mask &= (uint64_t{1} << nr) - 1;
    for (; mask; mask &= mask - 1) one(static_cast<unsigned>(__builtin_ctzll(mask)));
}

__attribute__((always_inline)) inline void fetch_values(const WexilNodeWalk *w, WexilNode *n) {
    for_each_stored_field(w->te, n, w->values_mask, [](uint8_t type, const uint8_t *p) {
        switch (type) {
        case WEXIL_FIELD_TYPE_STRING: {
            const auto *s = reinterpret_cast<const wexil_string *>(p);
            // The CRC, which is what the hash reads, ends the content.
            if (string_has(s, WEXIL_STRING_MUTABLE)) stage_prefetch(s->p + (s->hdr & STRING_LEN_MASK));
            break;
        }
        case WEXIL_FIELD_TYPE_REFERENCE:
            stage_prefetch(reinterpret_cast<const WexilNodeReference *>(p)->dst);
            break;
        case WEXIL_FIELD_TYPE_REFERENCES: {
            const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
            const char *a = reinterpret_cast<const char *>(r->refs);
            const size_t bytes = size_t{r->nr_refs} * sizeof(WexilNodeReference);
            for (size_t off = 0; off < bytes; off += 64) stage_prefetch(a + off);
            break;
        }
        default: break;
        }
    });
}

// Stage 3 (the reference arrays are in cache): the destination nodes.
__attribute__((always_inline)) inline void fetch_destinations(const WexilNodeWalk *w, WexilNode *n) {
    for_each_stored_field(w->te, n, w->dsts_mask, [](uint8_t type, const uint8_t *p) {
        if (type != WEXIL_FIELD_TYPE_REFERENCES) return;
        const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
        for (uint32_t k = 0; k < r->nr_refs; k++) stage_prefetch(r->refs[k].dst);
    });
}

} // namespace

static inline WexilNode *&walk_slot(WexilNodeWalk *w, unsigned k) { return w->ring[(w->at + k) % NODE_WALK_RING]; }

void node_walk_init(WexilNodeWalk *w, WexilTypeEntry *te, WexilNode *first, uint32_t end) noexcept {
    w->te = te;
    w->end = end;
    w->at = 0;
    // The fields each stage looks at: those whose value leads elsewhere.
    w->values_mask = w->dsts_mask = 0;
    const WexilFieldsSchema *schema = wexil_te_fields_schema(te);
    for (unsigned i = 0; i < schema->nr_fields && i < 64; i++) {
        const uint8_t type = schema->field_schemas[i].type;
        if (type == WEXIL_FIELD_TYPE_STRING || type == WEXIL_FIELD_TYPE_REFERENCE || type == WEXIL_FIELD_TYPE_REFERENCES)
            w->values_mask |= uint64_t{1} << i;
        if (type == WEXIL_FIELD_TYPE_REFERENCES) w->dsts_mask |= uint64_t{1} << i;
    }
    if (schema->nr_fields > 64) w->values_mask = w->dsts_mask = ~uint64_t{0};
    w->ring[0] = first && first->node_id <= end ? first : nullptr;
    for (unsigned k = 1; k <= NODE_WALK_DATA; k++) w->ring[k] = walk_step(w, w->ring[k - 1]);
    for (unsigned k = 0; k <= NODE_WALK_DATA; k++) fetch_data(w->ring[k]);
    for (unsigned k = 0; k < NODE_WALK_VALUES; k++) fetch_values(w, w->ring[k]);
    for (unsigned k = 0; k < NODE_WALK_DSTS; k++) fetch_destinations(w, w->ring[k]);
}

WexilNode *node_walk_next(WexilNodeWalk *w) noexcept {
    WexilNode *n = w->ring[w->at % NODE_WALK_RING];
    if (!n) return nullptr;
    WexilNode *last = walk_step(w, walk_slot(w, NODE_WALK_DATA));
    w->at++;
    walk_slot(w, NODE_WALK_DATA) = last;
    // Far ahead the data block, nearer the values, next the destinations.
    fetch_data(last);
    if (w->values_mask) fetch_values(w, walk_slot(w, NODE_WALK_VALUES - 1));
    if (w->dsts_mask) fetch_destinations(w, walk_slot(w, NODE_WALK_DSTS - 1));
    return n;
}
