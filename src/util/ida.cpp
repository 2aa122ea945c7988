// Id allocator over a bitmap: set bits are free ids, the lowest is handed out first.
#include "util/ida.hpp"

#include "util/bitmap.hpp"
#include "base/common.hpp"

// An ida is its bitmap; the distinct type keeps the two apart at call sites.
static bitmap *ida_bitmap(ida *ida) { return reinterpret_cast<bitmap *>(ida); }

ida *ida_init(int n) noexcept {
    const size_t nbits = n > 0 ? static_cast<size_t>(n) : 0;
    bitmap *bm = bitmap_create(nbits);
    if (!bm) return nullptr;
    for (size_t i = 0; i < nbits; i++) bitmap_set(bm, i);
    return reinterpret_cast<ida *>(bm);
}

int ida_alloc(ida *ida) noexcept {
    bitmap *bm = ida_bitmap(ida);
    const int id = bitmap_ffs(bm);
    if (id < 0) return WEXIL_ENOBUFS;
    bitmap_clear(bm, static_cast<size_t>(id));
    return id;
}

void ida_free(ida *ida, int id) noexcept {
    if (id < 0) return;
    bitmap_set(ida_bitmap(ida), static_cast<size_t>(id));
}

void ida_destroy(ida *ida) noexcept { bitmap_destroy(ida_bitmap(ida)); }
