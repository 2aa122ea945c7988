// The allocator wrappers: every heap block of the library goes through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_alloc.h"

// len rounded up as jemalloc rounds a request to its size classes (8, the
// multiples of 16 up to 128, then four classes per doubling). A block
// requested at this size has at least that much to use, on every heap, so
// growth within it needs no usable-size query; with jemalloc the request is
// the usable size the block gets anyway.
constexpr size_t heap_size_class(size_t len) {
    if (len <= 8) return len ? 8 : 0;
    if (len <= 128) return (len + 15) & ~size_t{15};
    size_t step = size_t{1} << (61 - __builtin_clzll(len - 1)); // a quarter of the power of two below len
    return (len + step - 1) & ~(step - 1);
}
static_assert(heap_size_class(24) == 32 && heap_size_class(128) == 128 && heap_size_class(129) == 160 &&
              heap_size_class(160) == 160 && heap_size_class(257) == 320 && heap_size_class(1025) == 1280);

// Byte buffers that need no more than 8-byte alignment (string contents): with
// jemalloc they get the exact classes 24, 40 and 56 as well, where the standard
// calls round to a multiple of 16. Freed with wexil_free; grown with
// heap_realloc_bytes (wexil_realloc works too, and then rounds).
void *heap_alloc_bytes(size_t size) noexcept;
void *heap_realloc_bytes(void *ptr, size_t size) noexcept;
// The usable size heap_alloc_bytes gives a request of len bytes with jemalloc.
constexpr size_t heap_size_class_bytes(size_t len) {
    return len > 16 && len <= 56 ? (len + 7) & ~size_t{7} : heap_size_class(len);
}
static_assert(heap_size_class_bytes(20) == 24 && heap_size_class_bytes(41) == 48 && heap_size_class_bytes(57) == 64);

// Typed convenience forms for internal use.
template <typename T>
static inline T *wexil_new_zeroed(size_t n = 1) { return static_cast<T *>(wexil_calloc(n, sizeof(T))); }

#ifdef WEXIL_SYSTEM_ALLOCATOR
// Allocation failures on demand, for tests of the paths that report
// WEXIL_ENOMEM (sanitizer builds only; the jemalloc wrappers have no such
// hook). After wexil_alloc_fail_after(n), the n-th allocation of the calling
// thread from then on returns NULL, and with `persistent` every later one too;
// n = 0 turns it off. Frees and size queries are never affected.
void wexil_alloc_fail_after(unsigned long n, bool persistent) noexcept;
// Allocations of the calling thread that were made to fail so far.
unsigned long wexil_alloc_failures() noexcept;
// Blocks the calling thread has allocated through the wrappers and not freed
// (a block freed by another thread counts against that thread).
long wexil_alloc_live_blocks() noexcept;
#endif

// What the heap tells about itself, for accounting, tests and benchmarks. The
// system heap (sanitizer and memcheck builds) keeps no such figures.
//
// Bytes handed out and not taken back, process-wide, in usable sizes (what a
// size class rounds a request to); 0 where the heap does not tell.
size_t wexil_alloc_stats_allocated() noexcept;
// Returns the blocks the calling thread's cache keeps for reuse to the heap,
// so that stats_allocated, which counts those as handed out, reads what the
// program holds. Nothing where the heap keeps no such cache.
void wexil_alloc_flush_thread_cache() noexcept;
// Bytes the calling thread has allocated and freed so far (a block freed by
// another thread counts against that thread); false where the heap does not
// count them.
bool wexil_alloc_thread_bytes(uint64_t *allocated, uint64_t *freed) noexcept;
// The usable size a request of `size` bytes would get; `size` itself where
// the heap has no size classes.
size_t wexil_alloc_good_size(size_t size) noexcept;
// True when usable sizes are size classes, so equal requests get equal sizes.
bool wexil_alloc_has_size_classes() noexcept;
