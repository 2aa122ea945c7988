// SVector: the growable array and sorted-array storage, the red-black tree
// storage that a sorted vector moves to at 100 elements, and iteration over both.
#include "util/svector.hpp"

#include <sys/types.h>

#include <cstdlib>

#include "base/common.hpp"

namespace {

struct SVectorNodeCmp {
    static int cmp(const SVector_rbtree_node *a, const SVector_rbtree_node *b) {
        return svector_rbtree_compar_wrap(a, b);
    }
};
using SVectorTree = RbTree<SVector_rbtree_node, offsetof(SVector_rbtree_node, link), SVectorNodeCmp>;

constexpr size_t SVECTOR_POOL_SLAB_SIZE = 4194304;
constexpr size_t SVECTOR_POOL_OBJ_ALIGN = 8;

#define SVECTOR_ASSERT_MODE(vec) \
    wexil_assert(vec->vec_mode == SVECTOR_MODE_ARRAY || vec->vec_mode == SVECTOR_MODE_RBTREE)

// The interface has no way to report a failed allocation, and a missing array
// would be written through on the next store.
void **arr_realloc(void **arr, size_t n) {
    auto *a = static_cast<void **>(wexil_realloc(arr, n * sizeof(void *)));
    if (!a) DB_PANIC("SVector: out of memory for %zu elements", n);
    return a;
}

// Half again plus one, or at least min_len.
void arr_grow(SVector *vec, size_t min_len) {
    size_t n = (vec->vec_arr_len + 1) + (vec->vec_arr_len + 1) / 2;
    if (n < min_len) n = min_len;
    vec->vec_arr = arr_realloc(vec->vec_arr, n);
    vec->vec_arr_len = n;
}

void tree_storage_init(SVector *vec) {
    mempool_init(&vec->vec_mempool, SVECTOR_POOL_SLAB_SIZE, sizeof(SVector_rbtree_node), SVECTOR_POOL_OBJ_ALIGN);
    SVectorTree::init(&vec->vec_rbtree.root);
}

// Null when p was added, else the stored element equal to p.
void *rbtree_insert(SVector *vec, void *p) {
    wexil_assert(p);
    auto *node = static_cast<SVector_rbtree_node *>(mempool_get(&vec->vec_mempool));
    node->compar = vec->vec_compar;
    node->p = p;
    SVector_rbtree_node *dup = SVectorTree::insert(&vec->vec_rbtree.root, node);
    if (dup) {
        mempool_return(&vec->vec_mempool, node);
        return dup->p;
    }
    return nullptr;
}

SVector_rbtree_node *rbtree_find(const SVector *vec, const void *key) {
    SVector_compar compar = vec->vec_compar;
    return SVectorTree::find_by(&vec->vec_rbtree.root,
                                [compar, &key](const SVector_rbtree_node *n) { return compar(&key, &n->p); });
}

void *rbtree_take(SVector *vec, SVector_rbtree_node *node) {
    if (!node) return nullptr;
    void *p = node->p;
    SVectorTree::remove(&vec->vec_rbtree.root, node);
    mempool_return(&vec->vec_mempool, node);
    vec->vec_last--;
    return p;
}

void migrate_arr_to_rbtree(SVector *vec) {
    wexil_assert(vec->vec_compar);
    void **arr = vec->vec_arr;
    size_t n = 0;
    if (arr) {
        const size_t shift = vec->vec_arr_shift_index;
        n = vec->vec_last - shift;
        if (shift) memmove(arr, arr + shift, n * sizeof(void *));
    }
    // The tree storage overlays the array members, which are saved above.
    tree_storage_init(vec);
    vec->vec_mode = SVECTOR_MODE_RBTREE;
    vec->vec_arr_shift_index = 0;
    size_t added = 0;
    for (size_t i = 0; i < n; i++)
        if (!rbtree_insert(vec, arr[i])) added++;
    wexil_free(arr);
    vec->vec_last = added;
}

void **arr_find_slot(const SVector *vec, const void *key) {
    if (!vec->vec_arr) return nullptr;
    const size_t shift = vec->vec_arr_shift_index;
    return static_cast<void **>(
        bsearch(&key, vec->vec_arr + shift, vec->vec_last - shift, sizeof(void *), vec->vec_compar));
}

} // namespace

int svector_rbtree_compar_wrap(const SVector_rbtree_node *a, const SVector_rbtree_node *b) noexcept {
    wexil_assert(a->compar);
    return a->compar(&a->p, &b->p);
}

void SVector_Init(SVector *vec, size_t size, SVector_compar compar) noexcept {
    memset(vec, 0, sizeof(*vec));
    vec->vec_compar = compar;
    if (compar && size >= SVECTOR_RBTREE_THRESHOLD) {
        tree_storage_init(vec);
        vec->vec_mode = SVECTOR_MODE_RBTREE;
        return;
    }
    vec->vec_mode = SVECTOR_MODE_ARRAY;
    vec->vec_arr_len = size;
    if (size) vec->vec_arr = arr_realloc(nullptr, size);
}

void SVector_Destroy(SVector *vec) noexcept {
    if (vec->vec_mode == SVECTOR_MODE_ARRAY)
        wexil_free(vec->vec_arr);
    else if (vec->vec_mode == SVECTOR_MODE_RBTREE)
        mempool_destroy(&vec->vec_mempool);
    memset(vec, 0, sizeof(*vec));
}

void *SVector_Insert(SVector *vec, void *p) noexcept {
    SVECTOR_ASSERT_MODE(vec);
    if (vec->vec_compar) return SVector_InsertFast(vec, p);

    const size_t idx = vec->vec_last;
    vec->vec_last = idx + 1;
    // Grown one slot before it is full.
    if (!vec->vec_arr || idx + 1 >= vec->vec_arr_len) arr_grow(vec, idx + 1);
    vec->vec_arr[idx] = p;
    return nullptr;
}

void *SVector_InsertFast(SVector *vec, void *p) noexcept {
    SVECTOR_ASSERT_MODE(vec);
    wexil_assert(vec->vec_compar);
    wexil_assert(p);

    if (vec->vec_mode == SVECTOR_MODE_ARRAY && vec->vec_last - vec->vec_arr_shift_index >= SVECTOR_RBTREE_THRESHOLD)
        migrate_arr_to_rbtree(vec);
    if (vec->vec_mode == SVECTOR_MODE_RBTREE) {
        void *dup = rbtree_insert(vec, p);
        if (!dup) vec->vec_last++;
        return dup;
    }

    if (!vec->vec_arr) {
        vec->vec_arr = arr_realloc(nullptr, 1);
        vec->vec_arr_len = 1;
    }
    // The search covers the live slots only: a sorted vector may have been
    // shifted (a time-ordered queue takes its least element that way), and the
    // slots before the shift index hold elements already taken out.
    size_t lo = vec->vec_arr_shift_index, hi = vec->vec_last;
    void **arr = vec->vec_arr;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int r = vec->vec_compar(&p, &arr[mid]);
        if (r > 0)
            lo = mid + 1;
        else if (r < 0)
            hi = mid;
        else
            return arr[mid];
    }
    const size_t last = vec->vec_last;
    if (last + 1 >= vec->vec_arr_len) arr_grow(vec, 0);
    arr = vec->vec_arr;
    memmove(arr + lo + 1, arr + lo, (last - lo) * sizeof(void *));
    arr[lo] = p;
    vec->vec_last = last + 1;
    wexil_assert(vec->vec_last <= vec->vec_arr_len);
    return nullptr;
}

void *SVector_Search(const SVector *vec, const void *key) noexcept {
    SVECTOR_ASSERT_MODE(vec);
    wexil_assert(vec->vec_compar);
    if (vec->vec_mode == SVECTOR_MODE_RBTREE) {
        SVector_rbtree_node *n = rbtree_find(vec, key);
        return n ? n->p : nullptr;
    }
    void **slot = arr_find_slot(vec, key);
    return slot ? *slot : nullptr;
}

void *SVector_Remove(SVector *vec, const void *key) noexcept {
    SVECTOR_ASSERT_MODE(vec);
    wexil_assert(vec->vec_compar);
    if (vec->vec_mode == SVECTOR_MODE_RBTREE) return rbtree_take(vec, rbtree_find(vec, key));

    void **slot = arr_find_slot(vec, key);
    if (!slot) return nullptr;
    const size_t m = static_cast<size_t>(slot - vec->vec_arr);
    wexil_assert((ssize_t)m < (ssize_t)vec->vec_last);
    void *p = *slot;
    memmove(slot, slot + 1, (vec->vec_last - m - 1) * sizeof(void *));
    vec->vec_last--;
    return p;
}

void *SVector_Pop(SVector *vec) noexcept {
    SVECTOR_ASSERT_MODE(vec);
    if (vec->vec_mode == SVECTOR_MODE_RBTREE)
        return rbtree_take(vec, SVectorTree::max(&vec->vec_rbtree.root));
    wexil_assert(vec->vec_arr_shift_index <= vec->vec_last);
    if (vec->vec_last == vec->vec_arr_shift_index) return nullptr;
    vec->vec_last--;
    return vec->vec_arr[vec->vec_last];
}

void *SVector_Shift(SVector *vec) noexcept {
    SVECTOR_ASSERT_MODE(vec);
    if (vec->vec_mode == SVECTOR_MODE_RBTREE)
        return rbtree_take(vec, SVectorTree::min(&vec->vec_rbtree.root));
    wexil_assert(vec->vec_arr_shift_index <= vec->vec_last);
    if (vec->vec_last == vec->vec_arr_shift_index) return nullptr;
    if (vec->vec_arr_shift_index == SVECTOR_SHIFT_MAX) {
        const size_t n = vec->vec_last - vec->vec_arr_shift_index;
        memmove(vec->vec_arr, vec->vec_arr + vec->vec_arr_shift_index, n * sizeof(void *));
        vec->vec_last = n;
        vec->vec_arr_shift_index = 0;
    }
    void *p = vec->vec_arr[vec->vec_arr_shift_index];
    vec->vec_arr_shift_index = vec->vec_arr_shift_index + 1;
    return p;
}

void *SVector_Peek(const SVector *vec) noexcept {
    SVECTOR_ASSERT_MODE(vec);
    if (vec->vec_mode == SVECTOR_MODE_RBTREE) {
        SVector_rbtree_node *n = SVectorTree::min(&vec->vec_rbtree.root);
        return n ? n->p : nullptr;
    }
    if (vec->vec_last == vec->vec_arr_shift_index) return nullptr;
    return vec->vec_arr[vec->vec_arr_shift_index];
}

SVector *SVector_Clone(SVector *dst, const SVector *src, SVector_compar compar) noexcept {
    if (src->vec_mode != SVECTOR_MODE_ARRAY && src->vec_mode != SVECTOR_MODE_RBTREE) return nullptr;
    wexil_assert(src->vec_arr_shift_index == 0);

    SVector_Init(dst, SVector_Size(src), compar);
    if (src->vec_mode == SVECTOR_MODE_RBTREE) {
        for (SVector_rbtree_node *n = SVectorTree::min(&src->vec_rbtree.root); n; n = SVectorTree::next(n))
            SVector_Insert(dst, n->p);
    } else if (src->vec_arr) {
        for (size_t i = 0; i < src->vec_last; i++)
            if (src->vec_arr[i]) SVector_Insert(dst, src->vec_arr[i]);
    }
    return dst;
}

void SVector_ForeachBegin(SVectorIterator *it, const SVector *vec) noexcept {
    wexil_assert(it);
    wexil_assert(vec);
    memset(it, 0, sizeof(*it));
    it->mode = static_cast<uint8_t>(vec->vec_mode);
    it->fn = SVector_EmptyForeach;
    if (vec->vec_mode == SVECTOR_MODE_ARRAY && vec->vec_arr) {
        it->arr.cur = vec->vec_arr + vec->vec_arr_shift_index;
        it->arr.end = vec->vec_arr + vec->vec_last;
        it->fn = SVector_ArrayForeach;
    } else if (vec->vec_mode == SVECTOR_MODE_RBTREE && !SVectorTree::empty(&vec->vec_rbtree.root)) {
        // The walk does not change the tree; the iterator type is shared with mutable walks.
        it->rbtree.head = const_cast<SVector_rbtree *>(&vec->vec_rbtree);
        it->rbtree.next = SVectorTree::min(&vec->vec_rbtree.root);
        it->fn = SVector_RbTreeForeach;
    }
}

bool SVector_Done(const SVectorIterator *it) noexcept {
    if (it->mode == SVECTOR_MODE_ARRAY) return it->arr.cur == it->arr.end;
    if (it->mode == SVECTOR_MODE_RBTREE) return it->rbtree.next == nullptr;
    return true;
}

void *SVector_EmptyForeach(SVectorIterator *) noexcept { return nullptr; }

void *SVector_ArrayForeach(SVectorIterator *it) noexcept {
    if (it->arr.cur < it->arr.end) return *it->arr.cur++;
    return nullptr;
}

void *SVector_RbTreeForeach(SVectorIterator *it) noexcept {
    SVector_rbtree_node *n = it->rbtree.next;
    if (!n) return nullptr;
    it->rbtree.next = SVectorTree::next(n);
    return n->p;
}
