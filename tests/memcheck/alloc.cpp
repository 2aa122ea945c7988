// The allocator wrappers of the memcheck test binary, in place of the jemalloc
// ones: every block comes from the system heap, which valgrind replaces with
// its own checked heap, so overruns, uses after free and leaks of library
// blocks are all seen. (jemalloc carves blocks out of its own mappings, where
// memcheck sees none of that.)
//
// One exception: a block table holds one tree head per block of a type, used
// or not, so a type with 10 ids per block has a 3.4 GiB zeroed table. Memcheck
// zeroes every calloc byte by byte, which for a few such types takes
// gigabytes of memory. Large zeroed blocks are therefore fresh anonymous
// mappings, zero and untouched until used, that are announced to memcheck as
// heap blocks: they are still checked for overruns and double frees, and for
// leaks, though a block this size is easily "possibly lost" (any stale word
// that points into it counts) rather than "definitely lost"; the record that
// owned it is caught instead.
#include <sys/mman.h>
#include <unistd.h>

#include <malloc.h>
#include <pthread.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mem/alloc.hpp"

namespace {

constexpr size_t BIG_ZEROED = size_t(64) << 20;
constexpr size_t MAX_BIG = 256;

// The table keeps each address complemented: the leak check scans memory for
// pointers, and a plain copy here would keep a leaked block reachable.
struct BigBlock {
    uintptr_t key;
    size_t size;
    size_t mapped;
};

uintptr_t key_of(const void *p) { return ~reinterpret_cast<uintptr_t>(p); }

pthread_mutex_t big_lock = PTHREAD_MUTEX_INITIALIZER;
BigBlock big[MAX_BIG];
size_t nr_big;

void *big_alloc(size_t size) {
    pthread_mutex_lock(&big_lock);
    void *p = nullptr;
    if (nr_big < MAX_BIG) {
        // At least a page past the end stays mapped and off limits, so that
        // an overrun is an error and not a write into the next mapping.
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t mapped = (size + 2 * page - 1) / page * page;
        p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            p = nullptr;
        } else {
            big[nr_big++] = {key_of(p), size, mapped};
            VALGRIND_MALLOCLIKE_BLOCK(p, size, 0, 1);
            VALGRIND_MAKE_MEM_NOACCESS(static_cast<char *>(p) + size, mapped - size);
        }
    }
    pthread_mutex_unlock(&big_lock);
    return p;
}

// Size of a large block, or 0 when p is an ordinary heap block.
size_t big_size(const void *p) {
    pthread_mutex_lock(&big_lock);
    size_t size = 0;
    for (size_t i = 0; i < nr_big && !size; i++)
        if (big[i].key == key_of(p)) size = big[i].size;
    pthread_mutex_unlock(&big_lock);
    return size;
}

bool big_free(void *p) {
    pthread_mutex_lock(&big_lock);
    bool found = false;
    for (size_t i = 0; i < nr_big; i++) {
        if (big[i].key != key_of(p)) continue;
        VALGRIND_FREELIKE_BLOCK(p, 0);
        munmap(p, big[i].mapped);
        big[i] = big[--nr_big];
        found = true;
        break;
    }
    pthread_mutex_unlock(&big_lock);
    return found;
}

} // namespace

extern "C" void *wexil_malloc(size_t size) noexcept { return malloc(size ? size : 1); }

extern "C" void *wexil_calloc(size_t nmemb, size_t size) noexcept {
    size_t total;
    if (__builtin_mul_overflow(nmemb, size, &total)) return nullptr;
    if (total >= BIG_ZEROED && RUNNING_ON_VALGRIND)
        if (void *p = big_alloc(total)) return p;
    return calloc(1, total ? total : 1);
}

extern "C" void wexil_free(void *ptr) noexcept {
    if (ptr && !big_free(ptr)) free(ptr);
}

extern "C" void *wexil_realloc(void *ptr, size_t size) noexcept {
    if (!ptr) return wexil_malloc(size);
    if (size == 0) {
        wexil_free(ptr);
        return nullptr;
    }
    if (size_t old = big_size(ptr)) {
        void *p = malloc(size);
        if (!p) return nullptr;
        memcpy(p, ptr, old < size ? old : size);
        big_free(ptr);
        return p;
    }
    return realloc(ptr, size);
}

extern "C" void *wexil_aligned_alloc(size_t alignment, size_t size) noexcept {
    void *p = nullptr;
    if (alignment == 0 || (alignment & (alignment - 1))) return nullptr;
    if (alignment < sizeof(void *)) alignment = sizeof(void *);
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    return p;
}

// Memcheck answers with the size that was asked for, so a write past it is
// still an error.
extern "C" size_t wexil_sallocx(const void *ptr, int) noexcept {
    if (size_t size = big_size(ptr)) return size;
    return malloc_usable_size(const_cast<void *>(ptr));
}

extern "C" size_t wexil_xallocx(void *ptr, size_t, size_t, int) noexcept { return wexil_sallocx(ptr, 0); }

// The heap keeps no figures here (valgrind does the counting in this
// binary), so tests that read them skip those checks.
size_t wexil_alloc_stats_allocated() noexcept { return 0; }
bool wexil_alloc_thread_bytes(uint64_t *, uint64_t *) noexcept { return false; }
size_t wexil_alloc_good_size(size_t size) noexcept { return size; }
bool wexil_alloc_has_size_classes() noexcept { return false; }
