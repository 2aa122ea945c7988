// Byte counters of one owner (a database, a node type), split by what holds
// the bytes (the WEXIL_STATS_* holders of wexil_db.h). Every holder's bytes are
// counted where they are allocated and freed, with the allocator's usable
// size, so that the figures are kept as the bytes move and reading them costs
// no walk. No atomics: the counters belong to one database, whose calls the
// host serialises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/alloc.hpp"
#include "wexil/wexil_db.h"

struct WexilStatsCounters {
    size_t bytes[WEXIL_STATS_NR_HOLDERS];
    size_t mapped;    // of bytes: pool slabs
    size_t nr_blocks; // node blocks holding a node
};

// The usable size a request of n bytes (at least 1) gets from the library's
// jemalloc: its size class (mem/alloc.hpp), worked out so that the hot paths
// need not ask the heap (every call into it costs a thread-local lookup, and a
// usable-size query a radix-tree walk). tests/stats.cpp holds it to
// wexil_alloc_good_size. Over the system heap (sanitizer and memcheck builds)
// figures counted this way are approximate.
constexpr size_t alloc_size_class(size_t n) { return heap_size_class(n ? n : 1); }
static_assert(alloc_size_class(1) == 8 && alloc_size_class(24) == 32 && alloc_size_class(129) == 160 &&
              alloc_size_class(257) == 320 && alloc_size_class(1025) == 1280 && alloc_size_class(16385) == 20480);

inline void stats_add(WexilStatsCounters *c, unsigned holder, size_t n) {
    if (c) c->bytes[holder] += n;
}
inline void stats_sub(WexilStatsCounters *c, unsigned holder, size_t n) {
    if (c) c->bytes[holder] -= n;
}
// A heap block that came or goes (null counts nothing).
inline void stats_add_block(WexilStatsCounters *c, unsigned holder, const void *p) {
    if (c && p) c->bytes[holder] += wexil_sallocx(p, 0);
}
inline void stats_sub_block(WexilStatsCounters *c, unsigned holder, const void *p) {
    if (c && p) c->bytes[holder] -= wexil_sallocx(p, 0);
}
// A block that was resized from `was` usable bytes (0 when it was allocated
// now) to what p has now (p null: it was freed).
inline void stats_moved(WexilStatsCounters *c, unsigned holder, size_t was, const void *p) {
    if (c) c->bytes[holder] += (p ? wexil_sallocx(p, 0) : 0) - was;
}
inline size_t stats_usable(const void *p) { return p ? wexil_sallocx(p, 0) : 0; }
// A pool slab of `size` bytes mapped or unmapped.
inline void stats_add_slab(WexilStatsCounters *c, unsigned holder, size_t size) {
    if (!c) return;
    c->bytes[holder] += size;
    c->mapped += size;
}
inline void stats_sub_slab(WexilStatsCounters *c, unsigned holder, size_t size) {
    if (!c) return;
    c->bytes[holder] -= size;
    c->mapped -= size;
}
