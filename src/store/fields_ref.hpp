// The points where the field container hands reference and references fields
// (two-way, with inverse fields and edge metadata) to the reference module,
// and what the reference and edge-metadata modules share.
#pragma once

#include <cstddef>

#include "store/fields.hpp"
#include "wexil/wexil_refs.h"

// The set dispatch for fs->type REFERENCE or REFERENCES. value is the
// destination WexilNode (for REFERENCE len >= 8 is already checked); fields is
// the container the caller named, but references always act on node->fields.
// The field may have no storage yet. Returns 0 or a negative code.
int wexil_fields_set_ref_dispatch(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, WexilFields *fields,
                                  const void *value, size_t len) noexcept;

// Empties a REFERENCE or REFERENCES field that has storage: every reference
// and its inverse go, the arrays are freed and the storage is zeroed; the
// entry stays in use. A non-zero result stops wexil_fields_destroy.
int wexil_fields_del_ref_field(WexilDb *db, WexilNode *node, WexilFields *fields,
                               const WexilFieldSchema *fs) noexcept;

// Lets go of one slot's hold on its metadata container: the first of the two
// holders only clears the shared mark, the second deletes the values and frees
// the container. ref->meta is null afterwards.
void reference_meta_destroy(WexilDb *db, EdgeFieldConstraint *efc, WexilNodeReference *ref) noexcept;

// ---- Bulk linking, for the dump loader
//
// A range load writes the side of each new reference that its record names
// at once, in the record's order, and leaves the other side, when that is a
// list, to one pass at the end of the range: links sorted by destination, each
// destination list grown once. Until that pass the database holds half links
// (the source side names the destination, the destination's list does not
// name the source yet); only the loader's own calls below see them.

// The destination side still to be written: the list gets the source of id
// src_id appended, sharing meta (null, or the container the source slot
// holds). src may be left null: refs_append_links asks the caller's src_of
// for it only when it writes the link or must find the source's slot, so
// that a link whose reference the list holds already costs no look at the
// source.
struct WexilRefLink {
    WexilNode *src;
    WexilFields *meta;
    uint32_t src_id;
};
// The source node of id src_id, which exists (ctx is the caller's).
using WexilRefSrcFn = WexilNode *(*)(void *ctx, uint32_t src_id);

// Sets node.fs -> dst (node dst_id of fs's destination type) as a loader
// restores it: at pos of a list (pos >= 0, an existing reference moves there)
// or the single field (pos < 0). Results as wexil_fields_references_insert
// with reorder (list) or wexil_fields_reference_set (single).
//
// A new reference whose other side is a list is written on node's side only
// and *deferred receives that side's field: the caller hands the link to
// refs_append_links later. A reference that the other side already holds
// while node's list does not (a half link whose record is this one) is
// completed here. may_be_half tells whether dst can be the source of a
// pending half link (its record was loaded since the caller last wrote
// them); if not, dst's list is not looked at: it cannot name node without
// node naming it, or it names node through a half link whose pending link
// then finds node's side written and brings its metadata there.
//
// WEXIL_EINPROGRESS: the write would first remove a reference; the caller
// writes its pending links and then uses the ordinary operation.
// fs_dst: refs_writable_inverse of fs (null: WEXIL_EINTYPE).
int refs_load_link(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, const WexilFieldSchema *fs_dst,
                   ptrdiff_t pos, WexilNode *dst, uint32_t dst_id, bool may_be_half, WexilNodeReference **ref_out,
                   const WexilFieldSchema **deferred) noexcept;

// The inverse field of fs (a field of type src_type) as the writers accept
// it, in te_dst (fs's destination type, null when not registered): null
// when the pair is not mutual. A loader looks it up once per list.
const WexilFieldSchema *refs_writable_inverse(WexilTypeEntry *te_dst, uint16_t src_type,
                                              const WexilFieldSchema *fs) noexcept;

// Appends to dst's list fs_dst, in their order, the sources of n links that
// the list does not hold yet: one allocation for the list, its id index
// merged in one pass. A source it holds already gets the link's metadata
// into its slot when that has none. ids: room for n ids. 0, or WEXIL_ENOMEM
// with no source appended. src_of(ctx, id) fills in the sources it needs.
int refs_append_links(WexilDb *db, WexilNode *dst, const WexilFieldSchema *fs_dst, WexilRefLink *links, size_t n,
                      uint32_t *ids, WexilRefSrcFn src_of, void *ctx) noexcept;

// Takes back the source side of a link to dst's list fs_dst that could not
// be appended, with its metadata, so that no half link stays behind.
void refs_drop_half_link(WexilDb *db, const WexilFieldSchema *fs_dst, WexilNode *dst, WexilNode *src,
                         WexilFields *meta) noexcept;

// Room for n more references in node's list fs (given storage if it has
// none), so that the next n inserts do not grow it. 0 or WEXIL_ENOMEM (the
// list is unchanged, and valid).
int refs_reserve_more(WexilNode *node, const WexilFieldSchema *fs, size_t n) noexcept;
