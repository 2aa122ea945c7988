// Heap wrappers over jemalloc's own interface, so that every block the library
// makes, grows, measures and frees stays in jemalloc whatever malloc the host
// process uses. The jemalloc is the library's own (cmake/BundledJemalloc.cmake):
// its functions carry the private prefix wexil_je_ and never leave the shared
// object, and it keeps no initial-exec TLS, so the library can be opened late.
// The sanitizer build routes the wrappers to the system heap instead, so that
// the address sanitizer sees every block.
#include "mem/alloc.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef WEXIL_SYSTEM_ALLOCATOR
#include <malloc.h>
#else
// The bundled build's header: only it declares the wexil_je_ names, so a
// system jemalloc header found by mistake does not compile here.
#include <jemalloc/jemalloc.h>
#endif

#ifdef WEXIL_SYSTEM_ALLOCATOR

namespace {
thread_local unsigned long fail_countdown;
thread_local bool fail_persistent;
thread_local unsigned long failures;
thread_local long live_blocks;

bool injected_failure() {
    if (!fail_countdown) return false;
    if (fail_countdown > 1) {
        fail_countdown--;
        return false;
    }
    if (!fail_persistent) fail_countdown = 0;
    failures++;
    return true;
}
} // namespace

void wexil_alloc_fail_after(unsigned long n, bool persistent) noexcept {
    fail_countdown = n;
    fail_persistent = persistent;
}
unsigned long wexil_alloc_failures() noexcept { return failures; }
long wexil_alloc_live_blocks() noexcept { return live_blocks; }

static void *counted(void *p) {
    if (p) live_blocks++;
    return p;
}

extern "C" WEXIL_EXPORT void *wexil_malloc(size_t size) noexcept {
    if (injected_failure()) return nullptr;
    return counted(malloc(size ? size : 1));
}
extern "C" WEXIL_EXPORT void *wexil_calloc(size_t nmemb, size_t size) noexcept {
    if (injected_failure()) return nullptr;
    if (nmemb == 0 || size == 0) return counted(calloc(1, 1));
    return counted(calloc(nmemb, size));
}
extern "C" WEXIL_EXPORT void *wexil_realloc(void *ptr, size_t size) noexcept {
    if (!ptr) return wexil_malloc(size);
    if (size == 0) {
        live_blocks--;
        free(ptr);
        return nullptr;
    }
    if (injected_failure()) return nullptr;
    return realloc(ptr, size);
}
extern "C" WEXIL_EXPORT void wexil_free(void *ptr) noexcept {
    if (ptr) live_blocks--;
    free(ptr);
}
extern "C" WEXIL_EXPORT void *wexil_aligned_alloc(size_t alignment, size_t size) noexcept {
    // Refused before the system heap sees it, as the jemalloc build does (and
    // the address sanitizer would stop the process on it).
    if (alignment == 0 || (alignment & (alignment - 1))) return nullptr;
    if (injected_failure()) return nullptr;
    void *p = nullptr;
    if (alignment < sizeof(void *)) alignment = sizeof(void *);
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    return counted(p);
}
extern "C" WEXIL_EXPORT size_t wexil_sallocx(const void *ptr, int) noexcept {
    // The sanitizer reports the requested size here, so writes past it are still caught.
    return malloc_usable_size(const_cast<void *>(ptr));
}
extern "C" WEXIL_EXPORT size_t wexil_xallocx(void *ptr, size_t, size_t, int) noexcept {
    return malloc_usable_size(ptr);
}

void *heap_alloc_bytes(size_t size) noexcept { return wexil_malloc(size); }
void *heap_realloc_bytes(void *ptr, size_t size) noexcept { return wexil_realloc(ptr, size); }

size_t wexil_alloc_stats_allocated() noexcept { return 0; }
void wexil_alloc_flush_thread_cache() noexcept {}
bool wexil_alloc_thread_bytes(uint64_t *, uint64_t *) noexcept { return false; }
size_t wexil_alloc_good_size(size_t size) noexcept { return size; }
bool wexil_alloc_has_size_classes() noexcept { return false; }

#else

static inline int align_flags(size_t alignment) { return MALLOCX_ALIGN(alignment); }

// The heap's quantum is 8 bytes (classes 24, 40 and 56 exist). Requests of the
// standard calls above 16 bytes go up to a multiple of 16: their blocks keep
// the alignment and the size classes a standard heap gives, and only
// heap_alloc_bytes gets the exact classes. A request too large to round is
// left for the heap to refuse.
static inline size_t std_request(size_t size) {
    if (size <= 16) return size ? size : 1;
    return size > SIZE_MAX - 15 ? size : (size + 15) & ~size_t{15};
}

extern "C" WEXIL_EXPORT void *wexil_malloc(size_t size) noexcept { return wexil_je_mallocx(std_request(size), 0); }
extern "C" WEXIL_EXPORT void *wexil_calloc(size_t nmemb, size_t size) noexcept {
    size_t total;
    if (__builtin_mul_overflow(nmemb, size, &total)) return nullptr;
    return wexil_je_mallocx(std_request(total), MALLOCX_ZERO);
}
extern "C" WEXIL_EXPORT void *wexil_realloc(void *ptr, size_t size) noexcept {
    if (!ptr) return wexil_malloc(size);
    if (size == 0) {
        wexil_je_dallocx(ptr, 0);
        return nullptr;
    }
    return wexil_je_rallocx(ptr, std_request(size), 0);
}
extern "C" WEXIL_EXPORT void wexil_free(void *ptr) noexcept {
    if (ptr) wexil_je_dallocx(ptr, 0);
}
extern "C" WEXIL_EXPORT void *wexil_aligned_alloc(size_t alignment, size_t size) noexcept {
    if (alignment == 0 || (alignment & (alignment - 1))) return nullptr;
    return wexil_je_mallocx(std_request(size), align_flags(alignment));
}
// flags is reserved (0): the bits the host could name are those of some other
// jemalloc, whose arena and cache numbers mean nothing to this one, so they
// are never passed on.
extern "C" WEXIL_EXPORT size_t wexil_sallocx(const void *ptr, int) noexcept {
    return wexil_je_sallocx(const_cast<void *>(ptr), 0);
}
extern "C" WEXIL_EXPORT size_t wexil_xallocx(void *ptr, size_t size, size_t extra, int) noexcept {
    const size_t lo = std_request(size);
    size_t hi;
    if (__builtin_add_overflow(size, extra, &hi)) hi = SIZE_MAX;
    hi = std_request(hi);
    return wexil_je_xallocx(ptr, lo, hi > lo ? hi - lo : 0, 0);
}

void *heap_alloc_bytes(size_t size) noexcept { return wexil_je_mallocx(size ? size : 1, 0); }
void *heap_realloc_bytes(void *ptr, size_t size) noexcept {
    if (!ptr) return heap_alloc_bytes(size);
    if (size == 0) {
        wexil_je_dallocx(ptr, 0);
        return nullptr;
    }
    return wexil_je_rallocx(ptr, size, 0);
}

size_t wexil_alloc_stats_allocated() noexcept {
    // The statistics are a snapshot taken at the last epoch: advance it first.
    uint64_t epoch = 1;
    size_t len = sizeof epoch;
    if (wexil_je_mallctl("epoch", &epoch, &len, &epoch, len) != 0) return 0;
    size_t allocated = 0;
    len = sizeof allocated;
    if (wexil_je_mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
    return allocated;
}
void wexil_alloc_flush_thread_cache() noexcept { (void)wexil_je_mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }
bool wexil_alloc_thread_bytes(uint64_t *allocated, uint64_t *freed) noexcept {
    uint64_t a = 0, f = 0;
    size_t len = sizeof a;
    if (wexil_je_mallctl("thread.allocated", &a, &len, nullptr, 0) != 0) return false;
    len = sizeof f;
    if (wexil_je_mallctl("thread.deallocated", &f, &len, nullptr, 0) != 0) return false;
    *allocated = a;
    *freed = f;
    return true;
}
size_t wexil_alloc_good_size(size_t size) noexcept { return wexil_je_nallocx(std_request(size), 0); }
bool wexil_alloc_has_size_classes() noexcept { return true; }

#endif
