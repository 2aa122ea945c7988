// Bitmaps exported to the host: creation, bounds-checked bit access, counting
// and the search for the lowest set bit.
#include "util/bitmap.hpp"

#include <climits>

#include "base/common.hpp"

// Gives null both when the allocation fails and when nbits exceeds INT_MAX; that cap lets
// bitmap_ffs return any position as an int.
extern "C" WEXIL_EXPORT bitmap *bitmap_create(size_t nbits) noexcept {
    if (nbits > static_cast<size_t>(INT_MAX)) return nullptr;
    // 129 bits need two words, so 16 + 2 * 16 = 48 bytes; zero bits still get one word, 32 bytes
    // in all.
    const size_t size = sizeof(bitmap) + bitmap_nwords(nbits) * sizeof(bitmap_word);
    auto *bm = static_cast<bitmap *>(wexil_aligned_alloc(alignof(bitmap), size));
    if (!bm) return nullptr;
    memset(bm, 0, size);
    bm->nbits = nbits;
    return bm;
}

extern "C" WEXIL_EXPORT void bitmap_destroy(bitmap *bm) noexcept { wexil_free(bm); }

extern "C" WEXIL_EXPORT size_t bitmap_nbits(const bitmap *bm) noexcept { return bm->nbits; }

// Returns the bit as 0 or 1, and -1 out of range, so a plain truth test would take a bad position
// for a set bit.
extern "C" WEXIL_EXPORT int bitmap_get(const bitmap *bm, size_t pos) noexcept {
    if (pos >= bm->nbits) return -1;
    return static_cast<int>((bitmap_words(bm)[pos / BITMAP_WORD_BITS] >> (pos % BITMAP_WORD_BITS)) & 1);
}

extern "C" WEXIL_EXPORT int bitmap_set(bitmap *bm, size_t pos) noexcept {
    if (pos >= bm->nbits) return -1;
    // Position 130 is bit 2 of word 1. The one is widened before the shift, which can reach 127.
    bitmap_words(bm)[pos / BITMAP_WORD_BITS] |= static_cast<bitmap_word>(1) << (pos % BITMAP_WORD_BITS);
    return 0;
}

extern "C" WEXIL_EXPORT int bitmap_clear(bitmap *bm, size_t pos) noexcept {
    if (pos >= bm->nbits) return -1;
    bitmap_words(bm)[pos / BITMAP_WORD_BITS] &= ~(static_cast<bitmap_word>(1) << (pos % BITMAP_WORD_BITS));
    return 0;
}

extern "C" WEXIL_EXPORT void bitmap_erase(bitmap *bm) noexcept {
    memset(bitmap_words(bm), 0, bitmap_nwords(bm->nbits) * sizeof(bitmap_word));
}

// Counts whole words without masking the last one, so it relies on bits past nbits staying zero:
// creation clears them and bitmap_set refuses their positions.
extern "C" WEXIL_EXPORT size_t bitmap_popcount(const bitmap *bm) noexcept {
    const bitmap_word *w = bitmap_words(bm);
    size_t n = 0;
    for (size_t i = 0, nw = bitmap_nwords(bm->nbits); i < nw; i++)
        n += static_cast<size_t>(__builtin_popcountll(static_cast<uint64_t>(w[i])) +
                                 __builtin_popcountll(static_cast<uint64_t>(w[i] >> 64)));
    return n;
}

// Word by word rather than bit by bit; the answer is the same, including
// that nothing at or beyond nbits is looked at.
extern "C" WEXIL_EXPORT int bitmap_ffs(const bitmap *bm) noexcept {
    const bitmap_word *w = bitmap_words(bm);
    for (size_t i = 0, nw = bitmap_nwords(bm->nbits); i < nw; i++) {
        bitmap_word v = w[i];
        const size_t base = i * BITMAP_WORD_BITS;
        // With 130 bits, word 1 has 2 left and the mask is 3. A full word skips this, as shifting
        // by 128 is undefined; zero bits give mask 0 and so -1.
        if (bm->nbits - base < BITMAP_WORD_BITS)
            v &= (static_cast<bitmap_word>(1) << (bm->nbits - base)) - 1;
        if (!v) continue;
        // __builtin_ctzll is undefined for zero; v is nonzero here, so an empty low half means the
        // high half has a bit.
        const uint64_t lo = static_cast<uint64_t>(v);
        const size_t bit = lo ? static_cast<size_t>(__builtin_ctzll(lo))
                              : 64 + static_cast<size_t>(__builtin_ctzll(static_cast<uint64_t>(v >> 64)));
        return static_cast<int>(base + bit);
    }
    return -1;
}
