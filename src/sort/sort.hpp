// Sort indices: the context, its items (tree node, payload and key in one
// record), the comparators of the eleven orders and the trees built on them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/common.hpp"
#include "wexil/wexil_lang.h"
#include "wexil/wexil_sort.h"
#include "mem/mem_stats.hpp"
#include "mem/mempool.hpp"
#include "sort/sort_pool.hpp"
#include "util/rbtree.hpp"

inline constexpr uint32_t WEXIL_SORT_ORDER_COUNT = 11;
inline constexpr size_t WEXIL_SORT_SLAB_SIZE = 4194304;
inline constexpr uint32_t WEXIL_SORT_POOL_ADVICE = 0x42; // random access, as the node pools

// The key comes first, right before the child links: a descent reads the
// key and one child of every item it passes, and within a 64-byte line these
// three words share a line more often than not. (Pooled numeric items take
// 48-byte chunks, see WEXIL_SORT_ITEM_IN_CHUNK_HEADER; three in four of them
// hold the key and both links in one line.)
struct WexilSortItem {
    union {
        int64_t i64;
        float f;
        double d;
        size_t len; // buffer and text items: bytes of the key in data
    } value;
    rb_node link;
    const void *p;
    // Buffer and text items: the key bytes follow (sort_item_data).
};
static_assert(offsetof(WexilSortItem, link) == 8 && offsetof(WexilSortItem, p) == 32);
static_assert(sizeof(WexilSortItem) == 40);
// Parent addresses of items keep bit 1 of rb_parent_color clear, which lets
// defragmentation mark the cursor's item while the links are stale.
static_assert(alignof(WexilSortItem) >= 8);
static_assert(sizeof(WexilSortItem) + WEXIL_SORT_FIXED_SIZE_MAX < UINT16_MAX,
              "the largest fixed-size item must fit a pool object");

inline constexpr size_t WEXIL_SORT_ITEM_HEADER = sizeof(WexilSortItem);

// A pooled item begins inside its chunk's header: the pool reads the two
// free-list words of a chunk only while the chunk is free (it writes them when
// the chunk comes back, and compaction moves in-use chunks whole), so an item
// in use owns them and its first 16 bytes live there. The pool object is
// 16 bytes shorter than the item: a numeric item takes a 48-byte chunk
// instead of a 64-byte one.
inline constexpr size_t WEXIL_SORT_ITEM_IN_CHUNK_HEADER = sizeof(mempool_chunk) - offsetof(mempool_chunk, next_free);
static_assert(offsetof(mempool_chunk, slab) == 0 && offsetof(mempool_chunk, next_free) == sizeof(uintptr_t) &&
                  WEXIL_SORT_ITEM_IN_CHUNK_HEADER == 16,
              "pooled sort items overlay exactly the free-list words of the chunk header");
// Pool object size of a context's items (8-byte alignment: the object starts
// right after the chunk header).
inline constexpr size_t sort_pool_obj_size(size_t fixed_size) {
    return WEXIL_SORT_ITEM_HEADER - WEXIL_SORT_ITEM_IN_CHUNK_HEADER + fixed_size;
}
inline WexilSortItem *sort_item_of_obj(void *obj) {
    return reinterpret_cast<WexilSortItem *>(static_cast<char *>(obj) - WEXIL_SORT_ITEM_IN_CHUNK_HEADER);
}
inline const WexilSortItem *sort_item_of_obj(const void *obj) {
    return reinterpret_cast<const WexilSortItem *>(static_cast<const char *>(obj) - WEXIL_SORT_ITEM_IN_CHUNK_HEADER);
}
inline void *sort_obj_of_item(WexilSortItem *it) {
    return reinterpret_cast<char *>(it) + WEXIL_SORT_ITEM_IN_CHUNK_HEADER;
}

inline char *sort_item_data(WexilSortItem *it) { return reinterpret_cast<char *>(it + 1); }
inline const char *sort_item_data(const WexilSortItem *it) { return reinterpret_cast<const char *>(it + 1); }

struct WexilSortCtx {
    uint32_t order;
    rb_root tree;
    size_t fixed_size;        // key room of pooled items; 0: heap items for buffer and text orders
    struct mempool mempool;   // initialised only when sort_uses_pool
    WexilSortItem *iterator;  // the item the next foreach call returns
    uint8_t lang;
    uint32_t trans_type;      // enum wexil_langs_trans
    locale_t loc;
    wctrans_t wctrans;
    // Direction of the walk in progress (set by begin and by every foreach
    // call), so that removing the cursor's item moves the cursor the right way.
    bool iter_reverse;
    // Bytes the context holds (items, whole slabs, itself), also counted in
    // the counters of the database it is attached to, if any.
    size_t held;
    size_t held_mapped;
    WexilStatsCounters *stats;
    const void *counted_slab; // the pool's newest slab, once counted
    // Variable-size items (buffer and text orders without a fixed size) up to
    // SORT_CLASS_MAX bytes, by size class; null over a checking heap, where
    // every such item is a heap block.
    SortClassPool *classes;
};

// Counts the context's bytes in c from now on (and takes them out of the
// counters it was attached to before); null detaches.
void sort_stats_attach(WexilSortCtx *ctx, WexilStatsCounters *c) noexcept;

inline bool sort_uses_pool(const WexilSortCtx *ctx) {
    return ctx->fixed_size != 0 || ctx->order <= WEXIL_SORT_ORDER_DOUBLE_DESC;
}

// Bytes of a variable-size item: the header and its key room (a buffer's
// bytes; a text's collation key and its NUL).
inline size_t sort_item_size(const WexilSortCtx *ctx, const WexilSortItem *it) {
    return WEXIL_SORT_ITEM_HEADER + it->value.len + (ctx->order >= WEXIL_SORT_ORDER_TEXT_ASC);
}

// Comparators: negative puts a before b in the tree's in-order walk.

inline int sort_cmp3_i64(int64_t x, int64_t y) { return (x > y) - (x < y); }

// Payloads break every tie, read as signed 64-bit integers.
inline int sort_cmp_payload(const void *a, const void *b) {
    return sort_cmp3_i64(static_cast<int64_t>(reinterpret_cast<intptr_t>(a)),
                         static_cast<int64_t>(reinterpret_cast<intptr_t>(b)));
}

// NaN keys sort after every number and equal each other. Treating a NaN as
// equal to every number would make the order intransitive (x < y, yet NaN
// equal to both and placed by payload between them in one walk and outside in
// another), and a search could then miss an item that is in the tree.
template <typename F>
inline int sort_cmp3_real(F x, F y) {
    // Ordered keys take one comparison of the two; only an unordered pair
    // (a NaN on either side) asks which one is the NaN.
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    return static_cast<int>(std::isnan(x)) - static_cast<int>(std::isnan(y));
}

// The sign of memcmp(a, b, n), inline for the short keys of fixed-size
// indices: eight bytes at a time as big-endian words, so that a descent
// makes no call per level. Long keys go to memcmp.
inline int sort_memcmp3(const void *a, const void *b, size_t n) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are byte-swapped into big-endian order");
    if (n > 32) {
        const int r = memcmp(a, b, n);
        return (r > 0) - (r < 0);
    }
    const auto *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
    for (; n >= 8; n -= 8, x += 8, y += 8) {
        const uint64_t u = __builtin_bswap64(load_le64(x)), v = __builtin_bswap64(load_le64(y));
        if (u != v) return u < v ? -1 : 1;
    }
    for (; n; n--, x++, y++)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

inline int sort_cmp_buf(const void *a, size_t alen, const void *ap, const WexilSortItem *b) {
    const size_t n = wexil_min(alen, b->value.len);
    const int r = sort_memcmp3(a, sort_item_data(b), n);
    if (r) return r;
    if (alen != b->value.len) return alen < b->value.len ? -1 : 1;
    return sort_cmp_payload(ap, b->p);
}

struct SortCmpNone {
    static int cmp(const WexilSortItem *a, const WexilSortItem *b) { return sort_cmp_payload(a->p, b->p); }
};
struct SortCmpAscI64 {
    static int cmp(const WexilSortItem *a, const WexilSortItem *b) {
        const int r = sort_cmp3_i64(a->value.i64, b->value.i64);
        return r ? r : sort_cmp_payload(a->p, b->p);
    }
};
struct SortCmpAscFloat {
    static int cmp(const WexilSortItem *a, const WexilSortItem *b) {
        const int r = sort_cmp3_real(a->value.f, b->value.f);
        return r ? r : sort_cmp_payload(a->p, b->p);
    }
};
struct SortCmpAscDouble {
    static int cmp(const WexilSortItem *a, const WexilSortItem *b) {
        const int r = sort_cmp3_real(a->value.d, b->value.d);
        return r ? r : sort_cmp_payload(a->p, b->p);
    }
};
struct SortCmpAscBuffer {
    static int cmp(const WexilSortItem *a, const WexilSortItem *b) {
        return sort_cmp_buf(sort_item_data(a), a->value.len, a->p, b);
    }
};
struct SortCmpAscText {
    static int cmp(const WexilSortItem *a, const WexilSortItem *b) {
        const int r = strcmp(sort_item_data(a), sort_item_data(b));
        return r ? r : sort_cmp_payload(a->p, b->p);
    }
};
// A descending order is the whole mirror of its twin, payload ties included.
template <typename Asc>
struct SortCmpDesc {
    static int cmp(const WexilSortItem *a, const WexilSortItem *b) { return Asc::cmp(b, a); }
};

template <typename Cmp>
using WexilSortTree = RbTree<WexilSortItem, offsetof(WexilSortItem, link), Cmp>;

// WexilSortTreeNone also serves every order for the comparator-free
// operations: removal of a known item, first, last, next, previous.
using WexilSortTreeNone = WexilSortTree<SortCmpNone>;
using WexilSortTreeAscI64 = WexilSortTree<SortCmpAscI64>;
using WexilSortTreeDescI64 = WexilSortTree<SortCmpDesc<SortCmpAscI64>>;
using WexilSortTreeAscFloat = WexilSortTree<SortCmpAscFloat>;
using WexilSortTreeDescFloat = WexilSortTree<SortCmpDesc<SortCmpAscFloat>>;
using WexilSortTreeAscDouble = WexilSortTree<SortCmpAscDouble>;
using WexilSortTreeDescDouble = WexilSortTree<SortCmpDesc<SortCmpAscDouble>>;
using WexilSortTreeAscBuffer = WexilSortTree<SortCmpAscBuffer>;
using WexilSortTreeDescBuffer = WexilSortTree<SortCmpDesc<SortCmpAscBuffer>>;
using WexilSortTreeAscText = WexilSortTree<SortCmpAscText>;
using WexilSortTreeDescText = WexilSortTree<SortCmpDesc<SortCmpAscText>>;

// Calls f.template operator()<Tree>() with the tree type of an order (0..10).
template <typename F>
inline decltype(auto) sort_with_tree(uint32_t order, F &&f) {
    switch (order) {
    case WEXIL_SORT_ORDER_I64_ASC: return f.template operator()<WexilSortTreeAscI64>();
    case WEXIL_SORT_ORDER_I64_DESC: return f.template operator()<WexilSortTreeDescI64>();
    case WEXIL_SORT_ORDER_FLOAT_ASC: return f.template operator()<WexilSortTreeAscFloat>();
    case WEXIL_SORT_ORDER_FLOAT_DESC: return f.template operator()<WexilSortTreeDescFloat>();
    case WEXIL_SORT_ORDER_DOUBLE_ASC: return f.template operator()<WexilSortTreeAscDouble>();
    case WEXIL_SORT_ORDER_DOUBLE_DESC: return f.template operator()<WexilSortTreeDescDouble>();
    case WEXIL_SORT_ORDER_BUFFER_ASC: return f.template operator()<WexilSortTreeAscBuffer>();
    case WEXIL_SORT_ORDER_BUFFER_DESC: return f.template operator()<WexilSortTreeDescBuffer>();
    case WEXIL_SORT_ORDER_TEXT_ASC: return f.template operator()<WexilSortTreeAscText>();
    case WEXIL_SORT_ORDER_TEXT_DESC: return f.template operator()<WexilSortTreeDescText>();
    default: return f.template operator()<WexilSortTreeNone>();
    }
}

// Inserts an item that is in no tree; returns the equal item already present
// (the new one is then not inserted), else null.
WexilSortItem *sort_tree_insert(WexilSortCtx *ctx, WexilSortItem *item) noexcept;

// Releases an item that is in no tree, to the pool or the heap.
void sort_item_release(WexilSortCtx *ctx, WexilSortItem *item) noexcept;

// Number of items and the tree's invariants, for tests.
size_t sort_count(const WexilSortCtx *ctx) noexcept;
bool sort_verify(const WexilSortCtx *ctx) noexcept;

// Defragmentation comparators of the pooled orders, indexed by order; each
// compares two pool objects (items) exactly as the order's tree does.
using sort_defrag_cmp_fn = int (*)(const void *, const void *);
extern const sort_defrag_cmp_fn sort_defrag_cmp[WEXIL_SORT_ORDER_COUNT];
