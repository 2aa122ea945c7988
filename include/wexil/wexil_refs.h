/*
 * Two-way references between nodes, their edge metadata, node id sets and the
 * four-probe linear searches.
 *
 * A reference field holds one WexilNodeReference; a references field holds a
 * WexilNodeReferences list with a sorted id index. Every reference is two-way:
 * the field's edge_constraint names the destination type (dst_node_type) and
 * the field of that type holding the other side (inverse_field), and every
 * write or removal here changes both nodes in the same call. A reference field
 * whose inverse field is missing, is not a reference or references field, or
 * does not name this field back (its own dst_node_type and inverse_field) is
 * refused with WEXIL_EINTYPE by every writer, before anything changes.
 *
 * Failed writers: "nothing changes" below means no reference, index or
 * metadata changes. A writer that gave one side's field its storage before
 * the other side's could not be given keeps that storage, empty (storage is
 * never given back, wexil_fields.h), which the field's hash tells apart from
 * a field without storage.
 *
 * Dependent fields (EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT): when such a field
 * loses a reference (a reference field: any removal; a references field: the
 * removal that leaves it empty), its owner is queued for expiry at time 0, so
 * the next wexil_db_expire_tick() deletes it. A node that is given a new
 * reference in the same call that removes its previous one is not queued.
 *
 * Lifetimes: a WexilNodeReference or WexilNodeReferences pointer into a node's
 * data block stays valid until a field of that node next receives storage; a
 * pointer into a list's reference array (refs, a slot of it) or its id index
 * stays valid until that list next changes. Arrays belong to the field: never
 * free them.
 *
 * Edge metadata: a reference may carry a small WexilFields container laid out
 * by the field's edge fields schema (wexil_get_edge_field_fields_schema). Both
 * slots of the two-way reference point to the same container (meta); it is
 * created on the first metadata write and freed when the reference goes.
 */
#ifndef WEXIL_REFS_H
#define WEXIL_REFS_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"
#include "wexil_fields.h"
#include "wexil_string.h"

WEXIL_BEGIN_DECLS

/* One reference (16 bytes): both members NULL in an empty slot. */
typedef struct WexilNodeReference {
    WexilNode *dst;
    WexilFields *meta; /* shared edge-metadata container, or NULL */
} WexilNodeReference;

/*
 * The value of a references field (24 bytes). refs[0 .. nr_refs-1] are the
 * references in the field's order, each destination at most once. The array's
 * allocation begins `offset` slots before refs (front slack left by removing
 * the first reference). index holds the destinations' node ids, sorted
 * ascending, exactly nr_refs of them (it may be NULL while nr_refs is 0).
 * reserved is not used by the library and stays 0.
 */
typedef struct WexilNodeReferences {
    uint32_t nr_refs;
    uint16_t offset;
    uint16_t reserved;
    WexilNodeReference *refs;
    uint32_t *index;
} WexilNodeReferences;

/* ---- References ----------------------------------------------------------- */

/*
 * The slot of a reference field (possibly empty), or NULL when fs is not a
 * reference field, its index is beyond the node's fields or it has no storage.
 */
WEXIL_EXPORT WexilNodeReference *wexil_fields_get_reference(WexilDb *db, WexilNode *node,
                                                            const WexilFieldSchema *fs) WEXIL_NOEXCEPT;
/* The list of a references field, or NULL in the same cases. */
WEXIL_EXPORT WexilNodeReferences *wexil_fields_get_references(WexilDb *db, WexilNode *node,
                                                              const WexilFieldSchema *fs) WEXIL_NOEXCEPT;
/*
 * Makes the reference field fs_src of src point to dst, and dst's inverse
 * field point back. The previous reference of src (and, for a single inverse
 * field, of dst) is removed on both of its sides first, with its metadata.
 * fs_src must be a reference field and dst of its dst_node_type (checked by
 * assertion). *ref_out (when ref_out is not NULL) receives src's slot.
 * Returns 0; WEXIL_EINVAL when src == dst; WEXIL_EINTYPE for an unusable
 * inverse field; WEXIL_EEXIST when the inverse is a references field that
 * already holds src (nothing changes); WEXIL_ENOBUFS or WEXIL_ENOMEM when no
 * storage can be given (nothing changes).
 */
WEXIL_EXPORT int wexil_fields_reference_set(WexilDb *db, WexilNode *src, const WexilFieldSchema *fs_src,
                                            WexilNode *dst, WexilNodeReference **ref_out) WEXIL_NOEXCEPT;
/*
 * Inserts dst into the references field fs of node at position `index` (-1 or
 * any index >= nr_refs: at the end; index 0 reuses front slack). dst's inverse
 * field gets node appended (a list) or set (a single field, whose previous
 * reference is removed first). When dst is already there: with reorder 0,
 * WEXIL_EEXIST and *ref_out = its slot; with reorder != 0 it is moved to
 * `index` as wexil_fields_references_move() does (its result is returned).
 * *ref_out (when ref_out is not NULL) receives the slot of dst.
 * Returns 0; WEXIL_EINVAL when fs is not a references field, te_dst is not
 * dst's type or not the field's dst_node_type, index < -1 for a new reference,
 * or node == dst through a field that is its own inverse; WEXIL_EINTYPE for an
 * unusable inverse field; WEXIL_EEXIST; WEXIL_EGENERAL when the id index and
 * the array disagree; WEXIL_ENOBUFS, WEXIL_ENOMEM (nothing changes).
 */
WEXIL_EXPORT int wexil_fields_references_insert(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                                ptrdiff_t index, int reorder, WexilTypeEntry *te_dst,
                                                WexilNode *dst, WexilNodeReference **ref_out) WEXIL_NOEXCEPT;
/*
 * Bulk load: appends the nodes ids[0 .. n-1] of te_dst, in that order, to the
 * references field fs of node, creating missing destination nodes empty
 * (wexil_upsert_node). Ids already in the field, id 0 and ids no node can
 * have are skipped. Capacity for n references is reserved first.
 * Returns 0; WEXIL_EINVAL when fs is not a references field, te_dst is not its
 * dst_node_type, or ids names node itself through a field that is its own
 * inverse (nothing changes); WEXIL_EINTYPE for an unusable inverse field;
 * WEXIL_ENOBUFS or WEXIL_ENOMEM (the ids before the failing one stay added).
 */
WEXIL_EXPORT int wexil_fields_references_insert_tail_wupsert(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                                             WexilTypeEntry *te_dst, const uint32_t *ids,
                                                             size_t n) WEXIL_NOEXCEPT;
/*
 * Moves the reference at `from` to `to`, shifting those between. A negative
 * index counts from the end (-1 is the last). The id index and the other side
 * do not change. Returns 0; WEXIL_EINTYPE when fs is not a references field;
 * WEXIL_EINVAL when the field has no storage or an index is out of range.
 */
WEXIL_EXPORT int wexil_fields_references_move(WexilNode *node, const WexilFieldSchema *fs, ptrdiff_t from,
                                              ptrdiff_t to) WEXIL_NOEXCEPT;
/* Exchanges two references (with their metadata). Returns 0, WEXIL_EINTYPE,
 * or WEXIL_EINVAL (no storage, a or b not below nr_refs). */
WEXIL_EXPORT int wexil_fields_references_swap(WexilNode *node, const WexilFieldSchema *fs, size_t a,
                                              size_t b) WEXIL_NOEXCEPT;
/*
 * Makes room for n references in all (array and id index); nothing shrinks.
 * Returns the field's nr_refs. fs must be a references field (anything else
 * stops the process). Running out of memory only leaves the room smaller.
 */
WEXIL_EXPORT uint32_t wexil_fields_prealloc_refs(WexilNode *node, const WexilFieldSchema *fs, size_t n) WEXIL_NOEXCEPT;
/*
 * Removes the reference to node dst_id (of the field's dst_node_type) from the
 * references field fs, on both sides, with its metadata. Returns 0, also when
 * dst_id is not referenced, names no node or its type is not registered;
 * WEXIL_EINTYPE when fs is not a references field; WEXIL_ENOENT when the field
 * has no storage.
 */
WEXIL_EXPORT int wexil_fields_del_ref(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                      uint32_t dst_id) WEXIL_NOEXCEPT;
/*
 * Removes every reference of the references field fs (last to first, each on
 * both sides) and frees the id index; the array keeps its allocation. Returns
 * the emptied list, or NULL when fs is not a references field or has no storage.
 */
WEXIL_EXPORT WexilNodeReferences *wexil_fields_clear_references(WexilDb *db, WexilNode *node,
                                                                const WexilFieldSchema *fs) WEXIL_NOEXCEPT;

/* ---- Edge metadata ---------------------------------------------------------
 * ref is a slot of node (from the getters above, or an element of a list's
 * refs); efc is the edge_constraint of the field holding it; field indexes the
 * edge fields schema. Metadata fields may be null, micro buffer, string, weak
 * reference and weak references fields, with the values of wexil_fields_set().
 * A metadata string pointer stays valid until that metadata field next
 * changes or the reference is removed. */

/* Gives the reference its shared container when it has none and its edge
 * schema has fields. ref must hold a destination. */
WEXIL_EXPORT void wexil_fields_ensure_ref_meta(WexilDb *db, WexilNode *node, WexilNodeReference *ref,
                                               EdgeFieldConstraint *efc) WEXIL_NOEXCEPT;
/*
 * Sets metadata field `field` from a value. Returns 0 or the error of the
 * value (as wexil_fields_set()); WEXIL_ENOENT for an empty slot; WEXIL_EINVAL
 * when there is no edge schema or field is out of range; WEXIL_ENOTSUP for
 * reference, references, text and alias fields; WEXIL_ENOMEM.
 */
WEXIL_EXPORT int wexil_fields_set_reference_meta(WexilDb *db, WexilNode *node, WexilNodeReference *ref,
                                                 EdgeFieldConstraint *efc, uint8_t field, const void *value,
                                                 size_t len) WEXIL_NOEXCEPT;
/*
 * The writable string of metadata field `field` in *out (built with len zero
 * bytes when absent, as wexil_fields_get_mutable_string()). Returns 0;
 * WEXIL_ENOENT for an empty slot; WEXIL_EINTYPE when there is no edge schema,
 * field is out of range or not a string; WEXIL_ENOBUFS when the field's fixed
 * length is below len; WEXIL_ENOMEM; WEXIL_EINVAL when the string cannot be built.
 */
WEXIL_EXPORT int wexil_fields_get_reference_meta_mutable_string(WexilDb *db, WexilNode *node,
                                                                WexilNodeReference *ref, EdgeFieldConstraint *efc,
                                                                uint8_t field, size_t len,
                                                                wexil_string **out) WEXIL_NOEXCEPT;
/* The same by field schema (fs from the edge schema), without the code: NULL
 * when fs is not a string of it, the slot is empty or nothing can be built. */
WEXIL_EXPORT wexil_string *wexil_fields_ensure_string2(WexilDb *db, WexilNode *node, EdgeFieldConstraint *efc,
                                                       WexilNodeReference *ref, const WexilFieldSchema *fs,
                                                       size_t len) WEXIL_NOEXCEPT;
/* The string record of metadata string field fs, or NULL when the reference
 * has no container, fs is beyond it or has no storage. Read the other
 * metadata kinds with wexil_fields_get_raw2(ref->meta, fs). */
WEXIL_EXPORT wexil_string *wexil_fields_get_wexil_string3(WexilNodeReference *ref,
                                                          const WexilFieldSchema *fs) WEXIL_NOEXCEPT;

/* ---- Node id sets ----------------------------------------------------------
 * A set is a heap array of distinct node ids in ascending order with a count,
 * both held by the caller. An empty set is (NULL, 0), or an array the library
 * allocated with count 0; the array comes from wexil_malloc() and friends and
 * is freed with wexil_free(). Removing the last id frees it and sets NULL. */

/* Position of id in the set, or -1 (also for an empty set). */
WEXIL_EXPORT ptrdiff_t node_id_set_bsearch(const uint32_t *ids, size_t n, uint32_t id) WEXIL_NOEXCEPT;
/* Adds id: 1 when added, 0 when present, WEXIL_ENOMEM (set unchanged). Grows
 * the array only when its usable size is exhausted. */
WEXIL_EXPORT int node_id_set_add(uint32_t **ids, size_t *n, uint32_t id) WEXIL_NOEXCEPT;
/* Removes id: 1 when removed, 0 when absent. Never reallocates. */
WEXIL_EXPORT int node_id_set_remove(uint32_t **ids, size_t *n, uint32_t id) WEXIL_NOEXCEPT;

/* ---- Linear search ---------------------------------------------------------
 * Unsorted arrays, probed four positions per pass (from both ends and from the
 * middle outward); the index of the first probe that matches, or -1. For a key
 * present more than once that need not be the lowest index. */

WEXIL_EXPORT ptrdiff_t fast_linear_search_uint32(const uint32_t *a, size_t n, uint32_t v) WEXIL_NOEXCEPT;
WEXIL_EXPORT ptrdiff_t fast_linear_search_node_id(const uint32_t *ids, size_t n, uint32_t id) WEXIL_NOEXCEPT;
/* Nodes compared by node id. */
WEXIL_EXPORT ptrdiff_t fast_linear_search_node(WexilNode *const *nodes, size_t n, const WexilNode *key) WEXIL_NOEXCEPT;
/* References compared by destination pointer. */
WEXIL_EXPORT ptrdiff_t fast_linear_search_references(const WexilNodeReference *refs, size_t n,
                                                     const WexilNode *dst) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_REFS_H */
