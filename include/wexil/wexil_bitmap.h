/*
 * Bitmaps: a fixed number of bits with bounds-checked access, a count of the
 * set bits and a search for the lowest set bit.
 *
 * A bitmap is an opaque handle made by bitmap_create() and released with
 * bitmap_destroy(); it is one allocation and never changes size. Positions run
 * from 0 to nbits - 1; a position at or beyond nbits is answered with -1 and
 * changes nothing. The library takes no locks: the owner serialises calls.
 */
#ifndef WEXIL_BITMAP_H
#define WEXIL_BITMAP_H

#include <stddef.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

typedef struct bitmap bitmap;

/*
 * A new bitmap of nbits bits, all clear (nbits may be 0: then no position is
 * valid). NULL when nbits exceeds INT_MAX, so that every position fits the int
 * result of bitmap_ffs(), or when memory runs out. Release it with
 * bitmap_destroy().
 */
WEXIL_EXPORT bitmap *bitmap_create(size_t nbits) WEXIL_NOEXCEPT;
/* Releases a bitmap from bitmap_create(); NULL does nothing. */
WEXIL_EXPORT void bitmap_destroy(bitmap *bm) WEXIL_NOEXCEPT;

/* The number of bits the bitmap was created with. */
WEXIL_EXPORT size_t bitmap_nbits(const bitmap *bm) WEXIL_NOEXCEPT;
/* 1 or 0, the value of the bit at pos; -1 when pos >= nbits. */
WEXIL_EXPORT int bitmap_get(const bitmap *bm, size_t pos) WEXIL_NOEXCEPT;
/* Sets the bit at pos and returns 0; -1 when pos >= nbits. */
WEXIL_EXPORT int bitmap_set(bitmap *bm, size_t pos) WEXIL_NOEXCEPT;
/* Clears the bit at pos and returns 0; -1 when pos >= nbits. */
WEXIL_EXPORT int bitmap_clear(bitmap *bm, size_t pos) WEXIL_NOEXCEPT;
/* Clears every bit. */
WEXIL_EXPORT void bitmap_erase(bitmap *bm) WEXIL_NOEXCEPT;
/* The number of set bits. */
WEXIL_EXPORT size_t bitmap_popcount(const bitmap *bm) WEXIL_NOEXCEPT;
/* The lowest position whose bit is set; -1 when no bit is set. */
WEXIL_EXPORT int bitmap_ffs(const bitmap *bm) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_BITMAP_H */
