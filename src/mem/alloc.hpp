// The allocator wrappers: every heap block of the library goes through these.
#pragma once

#include "wexil/wexil_alloc.h"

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
