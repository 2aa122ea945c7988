/*
 * The C side of the host's layout check. A record the host reads gets a
 * RECORD row and a MEMBER row per member it reads; the Zig table in main.zig
 * lists the same rows with the expected numbers.
 */
#include "layout.h"

#include <wexil/wexil.h>

/* The # operator turns the argument into text exactly as written, so the row carries the C
   spelling of the type, and T must be a name that is valid without further keywords, as a typedef
   is. The third column holds the alignment here, where member rows hold an offset. */
#define RECORD(T) {#T, NULL, _Alignof(T), sizeof(T)}
/* The operand of sizeof is not evaluated, so the null pointer is never followed and no object of
   type T is needed. Bit-fields cannot be listed, since neither offsetof nor sizeof accepts one.
   With 8-byte pointers and size_t, MEMBER(struct host_layout, size) would give offset 24 and size
   8. */
#define MEMBER(T, m) {#T, #m, offsetof(T, m), sizeof(((T *)0)->m)}

/* All values are constant expressions, so the table is filled at compile time for the target being
   built, and renaming or removing a listed member breaks the build here. A new member gets no row
   by itself; it shows only if it changes the record's size or alignment, or moves or resizes a
   listed member. Each record row comes directly before the rows of its members. */
static const struct host_layout rows[] = {
    RECORD(EdgeFieldConstraint),
    MEMBER(EdgeFieldConstraint, flags),
    MEMBER(EdgeFieldConstraint, inverse_field),
    MEMBER(EdgeFieldConstraint, dst_node_type),
    MEMBER(EdgeFieldConstraint, fields_schema),

    RECORD(WexilFieldSchemaSmb),
    MEMBER(WexilFieldSchemaSmb, len),

    RECORD(WexilFieldSchemaString),
    MEMBER(WexilFieldSchemaString, fixed_len),

    RECORD(WexilFieldSchema),
    MEMBER(WexilFieldSchema, field),
    MEMBER(WexilFieldSchema, type),
    MEMBER(WexilFieldSchema, smb),
    MEMBER(WexilFieldSchema, string),
    MEMBER(WexilFieldSchema, edge_constraint),
    MEMBER(WexilFieldSchema, alias_index),

    RECORD(WexilNodeReference),
    MEMBER(WexilNodeReference, dst),
    MEMBER(WexilNodeReference, meta),

    RECORD(WexilNodeReferences),
    MEMBER(WexilNodeReferences, nr_refs),
    MEMBER(WexilNodeReferences, offset),
    MEMBER(WexilNodeReferences, reserved),
    MEMBER(WexilNodeReferences, refs),
    MEMBER(WexilNodeReferences, index),

    RECORD(wexil_string),
    MEMBER(wexil_string, hdr),
    MEMBER(wexil_string, emb),
    MEMBER(wexil_string, p),

    RECORD(WexilHash128),
    MEMBER(WexilHash128, low),
    MEMBER(WexilHash128, high),

    RECORD(queue_ring),
    MEMBER(queue_ring, buf),
    MEMBER(queue_ring, elem_size),
    MEMBER(queue_ring, nr_slots),
    MEMBER(queue_ring, write_i),
    MEMBER(queue_ring, read_i),

    RECORD(backoff_timeout),
    MEMBER(backoff_timeout, t_min),
    MEMBER(backoff_timeout, t_max),
    MEMBER(backoff_timeout, factor),
    MEMBER(backoff_timeout, attempt),
    MEMBER(backoff_timeout, rnd_state),

    RECORD(WexilTraverseMeta),
    MEMBER(WexilTraverseMeta, edge_meta),
    MEMBER(WexilTraverseMeta, depth),

    RECORD(WexilTraverseCb),
    MEMBER(WexilTraverseCb, head_cb),
    MEMBER(WexilTraverseCb, head_arg),
    MEMBER(WexilTraverseCb, node_cb),
    MEMBER(WexilTraverseCb, node_arg),
    MEMBER(WexilTraverseCb, child_cb),
    MEMBER(WexilTraverseCb, child_arg),

    RECORD(WexilDbStats),
    MEMBER(WexilDbStats, size),
    MEMBER(WexilDbStats, nr_holders),
    MEMBER(WexilDbStats, nr_types),
    MEMBER(WexilDbStats, nr_nodes),
    MEMBER(WexilDbStats, nr_blocks),
    MEMBER(WexilDbStats, total_bytes),
    MEMBER(WexilDbStats, mapped_bytes),
    MEMBER(WexilDbStats, bytes),

    RECORD(WexilSnapshotFile),
    MEMBER(WexilSnapshotFile, name),
    MEMBER(WexilSnapshotFile, type),
    MEMBER(WexilSnapshotFile, kind),
    MEMBER(WexilSnapshotFile, save),
    MEMBER(WexilSnapshotFile, first_id),
    MEMBER(WexilSnapshotFile, last_id),
    MEMBER(WexilSnapshotFile, size),
    MEMBER(WexilSnapshotFile, hash),

    RECORD(WexilSnapshotPlan),
    MEMBER(WexilSnapshotPlan, generation),
    MEMBER(WexilSnapshotPlan, nr_files),
    MEMBER(WexilSnapshotPlan, files),

    RECORD(WexilFindCb),
    MEMBER(WexilFindCb, node_cb),
    MEMBER(WexilFindCb, node_arg),
    MEMBER(WexilFindCb, fields),
    MEMBER(WexilFindCb, skip),
    MEMBER(WexilFindCb, offset),
    MEMBER(WexilFindCb, limit),
};

/* count is written unconditionally and must not be NULL. The number comes from the array itself,
   so adding a row needs no other change in this function. */
const struct host_layout *host_layout_rows(size_t *count) {
    *count = sizeof(rows) / sizeof(rows[0]);
    /* The table and its strings have static storage: the pointer stays valid for the whole run,
       every call returns the same one, and the caller must not free it. */
    return rows;
}
