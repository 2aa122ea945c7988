// Edge metadata: the field container of a two-way reference, created on the
// first metadata write, shared by both slots of the reference and freed by
// whichever slot lets go of it last.
//
// Containers come from the database's block pool at their exact size (the
// header and one map entry per field, rounded up to 8): edge metadata is a
// record per edge, and the heap's size classes would round most of them up
// by a half.
#include <cstring>

#include "base/common.hpp"
#include "mem/blockpool.hpp"
#include "store/change_marks.hpp"
#include "store/db.hpp"
#include "store/fast_linear_search.hpp"
#include "store/fields_ref.hpp"
#include "store/node.hpp"
#include "store/stats.hpp"
#include "store/types.hpp"

namespace {

inline size_t meta_block_bytes(size_t nr_fields) { return meta_container_request(nr_fields); }
// A zeroed container; the few beyond the pool's sizes (edge schemas of some
// 250 fields) are heap blocks.
WexilFields *meta_alloc(WexilDb *db, size_t bytes) {
    if (bytes > BLOCKPOOL_MAX_BYTES) return static_cast<WexilFields *>(wexil_calloc(1, bytes));
    void *p = blockpool_get(&db->blocks, bytes);
    if (p) memset(p, 0, bytes);
    return static_cast<WexilFields *>(p);
}
void meta_free(WexilDb *db, WexilFields *meta, size_t bytes) {
    if (bytes > BLOCKPOOL_MAX_BYTES)
        wexil_free(meta);
    else
        blockpool_put(&db->blocks, meta, bytes);
}

// Sizes of a field's value that the container's memory depends on.
bool same_layout(const WexilFieldSchema *a, const WexilFieldSchema *b) {
    if (a->type != b->type) return false;
    if (!field_type_valid(a->type)) return true;
    switch (field_kind(a->type).sizing) {
    case FIELD_SIZE_SMB: return a->smb.len == b->smb.len;
    case FIELD_SIZE_STRING: return a->string.fixed_len == b->string.fixed_len;
    default: return true;
    }
}

// The edge schema of efc for metadata access. When both sides of the pair
// declare an edge schema, each side reads and frees the one container with its
// own; differing layouts would free one kind of value as another, so such
// metadata is refused (null, *err WEXIL_EINTYPE). Null with *err 0: no schema.
WexilFieldsSchema *meta_schema(WexilDb *db, EdgeFieldConstraint *efc, int *err) {
    *err = 0;
    WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, efc);
    if (!efs || (efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED)) return efs;
    WexilTypeEntry *te = wexil_get_type_by_index(db, efc->dst_node_type);
    WexilFieldSchema *inv = te ? wexil_get_fs_by_te_field(te, efc->inverse_field) : nullptr;
    if (!inv) return efs;
    const WexilFieldsSchema *other = inv->edge_constraint.fields_schema;
    if (!other || other == efs) return efs;
    bool same = other->nr_fields == efs->nr_fields;
    for (unsigned i = 0; same && i < efs->nr_fields; i++)
        same = same_layout(&efs->field_schemas[i], &other->field_schemas[i]);
    if (same) return efs;
    *err = WEXIL_EINTYPE;
    return nullptr;
}

// Gives ref its container. 0 also when the edge schema has no fields (ref->meta
// stays null then); WEXIL_ENOMEM, or the refusal of meta_schema.
int ensure_ref_meta(WexilDb *db, WexilNode *node, WexilNodeReference *ref, EdgeFieldConstraint *efc) {
    int err;
    WexilFieldsSchema *efs = meta_schema(db, efc, &err);
    if (!efs || efs->nr_fields == 0 || ref->meta) return err;
    WexilFields *meta = meta_alloc(db, meta_block_bytes(efs->nr_fields));
    if (!meta) return WEXIL_ENOMEM;
    stats_meta_add(efs, meta);
    meta->len_nr = static_cast<uint32_t>(efs->nr_fields) << WEXIL_FIELDS_NR_FIELDS_SHIFT;
    share_fields(meta);
    ref->meta = meta;

    // The other slot of the reference.
    WexilTypeEntry *te = wexil_get_type_by_index(db, efc->dst_node_type);
    const WexilFieldSchema *fs_dst = te ? wexil_get_fs_by_te_field(te, efc->inverse_field) : nullptr;
    if (!fs_dst) DB_PANIC("dst field missing");
    // A destination side that a range load has yet to write (its list gets
    // the container with the link) has no slot to point at yet.
    uint8_t *p = field_storage(&ref->dst->fields, fs_dst);
    if (!p) return 0;
    switch (fs_dst->type) {
    case WEXIL_FIELD_TYPE_REFERENCES: {
        auto *refs = reinterpret_cast<WexilNodeReferences *>(p);
        ptrdiff_t i = fast_linear_search_references(refs->refs, refs->nr_refs, node);
        if (i >= 0) refs->refs[i].meta = meta;
        break;
    }
    case WEXIL_FIELD_TYPE_REFERENCE:
        reinterpret_cast<WexilNodeReference *>(p)->meta = meta;
        break;
    default:
        DB_PANIC("Invalid inverse field type: %d", fs_dst->type);
    }
    return 0;
}

// The metadata field `field` and its container, for the string accessors.
int meta_string_field(WexilDb *db, WexilNode *node, WexilNodeReference *ref, EdgeFieldConstraint *efc,
                      const WexilFieldSchema *fs, size_t len, wexil_string **out) {
    *out = nullptr;
    if (int err = ensure_ref_meta(db, node, ref, efc)) return err;
    if (!ref->meta) return WEXIL_EINTYPE;
    int err = WEXIL_ENOMEM;
    WexilFieldInfo *nfo = fields_ensure(ref->meta, fs, &err);
    if (!nfo) return err;
    *out = get_mutable_string(ref->meta, fs, nfo, len);
    return *out ? 0 : WEXIL_EINVAL;
}

} // namespace

void reference_meta_destroy(WexilDb *db, EdgeFieldConstraint *efc, WexilNodeReference *ref) noexcept {
    WexilFields *meta = ref->meta;
    if (!meta) return;
    ref->meta = nullptr;
    if (fields_is_shared(meta)) {
        // The other slot is now the only holder.
        meta->data &= ~uintptr_t{WEXIL_FIELDS_DATA_TAG_SHARED};
        return;
    }
    WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, efc);
    for (unsigned i = 0, n = wexil_fields_nr_fields(meta); i < n; i++) {
        if (!nfo_in_use(meta->fields_map[i])) continue;
        if (efs && i < efs->nr_fields) (void)fields_del(db, nullptr, meta, &efs->field_schemas[i]);
    }
    stats_meta_release(efs, meta);
    const size_t bytes = meta_block_bytes(wexil_fields_nr_fields(meta));
    destroy_fields(meta);
    meta_free(db, meta, bytes);
}

namespace {

// Edge metadata is saved with one end of the edge, either one.
void mark_edge(WexilDb *db, WexilNode *node, const WexilNodeReference *ref) {
    wexil_mark_node_changed(db, node);
    wexil_mark_node_changed(db, ref->dst);
}

} // namespace

extern "C" WEXIL_EXPORT void wexil_fields_ensure_ref_meta(WexilDb *db, WexilNode *node, WexilNodeReference *ref,
                                                          EdgeFieldConstraint *efc) noexcept {
    if (!ref->dst) return;
    mark_edge(db, node, ref);
    (void)ensure_ref_meta(db, node, ref, efc);
}

extern "C" WEXIL_EXPORT int wexil_fields_set_reference_meta(WexilDb *db, WexilNode *node, WexilNodeReference *ref,
                                                            EdgeFieldConstraint *efc, uint8_t field,
                                                            const void *value, size_t len) noexcept {
    if (!ref->dst) return WEXIL_ENOENT;
    int err;
    WexilFieldsSchema *efs = meta_schema(db, efc, &err);
    if (err) return err;
    if (!efs || field >= efs->nr_fields) return WEXIL_EINVAL;
    const WexilFieldSchema *fs = &efs->field_schemas[field];
    // References, texts (whose setter needs a node) and aliases have no place in metadata.
    if (field_type_valid(fs->type) && !field_kind(fs->type).edge_meta) return WEXIL_ENOTSUP;
    mark_edge(db, node, ref);
    if ((err = ensure_ref_meta(db, node, ref, efc))) return err;
    return fields_set(nullptr, nullptr, fs, ref->meta, value, len);
}

extern "C" WEXIL_EXPORT int wexil_fields_get_reference_meta_mutable_string(WexilDb *db, WexilNode *node,
                                                                           WexilNodeReference *ref,
                                                                           EdgeFieldConstraint *efc, uint8_t field,
                                                                           size_t len, wexil_string **out) noexcept {
    *out = nullptr;
    // The dump loader reaches this with field indexes and lengths from a file:
    // a missing schema is a refusal, not a precondition.
    if (!ref->dst) return WEXIL_ENOENT;
    int err;
    WexilFieldsSchema *efs = meta_schema(db, efc, &err);
    if (err) return err;
    if (!efs || field >= efs->nr_fields) return WEXIL_EINTYPE;
    const WexilFieldSchema *fs = &efs->field_schemas[field];
    if (fs->type != WEXIL_FIELD_TYPE_STRING) return WEXIL_EINTYPE;
    if (fs->string.fixed_len && fs->string.fixed_len < len) return WEXIL_ENOBUFS;
    mark_edge(db, node, ref);
    return meta_string_field(db, node, ref, efc, fs, len, out);
}

extern "C" WEXIL_EXPORT wexil_string *wexil_fields_ensure_string2(WexilDb *db, WexilNode *node,
                                                                  EdgeFieldConstraint *efc, WexilNodeReference *ref,
                                                                  const WexilFieldSchema *fs, size_t len) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_STRING || !ref->dst) return nullptr;
    int err;
    WexilFieldsSchema *efs = meta_schema(db, efc, &err);
    if (!efs || fs->field >= efs->nr_fields) return nullptr;
    const WexilFieldSchema *own = &efs->field_schemas[fs->field];
    if (own->type != WEXIL_FIELD_TYPE_STRING) return nullptr;
    mark_edge(db, node, ref);
    wexil_string *s;
    return meta_string_field(db, node, ref, efc, own, len, &s) ? nullptr : s;
}

extern "C" WEXIL_EXPORT wexil_string *wexil_fields_get_wexil_string3(WexilNodeReference *ref,
                                                                     const WexilFieldSchema *fs) noexcept {
    return ref->meta ? wexil_fields_get_wexil_string2(ref->meta, fs) : nullptr;
}
