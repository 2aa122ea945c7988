/*
 * The library's heap. Every block the library hands to the host is freed with
 * wexil_free(); blocks the host makes for the library come from wexil_malloc()
 * and friends. They behave like their standard counterparts:
 * wexil_malloc(0) returns a unique small block, wexil_free(NULL) does nothing,
 * wexil_realloc(NULL, n) allocates and wexil_realloc(p, 0) frees p and returns NULL.
 */
#ifndef WEXIL_ALLOC_H
#define WEXIL_ALLOC_H

#include <stddef.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

WEXIL_EXPORT void *wexil_malloc(size_t size) WEXIL_NOEXCEPT;
WEXIL_EXPORT void *wexil_calloc(size_t nmemb, size_t size) WEXIL_NOEXCEPT;
WEXIL_EXPORT void *wexil_realloc(void *ptr, size_t size) WEXIL_NOEXCEPT;
WEXIL_EXPORT void wexil_free(void *ptr) WEXIL_NOEXCEPT;
/* alignment: a power of two; the block is freed with wexil_free(). */
WEXIL_EXPORT void *wexil_aligned_alloc(size_t alignment, size_t size) WEXIL_NOEXCEPT;
/*
 * flags of wexil_sallocx and wexil_xallocx: pass 0. The argument keeps
 * jemalloc's signature; no flag is defined, and any value is treated as 0
 * (jemalloc's own MALLOCX_* bits would name arenas and caches of some other
 * jemalloc than the library's, so they are never passed on).
 */
/* Usable size of a block from this heap (at least what was asked for). */
WEXIL_EXPORT size_t wexil_sallocx(const void *ptr, int flags) WEXIL_NOEXCEPT;
/*
 * Tries to resize ptr in place to at least size bytes, and up to size + extra
 * when that comes at no cost; the block never moves and its content up to the
 * smaller of the old and new sizes is kept (grown bytes are not zeroed).
 * Returns the usable size after the attempt: the old size when it could not
 * be changed. Shrinking (size below the usable size) may give memory back.
 */
WEXIL_EXPORT size_t wexil_xallocx(void *ptr, size_t size, size_t extra, int flags) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_ALLOC_H */
