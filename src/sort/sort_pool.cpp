// Size-class pool of variable-size sort items: slab mapping and release.
#include "sort/sort_pool.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/common.hpp"
#include "base/log.hpp"

namespace {

[[noreturn]] void map_failed(size_t size) {
    char why[128];
    wexil_log_stderr("Failed to map a sort item slab of %zu bytes: %s\n", size, strerror_r(errno, why, sizeof why));
    abort();
}

// A slab of `size` bytes; full-size slabs are over-mapped, trimmed to a
// huge-page boundary and advised, as the node pools' slabs are.
void *map_slab(size_t size) {
    if (size < SORT_CLASS_SLAB) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) map_failed(size);
        return p;
    }
    // One extra slab length leaves room for an aligned start wherever the kernel places the
    // mapping: with raw at 3 MiB and len 4 MiB, start is 4 MiB, and the 1 MiB on either side is
    // unmapped.
    const size_t len = size + SORT_CLASS_SLAB;
    void *raw = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) map_failed(size);
    const uintptr_t r = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = ALIGNED_SIZE(r, SORT_CLASS_SLAB);
    if (start > r) munmap(raw, start - r);
    if (r + len > start + size) munmap(reinterpret_cast<void *>(start + size), r + len - (start + size));
    // The result is ignored because the advice affects only speed; the slab works with ordinary
    // pages too.
    madvise(reinterpret_cast<void *>(start), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(start);
}

} // namespace

void sort_class_pool_init(SortClassPool *pool) noexcept {
    memset(pool, 0, sizeof *pool);
    pool->next_slab = SORT_CLASS_FIRST_SLAB;
}

size_t sort_class_pool_grow(SortClassPool *pool, size_t need) noexcept {
    wexil_assert(need <= SORT_CLASS_MAX && need % SORT_CLASS_STEP == 0);
    // The tail is shorter than need, so at most 504 bytes, and a multiple of 8, so it is exactly
    // one object of some class: 40 bytes go to free_lists[4]. This must precede the reset of bump,
    // the only pointer to it.
    if (pool->bump_left) {
        wexil_assert(pool->bump_left < need && pool->bump_left % SORT_CLASS_STEP == 0);
        void **head = &pool->free_lists[pool->bump_left / SORT_CLASS_STEP - 1];
        *reinterpret_cast<void **>(pool->bump) = *head;
        *head = pool->bump;
    }
    const size_t size = pool->next_slab;
    auto *slab = static_cast<SortClassSlab *>(map_slab(size));
    slab->next = pool->slabs;
    slab->size = size;
    pool->slabs = slab;
    pool->bump = reinterpret_cast<char *>(slab + 1);
    pool->bump_left = size - sizeof(SortClassSlab);
    // Sizes run 64 KiB, 128 KiB and so on to 2 MiB, then stay there.
    if (size < SORT_CLASS_SLAB) pool->next_slab = 2 * size;
    return size;
}

size_t sort_class_pool_destroy(SortClassPool *pool) noexcept {
    size_t n = 0;
    for (SortClassSlab *s = pool->slabs, *next; s; s = next) {
        // The link lies inside the slab, so it is read before the unmapping.
        next = s->next;
        n += s->size;
        munmap(s, s->size);
    }
    // Clears the free lists and bump, which point into unmapped memory; the pool can then be used
    // again.
    sort_class_pool_init(pool);
    return n;
}
