// Two-way references: reference and references fields, their id indexes, and
// keeping the inverse field of every destination in step with each write and
// removal; dependent fields queue their owner for expiry when they lose their
// reference.
//
// Every writer validates the pair of fields first and then makes room for
// everything it will write (storage, id index and array slots) before it
// removes or writes anything, so a refusal or an allocation failure leaves
// both nodes as they were and no write can fail halfway through.
//
// A list keeps its references and its id index in one block: `cap` slots of
// references from the block's start (the front slack included), then room for
// `cap` ids, where `index` points. The capacity is thus (index - start) / 16
// and needs no question to the allocator. A list that was emptied has no
// index; its block's first slot, which then holds no reference, keeps the
// capacity instead. Blocks of up to LIST_POOL_SLOTS slots come from the
// database's block pool at 20 bytes a slot (rounded up to 8), larger ones from
// the heap at a size class; the block is freed from refs - offset.
#include "store/fields_ref.hpp"

#include <algorithm>

#include "base/common.hpp"
#include "mem/alloc.hpp"
#include "mem/blockpool.hpp"
#include "store/change_marks.hpp"
#include "store/db.hpp"
#include "store/fast_linear_search.hpp"
#include "store/node.hpp"
#include "store/stats.hpp"
#include "store/types.hpp"
#include "util/node_id_set.hpp"
#include "util/short_copy.hpp"
#include "wexil/wexil_expire.h"
#include "wexil/wexil_node.h"

// The host reads these records directly.
static_assert(sizeof(WexilNodeReference) == 16 && offsetof(WexilNodeReference, dst) == 0 &&
              offsetof(WexilNodeReference, meta) == 8);
static_assert(sizeof(WexilNodeReferences) == 24 && offsetof(WexilNodeReferences, nr_refs) == 0 &&
              offsetof(WexilNodeReferences, offset) == 4 && offsetof(WexilNodeReferences, reserved) == 6 &&
              offsetof(WexilNodeReferences, refs) == 8 && offsetof(WexilNodeReferences, index) == 16);

namespace {

// Front slack is counted in 16 bits; at the limit the list is compacted.
constexpr uint32_t REFS_MAX_OFFSET = 65535;
// A list gives memory back only when this many slots are spare.
constexpr size_t REFS_SHRINK_SPARE = 131072;
// Lists in blocks of this size or more grow by reallocation, which may extend
// the block in place.
constexpr size_t LIST_REALLOC_BYTES = 16384;

inline bool is_ref_type(uint8_t type) { return field_type_is_ref(type); }
inline bool is_dependent(const EdgeFieldConstraint *efc) {
    return (efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT) != 0;
}
// The schema records are read-only; the release of a reference's metadata
// takes the constraint as the edge-metadata module does.
inline EdgeFieldConstraint *mutable_efc(const WexilFieldSchema *fs) {
    return const_cast<EdgeFieldConstraint *>(&fs->edge_constraint);
}

inline uint8_t *storage_of(WexilNode *node, const WexilFieldSchema *fs) { return field_storage(&node->fields, fs); }
inline WexilNodeReference *slot_of(WexilNode *node, const WexilFieldSchema *fs) {
    return reinterpret_cast<WexilNodeReference *>(storage_of(node, fs));
}
inline WexilNodeReferences *list_of(WexilNode *node, const WexilFieldSchema *fs) {
    return reinterpret_cast<WexilNodeReferences *>(storage_of(node, fs));
}

int ensure_storage(WexilNode *node, const WexilFieldSchema *fs) {
    if (fs->field < wexil_fields_nr_fields(&node->fields) && nfo_in_use(node->fields.fields_map[fs->field])) return 0;
    int err = WEXIL_ENOMEM;
    return fields_ensure(&node->fields, fs, &err) ? 0 : err;
}

void queue_expiry(WexilDb *db, const WexilNode *node) {
    // Out of memory the node simply stays; nothing else depends on the entry.
    (void)wexil_expire_node(db, node->type, node->node_id, 0);
}

// The inverse field of fs_src (a field of type src_type) as writers accept it:
// it exists, is a reference or references field, and names fs_src back.
// Schemas also come from dump files, so a pairing that is not mutual is a
// refusal rather than a broken precondition: a reference written through it
// could not be found again from the other side. te is the entry of the
// destination type, which the caller has looked up (null when it is not
// registered).
const WexilFieldSchema *writable_inverse(WexilTypeEntry *te, uint16_t src_type, const WexilFieldSchema *fs_src) {
    const EdgeFieldConstraint *efc = &fs_src->edge_constraint;
    if (!te) return nullptr;
    const WexilFieldsSchema *fields = &te->ns.fields_schema;
    if (efc->inverse_field >= fields->nr_fields) return nullptr;
    const WexilFieldSchema *fs_dst = &fields->field_schemas[efc->inverse_field];
    if (!is_ref_type(fs_dst->type)) return nullptr;
    const EdgeFieldConstraint *back = &fs_dst->edge_constraint;
    if (back->dst_node_type != src_type || back->inverse_field != fs_src->field) return nullptr;
    return fs_dst;
}
const WexilFieldSchema *writable_inverse(WexilDb *db, uint16_t src_type, const WexilFieldSchema *fs_src) {
    return writable_inverse(wexil_get_type_by_index(db, fs_src->edge_constraint.dst_node_type), src_type, fs_src);
}

// The inverse field of a field that holds a reference: it was validated when
// the reference was written and schemas never change.
const WexilFieldSchema *get_edge_dst_fs(WexilDb *db, const EdgeFieldConstraint *efc) {
    WexilTypeEntry *te = wexil_get_type_by_index(db, efc->dst_node_type);
    const WexilFieldSchema *fs = te ? wexil_get_fs_by_te_field(te, efc->inverse_field) : nullptr;
    if (!fs || !is_ref_type(fs->type)) DB_PANIC("field schema not found");
    return fs;
}

// ---- List storage -------------------------------------------------------------------

constexpr size_t SLOT = sizeof(WexilNodeReference);
// Bytes of the block per slot of capacity: the reference and its id.
constexpr size_t SLOT_BYTES = SLOT + sizeof(uint32_t);
// Lists of up to this many slots live in exact-size pool blocks.
constexpr size_t LIST_POOL_SLOTS = BLOCKPOOL_MAX_BYTES / SLOT_BYTES;

// The pool of the database that fs belongs to: field schemas lie in their
// type's entry.
inline blockpool *list_pool(const WexilFieldSchema *fs) { return tagged_type_entry(fs)->block_pool; }

// Capacity of the block that room for `want` slots gets: the slots of the
// heap's size class for them, so that a list grows in the steps a heap block
// would (exact up to 6 slots, then a spare slot or more: each step copies the
// list), but a pool block has just those slots, with no class rounding.
inline size_t block_cap(size_t want) {
    const size_t cap = heap_size_class(want * SLOT_BYTES) / SLOT_BYTES;
    return want <= LIST_POOL_SLOTS && cap > LIST_POOL_SLOTS ? LIST_POOL_SLOTS : cap;
}
inline size_t pool_block_bytes(size_t cap) { return ALIGNED_SIZE(cap * SLOT_BYTES, BLOCKPOOL_GRAIN); }

// Bytes a block of cap slots holds: its exact pool size, or the heap's size
// class (counted without asking the heap).
inline size_t list_block_bytes(size_t cap) {
    return cap <= LIST_POOL_SLOTS ? pool_block_bytes(cap) : heap_size_class(cap * SLOT_BYTES);
}

// A list block of field fs: from its database's pool, or the heap; and its
// release. These leave the counting of its bytes to the caller.
inline WexilNodeReference *block_get(const WexilFieldSchema *fs, size_t cap) {
    void *p = cap <= LIST_POOL_SLOTS ? blockpool_get(list_pool(fs), pool_block_bytes(cap))
                                     : wexil_malloc(cap * SLOT_BYTES);
    return static_cast<WexilNodeReference *>(p);
}
inline void block_put(const WexilFieldSchema *fs, WexilNodeReference *start, size_t cap) {
    if (cap <= LIST_POOL_SLOTS)
        blockpool_put(list_pool(fs), start, pool_block_bytes(cap));
    else
        wexil_free(start);
}
// block_put, counting the bytes with the field's type.
void block_free(const WexilFieldSchema *fs, WexilNodeReference *start, size_t cap) {
    if (!start) return;
    stats_fs_delta(fs, WEXIL_STATS_REFS, list_block_bytes(cap), 0);
    block_put(fs, start, cap);
}

// memcpy and memmove of n bytes; the short ones (most lists' slots and ids)
// without a library call.
inline void copy_short(void *d, const void *s, size_t n) {
    if (n <= 64)
        short_copy(static_cast<uint8_t *>(d), static_cast<const uint8_t *>(s), n);
    else
        memmove(d, s, n);
}

inline WexilNodeReference *list_start(const WexilNodeReferences *refs) {
    return refs->refs ? refs->refs - refs->offset : nullptr;
}
inline uint32_t *ids_area(WexilNodeReference *start, size_t cap) { return reinterpret_cast<uint32_t *>(start + cap); }

// Slots of the block, front slack included.
size_t list_cap(const WexilNodeReferences *refs) {
    if (!refs->refs) return 0;
    WexilNodeReference *start = refs->refs - refs->offset;
    if (refs->index)
        return static_cast<size_t>(reinterpret_cast<uintptr_t>(refs->index) - reinterpret_cast<uintptr_t>(start)) /
               SLOT;
    uint64_t cap;
    memcpy(&cap, start, sizeof cap);
    return cap;
}

// An emptied list has no index; its block keeps the capacity in its first slot.
void list_drop_index(WexilNodeReferences *refs, size_t cap) {
    refs->index = nullptr;
    if (WexilNodeReference *start = list_start(refs)) {
        const uint64_t c = cap;
        memcpy(start, &c, sizeof c);
    }
}

// Frees the list's block; the record is the caller's.
void list_free(const WexilFieldSchema *fs, WexilNodeReferences *refs) { block_free(fs, list_start(refs), list_cap(refs)); }

void refs_compact(WexilNodeReferences *refs) {
    if (!refs->offset) return;
    WexilNodeReference *start = refs->refs - refs->offset;
    memmove(start, refs->refs, size_t{refs->nr_refs} * SLOT);
    refs->refs = start;
    refs->offset = 0;
}

// Moves the (compacted) list to a new block of ncap slots: the references and
// the ids each straight to their place.
int list_move(const WexilFieldSchema *fs, WexilNodeReferences *refs, size_t cap, size_t ncap) {
    WexilNodeReference *a = block_get(fs, ncap);
    if (!a) return WEXIL_ENOMEM;
    WexilNodeReference *start = list_start(refs);
    const size_t nr = refs->nr_refs;
    if (nr) {
        copy_short(a, start, nr * SLOT);
        if (refs->index) copy_short(ids_area(a, ncap), refs->index, nr * sizeof(uint32_t));
    }
    if (start) block_put(fs, start, cap);
    stats_fs_delta(fs, WEXIL_STATS_REFS, start ? list_block_bytes(cap) : 0, list_block_bytes(ncap));
    refs->refs = a;
    refs->index = ids_area(a, ncap);
    return 0;
}

// Moves the block to room for `want` slots (more or fewer than it has; the
// list must fit and be compacted). The ids follow the references' end of the
// new capacity. A failed move leaves the list valid in its old block, but
// with a heap shrink the ids have already moved down to the new capacity.
int list_resize(const WexilFieldSchema *fs, WexilNodeReferences *refs, size_t cap, size_t want) {
    WexilNodeReference *start = list_start(refs);
    size_t nr = refs->nr_refs;
    wexil_assert(refs->offset == 0 && nr <= want);
    const size_t ncap = block_cap(want);
    if (cap <= LIST_POOL_SLOTS || ncap <= LIST_POOL_SLOTS) return list_move(fs, refs, cap, ncap);
    // Heap to heap: a reallocation may extend the block in place.
    bool has_ids = refs->index && nr;
    if (ncap < cap && has_ids) {
        memmove(ids_area(start, ncap), refs->index, nr * sizeof(uint32_t));
        refs->index = ids_area(start, ncap);
    }
    auto *a = static_cast<WexilNodeReference *>(wexil_realloc(start, ncap * SLOT_BYTES));
    if (!a) return WEXIL_ENOMEM;
    stats_fs_delta(fs, WEXIL_STATS_REFS, list_block_bytes(cap), list_block_bytes(ncap));
    // realloc kept the ids where they were relative to the start.
    uint32_t *old_ids = ncap < cap ? ids_area(a, ncap) : ids_area(a, cap);
    if (has_ids) memmove(ids_area(a, ncap), old_ids, nr * sizeof(uint32_t));
    refs->refs = a;
    refs->index = ids_area(a, ncap);
    return 0;
}

// Room for `want` references with the list at its block's start, the block
// moved only when it is too small.
int refs_make_room(WexilNodeReferences *refs, size_t want, const WexilFieldSchema *fs) {
    size_t cap = list_cap(refs);
    refs_compact(refs);
    if (want <= cap) {
        // An emptied list gets its index back at the capacity's end.
        if (!refs->index) refs->index = ids_area(refs->refs, cap);
        return 0;
    }
    if (cap * SLOT_BYTES >= LIST_REALLOC_BYTES) return list_resize(fs, refs, cap, want);
    // A small block is copied anyway: a fresh one takes just the references
    // and the ids, each straight to its place.
    return list_move(fs, refs, cap, block_cap(want));
}

// Room for `want` references in a list that may soon grow again: the bulk
// pass appends to a destination's list once per range that names it, before
// its own record tells its size. A block that must move takes twice what it
// had (at least 4 slots), so that such a list moves a few times, not once
// per range. A shortage is the caller's to report, as for refs_make_room.
int refs_make_room_ahead(WexilNodeReferences *refs, size_t want, const WexilFieldSchema *fs) {
    const size_t cap = list_cap(refs);
    if (want <= cap) return refs_make_room(refs, want, fs);
    return refs_make_room(refs, wexil_min<size_t>(wexil_max<size_t>(want, wexil_max<size_t>(2 * cap, 4)), UINT32_MAX),
                          fs);
}

// Room for one more reference at position `index` (as write_refs takes it),
// so that the write cannot fail: the front slack for index 0, else a slot at
// the end after moving the list to the block's start.
int refs_reserve_slow(WexilNodeReferences *refs, ptrdiff_t index, const WexilFieldSchema *fs) {
    if (refs->offset && index == 0) {
        // The index has room too: the slack is part of the capacity.
        if (!refs->index) refs->index = ids_area(list_start(refs), list_cap(refs));
        return 0;
    }
    if (refs->nr_refs == UINT32_MAX) return WEXIL_ENOBUFS;
    return refs_make_room(refs, size_t{refs->nr_refs} + 1, fs);
}
// Most writes find a slot spare at the end of a list at its block's start.
inline int refs_reserve(WexilNodeReferences *refs, ptrdiff_t index, const WexilFieldSchema *fs) {
    if (likely(!refs->offset && refs->index &&
               reinterpret_cast<const uint32_t *>(refs->refs + refs->nr_refs) < refs->index))
        return 0;
    return refs_reserve_slow(refs, index, fs);
}

// Where id goes in the list's index, or -1 when it is there. One bisection
// (branch-free, so that the two lists of a link are searched side by side);
// ids above the last one, the bulk-load order, need none.
inline ptrdiff_t index_insert_pos(const WexilNodeReferences *refs, uint32_t id) {
    size_t n = refs->nr_refs;
    if (n == 0) return 0;
    const uint32_t *ids = refs->index;
    if (ids[n - 1] < id) return static_cast<ptrdiff_t>(n);
    const uint32_t *p = ids;
    while (n > 1) {
        size_t half = n / 2;
        p = p[half] < id ? p + half : p;
        n -= half;
    }
    p += *p < id; // at most the last id, which is not below id
    return *p == id ? -1 : p - ids;
}

// Puts id at pos of the index (refs_reserve made room); nr_refs is not changed yet.
inline void index_insert(WexilNodeReferences *refs, size_t pos, uint32_t id) {
    uint32_t *ids = refs->index;
    size_t n = refs->nr_refs;
    if (pos < n) copy_short(ids + pos + 1, ids + pos, (n - pos) * sizeof(uint32_t));
    ids[pos] = id;
}

// ---- Writing ------------------------------------------------------------------------

void write_ref(WexilNodeReference *vp, WexilNode *dst, WexilNodeReference **ref_out) {
    static constexpr WexilNodeReference empty{};
    wexil_assert(!memcmp(vp, &empty, sizeof(WexilNodeReference)));
    vp->dst = dst;
    vp->meta = nullptr;
    if (ref_out) {
        wexil_assert(((uintptr_t)vp & 7) == 0);
        *ref_out = vp;
    }
}

// Writes dst at `index` of the list (-1 or beyond the end: appended), into
// the room refs_reserve(pool, refs, index) made. The id index is the caller's.
void write_refs(WexilNodeReferences *refs, ptrdiff_t index, WexilNode *dst, WexilNodeReference **ref_out) {
    size_t nr = refs->nr_refs;
    size_t pos;
    if (refs->offset && index == 0) {
        refs->refs--;
        refs->offset--;
        pos = 0;
    } else {
        wexil_assert(refs->offset == 0);
        pos = index == -1 || static_cast<size_t>(index) > nr ? nr : static_cast<size_t>(index);
        if (pos < nr) memmove(&refs->refs[pos + 1], &refs->refs[pos], (nr - pos) * SLOT);
    }
    refs->refs[pos] = WexilNodeReference{dst, nullptr};
    refs->nr_refs = static_cast<uint32_t>(nr + 1);
    if (ref_out) *ref_out = &refs->refs[pos];
}

// write_refs at the end, into the room refs_reserve(refs, -1) made.
inline WexilNodeReference *append_ref(WexilNodeReferences *refs, WexilNode *dst) {
    WexilNodeReference *slot = refs->refs + refs->nr_refs;
    *slot = WexilNodeReference{dst, nullptr};
    refs->nr_refs++;
    return slot;
}

void remove_reference(WexilDb *db, WexilNode *src, const WexilFieldSchema *fs_src, uint32_t dst_id, ptrdiff_t idx,
                      bool ignore_src_dependent, const WexilFieldSchema *fs_inv = nullptr);

// A cache line fetched ahead. GCC 12 at -O2 drops __builtin_prefetch from
// prefetch_list as inlined into link_2way (no prefetch was left there), so
// on x86 the instruction is written out.
inline void fetch_line(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p);
#endif
}

inline void prefetch_list(const WexilNodeReferences *refs) {
    size_t n = refs->nr_refs;
    if (n) {
        // The bisection's first probes and the last id: the lines of a short index.
        fetch_line(refs->index);
        fetch_line(refs->index + n / 2);
        fetch_line(refs->index + n - 1);
    }
    if (!refs->refs) return;
    fetch_line(refs->refs + n);
    // A full list in a pool block moves: its slots are read for the copy
    // while the searches wait for the ids.
    if (reinterpret_cast<const void *>(refs->refs + n) == refs->index && n <= LIST_POOL_SLOTS) {
        const char *p = reinterpret_cast<const char *>(refs->refs);
        for (size_t k = 0; k + 64 < n * SLOT; k += 64) fetch_line(p + k);
    }
}

// Writes the new two-way reference src.fs_src -> dst and dst.fs_dst -> src,
// the source at `index` of its list (or its single slot), the destination at
// the end of its list (or its single slot). A single field's previous reference
// goes first, on both its sides; the two nodes that receive the new reference
// are not queued for expiry by that. Returns 0, WEXIL_EEXIST when the
// reference exists, or an error; in both cases nothing changed. Inline into
// the insert of a list reference, the call a host makes once per link.
__attribute__((always_inline)) inline int link_2way_inline(WexilDb *db, WexilNode *src,
                                                           const WexilFieldSchema *fs_src, WexilNode *dst,
                                                           const WexilFieldSchema *fs_dst, ptrdiff_t index,
                                                           WexilNodeReference **ref_out) {
    const bool src_list = fs_src->type == WEXIL_FIELD_TYPE_REFERENCES;
    const bool dst_list = fs_dst->type == WEXIL_FIELD_TYPE_REFERENCES;
    uint8_t *sa = storage_of(src, fs_src), *sb = storage_of(dst, fs_dst);
    int err;
    if (unlikely(!sa || !sb)) {
        // Both storages first: on one node the second may move the data block.
        err = ensure_storage(src, fs_src);
        if (!err) err = ensure_storage(dst, fs_dst);
        if (err) return err;
        sa = storage_of(src, fs_src);
        sb = storage_of(dst, fs_dst);
    }
    wexil_mark_node_changed(db, src);
    wexil_mark_node_changed(db, dst);
    WexilNodeReferences *a = src_list ? reinterpret_cast<WexilNodeReferences *>(sa) : nullptr;
    WexilNodeReferences *b = dst_list ? reinterpret_cast<WexilNodeReferences *>(sb) : nullptr;
    // The two lists live far apart: fetch both before searching either.
    if (a) prefetch_list(a);
    if (b) prefetch_list(b);

    // Membership by the indexes, each bisected once; the position found is
    // where the id goes. An existing reference is in both indexes.
    ptrdiff_t pa = 0, pb = 0;
    if (a && (pa = index_insert_pos(a, dst->node_id)) < 0) return WEXIL_EEXIST;
    if (b && (pb = index_insert_pos(b, src->node_id)) < 0) return WEXIL_EEXIST;
    if (index < -1) return WEXIL_EINVAL;
    if (a && (err = refs_reserve(a, index, fs_src))) return err;
    if (b && (err = refs_reserve(b, -1, fs_dst))) return err;

    // The lists reserved above are not touched by these removals: the old
    // partners differ from src and dst, or the reference would exist.
    if (!src_list) remove_reference(db, src, fs_src, 0, -1, true, fs_dst);
    if (!dst_list) remove_reference(db, dst, fs_dst, 0, -1, true);

    if (a) {
        index_insert(a, static_cast<size_t>(pa), dst->node_id);
        if (index == -1) {
            WexilNodeReference *ref = append_ref(a, dst);
            if (ref_out) *ref_out = ref;
        } else {
            write_refs(a, index, dst, ref_out);
        }
    } else {
        write_ref(slot_of(src, fs_src), dst, ref_out);
    }
    if (b) {
        index_insert(b, static_cast<size_t>(pb), src->node_id);
        append_ref(b, src);
    } else {
        write_ref(slot_of(dst, fs_dst), src, nullptr);
    }
    return 0;
}
int link_2way(WexilDb *db, WexilNode *src, const WexilFieldSchema *fs_src, WexilNode *dst,
              const WexilFieldSchema *fs_dst, ptrdiff_t index, WexilNodeReference **ref_out) {
    return link_2way_inline(db, src, fs_src, dst, fs_dst, index, ref_out);
}

// ---- Removal ------------------------------------------------------------------------

// Removes slot i of the list, with its id (at id_pos of the index when that
// is known, else -1) and its metadata; the other side is the caller's.
void del_multi_ref(WexilDb *db, WexilNode *node, EdgeFieldConstraint *efc, WexilNodeReferences *refs, size_t i,
                   ptrdiff_t id_pos = -1) {
    if (!refs->refs || refs->nr_refs == 0) return;
    size_t nr = refs->nr_refs;
    wexil_assert(i < nr);
    WexilNodeReference *slot = &refs->refs[i];
    reference_meta_destroy(db, efc, slot);
    wexil_assert(refs->index);
    uint32_t id = slot->dst->node_id;
    if (id_pos < 0 || refs->index[id_pos] != id) id_pos = node_id_set_bsearch(refs->index, nr, id);
    if (id_pos < 0) DB_PANIC("node_id not found in refs: %u:%u\n", slot->dst->type, id);
    size_t cap = list_cap(refs);
    if (nr > 1) {
        uint32_t *ids = refs->index;
        memmove(ids + id_pos, ids + id_pos + 1, (nr - static_cast<size_t>(id_pos) - 1) * sizeof(uint32_t));
    }
    *slot = WexilNodeReference{};
    if (nr == 1) list_drop_index(refs, cap); // an empty set has no index

    if (i + 1 < nr) {
        if (i == 0) {
            // No memory moves: the start advances into the slack.
            refs->refs++;
            if (++refs->offset == REFS_MAX_OFFSET) {
                refs->nr_refs = static_cast<uint32_t>(nr - 1);
                refs_compact(refs);
            }
        } else {
            memmove(slot, slot + 1, (nr - i - 1) * SLOT);
        }
    }
    refs->nr_refs = static_cast<uint32_t>(nr - 1);
    // Size classes this large are a quarter of their size apart, so the block
    // that a shrink leaves may again have that many slots spare: a shrink also
    // needs a quarter of the block spare, else every removal would move it.
    if (refs->nr_refs && cap >= nr + REFS_SHRINK_SPARE && cap - nr > cap / 4) {
        refs_compact(refs);
        // A failed shrink keeps the larger block, which is still valid.
        (void)list_resize(fs_of_efc(efc), refs, cap, nr);
    }
    if (refs->nr_refs == 0 && is_dependent(efc)) queue_expiry(db, node);
}

// Takes the single reference out of its slot and lets go of its metadata.
WexilNode *take_single(WexilDb *db, WexilNodeReference *slot, EdgeFieldConstraint *efc) {
    WexilNodeReference copy = *slot;
    *slot = WexilNodeReference{};
    reference_meta_destroy(db, efc, &copy);
    return copy.dst;
}

// Removes one reference of fs_src on src, with its other side: the one at idx
// of a list, the one to node dst_id of a list (idx < 0), or the single one.
// fs_inv is the inverse field of fs_src when the caller holds it already.
void remove_reference(WexilDb *db, WexilNode *src, const WexilFieldSchema *fs_src, uint32_t dst_id, ptrdiff_t idx,
                      bool ignore_src_dependent, const WexilFieldSchema *fs_inv) {
    uint8_t *p = field_storage(&src->fields, fs_src);
    if (!p) return;
    wexil_mark_node_changed(db, src);
    EdgeFieldConstraint *efc = mutable_efc(fs_src);
    WexilNode *dst;
    if (fs_src->type == WEXIL_FIELD_TYPE_REFERENCES) {
        auto *refs = reinterpret_cast<WexilNodeReferences *>(p);
        ptrdiff_t id_pos = -1;
        if (idx >= 0) {
            wexil_assert(static_cast<size_t>(idx) < refs->nr_refs);
            dst = refs->refs[idx].dst;
        } else {
            // Ids that name no node (or no registered type) are simply not
            // referenced. Membership is decided by the index, not the array.
            if (dst_id == 0 || refs->nr_refs == 0) return;
            if ((id_pos = node_id_set_bsearch(refs->index, refs->nr_refs, dst_id)) < 0) return;
            WexilTypeEntry *te = wexil_get_type_by_index(db, efc->dst_node_type);
            dst = te ? wexil_find_node(te, dst_id) : nullptr;
            if (!dst) return;
            idx = fast_linear_search_references(refs->refs, refs->nr_refs, dst);
            if (idx < 0) return;
        }
        del_multi_ref(db, src, efc, refs, static_cast<size_t>(idx), id_pos);
        if (!dst) return;
    } else if (fs_src->type == WEXIL_FIELD_TYPE_REFERENCE) {
        dst = take_single(db, reinterpret_cast<WexilNodeReference *>(p), efc);
        if (!ignore_src_dependent && is_dependent(efc)) queue_expiry(db, src);
        if (!dst) return;
    } else {
        return;
    }

    const WexilFieldSchema *fs_dst = fs_inv ? fs_inv : get_edge_dst_fs(db, efc);
    uint8_t *q = field_storage(&dst->fields, fs_dst);
    if (!q) return;
    wexil_mark_node_changed(db, dst);
    EdgeFieldConstraint *efc_dst = mutable_efc(fs_dst);
    if (fs_dst->type == WEXIL_FIELD_TYPE_REFERENCE) {
        auto *slot = reinterpret_cast<WexilNodeReference *>(q);
        // A side that does not point back is not ours to clear.
        if (slot->dst != src) return;
        take_single(db, slot, efc_dst);
        if (is_dependent(efc_dst)) queue_expiry(db, dst);
    } else {
        auto *refs = reinterpret_cast<WexilNodeReferences *>(q);
        ptrdiff_t id_pos;
        if (refs->nr_refs == 0 || (id_pos = node_id_set_bsearch(refs->index, refs->nr_refs, src->node_id)) < 0)
            return;
        ptrdiff_t pos = fast_linear_search_references(refs->refs, refs->nr_refs, src);
        if (pos < 0) return;
        del_multi_ref(db, dst, efc_dst, refs, static_cast<size_t>(pos), id_pos);
    }
}

WexilNodeReferences *clear_references(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs) {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES) return nullptr;
    WexilNodeReferences *refs = list_of(node, fs);
    if (!refs) return nullptr;
    // Removal never gives storage, so refs stays where it is meanwhile. Every
    // reference has the same inverse field: it is looked up once.
    const WexilFieldSchema *fs_inv = refs->nr_refs ? get_edge_dst_fs(db, &fs->edge_constraint) : nullptr;
    while (refs->nr_refs > 0) {
        uint32_t last = refs->nr_refs - 1;
        remove_reference(db, node, fs, refs->refs[last].dst->node_id, last, false, fs_inv);
    }
    // The index lives in the references' block, which stays for the next additions.
    if (refs->index) list_drop_index(refs, list_cap(refs));
    return refs;
}

// A negative index counts from the end; the remainder keeps the dividend's sign.
ptrdiff_t normalize_index(ptrdiff_t i, size_t n) {
    if (i >= 0) return i;
    if (n == 0) return 0;
    ptrdiff_t r = (static_cast<ptrdiff_t>(n) + i) % static_cast<ptrdiff_t>(n);
    return r < 0 ? -r : r;
}

} // namespace

// ---- Hooks of the field container ----------------------------------------------------

int wexil_fields_set_ref_dispatch(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, WexilFields *fields,
                                  const void *value, size_t) noexcept {
    // References live only in a node's own container: edge metadata has none.
    if (!node || fields != &node->fields) return WEXIL_ENOTSUP;
    auto *dst = static_cast<WexilNode *>(const_cast<void *>(value));
    if (!dst || dst->type != fs->edge_constraint.dst_node_type) return WEXIL_EINVAL;
    if (fs->type == WEXIL_FIELD_TYPE_REFERENCE) return wexil_fields_reference_set(db, node, fs, dst, nullptr);
    return wexil_fields_references_insert(db, node, fs, -1, 0, wexil_get_type_by_index(db, dst->type), dst, nullptr);
}

int wexil_fields_del_ref_field(WexilDb *db, WexilNode *node, WexilFields *fields, const WexilFieldSchema *fs) noexcept {
    uint8_t *p = field_storage(fields, fs);
    if (!p) return 0;
    if (!node || fields != &node->fields) {
        // Only ever ensured, never written (see the dispatch): empty already.
        memset(p, 0, wexil_fields_get_data_size(fs));
        return 0;
    }
    if (fs->type == WEXIL_FIELD_TYPE_REFERENCE) {
        remove_reference(db, node, fs, 0, -1, false);
        return 0;
    }
    WexilNodeReferences *refs = clear_references(db, node, fs);
    list_free(fs, refs);
    memset(refs, 0, sizeof(*refs));
    return 0;
}

// ---- Interface --------------------------------------------------------------------------

extern "C" WEXIL_EXPORT WexilNodeReference *wexil_fields_get_reference(WexilDb *, WexilNode *node,
                                                                       const WexilFieldSchema *fs) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCE) return nullptr;
    return slot_of(node, fs);
}

extern "C" WEXIL_EXPORT WexilNodeReferences *wexil_fields_get_references(WexilDb *, WexilNode *node,
                                                                         const WexilFieldSchema *fs) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES) return nullptr;
    return list_of(node, fs);
}

extern "C" WEXIL_EXPORT int wexil_fields_reference_set(WexilDb *db, WexilNode *src, const WexilFieldSchema *fs_src,
                                                       WexilNode *dst, WexilNodeReference **ref_out) noexcept {
    wexil_assert(fs_src->type == WEXIL_FIELD_TYPE_REFERENCE);
    wexil_assert(fs_src->edge_constraint.dst_node_type == dst->type);
    if (src == dst) return WEXIL_EINVAL;
    const WexilFieldSchema *fs_dst = writable_inverse(db, src->type, fs_src);
    if (!fs_dst) return WEXIL_EINTYPE;
    return link_2way(db, src, fs_src, dst, fs_dst, -1, ref_out);
}

namespace {
int references_move(WexilNode *node, const WexilFieldSchema *fs, ptrdiff_t from, ptrdiff_t to);
} // namespace

extern "C" WEXIL_EXPORT int wexil_fields_references_insert(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                                           ptrdiff_t index, int reorder, WexilTypeEntry *te_dst,
                                                           WexilNode *dst, WexilNodeReference **ref_out) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES || !te_dst || !dst || te_dst->type != dst->type ||
        te_dst->type != fs->edge_constraint.dst_node_type)
        return WEXIL_EINVAL;
    const WexilFieldSchema *fs_dst = writable_inverse(te_dst, node->type, fs);
    if (!fs_dst) return WEXIL_EINTYPE;
    // Through a field that is its own inverse both ends of a self-reference
    // are the same list: the id would go into one index twice.
    if (node == dst && fs_dst == fs) return WEXIL_EINVAL;

    int r = link_2way_inline(db, node, fs, dst, fs_dst, index, ref_out);
    if (r != WEXIL_EEXIST) return r;

    WexilNodeReferences *refs = list_of(node, fs);
    ptrdiff_t i = fast_linear_search_references(refs->refs, refs->nr_refs, dst);
    if (!reorder) {
        if (ref_out) *ref_out = i >= 0 ? &refs->refs[i] : nullptr;
        return WEXIL_EEXIST;
    }
    if (i < 0) return WEXIL_EGENERAL;
    ptrdiff_t at = i;
    r = 0;
    if (i != index) {
        r = references_move(node, fs, i, index);
        if (r == 0) at = normalize_index(index, refs->nr_refs);
    }
    if (ref_out) *ref_out = &refs->refs[at];
    return r;
}

extern "C" WEXIL_EXPORT int wexil_fields_references_insert_tail_wupsert(WexilDb *db, WexilNode *node,
                                                                        const WexilFieldSchema *fs,
                                                                        WexilTypeEntry *te_dst, const uint32_t *ids,
                                                                        size_t n) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES || !te_dst || te_dst->type != fs->edge_constraint.dst_node_type)
        return WEXIL_EINVAL;
    if (n == 0) return 0;
    const WexilFieldSchema *fs_dst = writable_inverse(db, node->type, fs);
    if (!fs_dst) return WEXIL_EINTYPE;
    if (fs_dst == fs) {
        for (size_t k = 0; k < n; k++)
            if (ids[k] == node->node_id) return WEXIL_EINVAL;
    }

    wexil_fields_prealloc_refs(node, fs, n);
    WexilNodeReferences *refs = list_of(node, fs);
    bool had_refs = refs && refs->nr_refs > 0;
    for (size_t k = 0; k < n; k++) {
        uint32_t id = ids[k];
        if (had_refs) {
            // Re-read: a self-reference through another field of this node can
            // give that field storage and move the data block.
            refs = list_of(node, fs);
            if (node_id_set_bsearch(refs->index, refs->nr_refs, id) >= 0) continue;
        }
        WexilNode *dst = wexil_upsert_node(te_dst, id);
        if (!dst) continue;
        int r = link_2way(db, node, fs, dst, fs_dst, -1, nullptr);
        if (r == WEXIL_EEXIST) continue;
        if (r) return r;
    }
    return 0;
}

namespace {

int references_move(WexilNode *node, const WexilFieldSchema *fs, ptrdiff_t from, ptrdiff_t to) {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES) return WEXIL_EINTYPE;
    WexilNodeReferences *refs = list_of(node, fs);
    if (!refs) return WEXIL_EINVAL;
    size_t n = refs->nr_refs;
    from = normalize_index(from, n);
    to = normalize_index(to, n);
    if (static_cast<size_t>(from) >= n || to < 0 || static_cast<size_t>(to) >= n) return WEXIL_EINVAL;
    WexilNodeReference *a = refs->refs;
    WexilNodeReference moved = a[from];
    if (from < to)
        memmove(&a[from], &a[from + 1], static_cast<size_t>(to - from) * sizeof(WexilNodeReference));
    else if (from > to)
        memmove(&a[to + 1], &a[to], static_cast<size_t>(from - to) * sizeof(WexilNodeReference));
    a[to] = moved;
    return 0;
}

} // namespace

extern "C" WEXIL_EXPORT int wexil_fields_references_move(WexilNode *node, const WexilFieldSchema *fs, ptrdiff_t from,
                                                         ptrdiff_t to) noexcept {
    wexil_mark_type_written(node->type);
    return references_move(node, fs, from, to);
}

extern "C" WEXIL_EXPORT int wexil_fields_references_swap(WexilNode *node, const WexilFieldSchema *fs, size_t a,
                                                         size_t b) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES) return WEXIL_EINTYPE;
    wexil_mark_type_written(node->type);
    WexilNodeReferences *refs = list_of(node, fs);
    if (!refs || a >= refs->nr_refs || b >= refs->nr_refs) return WEXIL_EINVAL;
    WexilNodeReference t = refs->refs[a];
    refs->refs[a] = refs->refs[b];
    refs->refs[b] = t;
    return 0;
}

extern "C" WEXIL_EXPORT uint32_t wexil_fields_prealloc_refs(WexilNode *node, const WexilFieldSchema *fs,
                                                            size_t n) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES) DB_PANIC("Invalid type: %s", wexil_str_field_type(fs->type));
    if (ensure_storage(node, fs)) return 0;
    WexilNodeReferences *refs = list_of(node, fs);
    if (n > UINT32_MAX) n = UINT32_MAX;
    if (refs->nr_refs < n) {
        size_t cap = list_cap(refs);
        refs_compact(refs);
        // Only a hint: without the memory, the writes grow the list as they go.
        if (cap < n) (void)list_resize(fs, refs, cap, n);
    }
    return refs->nr_refs;
}

extern "C" WEXIL_EXPORT int wexil_fields_del_ref(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                                 uint32_t dst_id) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES) return WEXIL_EINTYPE;
    if (!field_storage(&node->fields, fs) || wexil_fields_data_len(&node->fields) == 0) return WEXIL_ENOENT;
    remove_reference(db, node, fs, dst_id, -1, false);
    return 0;
}

extern "C" WEXIL_EXPORT WexilNodeReferences *wexil_fields_clear_references(WexilDb *db, WexilNode *node,
                                                                           const WexilFieldSchema *fs) noexcept {
    return clear_references(db, node, fs);
}

// ---- Bulk linking ------------------------------------------------------------------------

const WexilFieldSchema *refs_writable_inverse(WexilTypeEntry *te_dst, uint16_t src_type,
                                              const WexilFieldSchema *fs) noexcept {
    return writable_inverse(te_dst, src_type, fs);
}

int refs_load_link(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, const WexilFieldSchema *fs_dst,
                   ptrdiff_t pos, WexilNode *dst, uint32_t dst_id, bool may_be_half, WexilNodeReference **ref_out,
                   const WexilFieldSchema **deferred) noexcept {
    *deferred = nullptr;
    const bool list = pos >= 0;
    // dst is of the field's destination type (the caller found it there) and
    // is not read here unless it must be: its record lies anywhere in memory.
    if (fs->type != (list ? WEXIL_FIELD_TYPE_REFERENCES : WEXIL_FIELD_TYPE_REFERENCE) || !dst) return WEXIL_EINVAL;
    if (!list && node == dst) return WEXIL_EINVAL;
    // The record's own node is marked by its range; the other end may lie in
    // any block, and a merge load after a snapshot changes it too.
    wexil_mark_id_changed(db, fs->edge_constraint.dst_node_type, dst_id);
    if (!fs_dst) return WEXIL_EINTYPE;
    if (list && node == dst && fs_dst == fs) return WEXIL_EINVAL;
    const bool dst_list = fs_dst->type == WEXIL_FIELD_TYPE_REFERENCES;
    if (list && dst_list && !may_be_half) {
        // What a record's entries mostly are: a reference the list does not
        // hold, at its end, into the room its count reserved. The same as
        // the new-reference path below, without its detours.
        WexilNodeReferences *a = list_of(node, fs);
        const size_t nr = a ? a->nr_refs : 0;
        if (a && a->index && !a->offset && static_cast<size_t>(pos) == nr && nr < list_cap(a)) {
            const ptrdiff_t pa = index_insert_pos(a, dst_id);
            if (pa >= 0) {
                index_insert(a, static_cast<size_t>(pa), dst_id);
                WexilNodeReference *ref = append_ref(a, dst);
                if (ref_out) *ref_out = ref;
                *deferred = fs_dst;
                return 0;
            }
        }
    }
    auto ordinary = [&] {
        if (!list) return wexil_fields_reference_set(db, node, fs, dst, ref_out);
        return wexil_fields_references_insert(db, node, fs, pos, 1, wexil_get_type_by_index(db, dst->type), dst,
                                              ref_out);
    };

    // What each side holds: the reference, or (a single field) another one.
    bool ours = false, ours_other = false;
    if (list) {
        const WexilNodeReferences *a = list_of(node, fs);
        ours = a && a->nr_refs && node_id_set_bsearch(a->index, a->nr_refs, dst_id) >= 0;
    } else if (const WexilNodeReference *slot = slot_of(node, fs)) {
        ours = slot->dst == dst;
        ours_other = slot->dst && slot->dst != dst;
    }
    bool theirs = false, theirs_other = false;
    // The destination's memory is touched only where it must be: the point
    // of the batch is not to visit it once per reference.
    if (dst_list && may_be_half) {
        const WexilNodeReferences *b = list_of(dst, fs_dst);
        theirs = b && b->nr_refs && node_id_set_bsearch(b->index, b->nr_refs, node->node_id) >= 0;
    } else if (const WexilNodeReference *slot = dst_list ? nullptr : slot_of(dst, fs_dst)) {
        theirs = slot->dst == node;
        theirs_other = slot->dst && slot->dst != node;
    }

    if (ours && !theirs && !list) {
        // The other side is a half link of this load: the reference stands.
        if (ref_out) *ref_out = slot_of(node, fs);
        return WEXIL_EEXIST;
    }
    if (ours && list) {
        // What the insert with reorder does with a reference it finds, on
        // this side only: the other side holds it or will (a half link).
        WexilNodeReferences *a = list_of(node, fs);
        ptrdiff_t i = fast_linear_search_references(a->refs, a->nr_refs, dst);
        if (i < 0) return WEXIL_EGENERAL;
        ptrdiff_t at = i;
        if (i != pos) {
            if (int r = references_move(node, fs, i, pos)) return r;
            at = normalize_index(pos, a->nr_refs);
        }
        if (ref_out) *ref_out = &a->refs[at];
        return 0;
    }
    if (ours || (theirs && !list)) return ordinary();
    if (theirs) {
        // A half link that this record completes: node's side goes to pos,
        // with the metadata the other slot holds.
        int err = ensure_storage(node, fs);
        if (err) return err;
        WexilNodeReferences *a = list_of(node, fs);
        ptrdiff_t pa = index_insert_pos(a, dst_id);
        if (pa < 0) return WEXIL_EGENERAL;
        if ((err = refs_reserve(a, pos, fs))) return err;
        WexilFields *meta = nullptr;
        if (dst_list) {
            // Looked up after the storage: on one node it may have moved.
            const WexilNodeReferences *b = list_of(dst, fs_dst);
            ptrdiff_t i = fast_linear_search_references(b->refs, b->nr_refs, node);
            if (i >= 0) meta = b->refs[i].meta;
        } else {
            meta = slot_of(dst, fs_dst)->meta;
        }
        index_insert(a, static_cast<size_t>(pa), dst_id);
        WexilNodeReference *ref;
        write_refs(a, pos, dst, &ref);
        ref->meta = meta;
        if (ref_out) *ref_out = ref;
        return 0;
    }
    // A new reference. Replacing a single field's reference removes one that
    // may be a half link still: the caller writes those first.
    if (ours_other || theirs_other) return WEXIL_EINPROGRESS;
    if (!dst_list) return ordinary();
    int err = ensure_storage(node, fs);
    if (err) return err;
    if (list) {
        WexilNodeReferences *a = list_of(node, fs);
        ptrdiff_t pa = index_insert_pos(a, dst_id);
        if (pa < 0) return WEXIL_EGENERAL;
        if ((err = refs_reserve(a, pos, fs))) return err;
        index_insert(a, static_cast<size_t>(pa), dst_id);
        write_refs(a, pos, dst, ref_out);
    } else {
        write_ref(slot_of(node, fs), dst, ref_out);
    }
    *deferred = fs_dst;
    return 0;
}

int refs_append_links(WexilDb *db, WexilNode *dst, const WexilFieldSchema *fs_dst, WexilRefLink *links, size_t n,
                      uint32_t *ids, WexilRefSrcFn src_of, void *ctx) noexcept {
    wexil_assert(fs_dst->type == WEXIL_FIELD_TYPE_REFERENCES);
    wexil_mark_node_changed(db, dst);
    if (int err = ensure_storage(dst, fs_dst)) return err;
    WexilNodeReferences *refs = list_of(dst, fs_dst);
    const size_t nr = refs->nr_refs;
    auto present = [refs, nr](uint32_t id) { return nr && node_id_set_bsearch(refs->index, nr, id) >= 0; };
    auto src = [src_of, ctx](WexilRefLink *link) {
        if (!link->src) link->src = src_of(ctx, link->src_id);
        return link->src;
    };
    size_t m = 0;
    bool sorted = true;
    for (size_t k = 0; k < n; k++) {
        const uint32_t id = links[k].src_id;
        if (present(id)) {
            // Written from this side already (its record came in the same
            // batch); the slot still lacks the container the source side made.
            if (links[k].meta) {
                ptrdiff_t i = fast_linear_search_references(refs->refs, nr, src(&links[k]));
                if (i >= 0 && !refs->refs[i].meta) refs->refs[i].meta = links[k].meta;
            }
            links[k].src_id = 0; // not appended (no node has id 0)
            continue;
        }
        if (m && ids[m - 1] >= id) sorted = false;
        ids[m++] = id;
    }
    if (m == 0) return 0;
    if (nr + m > UINT32_MAX) return WEXIL_ENOBUFS;
    // The sources first, so that a shortage leaves the list as it was.
    for (size_t k = 0; k < n; k++)
        if (links[k].src_id && !src(&links[k])) return WEXIL_EGENERAL;
    if (int err = refs_make_room_ahead(refs, nr + m, fs_dst)) return err;
    if (!sorted) std::sort(ids, ids + m);
    bool unique = true;
    for (size_t k = 1; k < m && unique; k++) unique = ids[k - 1] != ids[k];

    if (!unique) {
        // One source twice (a damaged dump can name a node twice): one by
        // one, into the room made for all.
        for (size_t k = 0; k < n; k++) {
            if (!links[k].src_id) continue;
            const ptrdiff_t p = index_insert_pos(refs, links[k].src_id);
            if (p < 0) continue;
            index_insert(refs, static_cast<size_t>(p), links[k].src_id);
            WexilNodeReference *ref;
            write_refs(refs, -1, links[k].src, &ref);
            ref->meta = links[k].meta;
        }
        return 0;
    }
    WexilNodeReference *out = refs->refs + nr;
    for (size_t k = 0; k < n; k++) {
        if (!links[k].src_id) continue;
        *out++ = WexilNodeReference{links[k].src, links[k].meta};
    }
    // The two sorted runs merged from the back, in place.
    uint32_t *index = refs->index;
    size_t i = nr, j = m, w = nr + m;
    while (j) {
        if (i && index[i - 1] > ids[j - 1])
            index[--w] = index[--i];
        else
            index[--w] = ids[--j];
    }
    refs->nr_refs = static_cast<uint32_t>(nr + m);
    return 0;
}

void refs_drop_half_link(WexilDb *db, const WexilFieldSchema *fs_dst, WexilNode *dst, WexilNode *src,
                         WexilFields *meta) noexcept {
    const WexilFieldSchema *fs_src = get_edge_dst_fs(db, &fs_dst->edge_constraint);
    if (!src) return;
    uint8_t *p = field_storage(&src->fields, fs_src);
    if (!p) return;
    // The container was shared for a second slot that never came: it goes
    // with this one.
    if (meta) meta->data &= ~uintptr_t{WEXIL_FIELDS_DATA_TAG_SHARED};
    EdgeFieldConstraint *efc = mutable_efc(fs_src);
    if (fs_src->type == WEXIL_FIELD_TYPE_REFERENCES) {
        auto *refs = reinterpret_cast<WexilNodeReferences *>(p);
        if (!refs->nr_refs) return;
        const ptrdiff_t id_pos = node_id_set_bsearch(refs->index, refs->nr_refs, dst->node_id);
        if (id_pos < 0) return;
        const ptrdiff_t i = fast_linear_search_references(refs->refs, refs->nr_refs, dst);
        if (i >= 0) del_multi_ref(db, src, efc, refs, static_cast<size_t>(i), id_pos);
    } else {
        auto *slot = reinterpret_cast<WexilNodeReference *>(p);
        if (slot->dst != dst) return;
        take_single(db, slot, efc);
        if (is_dependent(efc)) queue_expiry(db, src);
    }
}

int refs_reserve_more(WexilNode *node, const WexilFieldSchema *fs, size_t n) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_REFERENCES) return WEXIL_EINVAL;
    if (int err = ensure_storage(node, fs)) return err;
    WexilNodeReferences *refs = list_of(node, fs);
    const size_t want = size_t{refs->nr_refs} + n;
    if (want > UINT32_MAX) return WEXIL_ENOBUFS;
    if (want <= list_cap(refs)) return 0;
    return refs_make_room(refs, want, fs);
}
