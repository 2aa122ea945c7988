// The allocator wrappers of the memcheck test binary, in place of the jemalloc
// ones: every block comes from the system heap, which valgrind replaces with
// its own checked heap, so overruns, uses after free and leaks of library
// blocks are all seen. (jemalloc carves blocks out of its own mappings, where
// memcheck sees none of that.)
#include <malloc.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "mem/alloc.hpp"

extern "C" void *wexil_malloc(size_t size) noexcept { return malloc(size ? size : 1); }

extern "C" void *wexil_calloc(size_t nmemb, size_t size) noexcept {
    size_t total;
    if (__builtin_mul_overflow(nmemb, size, &total)) return nullptr;
    return calloc(1, total ? total : 1);
}

extern "C" void wexil_free(void *ptr) noexcept { free(ptr); }

extern "C" void *wexil_realloc(void *ptr, size_t size) noexcept {
    if (!ptr) return wexil_malloc(size);
    if (size == 0) {
        wexil_free(ptr);
        return nullptr;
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
    return malloc_usable_size(const_cast<void *>(ptr));
}

extern "C" size_t wexil_xallocx(void *ptr, size_t, size_t, int) noexcept { return wexil_sallocx(ptr, 0); }

// The heap keeps no figures here (valgrind does the counting in this
// binary), so tests that read them skip those checks.
void *heap_alloc_bytes(size_t size) noexcept { return wexil_malloc(size); }
void *heap_realloc_bytes(void *ptr, size_t size) noexcept { return wexil_realloc(ptr, size); }

size_t wexil_alloc_stats_allocated() noexcept { return 0; }
void wexil_alloc_flush_thread_cache() noexcept {}
bool wexil_alloc_thread_bytes(uint64_t *, uint64_t *) noexcept { return false; }
size_t wexil_alloc_good_size(size_t size) noexcept { return size; }
bool wexil_alloc_has_size_classes() noexcept { return false; }
