// SVector: container of pointer-sized elements. Without a comparator an
// append-only array with cheap removal at both ends (a queue); with one a sorted
// set that moves from a sorted array to a red-black tree at 100 elements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/mempool.hpp"
#include "util/rbtree.hpp"

inline constexpr unsigned SVECTOR_MODE_NONE = 0;
inline constexpr unsigned SVECTOR_MODE_ARRAY = 1;
inline constexpr unsigned SVECTOR_MODE_RBTREE = 2;
inline constexpr size_t SVECTOR_SHIFT_MAX = 0x3fff;
inline constexpr size_t SVECTOR_RBTREE_THRESHOLD = 100;

// bsearch convention: pointers to two element slots, the key first.
using SVector_compar = int (*)(const void *, const void *);

struct SVector_rbtree {
    rb_root root;
};

struct SVector_rbtree_node {
    SVector_compar compar;
    rb_node link;
    void *p;
};
static_assert(sizeof(SVector_rbtree_node) == 40);

// Orders two tree nodes with the comparator stored in the first one.
int svector_rbtree_compar_wrap(const SVector_rbtree_node *a, const SVector_rbtree_node *b) noexcept;

struct SVector {
    // header word: vec_mode bits 0-1, vec_arr_shift_index bits 2-15, vec_last bits 16-63
    uint64_t vec_mode : 2;
    uint64_t vec_arr_shift_index : 14;
    uint64_t vec_last : 48;
    union {
        struct {
            size_t vec_arr_len;
            void **vec_arr;
        };
        struct {
            mempool vec_mempool;
            SVector_rbtree vec_rbtree;
        };
    };
    SVector_compar vec_compar;
};

struct SVectorIterator;
using SVector_foreach_fn = void *(*)(SVectorIterator *);

struct SVectorIterator {
    uint8_t mode;
    union {
        struct {
            void **cur;
            void **end;
        } arr;
        struct {
            SVector_rbtree *head;
            SVector_rbtree_node *next;
        } rbtree;
    };
    SVector_foreach_fn fn;
};

void SVector_Init(SVector *vec, size_t size, SVector_compar compar) noexcept;
void SVector_Destroy(SVector *vec) noexcept;
void *SVector_Insert(SVector *vec, void *p) noexcept;
void *SVector_InsertFast(SVector *vec, void *p) noexcept;
void *SVector_Search(const SVector *vec, const void *key) noexcept;
void *SVector_Remove(SVector *vec, const void *key) noexcept;
void *SVector_Pop(SVector *vec) noexcept;
void *SVector_Shift(SVector *vec) noexcept;
void *SVector_Peek(const SVector *vec) noexcept;
SVector *SVector_Clone(SVector *dst, const SVector *src, SVector_compar compar) noexcept;
void SVector_ForeachBegin(SVectorIterator *it, const SVector *vec) noexcept;
bool SVector_Done(const SVectorIterator *it) noexcept;
void *SVector_EmptyForeach(SVectorIterator *it) noexcept;
void *SVector_ArrayForeach(SVectorIterator *it) noexcept;
void *SVector_RbTreeForeach(SVectorIterator *it) noexcept;

// Number of live elements, in either mode.
inline size_t SVector_Size(const SVector *vec) {
    return vec->vec_mode == SVECTOR_MODE_RBTREE ? vec->vec_last : vec->vec_last - vec->vec_arr_shift_index;
}

// Steps an iterator: the next element, or null at the end.
inline void *SVector_Foreach(SVectorIterator *it) { return it->fn(it); }
