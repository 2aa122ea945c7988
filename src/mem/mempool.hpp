// Slab allocator for many objects of one size: large anonymous mappings carved
// into equal chunks, one free list per pool, compaction within each slab.
#pragma once

#include <cstddef>
#include <cstdint>

struct mempool_slab {
    size_t nr_free;
    mempool_slab *next;
    // nr_total chunks follow
};
static_assert(sizeof(mempool_slab) == 16);

// Chunk header; the object starts at sizeof(mempool_chunk) rounded up to obj_align.
struct mempool_chunk {
    uintptr_t slab;              // slab address, bit 0 set while the chunk is in use
    mempool_chunk *next_free;    // free-list links, valid only while free
    mempool_chunk **prev_link;   // address of the previous chunk's link or of the list head
};
static_assert(sizeof(mempool_chunk) == 24);

// The chunks of the newest slab are put on the free list as they are first
// handed out, not all when the slab is mapped: chunks 0 .. nr_uncarved - 1 of
// pool->slabs have never been used and are not on the list yet. They are handed
// out from the highest index down, once the list is empty, which is the order
// in which a list built from the whole slab would give them; compaction puts
// them on the list first. The count lives in the padding after `advice`.
struct mempool {
    uint16_t slab_size_kb;
    uint16_t obj_align;
    uint32_t obj_size;
    uint32_t advice;
    uint32_t nr_uncarved;         // never used chunks at the start of the newest slab
    mempool_slab *slabs;          // newest first
    mempool_chunk *free_objects;  // free chunks of all slabs, but for the uncarved ones
};
static_assert(sizeof(mempool) == 32 && offsetof(mempool, slabs) == 16);

inline constexpr uint32_t MEMPOOL_ADVICE_DEFAULT = 0x11;
inline constexpr uint32_t MEMPOOL_ADVICE_RANDOM = 0x02;
inline constexpr uint32_t MEMPOOL_ADVICE_SEQUENTIAL = 0x04;
inline constexpr uint32_t MEMPOOL_ADVICE_MASK = 0x06;

// Derived sizes of a pool. Chunk i of a slab starts at
// (char *)slab + chunk_offset + i * chunk_size (mempool_slab_chunk); chunk_offset
// is sizeof(mempool_slab) for every alignment up to 16.
struct mempool_geometry {
    size_t slab_size;
    size_t chunk_size;
    size_t obj_size;
    size_t nr_total;
    size_t chunk_offset;
};

void mempool_init(mempool *pool, size_t slab_size, size_t obj_size, size_t obj_align) noexcept;
void mempool_init2(mempool *pool, size_t slab_size, size_t obj_size, size_t obj_align, uint32_t advice) noexcept;
void mempool_destroy(mempool *pool) noexcept;
void *mempool_get(mempool *pool) noexcept;
void mempool_return(mempool *pool, void *obj) noexcept;
mempool_geometry mempool_slab_info(const mempool *pool) noexcept;
void *mempool_get_obj(const mempool *pool, mempool_chunk *chunk) noexcept;
// obj_compar(a, b) orders two objects; the chunks in use of each slab end up
// at its front in that order. Objects move: links into them must be rebuilt.
void mempool_defrag(mempool *pool, int (*obj_compar)(const void *, const void *)) noexcept;

inline mempool_chunk *mempool_slab_chunk(const mempool_geometry &g, mempool_slab *slab, size_t i) {
    return reinterpret_cast<mempool_chunk *>(reinterpret_cast<char *>(slab) + g.chunk_offset + i * g.chunk_size);
}
inline bool mempool_chunk_in_use(const mempool_chunk *c) { return c->slab & 1; }
