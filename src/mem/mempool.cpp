// Slab pool: owns the anonymous mappings of a pool, the free list that threads
// through their chunks, and the per-slab compaction that orders the objects in use.
#include "base/common.hpp"
#include "base/log.hpp"
#include "mem/mempool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uintptr_t CHUNK_IN_USE = 1;

size_t obj_offset(const mempool *pool) { return ALIGNED_SIZE(sizeof(mempool_chunk), pool->obj_align); }

mempool_slab *chunk_slab(const mempool_chunk *c) {
    return reinterpret_cast<mempool_slab *>(c->slab & ~CHUNK_IN_USE);
}

void free_list_push(mempool *pool, mempool_chunk *c) {
    c->next_free = pool->free_objects;
    c->prev_link = &pool->free_objects;
    if (c->next_free) c->next_free->prev_link = &c->next_free;
    pool->free_objects = c;
}

void free_list_unlink(mempool_chunk *c) {
    *c->prev_link = c->next_free;
    if (c->next_free) c->next_free->prev_link = c->prev_link;
    c->next_free = nullptr;
    c->prev_link = nullptr;
}

size_t page_size() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

constexpr size_t HUGE_PAGE = size_t{2} << 20;

// Slabs of random-access pools (the node pools) that are whole huge pages get
// them: their chunks are reached in no order, so every 4 KiB page of a slab
// would otherwise cost its own fault on first touch and its own TLB entry on
// every lookup. The advice only works on huge-page-aligned ranges.
bool wants_huge_pages(const mempool *pool, size_t slab_size) {
    return (pool->advice & MEMPOOL_ADVICE_MASK) == MEMPOOL_ADVICE_RANDOM && slab_size % HUGE_PAGE == 0;
}

// mmap only promises page alignment; objects aligned beyond a page, and slabs
// meant for huge pages, need more, so such slabs are over-mapped and trimmed.
void *map_slab(size_t slab_size, size_t align) {
    const size_t page = page_size();
    const size_t extra = align > page ? align : 0;
    const size_t len = slab_size + extra;
    void *raw = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        // perror's line, through the checked log wrapper.
        char why[128];
        wexil_log_stderr("Failed to allocate a slab: %s\n", strerror_r(errno, why, sizeof why));
        abort();
    }
    if (!extra) return raw;
    const uintptr_t r = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = ALIGNED_SIZE(r, align);
    const uintptr_t mapped_end = r + ALIGNED_SIZE(len, page);
    const uintptr_t keep_end = ALIGNED_SIZE(start + slab_size, page);
    if (start > r) munmap(raw, start - r);
    if (mapped_end > keep_end) munmap(reinterpret_cast<void *>(keep_end), mapped_end - keep_end);
    return reinterpret_cast<void *>(start);
}

void add_slab(mempool *pool) {
    const mempool_geometry g = mempool_slab_info(pool);
    const size_t nr_total = g.nr_total;
    wexil_assert(nr_total > 0);

    const bool huge = wants_huge_pages(pool, g.slab_size);
    auto *slab = static_cast<mempool_slab *>(map_slab(g.slab_size, huge ? wexil_max<size_t>(HUGE_PAGE, pool->obj_align) : pool->obj_align));
    if (huge) madvise(slab, g.slab_size, MADV_HUGEPAGE);
    switch (pool->advice & MEMPOOL_ADVICE_MASK) {
    case MEMPOOL_ADVICE_RANDOM:
        // Measured with and without it on huge-page slabs: no difference.
        madvise(slab, g.slab_size, MADV_RANDOM);
        break;
    case MEMPOOL_ADVICE_SEQUENTIAL:
        madvise(slab, g.slab_size, MADV_SEQUENTIAL);
        break;
    default:
        break;
    }

    // The chunks go on the free list one by one as they are first handed out
    // (carve): writing every chunk header here would fault in the whole slab
    // before its first object is used.
    slab->nr_free = nr_total;
    slab->next = pool->slabs;
    pool->slabs = slab;
    pool->nr_uncarved = static_cast<uint32_t>(nr_total);
}

// Hands out the highest never-used chunk of the newest slab, mapping a new slab
// first when none is left: the chunk a free list built over the whole slab in
// address order would give next.
__attribute__((noinline)) void *carve(mempool *pool) {
    if (!pool->nr_uncarved) add_slab(pool);
    mempool_slab *slab = pool->slabs;
    const size_t i = --pool->nr_uncarved;
    const size_t align = wexil_max<size_t>(8, pool->obj_align);
    const size_t off = obj_offset(pool);
    auto *c = reinterpret_cast<mempool_chunk *>(reinterpret_cast<char *>(slab) + ALIGNED_SIZE(sizeof(mempool_slab), align) +
                                                i * ALIGNED_SIZE(off + pool->obj_size, align));
    c->slab = reinterpret_cast<uintptr_t>(slab) | CHUNK_IN_USE;
    c->next_free = nullptr;
    c->prev_link = nullptr;
    slab->nr_free--;
    return reinterpret_cast<char *>(c) + off;
}

// Puts the never-used chunks of the newest slab on the free list, at its tail
// and from the highest index down, where a list built over the whole slab when
// it was mapped would still have them.
void carve_all(mempool *pool) {
    if (!pool->nr_uncarved) return;
    const mempool_geometry g = mempool_slab_info(pool);
    mempool_slab *slab = pool->slabs;
    mempool_chunk **link = &pool->free_objects;
    while (*link) link = &(*link)->next_free;
    for (size_t i = pool->nr_uncarved; i-- > 0;) {
        mempool_chunk *c = mempool_slab_chunk(g, slab, i);
        c->slab = reinterpret_cast<uintptr_t>(slab);
        c->next_free = nullptr;
        c->prev_link = link;
        *link = c;
        link = &c->next_free;
    }
    pool->nr_uncarved = 0;
}

// In-place heap sort of chunk indices. Local rather than std::sort: libstdc++
// gives its templates default visibility, so out-of-line instantiations would
// leave the library as exported C++ symbols.
template <typename Less>
void sift_down(uint32_t *a, size_t root, size_t n, Less &less) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && less(a[child], a[child + 1])) child++;
        if (!less(a[root], a[child])) return;
        const uint32_t t = a[root];
        a[root] = a[child];
        a[child] = t;
        root = child;
    }
}

template <typename Less>
void heap_sort(uint32_t *a, size_t n, Less less) {
    for (size_t i = n / 2; i-- > 0;) sift_down(a, i, n, less);
    for (size_t end = n; end > 1; end--) {
        const uint32_t t = a[0];
        a[0] = a[end - 1];
        a[end - 1] = t;
        sift_down(a, 0, end - 1, less);
    }
}

} // namespace

void mempool_init(mempool *pool, size_t slab_size, size_t obj_size, size_t obj_align) noexcept {
    mempool_init2(pool, slab_size, obj_size, obj_align, MEMPOOL_ADVICE_DEFAULT);
}

void mempool_init2(mempool *pool, size_t slab_size, size_t obj_size, size_t obj_align, uint32_t advice) noexcept {
    wexil_assert(slab_size - sizeof(struct mempool_slab) > obj_size && slab_size / 1024 > 0 &&
                 slab_size / 1024 < UINT16_MAX && ALIGNED_SIZE(slab_size, 512) == slab_size);
    wexil_assert(obj_size < UINT16_MAX);
    wexil_assert(obj_align < UINT16_MAX && obj_align <= obj_size);
    // Every offset below rounds with a mask; any other alignment would place the
    // object over the chunk header.
    wexil_assert(obj_align > 0 && (obj_align & (obj_align - 1)) == 0);

    pool->slab_size_kb = static_cast<uint16_t>(slab_size / 1024);
    pool->obj_align = static_cast<uint16_t>(obj_align);
    pool->obj_size = static_cast<uint32_t>(obj_size);
    pool->advice = advice;
    pool->nr_uncarved = 0;
    pool->slabs = nullptr;
    pool->free_objects = nullptr;
}

void mempool_destroy(mempool *pool) noexcept {
    const size_t slab_size = static_cast<size_t>(pool->slab_size_kb) * 1024;
    while (mempool_slab *slab = pool->slabs) {
        pool->slabs = slab->next;
        munmap(slab, slab_size);
    }
    memset(pool, 0, sizeof(*pool));
}

mempool_geometry mempool_slab_info(const mempool *pool) noexcept {
    mempool_geometry g;
    // Chunks are rounded to the object alignment as well as to 8 bytes, and the
    // first chunk starts on that alignment, so that every object of the slab is
    // aligned; for alignments up to 8 (all pools in use) this is the plain
    // 8-byte rounding right after the slab header.
    const size_t align = wexil_max<size_t>(8, pool->obj_align);
    g.slab_size = static_cast<size_t>(pool->slab_size_kb) * 1024;
    g.obj_size = pool->obj_size;
    g.chunk_size = ALIGNED_SIZE(obj_offset(pool) + pool->obj_size, align);
    g.chunk_offset = ALIGNED_SIZE(sizeof(mempool_slab), align);
    g.nr_total = g.slab_size > g.chunk_offset ? (g.slab_size - g.chunk_offset) / g.chunk_size : 0;
    return g;
}

void *mempool_get_obj(const mempool *pool, mempool_chunk *chunk) noexcept {
    return reinterpret_cast<char *>(chunk) + obj_offset(pool);
}

void *mempool_get(mempool *pool) noexcept {
    mempool_chunk *c = pool->free_objects;
    if (!c) return carve(pool);
    free_list_unlink(c);
    chunk_slab(c)->nr_free--;
    c->slab |= CHUNK_IN_USE;
    return mempool_get_obj(pool, c);
}

void mempool_return(mempool *pool, void *obj) noexcept {
    auto *c = reinterpret_cast<mempool_chunk *>(static_cast<char *>(obj) - obj_offset(pool));
    // A second return would put the chunk on the free list twice and hand it out twice.
    wexil_assert(c->slab & CHUNK_IN_USE);
    c->slab &= ~CHUNK_IN_USE;
    chunk_slab(c)->nr_free++;
    free_list_push(pool, c);
}

void mempool_defrag(mempool *pool, int (*obj_compar)(const void *, const void *)) noexcept {
    if (!pool->slabs) return;
    carve_all(pool);
    const mempool_geometry g = mempool_slab_info(pool);
    const size_t nr_total = g.nr_total;
    wexil_assert(nr_total > 0);

    // order[d] names the chunk that ends at position d; the moves then follow
    // the cycles of that permutation, so each chunk is copied once.
    auto *order = static_cast<uint32_t *>(wexil_malloc(nr_total * sizeof(uint32_t)));
    void *tmp = wexil_malloc(g.chunk_size);
    if (!order || !tmp) {
        // Nothing has moved yet: the pool stays valid, only uncompacted.
        wexil_free(order);
        wexil_free(tmp);
        return;
    }
    const size_t off = obj_offset(pool);

    for (mempool_slab *slab = pool->slabs; slab; slab = slab->next) {
        if (slab->nr_free >= nr_total) continue;
        const size_t nr_used = nr_total - slab->nr_free;
        auto chunk = [&](size_t i) { return mempool_slab_chunk(g, slab, i); };

        size_t u = 0, f = 0;
        for (size_t i = 0; i < nr_total; i++) {
            mempool_chunk *c = chunk(i);
            if (c->slab & CHUNK_IN_USE) {
                if (u == nr_used) DB_PANIC("slab %p: more chunks in use than its free count allows", (void *)slab);
                order[u++] = static_cast<uint32_t>(i);
            } else {
                if (nr_used + f == nr_total) DB_PANIC("slab %p: more free chunks than counted", (void *)slab);
                free_list_unlink(c);
                order[nr_used + f++] = static_cast<uint32_t>(i);
            }
        }

        heap_sort(order, nr_used, [&](uint32_t a, uint32_t b) {
            return obj_compar(reinterpret_cast<char *>(chunk(a)) + off, reinterpret_cast<char *>(chunk(b)) + off) < 0;
        });

        for (size_t d0 = 0; d0 < nr_total; d0++) {
            if (order[d0] == d0) continue;
            memcpy(tmp, chunk(d0), g.chunk_size);
            size_t d = d0;
            while (order[d] != d0) {
                const size_t s = order[d];
                memcpy(chunk(d), chunk(s), g.chunk_size);
                order[d] = static_cast<uint32_t>(d);
                d = s;
            }
            memcpy(chunk(d), tmp, g.chunk_size);
            order[d] = static_cast<uint32_t>(d);
        }

        for (size_t i = nr_used; i < nr_total; i++) free_list_push(pool, chunk(i));
    }
    wexil_free(order);
    wexil_free(tmp);
}
