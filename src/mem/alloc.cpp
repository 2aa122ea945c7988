// Heap wrappers over jemalloc's own interface, so that every block the library
// makes, grows, measures and frees stays in jemalloc whatever malloc the host
// process uses. The sanitizer build routes them to the system heap instead, so
// that the address sanitizer sees every block.
#include "mem/alloc.hpp"

#include <cstdlib>
#include <cstring>

#ifdef WEXIL_SYSTEM_ALLOCATOR
#include <malloc.h>
#else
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

#else

static inline int align_flags(size_t alignment) { return MALLOCX_ALIGN(alignment); }

extern "C" WEXIL_EXPORT void *wexil_malloc(size_t size) noexcept { return mallocx(size ? size : 1, 0); }
extern "C" WEXIL_EXPORT void *wexil_calloc(size_t nmemb, size_t size) noexcept {
    size_t total;
    if (__builtin_mul_overflow(nmemb, size, &total)) return nullptr;
    return mallocx(total ? total : 1, MALLOCX_ZERO);
}
extern "C" WEXIL_EXPORT void *wexil_realloc(void *ptr, size_t size) noexcept {
    if (!ptr) return wexil_malloc(size);
    if (size == 0) {
        dallocx(ptr, 0);
        return nullptr;
    }
    return rallocx(ptr, size, 0);
}
extern "C" WEXIL_EXPORT void wexil_free(void *ptr) noexcept {
    if (ptr) dallocx(ptr, 0);
}
extern "C" WEXIL_EXPORT void *wexil_aligned_alloc(size_t alignment, size_t size) noexcept {
    if (alignment == 0 || (alignment & (alignment - 1))) return nullptr;
    return mallocx(size ? size : 1, align_flags(alignment));
}
extern "C" WEXIL_EXPORT size_t wexil_sallocx(const void *ptr, int flags) noexcept {
    return sallocx(const_cast<void *>(ptr), flags);
}
extern "C" WEXIL_EXPORT size_t wexil_xallocx(void *ptr, size_t size, size_t extra, int flags) noexcept {
    return xallocx(ptr, size, extra, flags);
}

#endif
