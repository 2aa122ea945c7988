// Items of variable size (buffer and text keys of indices without a fixed
// size) by size class: classes 8 bytes apart, carved from slabs the pool maps
// itself, one free list per class threaded through the free objects' first
// word. The slabs grow from 64 KiB to 2 MiB; the 2 MiB ones are aligned to
// and advised for huge pages, so that a walk over a large index, which meets
// its items in no order of address, needs one TLB entry per 2 MiB of items.
// An item returns to the class it was taken from; the caller gives the size
// again. Items larger than the largest class are not the pool's.
//
// Over a heap that checks every block (the sanitizer and memcheck builds) no
// pool is made and every item is a heap block of its own, so that overruns
// and uses after release are seen there.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SORT_CLASS_STEP = 8;
inline constexpr size_t SORT_CLASS_MAX = 512; // larger items are heap blocks
inline constexpr size_t SORT_CLASS_FIRST_SLAB = size_t{64} << 10;
inline constexpr size_t SORT_CLASS_SLAB = size_t{2} << 20; // slabs double up to this size

// At the start of every slab; the objects follow.
struct SortClassSlab {
    SortClassSlab *next;
    size_t size;
};
static_assert(sizeof(SortClassSlab) % SORT_CLASS_STEP == 0);

struct SortClassPool {
    void *free_lists[SORT_CLASS_MAX / SORT_CLASS_STEP];
    SortClassSlab *slabs; // newest first
    char *bump;           // the uncarved end of the newest slab
    size_t bump_left;
    size_t next_slab;     // size of the next slab
    size_t live;          // objects handed out and not returned
};

inline constexpr size_t sort_class_round(size_t size) {
    return (size + SORT_CLASS_STEP - 1) & ~(SORT_CLASS_STEP - 1);
}
inline constexpr bool sort_class_fits(size_t size) { return size <= SORT_CLASS_MAX; }

void sort_class_pool_init(SortClassPool *pool) noexcept;
// Maps a slab of at least `need` bytes after the newest one and returns its
// size (the tail of the old slab serves its own class later). Stops the
// process when memory runs out.
size_t sort_class_pool_grow(SortClassPool *pool, size_t need) noexcept;
// Unmaps every slab; returns the bytes unmapped.
size_t sort_class_pool_destroy(SortClassPool *pool) noexcept;

// An object of `size` bytes (sort_class_fits), 8-byte aligned, contents
// undefined. *mapped gets the bytes of a slab mapped for it, else 0.
inline void *sort_class_get(SortClassPool *pool, size_t size, size_t *mapped) {
    const size_t rounded = sort_class_round(size);
    void **head = &pool->free_lists[rounded / SORT_CLASS_STEP - 1];
    *mapped = 0;
    pool->live++;
    if (void *obj = *head) {
        *head = *static_cast<void **>(obj);
        return obj;
    }
    if (__builtin_expect(pool->bump_left < rounded, 0)) *mapped = sort_class_pool_grow(pool, rounded);
    void *obj = pool->bump;
    pool->bump += rounded;
    pool->bump_left -= rounded;
    return obj;
}

inline void sort_class_return(SortClassPool *pool, void *obj, size_t size) {
    void **head = &pool->free_lists[sort_class_round(size) / SORT_CLASS_STEP - 1];
    *static_cast<void **>(obj) = *head;
    *head = obj;
    pool->live--;
}
