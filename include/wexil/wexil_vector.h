/*
 * Similarity of two float vectors of n elements each: dot product, L1
 * distance, squared L2 distance and cosine similarity. No allocation, no
 * state; reentrant. Products and squares use fused multiply-add where the
 * processor has it, and the sums are taken in blocks of 8, 4, 2 and 1
 * elements, so results may differ in the last bits from a left-to-right loop.
 */
#ifndef WEXIL_VECTOR_H
#define WEXIL_VECTOR_H

#include <stddef.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/* Sum of a[i] * b[i]; 0 for n = 0. */
WEXIL_EXPORT float vector_dot(const float *a, const float *b, size_t n) WEXIL_NOEXCEPT;
/* Sum of |a[i] - b[i]|; 0 for n = 0. */
WEXIL_EXPORT float vector_l1(const float *a, const float *b, size_t n) WEXIL_NOEXCEPT;
/* Sum of (a[i] - b[i])^2, no square root taken; 0 for n = 0. */
WEXIL_EXPORT float vector_l2s(const float *a, const float *b, size_t n) WEXIL_NOEXCEPT;
/*
 * Cosine of the angle between a and b, through a refined reciprocal square
 * root estimate: approximate and not clamped (identical vectors may give
 * slightly more than 1). NaN for n = 0 or an all-zero side.
 */
WEXIL_EXPORT float vector_sc(const float *a, const float *b, size_t n) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_VECTOR_H */
