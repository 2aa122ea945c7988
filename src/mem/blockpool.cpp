// Exact-size block pool: slabs taken from the heap and carved by size, a free
// list per size threaded through the freed blocks.
#include "mem/blockpool.hpp"

#include <cstring>

#include "base/common.hpp"
#include "mem/alloc.hpp"

namespace {

// A class's first slab is small, so that a database with few blocks of a size
// holds little; each further slab doubles up to the largest.
constexpr uint32_t SLAB_FIRST = 4096;
constexpr uint32_t SLAB_MAX = 65536;
// The slab's link to the next one, ahead of its blocks (8 bytes keep them aligned).
constexpr size_t SLAB_HEAD = 8;

inline size_t class_of(size_t bytes) {
    wexil_assert(bytes && bytes % BLOCKPOOL_GRAIN == 0 && bytes <= BLOCKPOOL_MAX_BYTES);
    return bytes / BLOCKPOOL_GRAIN - 1;
}

bool add_slab(blockpool *pool, blockpool_class *c, size_t bytes) {
    size_t size = c->slab_bytes ? c->slab_bytes : SLAB_FIRST;
    auto *slab = static_cast<char *>(wexil_malloc(size));
    if (!slab) return false;
    memcpy(slab, &pool->slabs, sizeof(void *));
    pool->slabs = slab;
    pool->slab_bytes += size;
    c->carve = slab + SLAB_HEAD;
    c->end = slab + SLAB_HEAD + (size - SLAB_HEAD) / bytes * bytes;
    c->slab_bytes = size < SLAB_MAX ? static_cast<uint32_t>(size * 2) : SLAB_MAX;
    return true;
}

} // namespace

void blockpool_init(blockpool *pool) noexcept {
    memset(static_cast<void *>(pool), 0, sizeof *pool);
    pool->direct = !wexil_alloc_has_size_classes();
}

void blockpool_destroy(blockpool *pool) noexcept {
    void *slab = pool->slabs;
    while (slab) {
        void *next;
        memcpy(&next, slab, sizeof next);
        wexil_free(slab);
        slab = next;
    }
    bool direct = pool->direct;
    memset(static_cast<void *>(pool), 0, sizeof *pool);
    pool->direct = direct;
}

void *blockpool_get_slow(blockpool *pool, size_t bytes) noexcept {
    blockpool_class *c = &pool->cls[class_of(bytes)];
    if (pool->direct) {
        void *p = wexil_malloc(bytes);
        if (p) {
            pool->blocks_in_use++;
            pool->bytes_in_use += bytes;
        }
        return p;
    }
    void *p = c->free;
    if (p) {
        memcpy(&c->free, p, sizeof(void *));
    } else {
        if (c->carve == c->end && !add_slab(pool, c, bytes)) return nullptr;
        p = c->carve;
        c->carve += bytes;
    }
    pool->blocks_in_use++;
    pool->bytes_in_use += bytes;
    return p;
}

void blockpool_put_slow(blockpool *pool, void *block, size_t bytes) noexcept {
    if (!block) return;
    blockpool_class *c = &pool->cls[class_of(bytes)];
    wexil_assert(pool->blocks_in_use > 0);
    pool->blocks_in_use--;
    pool->bytes_in_use -= bytes;
    if (pool->direct) {
        wexil_free(block);
        return;
    }
    memcpy(block, &c->free, sizeof(void *));
    c->free = block;
}

size_t blockpool_heap_bytes(const blockpool *pool) noexcept { return pool->slab_bytes; }
