// Memory statistics of a database and of its types: the counters kept by
// every module as its bytes come and go, summed, plus the database's own few
// records, measured when asked (a handful of blocks, none per node).
#include "store/stats.hpp"

#include <cstring>

#include "base/common.hpp"
#include "sort/sort.hpp"
#include "store/change_marks.hpp"
#include "store/cursor.hpp"
#include "store/expire.hpp"
#include "store/ref_save_map.hpp"
#include "store/types.hpp"
#include "text/string.hpp"
#include "wexil/wexil_fields.h"
#include "wexil/wexil_sort.h"

// The host reads the record by member: pin it.
static_assert(sizeof(WexilDbStats) == 176 && offsetof(WexilDbStats, nr_holders) == 4 &&
              offsetof(WexilDbStats, nr_types) == 8 && offsetof(WexilDbStats, nr_nodes) == 16 &&
              offsetof(WexilDbStats, nr_blocks) == 24 && offsetof(WexilDbStats, total_bytes) == 32 &&
              offsetof(WexilDbStats, mapped_bytes) == 40 && offsetof(WexilDbStats, bytes) == 48);
static_assert(offsetof(WexilFieldSchema, scope_) == 2);

namespace {

constexpr const char *HOLDER_NAMES[WEXIL_STATS_NR_HOLDERS] = {
    "nodes", "fields", "strings", "references", "edge metadata", "aliases", "sort indices", "expiry queue",
    "types", "other",
};

// Bytes of a fields schema's own allocations, the edge schemas it owns included.
size_t fields_schema_bytes(const WexilFieldsSchema *fsch) {
    size_t n = stats_usable(fsch->field_map_template);
    for (unsigned i = 0; i < fsch->nr_fields; i++) {
        const WexilFieldSchema *fs = &fsch->field_schemas[i];
        if (!field_type_is_ref(fs->type)) continue;
        const WexilFieldsSchema *edge = fs->edge_constraint.fields_schema;
        if (!edge || (fs->edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED)) continue;
        n += stats_usable(reinterpret_cast<const WexilEdgeSchemaHead *>(edge) - 1) + fields_schema_bytes(edge);
    }
    return n;
}

// Storage of a sorted vector: its array, or the slabs of its tree pool.
void svector_bytes(const SVector *vec, size_t *heap, size_t *mapped) {
    if (vec->vec_mode == SVECTOR_MODE_ARRAY) {
        *heap += stats_usable(vec->vec_arr);
    } else if (vec->vec_mode == SVECTOR_MODE_RBTREE) {
        const size_t slab = mempool_slab_info(&vec->vec_mempool).slab_size;
        for (const mempool_slab *s = vec->vec_mempool.slabs; s; s = s->next) *mapped += slab;
    }
}

size_t tree_items_bytes(const rb_root *root) {
    size_t n = 0;
    for (rb_node *x = rb_first(root); x; x = rb_next(x)) n += wexil_sallocx(x, 0);
    return n;
}

// The database's own records, measured now: the handle, the registry, the
// save map (one item per two-way pair), the loaders' node cache, the walk
// queue kept between walks, the snapshot state, the expiry queue's vector.
void db_own_bytes(const WexilDb *db, size_t *other, size_t *expire, size_t *mapped) {
    size_t heap = stats_usable(db), map = 0;
    svector_bytes(&db->types, &heap, &map);
    heap += tree_items_bytes(&db->ref_save_map.root);
    const WexilNodeCache *c = &db->node_cache;
    heap += stats_usable(c->tables);
    for (size_t i = 0; i < c->nr_tables; i++) heap += stats_usable(c->tables[i].slots);
    heap += stats_usable(db->walk.queue_buf);
    if (db->snapshot) heap += stats_usable(db->snapshot) + stats_usable(db->snapshot->entries);
    *other = heap + map;

    size_t eheap = 0, emap = 0;
    svector_bytes(&db->expire.list, &eheap, &emap);
    // Entries are all of one size.
    eheap += SVector_Size(&db->expire.list) * wexil_alloc_good_size(sizeof(WexilExpireEntry));
    *expire = eheap + emap;
    *mapped = map + emap;
}

struct Totals {
    uint32_t nr_types;
    uint64_t nr_nodes, nr_blocks, mapped;
    uint64_t bytes[WEXIL_STATS_MAX_HOLDERS];
};

void add_type(Totals *t, const WexilTypeEntry *te) {
    const WexilStatsCounters *c = &te->blocks->stats;
    t->nr_types++;
    t->nr_nodes += te->nr_nodes;
    t->nr_blocks += c->nr_blocks;
    t->mapped += c->mapped;
    for (unsigned h = 0; h < WEXIL_STATS_NR_HOLDERS; h++) t->bytes[h] += c->bytes[h];
    // The node pool's slabs, counted here rather than on node creation: a
    // type has a few (2 MiB each), and node creation is the hottest write.
    size_t slabs = 0;
    for (const mempool_slab *s = te->nodepool.slabs; s; s = s->next) slabs++;
    const size_t bytes = slabs * mempool_slab_info(&te->nodepool).slab_size;
    t->mapped += bytes;
    t->bytes[WEXIL_STATS_NODES] += bytes;
}

int fill(const Totals &t, WexilDbStats *out) {
    if (!out || out->size < offsetof(WexilDbStats, bytes)) return WEXIL_EINVAL;
    WexilDbStats s;
    memset(&s, 0, sizeof s);
    s.size = out->size;
    s.nr_holders = WEXIL_STATS_NR_HOLDERS;
    s.nr_types = t.nr_types;
    s.nr_nodes = t.nr_nodes;
    s.nr_blocks = t.nr_blocks;
    s.mapped_bytes = t.mapped;
    for (unsigned h = 0; h < WEXIL_STATS_NR_HOLDERS; h++) {
        s.bytes[h] = t.bytes[h];
        s.total_bytes += t.bytes[h];
    }
    memcpy(out, &s, out->size < sizeof s ? out->size : sizeof s);
    out->size = s.size;
    return 0;
}

} // namespace

size_t string_heap_bytes(const wexil_string *s) noexcept {
    return string_has(s, WEXIL_STRING_MUTABLE) ? stats_usable(s->p) : 0;
}

size_t text_heap_bytes(const void *text_record) noexcept {
    WexilText t;
    memcpy(&t, text_record, sizeof t);
    size_t n = stats_usable(t.tl);
    for (unsigned i = 0; i < t.len; i++) n += string_heap_bytes(&t.tl[i]);
    return n;
}

size_t type_fixed_bytes(const WexilTypeEntry *te) noexcept {
    size_t n = stats_usable(te) + stats_usable(te->schema_buf) + fields_schema_bytes(&te->ns.fields_schema);
    if (te->blocks) n += stats_usable(te->blocks) + stats_usable(te->blocks->chunks);
    n += stats_usable(te->aliases) + stats_usable(te->cursors.ida);
    return n;
}

extern "C" WEXIL_EXPORT int wexil_type_stats(const WexilTypeEntry *te, WexilDbStats *out) noexcept {
    Totals t{};
    add_type(&t, te);
    return fill(t, out);
}

extern "C" WEXIL_EXPORT int wexil_db_stats(const WexilDb *db, WexilDbStats *out) noexcept {
    Totals t{};
    SVectorIterator it;
    SVector_ForeachBegin(&it, &db->types);
    while (void *word = SVector_Foreach(&it)) add_type(&t, tagged_type_entry(word));
    size_t other, expire, mapped;
    db_own_bytes(db, &other, &expire, &mapped);
    t.bytes[WEXIL_STATS_OTHER] += other;
    t.bytes[WEXIL_STATS_EXPIRE] += expire;
    t.bytes[WEXIL_STATS_SORT] += db->sort_stats.bytes[WEXIL_STATS_SORT];
    // The block pool's slabs beyond the blocks in use (freed blocks, the
    // carving ends): the lists' and edge metadata's, counted with the lists.
    const size_t pool = blockpool_heap_bytes(&db->blocks);
    if (pool > db->blocks.bytes_in_use) t.bytes[WEXIL_STATS_REFS] += pool - db->blocks.bytes_in_use;
    t.mapped += mapped + db->sort_stats.mapped;
    return fill(t, out);
}

extern "C" WEXIL_EXPORT const char *wexil_stats_holder_name(unsigned holder) noexcept {
    return holder < WEXIL_STATS_NR_HOLDERS ? HOLDER_NAMES[holder] : "invalid";
}

extern "C" WEXIL_EXPORT void wexil_sort_attach_db(WexilSortCtx *ctx, WexilDb *db) noexcept {
    sort_stats_attach(ctx, db ? &db->sort_stats : nullptr);
}
