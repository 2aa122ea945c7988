/*
 * Sort indices of libwexil: caller payloads kept in the order of a key.
 *
 * A sort context (struct WexilSortCtx, opaque) holds (key, payload) pairs in
 * one order chosen at creation (WEXIL_SORT_ORDER_*): a signed 64-bit integer,
 * a float, a double, a byte buffer or a text, ascending or descending; order
 * NONE orders the payloads themselves. Ties on the key fall to the payloads,
 * compared as signed 64-bit integers, so no two pairs compare equal and
 * inserting a pair that is already present changes nothing. A descending
 * order is the exact mirror of its ascending twin, payload ties included.
 *
 * Keys:
 * - Float and double: -0.0 and 0.0 are the same key. NaN keys sort after every
 *   number in ascending orders (before every number in descending ones) and
 *   among themselves by payload.
 * - Buffers: bytewise; a key that is a prefix of another sorts first.
 * - Texts: the collation order of the context's language (wexil_sort_set_lang)
 *   after its character transform; before wexil_sort_set_lang the English
 *   fallback locale and no transform are used. A text that the transform
 *   cannot convert (invalid multibyte text) is keyed by its untransformed
 *   bytes. A text is found again by a removal only under the language and
 *   transform it was inserted with.
 * - Fixed-size contexts (wexil_sort_init2 with fixed_size > 0) keep at most
 *   fixed_size bytes of a buffer or text: longer keys are cut, on insertion
 *   and on removal alike, and a text's collation key is cut so that it stays
 *   NUL-terminated within fixed_size bytes.
 *
 * Payloads are opaque: the library stores them, hands them back and compares
 * them, but never dereferences or frees them.
 *
 * Walks: each context has one cursor. wexil_sort_foreach_begin (or _reverse)
 * places it on the first (or last) pair; each foreach call returns the payload
 * under the cursor and moves it on. Pairs may be inserted and removed during a
 * walk: removing the pair under the cursor first moves the cursor on in the
 * walk's direction, and wexil_sort_defrag keeps the cursor on the same pair.
 *
 * Contracts: a NULL context is never accepted (except by wexil_sort_destroy).
 * A typed insert, removal or buffer walk on a context of another order stops
 * the process. Allocation failures while inserting stop the process.
 *
 * Threads: a context belongs to one thread at a time; nothing is locked. The
 * cursor makes even read-only walks of one context exclusive.
 */
#ifndef WEXIL_SORT_H
#define WEXIL_SORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/* Sort orders (enum WexilSortOrder); functions take them as uint32_t. */
enum WexilSortOrder {
    WEXIL_SORT_ORDER_NONE = 0,        /* the payloads themselves */
    WEXIL_SORT_ORDER_I64_ASC = 1,
    WEXIL_SORT_ORDER_I64_DESC = 2,
    WEXIL_SORT_ORDER_FLOAT_ASC = 3,
    WEXIL_SORT_ORDER_FLOAT_DESC = 4,
    WEXIL_SORT_ORDER_DOUBLE_ASC = 5,
    WEXIL_SORT_ORDER_DOUBLE_DESC = 6,
    WEXIL_SORT_ORDER_BUFFER_ASC = 7,
    WEXIL_SORT_ORDER_BUFFER_DESC = 8,
    WEXIL_SORT_ORDER_TEXT_ASC = 9,
    WEXIL_SORT_ORDER_TEXT_DESC = 10
};

struct WexilSortCtx;

/* Largest fixed_size of wexil_sort_init2. */
#define WEXIL_SORT_FIXED_SIZE_MAX 65494u

/*
 * New empty context of the given order; NULL for an order above 10 or when
 * out of memory. Buffer and text contexts made here keep keys of any length.
 * Release with wexil_sort_destroy().
 */
WEXIL_EXPORT struct WexilSortCtx *wexil_sort_init(uint32_t order) WEXIL_NOEXCEPT;

/*
 * As wexil_sort_init; with fixed_size > 0 every pair takes one slab-pool
 * object with room for fixed_size key bytes (buffer and text keys are cut to
 * it) and the context can be compacted by wexil_sort_defrag. fixed_size 0
 * equals wexil_sort_init. NULL also for a fixed_size above
 * WEXIL_SORT_FIXED_SIZE_MAX, which a pool object cannot hold.
 */
WEXIL_EXPORT struct WexilSortCtx *wexil_sort_init2(uint32_t order, size_t fixed_size) WEXIL_NOEXCEPT;

/*
 * Language (WEXIL_LANG_*, wexil/wexil_lang.h) and transform kind
 * (WEXIL_LANGS_TRANS_*) of text keys. Affects only texts inserted or removed
 * afterwards; call it before the first text insertion.
 */
WEXIL_EXPORT void wexil_sort_set_lang(struct WexilSortCtx *ctx, uint32_t lang,
                                      uint32_t trans) WEXIL_NOEXCEPT;

/* Releases every pair and the context. NULL does nothing. */
WEXIL_EXPORT void wexil_sort_destroy(struct WexilSortCtx *ctx) WEXIL_NOEXCEPT;
/*
 * Counts the context's memory in the WEXIL_STATS_SORT holder of db's
 * statistics (wexil_db_stats) from now on; NULL db stops that, and so does
 * wexil_sort_destroy. A context counts with one database at a time: attaching
 * it to another moves its bytes there. An attached context must be destroyed
 * or detached before its database is destroyed.
 */
WEXIL_EXPORT void wexil_sort_attach_db(struct WexilSortCtx *ctx, WexilDb *db) WEXIL_NOEXCEPT;

/* Insertion, one function per key kind; each accepts only the orders named. */
/* Order NONE. */
WEXIL_EXPORT void wexil_sort_insert(struct WexilSortCtx *ctx, const void *p) WEXIL_NOEXCEPT;
/* Orders I64_ASC, I64_DESC. */
WEXIL_EXPORT void wexil_sort_insert_i64(struct WexilSortCtx *ctx, int64_t v,
                                        const void *p) WEXIL_NOEXCEPT;
/* Orders FLOAT_ASC, FLOAT_DESC. */
WEXIL_EXPORT void wexil_sort_insert_float(struct WexilSortCtx *ctx, float v,
                                          const void *p) WEXIL_NOEXCEPT;
/* Orders DOUBLE_ASC, DOUBLE_DESC. */
WEXIL_EXPORT void wexil_sort_insert_double(struct WexilSortCtx *ctx, double v,
                                           const void *p) WEXIL_NOEXCEPT;
/* Orders BUFFER_ASC, BUFFER_DESC. The len bytes of buf are copied. */
WEXIL_EXPORT void wexil_sort_insert_buf(struct WexilSortCtx *ctx, const void *buf, size_t len,
                                        const void *p) WEXIL_NOEXCEPT;
/* Orders TEXT_ASC, TEXT_DESC. str is NUL-terminated and len is its length in bytes. */
WEXIL_EXPORT void wexil_sort_insert_text(struct WexilSortCtx *ctx, const char *str, size_t len,
                                         const void *p) WEXIL_NOEXCEPT;

/*
 * Removal of one (key, payload) pair, with the same order rules as the
 * inserts; a pair that is not in the context is ignored. A text is found only
 * under the language settings it was inserted with.
 */
WEXIL_EXPORT void wexil_sort_remove(struct WexilSortCtx *ctx, const void *p) WEXIL_NOEXCEPT;
WEXIL_EXPORT void wexil_sort_remove_i64(struct WexilSortCtx *ctx, int64_t v,
                                        const void *p) WEXIL_NOEXCEPT;
WEXIL_EXPORT void wexil_sort_remove_float(struct WexilSortCtx *ctx, float v,
                                          const void *p) WEXIL_NOEXCEPT;
WEXIL_EXPORT void wexil_sort_remove_double(struct WexilSortCtx *ctx, double v,
                                           const void *p) WEXIL_NOEXCEPT;
WEXIL_EXPORT void wexil_sort_remove_buf(struct WexilSortCtx *ctx, const void *buf, size_t len,
                                        const void *p) WEXIL_NOEXCEPT;
WEXIL_EXPORT void wexil_sort_remove_text(struct WexilSortCtx *ctx, const char *str, size_t len,
                                         const void *p) WEXIL_NOEXCEPT;

/*
 * Walks. begin places the cursor on the first pair of the order (the largest
 * key first in a descending order), begin_reverse on the last; the cursor is
 * off (wexil_sort_foreach_done is true) on an empty context and before the
 * first begin. Each foreach call returns the payload under the cursor and
 * moves it to the next pair (the _reverse forms to the previous one), or
 * returns NULL when the walk is over. Note that a NULL payload is returned as
 * NULL too: use wexil_sort_foreach_done to tell them apart.
 */
WEXIL_EXPORT void wexil_sort_foreach_begin(struct WexilSortCtx *ctx) WEXIL_NOEXCEPT;
WEXIL_EXPORT void wexil_sort_foreach_begin_reverse(struct WexilSortCtx *ctx) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach(struct WexilSortCtx *ctx) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach_reverse(struct WexilSortCtx *ctx) WEXIL_NOEXCEPT;

/*
 * As wexil_sort_foreach (_reverse), also storing the pair's key in *v. When
 * the walk is over they return NULL and leave *v untouched.
 */
WEXIL_EXPORT const void *wexil_sort_foreach_i64(struct WexilSortCtx *ctx, int64_t *v) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach_i64_reverse(struct WexilSortCtx *ctx,
                                                        int64_t *v) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach_float(struct WexilSortCtx *ctx, float *v) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach_float_reverse(struct WexilSortCtx *ctx,
                                                          float *v) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach_double(struct WexilSortCtx *ctx, double *v) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach_double_reverse(struct WexilSortCtx *ctx,
                                                           double *v) WEXIL_NOEXCEPT;

/*
 * Buffer and text orders only: as wexil_sort_foreach (_reverse), also storing
 * the stored key bytes and their length (for a text: its collation key,
 * without the NUL that follows it). *buf stays valid while the pair stays in
 * the context and wexil_sort_defrag is not called.
 */
WEXIL_EXPORT const void *wexil_sort_foreach_buffer(struct WexilSortCtx *ctx, const void **buf,
                                                   size_t *len) WEXIL_NOEXCEPT;
WEXIL_EXPORT const void *wexil_sort_foreach_buffer_reverse(struct WexilSortCtx *ctx,
                                                           const void **buf,
                                                           size_t *len) WEXIL_NOEXCEPT;

/* True when the cursor is off: the walk is over or was never begun. */
WEXIL_EXPORT bool wexil_sort_foreach_done(const struct WexilSortCtx *ctx) WEXIL_NOEXCEPT;

/*
 * Compacts the slab pool of a pooled context (numeric orders and NONE, or any
 * order made with a fixed_size): the items are laid out by key and the index
 * rebuilt; the pairs, their order and the cursor are kept. Returns 0, or
 * WEXIL_ENOTSUP (nothing changed) for buffer and text contexts without a
 * fixed_size. Key pointers from wexil_sort_foreach_buffer are invalid
 * afterwards.
 */
WEXIL_EXPORT int wexil_sort_defrag(struct WexilSortCtx *ctx) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_SORT_H */
