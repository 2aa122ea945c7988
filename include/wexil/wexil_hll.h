/*
 * HyperLogLog cardinality estimators kept inside a wexil_string, so that an
 * estimator can be stored as an ordinary string value.
 *
 * The host hashes every element to 64 bits itself (xxHash64 is the hash meant
 * for this) and passes the hash; a hash of 0 is never passed.
 *
 * Layout of the estimator, at the start of the string's content
 * (little-endian, 8-aligned when the string is):
 *
 *   offset 0, uint8_t flags, least significant bit first:
 *     bit  0      HLL_FLAG_SPARSE: the sparse representation
 *     bit  1      HLL_FLAG_STALE: the cached count is out of date
 *     bits 2-7    the precision p, (flags >> HLL_PRECISION_SHIFT), 4 ... 16
 *   offset 1, uint8_t unused
 *   offset 2, uint16_t n: registers present, stored modulo 2^16 (the 65536
 *     registers of p = 16 are stored as 0; the string's length tells them
 *     apart from an empty sparse estimator)
 *   offset 4, uint32_t card: the cached cardinality, valid while
 *     HLL_FLAG_STALE is clear
 *   offset 8, uint32_t registers[n]: the largest rank seen per index, 0 for none
 *
 * Dense estimators have all 2^p registers from the start. Sparse ones hold
 * registers 0 ... n - 1, n - 1 being the highest index added so far, and grow
 * on demand up to 2^p; registers beyond n count as 0 and a sparse estimator is
 * counted over its n registers. There is no conversion between the two.
 *
 * The host makes the string (WEXIL_STRING_MUTABLE) with 8 zero content bytes
 * and calls hll_init. Estimators read back from files are checked before use:
 * a damaged header or a register area that does not fit the string is
 * refused with an error, never read past.
 *
 * Pointers into the estimator stay valid until the next hll_add of a sparse
 * estimator (which may move the string's buffer) or any other change of the
 * string's length.
 *
 * An estimator belongs to one thread at a time; even hll_count writes to it.
 */
#ifndef WEXIL_HLL_H
#define WEXIL_HLL_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_export.h"
#include "wexil_string.h"

WEXIL_BEGIN_DECLS

#define HLL_FLAG_SPARSE 0x01u
#define HLL_FLAG_STALE 0x02u
#define HLL_PRECISION_SHIFT 2
#define HLL_PRECISION_MIN 4
#define HLL_PRECISION_MAX 16
/* Bytes before the first register. */
#define HLL_HEADER_SIZE 8

typedef struct WexilHllHeader {
    uint8_t flags;
    uint8_t unused;
    uint16_t n;
    uint32_t card;
} WexilHllHeader;

/*
 * Prepares the estimator in str, whose content begins with the 8 header
 * bytes. Dense (sparse == 0): appends 4 x 2^precision bytes, sets the
 * 2^precision registers after the header to 0 and sets n = 2^precision. Sparse: sets n = 0 and appends nothing. The stale bit is
 * kept as it was. Returns the estimator's header, or null when the string's
 * content is shorter than 8 bytes, cannot be written, or cannot grow.
 *
 * A precision outside HLL_PRECISION_MIN ... HLL_PRECISION_MAX prints
 * "Precision must be between 4 and 16" on standard output and ends the
 * process with status 1; so does a null str, with
 * "Error: Getting NULL wexil string during HLL initialization.".
 */
WEXIL_EXPORT WexilHllHeader *hll_init(wexil_string *str, int precision, int sparse) WEXIL_NOEXCEPT;

/*
 * Adds one element given by its 64-bit hash and marks the count stale.
 * Returns 0; WEXIL_EINVAL for a damaged estimator (header out of range, or
 * registers that do not fit the string), which is left unchanged;
 * WEXIL_ENOTSUP or WEXIL_ENOMEM when a sparse estimator cannot grow.
 * A null str or a hash of 0 stops the process ("Error: Unable to read stored
 * value."), and so does a string whose content cannot be written ("Failed to
 * convert wexil_string to HyperLogLogPlusPlus").
 */
WEXIL_EXPORT int hll_add(wexil_string *str, uint64_t hash) WEXIL_NOEXCEPT;

/*
 * Adds n elements given by their 64-bit hashes, with the same registers, n
 * and stale bit as n calls of hll_add in that order; the estimator is checked
 * once for the whole batch. n == 0 changes nothing and returns 0. Returns as
 * hll_add does; on WEXIL_EINVAL, WEXIL_ENOTSUP or WEXIL_ENOMEM nothing of the
 * batch has been added (a sparse estimator grows once, to the highest index
 * of the batch, before any register changes). A null str, null hashes with
 * n > 0, or a hash of 0 anywhere in the batch stop the process as in
 * hll_add ("Error: Unable to read stored value.").
 * hashes are only read, and are not kept.
 */
WEXIL_EXPORT int hll_add_many(wexil_string *str, const uint64_t *hashes, size_t n) WEXIL_NOEXCEPT;

/*
 * Address of the cached cardinality, computed first when stale. Null for a
 * null str, a string whose content cannot be written, or a damaged
 * estimator. Valid as long as the header pointer is.
 */
WEXIL_EXPORT uint32_t *hll_count(wexil_string *str) WEXIL_NOEXCEPT;

/*
 * A new dense estimator, returned by value, that is the register-wise maximum
 * of the count estimators in strs (an array of records, not of pointers), all
 * of the first one's precision; registers an estimator does not hold count as
 * 0. The result is a WEXIL_STRING_MUTABLE | WEXIL_STRING_STATIC record with
 * its count stale; the caller releases its buffer with
 * wexil_string_free(&result).
 *
 * When count is 0, when an input is damaged or its precision differs from the
 * first one's, or when memory runs out, the result has length 0 (and still
 * may be passed to wexil_string_free).
 */
WEXIL_EXPORT wexil_string hll_array_union(const wexil_string *strs, size_t count) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_HLL_H */
