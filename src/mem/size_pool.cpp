// Size-class pool: bump allocation from growing blocks, one free list per
// 8-byte class, or plain heap blocks over a checking heap.
#include "mem/size_pool.hpp"

#include <cstring>

#include "base/common.hpp"
#include "mem/alloc.hpp"

namespace {

// Needs a multiple of 8 from 8 to 256: 8 gives class 0, 256 gives class 31. Zero would wrap to a
// huge index.
inline size_t class_of(size_t rounded) { return rounded / SIZE_POOL_STEP - 1; }

// The link to the old head overwrites the object's first word, which fits because the smallest
// class is 8 bytes.
inline void push(SizePool *pool, void *obj, size_t rounded) {
    void **head = &pool->free_lists[class_of(rounded)];
    memcpy(obj, head, sizeof(void *));
    *head = obj;
}

// A new block; the old block's tail serves its own class later.
bool add_block(SizePool *pool, size_t need) {
    size_t size = pool->next_block ? pool->next_block : SIZE_POOL_FIRST_BLOCK;
    auto *block = static_cast<char *>(wexil_malloc(size));
    if (!block) return false;
    stats_add_block(pool->stats, pool->holder, block);
    // The tail is a multiple of 8 and shorter than the request that did not fit, so it has a valid
    // class: with 24 bytes left and 32 wanted, it joins class 2. An empty tail has no class and is
    // skipped.
    if (pool->bump_left >= SIZE_POOL_STEP) push(pool, pool->bump, pool->bump_left);
    memcpy(block, &pool->blocks, sizeof(void *));
    pool->blocks = block;
    pool->bump = block + sizeof(void *);
    pool->bump_left = static_cast<uint32_t>(size - sizeof(void *));
    // Sizes run 1024, 2048 and so on to 65536, then stay there.
    pool->next_block = static_cast<uint32_t>(size < SIZE_POOL_BLOCK ? 2 * size : size);
    wexil_assert(pool->bump_left >= need);
    return true;
}

} // namespace

void size_pool_init(SizePool *pool, WexilStatsCounters *stats, unsigned holder) noexcept {
    memset(pool, 0, sizeof *pool);
    pool->direct = !wexil_alloc_has_size_classes();
    pool->stats = stats;
    pool->holder = holder;
}

void *size_pool_get(SizePool *pool, size_t size) noexcept {
    wexil_assert(size > 0);
    const size_t rounded = size_pool_round(size);
    void *obj;
    if (pool->direct || rounded > SIZE_POOL_MAX) {
        // The checking heap is asked for the exact size, so a write past it is seen.
        const size_t ask = pool->direct ? size : rounded;
        obj = wexil_malloc(ask);
        if (obj) stats_add(pool->stats, pool->holder, alloc_size_class(ask));
    } else if (void **head = &pool->free_lists[class_of(rounded)]; *head) {
        obj = *head;
        memcpy(head, obj, sizeof(void *));
    } else {
        // On failure add_block has changed nothing, so the pool stays usable and live is not
        // raised.
        if (pool->bump_left < rounded && !add_block(pool, rounded)) return nullptr;
        obj = pool->bump;
        pool->bump += rounded;
        pool->bump_left -= static_cast<uint32_t>(rounded);
    }
    if (obj) pool->live++;
    return obj;
}

void size_pool_return(SizePool *pool, void *obj, size_t size) noexcept {
    wexil_assert(pool->live > 0);
    pool->live--;
    const size_t rounded = size_pool_round(size);
    // Must take the same branch as size_pool_get did, or a carved object would reach wexil_free.
    if (pool->direct || rounded > SIZE_POOL_MAX) {
        stats_sub(pool->stats, pool->holder, alloc_size_class(pool->direct ? size : rounded));
        wexil_free(obj);
    } else
        push(pool, obj, rounded);
}

void size_pool_destroy(SizePool *pool) noexcept {
    void *b = pool->blocks;
    while (b) {
        void *next;
        // The link lies inside the block, so it is read before the block is freed.
        memcpy(&next, b, sizeof(void *));
        stats_sub_block(pool->stats, pool->holder, b);
        wexil_free(b);
        b = next;
    }
    // These three settings outlive the wipe, so the pool can be used again without size_pool_init,
    // starting from a first-size block.
    const bool direct = pool->direct;
    WexilStatsCounters *stats = pool->stats;
    const unsigned holder = pool->holder;
    memset(pool, 0, sizeof *pool);
    pool->direct = direct;
    pool->stats = stats;
    pool->holder = holder;
}
