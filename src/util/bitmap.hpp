// Bitmap record: a bit count followed by 128-bit words on the next 16-byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_bitmap.h"

using bitmap_word = unsigned __int128;
inline constexpr size_t BITMAP_WORD_BITS = 128;

struct alignas(16) bitmap {
    size_t nbits;
    // ceil(nbits / 128) words, at least one, follow.
};
static_assert(sizeof(bitmap) == 16);

inline size_t bitmap_nwords(size_t nbits) { return nbits ? (nbits - 1) / BITMAP_WORD_BITS + 1 : 1; }
inline bitmap_word *bitmap_words(bitmap *bm) { return reinterpret_cast<bitmap_word *>(bm + 1); }
inline const bitmap_word *bitmap_words(const bitmap *bm) { return reinterpret_cast<const bitmap_word *>(bm + 1); }
