// Small objects of many sizes in steps of 8 bytes, carved from blocks with no
// header per object: a size is rounded up to a multiple of 8 and no further.
// The caller gives the size again when it returns an object. Blocks go back
// to the heap when the pool is destroyed.
//
// Over a heap that checks every block (the sanitizer and memcheck builds,
// whose heap has no size classes) the pool hands each object out as a heap
// block of its own, so that overruns, uses after return and objects never
// returned are seen there as they would be without the pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/mem_stats.hpp"

inline constexpr size_t SIZE_POOL_STEP = 8;
inline constexpr size_t SIZE_POOL_MAX = 256; // larger objects are heap blocks of their own
inline constexpr size_t SIZE_POOL_FIRST_BLOCK = 1024;
inline constexpr size_t SIZE_POOL_BLOCK = 65536; // blocks double up to this

struct SizePool {
    void *free_lists[SIZE_POOL_MAX / SIZE_POOL_STEP]; // per class: a list through the objects' first word
    void *blocks;      // newest first; a block's first word links the next
    char *bump;        // the unused end of the newest block
    uint32_t bump_left;
    uint32_t next_block; // size of the next block, 0 before the first
    bool direct;       // every object a heap block of its own
    uint64_t live;     // objects handed out and not returned
    WexilStatsCounters *stats; // where the pool's heap bytes are counted (null: nowhere)
    unsigned holder;
};

inline constexpr size_t size_pool_round(size_t size) {
    return (size + SIZE_POOL_STEP - 1) & ~(SIZE_POOL_STEP - 1);
}

// The pool's heap bytes (its blocks, and the objects it hands out as heap
// blocks of their own) are counted under holder in stats, which may be null.
void size_pool_init(SizePool *pool, WexilStatsCounters *stats = nullptr, unsigned holder = 0) noexcept;
// An object of `size` bytes (at least 1), 8-byte aligned, contents undefined;
// null when memory runs out.
void *size_pool_get(SizePool *pool, size_t size) noexcept;
// Gives back an object that size_pool_get returned for the same size.
void size_pool_return(SizePool *pool, void *obj, size_t size) noexcept;
// Frees the blocks. Every object must be back by then: one still out is a
// leak (which the checked heaps report) and must not be used again.
void size_pool_destroy(SizePool *pool) noexcept;
