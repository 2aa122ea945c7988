// Blocks of small exact sizes (multiples of 8 bytes up to BLOCKPOOL_MAX_BYTES)
// for records that know their own size: no header per block and no rounding
// to the heap's size classes, which for sizes such as 20 or 40 bytes cost a
// third or more. Blocks are carved from heap slabs, one free list per size;
// a freed block serves the next request of its size and slabs go back to the
// heap only when the pool is destroyed.
//
// A pool belongs to one database, which serialises every call. On a heap
// without size classes (the checked system heap of the sanitizer and memcheck
// builds) every block is its own heap block instead, so that the checker sees
// each overrun, use after free and leak.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t BLOCKPOOL_GRAIN = 8;
inline constexpr size_t BLOCKPOOL_MAX_BYTES = 512;
inline constexpr size_t BLOCKPOOL_CLASSES = BLOCKPOOL_MAX_BYTES / BLOCKPOOL_GRAIN;

struct blockpool_class {
    void *free;    // freed blocks, linked through their first word
    char *carve;   // the next never used block of the newest slab
    char *end;     // end of the newest slab
    uint32_t slab_bytes; // size of the next slab of this class
};

struct blockpool {
    blockpool_class cls[BLOCKPOOL_CLASSES]; // class i: blocks of (i + 1) * 8 bytes
    void *slabs;          // every slab, linked through its first word
    size_t slab_bytes;    // heap bytes of all slabs
    size_t blocks_in_use; // blocks handed out and not given back
    size_t bytes_in_use;  // their bytes
    bool direct;          // every block straight from the heap
};

void blockpool_init(blockpool *pool) noexcept;
// Frees every slab; blocks still in use go with them.
void blockpool_destroy(blockpool *pool) noexcept;
// What the inline forms below leave to a call: an empty free list, a direct
// pool, a size the pool does not serve (a broken precondition).
void *blockpool_get_slow(blockpool *pool, size_t bytes) noexcept;
void blockpool_put_slow(blockpool *pool, void *block, size_t bytes) noexcept;

// A size the pool serves: a multiple of 8, at most BLOCKPOOL_MAX_BYTES.
inline bool blockpool_size_ok(size_t bytes) { return bytes % BLOCKPOOL_GRAIN == 0 && bytes - 1 < BLOCKPOOL_MAX_BYTES; }
// A block of `bytes` (a size the pool serves), 8-aligned, its content
// undefined; null when the heap has no memory. A freed block is taken inline
// (a direct pool keeps none).
inline void *blockpool_get(blockpool *pool, size_t bytes) noexcept {
    if (__builtin_expect(blockpool_size_ok(bytes), 1)) {
        blockpool_class *c = &pool->cls[bytes / BLOCKPOOL_GRAIN - 1];
        if (void *p = c->free) {
            __builtin_memcpy(&c->free, p, sizeof(void *));
            pool->blocks_in_use++;
            pool->bytes_in_use += bytes;
            return p;
        }
    }
    return blockpool_get_slow(pool, bytes);
}
// Gives back a block that blockpool_get made with the same size.
inline void blockpool_put(blockpool *pool, void *block, size_t bytes) noexcept {
    if (__builtin_expect(block && !pool->direct && pool->blocks_in_use && blockpool_size_ok(bytes), 1)) {
        blockpool_class *c = &pool->cls[bytes / BLOCKPOOL_GRAIN - 1];
        pool->blocks_in_use--;
        pool->bytes_in_use -= bytes;
        __builtin_memcpy(block, &c->free, sizeof(void *));
        c->free = block;
        return;
    }
    blockpool_put_slow(pool, block, bytes);
}
// Heap bytes of the pool's slabs (0 when every block is its own heap block).
size_t blockpool_heap_bytes(const blockpool *pool) noexcept;
