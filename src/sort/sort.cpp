// Sort indices: context lifecycle, item creation (numbers, buffers, collation
// keys of texts), insertion, removal and the walk cursor.
#include <clocale>
#include <cstdlib>

#include "base/common.hpp"
#include "sort/sort.hpp"

namespace {

// n bytes more held (a size_t difference: wraps for fewer).
void held_moved(WexilSortCtx *ctx, size_t n, bool mapped) {
    ctx->held += n;
    if (mapped) ctx->held_mapped += n;
    if (WexilStatsCounters *c = ctx->stats) {
        c->bytes[WEXIL_STATS_SORT] += n;
        if (mapped) c->mapped += n;
    }
}

void check_order(const WexilSortCtx *ctx, uint32_t asc) {
    // The host must match the function to the order; a mixed-up call would
    // order the tree by the wrong key or read a key the item does not have.
    if (unlikely(ctx->order != asc && ctx->order != asc + 1)) abort();
}

// An item with room for key_room key bytes: a pool object in pooled
// contexts (whose room is fixed_size), else one heap block.
WexilSortItem *take_item(WexilSortCtx *ctx, size_t key_room) {
    if (sort_uses_pool(ctx)) {
        void *obj = mempool_get(&ctx->mempool);
        if (__builtin_expect(ctx->mempool.slabs != ctx->counted_slab, 0)) {
            ctx->counted_slab = ctx->mempool.slabs;
            held_moved(ctx, mempool_slab_info(&ctx->mempool).slab_size, true);
        }
        return sort_item_of_obj(obj);
    }
    const size_t size = WEXIL_SORT_ITEM_HEADER + key_room;
    if (ctx->classes && sort_class_fits(size)) {
        size_t mapped;
        void *obj = sort_class_get(ctx->classes, size, &mapped);
        if (__builtin_expect(mapped != 0, 0)) held_moved(ctx, mapped, true);
        return static_cast<WexilSortItem *>(obj);
    }
    void *obj = wexil_malloc(size);
    if (!obj) DB_PANIC("out of memory for a sort item of %zu key bytes", key_room);
    held_moved(ctx, wexil_sallocx(obj, 0), false);
    return static_cast<WexilSortItem *>(obj);
}

// Key of a text: the collation key, under the context's locale, of the text
// after the context's transform. Shared by insertion and removal so that a
// removal finds what the insertion stored.
WexilSortItem *create_item_text(WexilSortCtx *ctx, const char *str, size_t len) {
    const size_t orig_len = len;
    if (ctx->fixed_size) len = wexil_min(len, ctx->fixed_size);

    if (len == 0) {
        WexilSortItem *it = take_item(ctx, 1);
        sort_item_data(it)[0] = '\0';
        it->value.len = 0;
        return it;
    }

    // strxfrm_l reads up to a NUL, so a text cut short of its end needs a
    // terminated copy of the part kept.
    char *copy = nullptr;
    const char *src = str;
    if (ctx->trans_type != WEXIL_LANGS_TRANS_NONE) copy = wexil_mbstrans(ctx->loc, str, len, ctx->wctrans);
    if (!copy && len < orig_len) {
        copy = static_cast<char *>(wexil_malloc(len + 1));
        if (!copy) DB_PANIC("out of memory for a text key of %zu bytes", len);
        memcpy(copy, str, len);
        copy[len] = '\0';
    }
    // Without a copy here the transform failed (invalid multibyte text) or
    // there is none: the text is keyed as it stands.
    if (copy) src = copy;

    const size_t n = strxfrm_l(nullptr, src, 0, ctx->loc);
    WexilSortItem *it;
    if (!ctx->fixed_size) {
        it = take_item(ctx, n + 1);
        char *key = sort_item_data(it);
        if (strxfrm_l(key, src, n + 1, ctx->loc) > n) key[n] = '\0';
        it->value.len = n;
    } else {
        it = take_item(ctx, ctx->fixed_size);
        char *key = sort_item_data(it);
        const size_t room = ctx->fixed_size;
        if (n < room) {
            strxfrm_l(key, src, room, ctx->loc);
            it->value.len = n;
        } else {
            // A key that does not fit leaves the room's contents undefined,
            // so it is made whole elsewhere and its front kept, terminated.
            char *full = static_cast<char *>(wexil_malloc(n + 1));
            if (!full) DB_PANIC("out of memory for a collation key of %zu bytes", n);
            strxfrm_l(full, src, n + 1, ctx->loc);
            memcpy(key, full, room - 1);
            key[room - 1] = '\0';
            wexil_free(full);
            it->value.len = room - 1;
        }
    }
    wexil_free(copy);
    return it;
}

WexilSortItem *create_item_buf(WexilSortCtx *ctx, const void *buf, size_t len) {
    if (ctx->fixed_size) len = wexil_min(len, ctx->fixed_size);
    WexilSortItem *it = take_item(ctx, len);
    it->value.len = len;
    if (len) memcpy(sort_item_data(it), buf, len);
    return it;
}

void insert_item(WexilSortCtx *ctx, WexilSortItem *it, const void *p) {
    it->p = p;
    // The pair is already present: the index stays as it is and the new item goes back.
    if (sort_tree_insert(ctx, it)) sort_item_release(ctx, it);
}

// Takes an item out of the tree and releases it. The cursor never points at
// a released item: when it is on this one it moves on in the walk's direction.
void remove_item(WexilSortCtx *ctx, WexilSortItem *it) {
    if (ctx->iterator == it)
        ctx->iterator = ctx->iter_reverse ? WexilSortTreeNone::prev(it) : WexilSortTreeNone::next(it);
    WexilSortTreeNone::remove(&ctx->tree, it);
    sort_item_release(ctx, it);
}

template <typename KeyCmp>
void remove_by(WexilSortCtx *ctx, KeyCmp key_cmp) {
    if (WexilSortItem *found = WexilSortTreeNone::find_by(&ctx->tree, key_cmp)) remove_item(ctx, found);
}

// Removal of a pair whose key lives in the item header (orders 0..6).
void remove_header_key(WexilSortCtx *ctx, const WexilSortItem &key) {
    WexilSortItem *found = sort_with_tree(ctx->order, [&]<typename Tree>() {
        return Tree::find(&ctx->tree, &key);
    });
    if (found) remove_item(ctx, found);
}

// Frees the items that are heap blocks; those of the size classes go with
// the slabs.
void release_heap_items(WexilSortCtx *ctx) {
    if (!ctx->classes) {
        rb_release_all(&ctx->tree, [](rb_node *n) { wexil_free(WexilSortTreeNone::elem(n)); });
        return;
    }
    rb_release_all(&ctx->tree, [ctx](rb_node *n) {
        WexilSortItem *it = WexilSortTreeNone::elem(n);
        if (!sort_class_fits(sort_item_size(ctx, it))) wexil_free(it);
    });
    sort_class_pool_destroy(ctx->classes);
    wexil_free(ctx->classes);
    ctx->classes = nullptr;
}

inline void prefetch_link(const rb_node *n) {
    if (n) __builtin_prefetch(n);
}

// The in-order neighbour of n one way (Fwd the child on that side, Back the
// other), for walks. A walk is a chain of dependent loads through items that
// lie in no order of address, and it spends its time waiting on them one
// after the other. The subtree the walk enters after an item is the item's
// Fwd child, known as soon as the item is: every item the search reaches (the
// spine it climbs down, and the neighbour it returns) starts that load then,
// so that it overlaps the walk of what comes before it. Same results as
// rb_next and rb_prev.
template <rb_node *rb_node::*Fwd, rb_node *rb_node::*Back>
inline rb_node *walk_neighbour(const rb_node *n) {
    rb_node *r = n->*Fwd;
    if (r) {
        for (rb_node *b; (b = r->*Back); r = b) prefetch_link(r->*Fwd);
    } else {
        while ((r = rb_parent(n)) && n == r->*Fwd) n = r;
        if (!r) return nullptr;
    }
    prefetch_link(r->*Fwd);
    return r;
}

WexilSortItem *walk_step(WexilSortCtx *ctx, bool reverse) {
    WexilSortItem *it = ctx->iterator;
    if (!it) return nullptr;
    ctx->iter_reverse = reverse;
    const rb_node *n = WexilSortTreeNone::link(it);
    ctx->iterator = WexilSortTreeNone::elem(reverse ? walk_neighbour<&rb_node::rb_left, &rb_node::rb_right>(n)
                                                    : walk_neighbour<&rb_node::rb_right, &rb_node::rb_left>(n));
    return it;
}

} // namespace

WexilSortItem *sort_tree_insert(WexilSortCtx *ctx, WexilSortItem *item) noexcept {
    return sort_with_tree(ctx->order, [&]<typename Tree>() { return Tree::insert(&ctx->tree, item); });
}

void sort_item_release(WexilSortCtx *ctx, WexilSortItem *item) noexcept {
    if (sort_uses_pool(ctx)) {
        mempool_return(&ctx->mempool, sort_obj_of_item(item));
    } else if (const size_t size = sort_item_size(ctx, item); ctx->classes && sort_class_fits(size)) {
        sort_class_return(ctx->classes, item, size);
    } else {
        held_moved(ctx, 0 - wexil_sallocx(item, 0), false);
        wexil_free(item);
    }
}

void sort_stats_attach(WexilSortCtx *ctx, WexilStatsCounters *c) noexcept {
    if (WexilStatsCounters *old = ctx->stats) {
        old->bytes[WEXIL_STATS_SORT] -= ctx->held;
        old->mapped -= ctx->held_mapped;
    }
    ctx->stats = c;
    if (c) {
        c->bytes[WEXIL_STATS_SORT] += ctx->held;
        c->mapped += ctx->held_mapped;
    }
}

size_t sort_count(const WexilSortCtx *ctx) noexcept {
    size_t n = 0;
    for (const WexilSortItem *it = WexilSortTreeNone::min(&ctx->tree); it; it = WexilSortTreeNone::next(it)) n++;
    return n;
}

bool sort_verify(const WexilSortCtx *ctx) noexcept {
    const size_t n = sort_count(ctx);
    return sort_with_tree(ctx->order, [&]<typename Tree>() { return Tree::verify(&ctx->tree, n); });
}

extern "C" WEXIL_EXPORT WexilSortCtx *wexil_sort_init2(uint32_t order, size_t fixed_size) noexcept {
    if (order >= WEXIL_SORT_ORDER_COUNT || fixed_size > WEXIL_SORT_FIXED_SIZE_MAX) return nullptr;
    auto *ctx = static_cast<WexilSortCtx *>(wexil_malloc(sizeof(WexilSortCtx)));
    if (!ctx) return nullptr;
    memset(ctx, 0, sizeof(*ctx));
    ctx->held = wexil_sallocx(ctx, 0);
    ctx->order = order;
    ctx->fixed_size = fixed_size;
    ctx->lang = WEXIL_LANG_NONE;
    ctx->trans_type = WEXIL_LANGS_TRANS_NONE;
    // Until a language is set, texts are keyed under the English fallback
    // without a transform.
    ctx->loc = wexil_lang_getlocale2(WEXIL_LANG_NONE);
    ctx->wctrans = nullptr;
    WexilSortTreeNone::init(&ctx->tree);
    // Random-access advice: every descent and walk reaches items in no order of
    // address, so the slabs (whole huge pages) are given huge pages and one TLB
    // entry serves 2 MiB of items instead of 4 KiB.
    if (sort_uses_pool(ctx)) {
        mempool_init2(&ctx->mempool, WEXIL_SORT_SLAB_SIZE, sort_pool_obj_size(fixed_size), 8, WEXIL_SORT_POOL_ADVICE);
        // Items overlay the chunk header's last 16 bytes (sort_item_of_obj): the
        // object must begin right after the header.
        alignas(16) char probe[64];
        wexil_assert(static_cast<char *>(mempool_get_obj(&ctx->mempool, reinterpret_cast<mempool_chunk *>(probe))) ==
                     probe + sizeof(mempool_chunk));
    } else if (wexil_alloc_has_size_classes()) {
        ctx->classes = static_cast<SortClassPool *>(wexil_malloc(sizeof(SortClassPool)));
        if (!ctx->classes) {
            wexil_free(ctx);
            return nullptr;
        }
        sort_class_pool_init(ctx->classes);
        held_moved(ctx, wexil_sallocx(ctx->classes, 0), false);
    }
    return ctx;
}

extern "C" WEXIL_EXPORT WexilSortCtx *wexil_sort_init(uint32_t order) noexcept {
    return wexil_sort_init2(order, 0);
}

extern "C" WEXIL_EXPORT void wexil_sort_set_lang(WexilSortCtx *ctx, uint32_t lang, uint32_t trans) noexcept {
    ctx->lang = static_cast<uint8_t>(lang <= UINT8_MAX ? lang : 0);
    ctx->trans_type = trans;
    ctx->loc = wexil_lang_getlocale2(lang);
    ctx->wctrans = wexil_lang_wctrans(lang, trans);
}

extern "C" WEXIL_EXPORT void wexil_sort_destroy(WexilSortCtx *ctx) noexcept {
    if (!ctx) return;
    sort_stats_attach(ctx, nullptr);
    // Pooled items vanish with their slabs; only heap items are freed one by one.
    if (sort_uses_pool(ctx))
        mempool_destroy(&ctx->mempool);
    else
        release_heap_items(ctx);
    wexil_free(ctx);
}

extern "C" WEXIL_EXPORT void wexil_sort_insert(WexilSortCtx *ctx, const void *p) noexcept {
    wexil_assert(ctx->order == WEXIL_SORT_ORDER_NONE);
    insert_item(ctx, take_item(ctx, 0), p);
}

extern "C" WEXIL_EXPORT void wexil_sort_insert_i64(WexilSortCtx *ctx, int64_t v, const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_I64_ASC);
    WexilSortItem *it = take_item(ctx, 0);
    it->value.i64 = v;
    insert_item(ctx, it, p);
}

extern "C" WEXIL_EXPORT void wexil_sort_insert_float(WexilSortCtx *ctx, float v, const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_FLOAT_ASC);
    WexilSortItem *it = take_item(ctx, 0);
    it->value.i64 = 0;
    it->value.f = v;
    insert_item(ctx, it, p);
}

extern "C" WEXIL_EXPORT void wexil_sort_insert_double(WexilSortCtx *ctx, double v, const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_DOUBLE_ASC);
    WexilSortItem *it = take_item(ctx, 0);
    it->value.d = v;
    insert_item(ctx, it, p);
}

extern "C" WEXIL_EXPORT void wexil_sort_insert_buf(WexilSortCtx *ctx, const void *buf, size_t len,
                                                   const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_BUFFER_ASC);
    insert_item(ctx, create_item_buf(ctx, buf, len), p);
}

extern "C" WEXIL_EXPORT void wexil_sort_insert_text(WexilSortCtx *ctx, const char *str, size_t len,
                                                    const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_TEXT_ASC);
    insert_item(ctx, create_item_text(ctx, str, len), p);
}

extern "C" WEXIL_EXPORT void wexil_sort_remove(WexilSortCtx *ctx, const void *p) noexcept {
    wexil_assert(ctx->order == WEXIL_SORT_ORDER_NONE);
    WexilSortItem key{};
    key.p = p;
    remove_header_key(ctx, key);
}

extern "C" WEXIL_EXPORT void wexil_sort_remove_i64(WexilSortCtx *ctx, int64_t v, const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_I64_ASC);
    WexilSortItem key{};
    key.p = p;
    key.value.i64 = v;
    remove_header_key(ctx, key);
}

extern "C" WEXIL_EXPORT void wexil_sort_remove_float(WexilSortCtx *ctx, float v, const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_FLOAT_ASC);
    WexilSortItem key{};
    key.p = p;
    key.value.f = v;
    remove_header_key(ctx, key);
}

extern "C" WEXIL_EXPORT void wexil_sort_remove_double(WexilSortCtx *ctx, double v, const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_DOUBLE_ASC);
    WexilSortItem key{};
    key.p = p;
    key.value.d = v;
    remove_header_key(ctx, key);
}

extern "C" WEXIL_EXPORT void wexil_sort_remove_buf(WexilSortCtx *ctx, const void *buf, size_t len,
                                                   const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_BUFFER_ASC);
    if (ctx->fixed_size) len = wexil_min(len, ctx->fixed_size);
    // The search compares the caller's bytes in place, so no search item is built.
    if (ctx->order == WEXIL_SORT_ORDER_BUFFER_ASC)
        remove_by(ctx, [&](const WexilSortItem *e) { return sort_cmp_buf(buf, len, p, e); });
    else
        remove_by(ctx, [&](const WexilSortItem *e) { return -sort_cmp_buf(buf, len, p, e); });
}

extern "C" WEXIL_EXPORT void wexil_sort_remove_text(WexilSortCtx *ctx, const char *str, size_t len,
                                                    const void *p) noexcept {
    check_order(ctx, WEXIL_SORT_ORDER_TEXT_ASC);
    WexilSortItem *key = create_item_text(ctx, str, len);
    key->p = p;
    WexilSortItem *found = sort_with_tree(ctx->order, [&]<typename Tree>() { return Tree::find(&ctx->tree, key); });
    sort_item_release(ctx, key);
    if (found) remove_item(ctx, found);
}

extern "C" WEXIL_EXPORT void wexil_sort_foreach_begin(WexilSortCtx *ctx) noexcept {
    ctx->iter_reverse = false;
    ctx->iterator = WexilSortTreeNone::min(&ctx->tree);
}

extern "C" WEXIL_EXPORT void wexil_sort_foreach_begin_reverse(WexilSortCtx *ctx) noexcept {
    ctx->iter_reverse = true;
    ctx->iterator = WexilSortTreeNone::max(&ctx->tree);
}

extern "C" WEXIL_EXPORT const void *wexil_sort_foreach(WexilSortCtx *ctx) noexcept {
    const WexilSortItem *it = walk_step(ctx, false);
    return it ? it->p : nullptr;
}

extern "C" WEXIL_EXPORT const void *wexil_sort_foreach_reverse(WexilSortCtx *ctx) noexcept {
    const WexilSortItem *it = walk_step(ctx, true);
    return it ? it->p : nullptr;
}

#define SORT_FOREACH_VALUE(name, type, member)                                                              \
    extern "C" WEXIL_EXPORT const void *wexil_sort_foreach_##name(WexilSortCtx *ctx, type *v) noexcept {  \
        const WexilSortItem *it = walk_step(ctx, false);                                                   \
        if (!it) return nullptr;                                                                           \
        *v = it->value.member;                                                                             \
        return it->p;                                                                                      \
    }                                                                                                      \
    extern "C" WEXIL_EXPORT const void *wexil_sort_foreach_##name##_reverse(WexilSortCtx *ctx,            \
                                                                            type *v) noexcept {           \
        const WexilSortItem *it = walk_step(ctx, true);                                                    \
        if (!it) return nullptr;                                                                           \
        *v = it->value.member;                                                                             \
        return it->p;                                                                                      \
    }

SORT_FOREACH_VALUE(i64, int64_t, i64)
SORT_FOREACH_VALUE(float, float, f)
SORT_FOREACH_VALUE(double, double, d)
#undef SORT_FOREACH_VALUE

namespace {

const void *foreach_buffer(WexilSortCtx *ctx, const void **buf, size_t *len, bool reverse) {
    // Numeric items have no key bytes; their value read as a length would
    // hand out a pointer and size past the item.
    wexil_assert(ctx->order >= WEXIL_SORT_ORDER_BUFFER_ASC && ctx->order <= WEXIL_SORT_ORDER_TEXT_DESC);
    const WexilSortItem *it = walk_step(ctx, reverse);
    if (!it) return nullptr;
    *buf = sort_item_data(it);
    *len = it->value.len;
    return it->p;
}

} // namespace

extern "C" WEXIL_EXPORT const void *wexil_sort_foreach_buffer(WexilSortCtx *ctx, const void **buf,
                                                              size_t *len) noexcept {
    return foreach_buffer(ctx, buf, len, false);
}

extern "C" WEXIL_EXPORT const void *wexil_sort_foreach_buffer_reverse(WexilSortCtx *ctx, const void **buf,
                                                                      size_t *len) noexcept {
    return foreach_buffer(ctx, buf, len, true);
}

extern "C" WEXIL_EXPORT bool wexil_sort_foreach_done(const WexilSortCtx *ctx) noexcept {
    return ctx->iterator == nullptr;
}
