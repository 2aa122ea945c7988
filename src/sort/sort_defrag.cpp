// Compaction of pooled sort indices: the pool lays the items out by key, and
// the tree, whose links the move leaves stale, is rebuilt from the slabs.
#include "base/common.hpp"
#include "sort/sort.hpp"

namespace {

const WexilSortItem *as_item(const void *obj) { return sort_item_of_obj(obj); }

template <typename Cmp>
int defrag_cmp(const void *a, const void *b) {
    return Cmp::cmp(as_item(a), as_item(b));
}

int defrag_cmp_none(const void *a, const void *b) { return defrag_cmp<SortCmpNone>(a, b); }
int defrag_cmp_asc_i64(const void *a, const void *b) { return defrag_cmp<SortCmpAscI64>(a, b); }
int defrag_cmp_desc_i64(const void *a, const void *b) { return defrag_cmp<SortCmpDesc<SortCmpAscI64>>(a, b); }
int defrag_cmp_asc_f(const void *a, const void *b) { return defrag_cmp<SortCmpAscFloat>(a, b); }
int defrag_cmp_desc_f(const void *a, const void *b) { return defrag_cmp<SortCmpDesc<SortCmpAscFloat>>(a, b); }
int defrag_cmp_asc_d(const void *a, const void *b) { return defrag_cmp<SortCmpAscDouble>(a, b); }
int defrag_cmp_desc_d(const void *a, const void *b) { return defrag_cmp<SortCmpDesc<SortCmpAscDouble>>(a, b); }
int defrag_cmp_asc_fixed_buf(const void *a, const void *b) { return defrag_cmp<SortCmpAscBuffer>(a, b); }
int defrag_cmp_desc_fixed_buf(const void *a, const void *b) {
    return defrag_cmp<SortCmpDesc<SortCmpAscBuffer>>(a, b);
}
int defrag_cmp_asc_fixed_text(const void *a, const void *b) { return defrag_cmp<SortCmpAscText>(a, b); }
int defrag_cmp_desc_fixed_text(const void *a, const void *b) {
    return defrag_cmp<SortCmpDesc<SortCmpAscText>>(a, b);
}

// While the links are stale, bit 1 of the parent word (clear in every linked
// item, see WexilSortItem) marks the item the cursor was on.
constexpr uintptr_t CURSOR_MARK = 2;

void reinsert_items(WexilSortCtx *ctx) {
    wexil_assert(ctx->order <= WEXIL_SORT_ORDER_DOUBLE_DESC || ctx->fixed_size);
    const mempool_geometry g = mempool_slab_info(&ctx->mempool);
    for (mempool_slab *slab = ctx->mempool.slabs; slab; slab = slab->next) {
        for (size_t i = 0; i < g.nr_total; i++) {
            mempool_chunk *c = mempool_slab_chunk(g, slab, i);
            if (!mempool_chunk_in_use(c)) continue;
            WexilSortItem *it = sort_item_of_obj(mempool_get_obj(&ctx->mempool, c));
            if (it->link.rb_parent_color & CURSOR_MARK) ctx->iterator = it;
            if (sort_tree_insert(ctx, it)) DB_PANIC("sort index: two equal items after compaction");
        }
    }
}

} // namespace

constexpr sort_defrag_cmp_fn sort_defrag_cmp[WEXIL_SORT_ORDER_COUNT] = {
    defrag_cmp_none,          defrag_cmp_asc_i64,        defrag_cmp_desc_i64,
    defrag_cmp_asc_f,         defrag_cmp_desc_f,         defrag_cmp_asc_d,
    defrag_cmp_desc_d,        defrag_cmp_asc_fixed_buf,  defrag_cmp_desc_fixed_buf,
    defrag_cmp_asc_fixed_text, defrag_cmp_desc_fixed_text,
};

extern "C" WEXIL_EXPORT int wexil_sort_defrag(WexilSortCtx *ctx) noexcept {
    if (ctx->order >= WEXIL_SORT_ORDER_COUNT) return WEXIL_ENOTSUP;
    if (ctx->order >= WEXIL_SORT_ORDER_BUFFER_ASC && !ctx->fixed_size) return WEXIL_ENOTSUP;

    WexilSortTreeNone::init(&ctx->tree);
    // The cursor's item is about to move; remember it by a mark that travels
    // with it and pick up its new address when the tree is rebuilt.
    if (ctx->iterator) {
        ctx->iterator->link.rb_parent_color = CURSOR_MARK;
        ctx->iterator = nullptr;
    }
    mempool_defrag(&ctx->mempool, sort_defrag_cmp[ctx->order]);
    reinsert_items(ctx);
    return 0;
}
