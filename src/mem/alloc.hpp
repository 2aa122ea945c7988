// The allocator wrappers: every heap block of the library goes through these.
#pragma once

#include "wexil/wexil_alloc.h"

// Typed convenience forms for internal use.
template <typename T>
static inline T *wexil_new_zeroed(size_t n = 1) { return static_cast<T *>(wexil_calloc(n, sizeof(T))); }
