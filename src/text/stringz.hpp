// Compressed strings: the dispatch table behind wexil_string_cmp. Kept in a
// header so that the table can be checked entry by entry.
#pragma once

#include <cstddef>

#include "wexil/wexil_string.h"

using wexil_string_cmp_fn_t = int (*)(const wexil_string *, const wexil_string *) noexcept;

// Bits of the table index, computed from the two operands.
inline constexpr unsigned STRINGZ_IDX_A_Z = 1u << 0;      // a compressed
inline constexpr unsigned STRINGZ_IDX_B_Z = 1u << 1;      // b compressed
inline constexpr unsigned STRINGZ_IDX_A_LONG = 1u << 2;   // a's text > WEXIL_STRINGZ_LONG bytes
inline constexpr unsigned STRINGZ_IDX_B_LONG = 1u << 3;   // b's text > WEXIL_STRINGZ_LONG bytes
inline constexpr unsigned STRINGZ_IDX_B_GE_A = 1u << 4;   // b's text at least as long as a's

// u = unz, s = shortz, a = alongz, b = blongz.
inline constexpr wexil_string_cmp_fn_t wexil_string_cmp_fn[32] = {
    wexil_string_cmp_unz,    wexil_string_cmp_shortz, wexil_string_cmp_shortz, wexil_string_cmp_shortz, //  0- 3
    wexil_string_cmp_unz,    wexil_string_cmp_alongz, wexil_string_cmp_shortz, wexil_string_cmp_alongz, //  4- 7
    wexil_string_cmp_unz,    wexil_string_cmp_shortz, wexil_string_cmp_blongz, wexil_string_cmp_blongz, //  8-11
    wexil_string_cmp_unz,    wexil_string_cmp_alongz, wexil_string_cmp_blongz, wexil_string_cmp_alongz, // 12-15
    wexil_string_cmp_unz,    wexil_string_cmp_shortz, wexil_string_cmp_shortz, wexil_string_cmp_shortz, // 16-19
    wexil_string_cmp_unz,    wexil_string_cmp_alongz, wexil_string_cmp_shortz, wexil_string_cmp_alongz, // 20-23
    wexil_string_cmp_unz,    wexil_string_cmp_shortz, wexil_string_cmp_blongz, wexil_string_cmp_blongz, // 24-27
    wexil_string_cmp_unz,    wexil_string_cmp_alongz, wexil_string_cmp_blongz, wexil_string_cmp_blongz, // 28-31
};

// The rule the table is written from: only a compressed long operand is
// streamed; of two such, the longer one, so that the one held whole is the
// shorter.
constexpr wexil_string_cmp_fn_t stringz_cmp_rule(unsigned idx) {
    bool az = idx & STRINGZ_IDX_A_Z, bz = idx & STRINGZ_IDX_B_Z;
    bool along = az && (idx & STRINGZ_IDX_A_LONG), blong = bz && (idx & STRINGZ_IDX_B_LONG);
    if (!az && !bz) return wexil_string_cmp_unz;
    if (along && blong) return (idx & STRINGZ_IDX_B_GE_A) ? wexil_string_cmp_blongz : wexil_string_cmp_alongz;
    if (along) return wexil_string_cmp_alongz;
    if (blong) return wexil_string_cmp_blongz;
    return wexil_string_cmp_shortz;
}

// Table index of a pair of operands (after their parity checks).
unsigned stringz_cmp_index(const wexil_string *a, const wexil_string *b) noexcept;
