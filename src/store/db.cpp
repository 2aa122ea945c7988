// The database handle: creation, the type registry, type creation and teardown,
// and the accessors from type ids and field indexes to schemas.
#include "store/db.hpp"

#include "store/alias.hpp"
#include "base/common.hpp"
#include "store/change_marks.hpp"
#include "store/cursor.hpp"
#include "store/fields.hpp"
#include "store/node.hpp"
#include "store/stats.hpp"
#include "store/types.hpp"
#include "wexil/wexil_node.h"

int SVector_WexilTypeEntry_compare(const void *a, const void *b) noexcept {
    uint16_t ta = tagged_type_id(*static_cast<void *const *>(a));
    uint16_t tb = tagged_type_id(*static_cast<void *const *>(b));
    return static_cast<int>(ta) - static_cast<int>(tb);
}

namespace {

void *type_key(uint16_t type) { return reinterpret_cast<void *>(static_cast<uintptr_t>(type)); }

// Also releases a half-built entry: members not built yet are zero.
void type_entry_free(WexilTypeEntry *te) {
    wexil_destroy_aliases(te); // released already on teardown
    mempool_destroy(&te->nodepool);
    if (te->blocks && te->blocks->chunks) {
        for (uint32_t c = 0; c < te->blocks->nr_chunks; c++) wexil_free(te->blocks->chunks[c]);
        wexil_free(te->blocks->chunks);
    }
    change_marks_free(te->blocks);
    wexil_free(te->blocks);
    schemabuf_deinit_fields_schema(&te->ns.fields_schema);
    wexil_cursors_deinit(te);
    wexil_free(te->schema_buf);
    wexil_free(te);
}

// Undoes what a successful parse put into the save map, for a type that is
// then not registered after all: the pairs this type inserted are its node
// fields' references that were not marked to skip (a pair found present got
// the mark instead). Left behind, they would make the type's next
// registration skip both sides of each pair in every dump.
void forget_save_pairs(WexilDb *db, WexilTypeEntry *te) {
    const WexilFieldsSchema *schema = &te->ns.fields_schema;
    for (size_t i = 0; i < schema->nr_fields; i++) {
        const WexilFieldSchema *fs = &schema->field_schemas[i];
        if (fs->type != WEXIL_FIELD_TYPE_REFERENCE && fs->type != WEXIL_FIELD_TYPE_REFERENCES) continue;
        const EdgeFieldConstraint *efc = &fs->edge_constraint;
        if (efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP) continue;
        ref_save_map_remove_key(&db->ref_save_map, ref_save_map_key(te->type, efc->dst_node_type,
                                                                    static_cast<uint8_t>(i), efc->inverse_field));
    }
}

// A two-way field of src_type names its inverse in dst: the inverse must be a
// two-way field that names it back.
bool names_back(const WexilFieldsSchema *dst, uint8_t inverse, uint16_t src_type, unsigned src_field) {
    if (inverse >= dst->nr_fields) return false;
    const WexilFieldSchema *fs = &dst->field_schemas[inverse];
    return field_type_is_ref(fs->type) && fs->edge_constraint.dst_node_type == src_type &&
           fs->edge_constraint.inverse_field == src_field;
}

// Every pair a new type takes part in, checked as far as both of its types are
// registered: a type registered later is checked against this one then.
int check_inverses(WexilDb *db, const WexilTypeEntry *te) {
    const WexilFieldsSchema *own = &te->ns.fields_schema;
    for (unsigned i = 0; i < own->nr_fields; i++) {
        const WexilFieldSchema *fs = &own->field_schemas[i];
        if (!field_type_is_ref(fs->type)) continue;
        const uint16_t dst = fs->edge_constraint.dst_node_type;
        const WexilTypeEntry *other = dst == te->type ? te : wexil_get_type_by_index(db, dst);
        if (other && !names_back(&other->ns.fields_schema, fs->edge_constraint.inverse_field, te->type, i))
            return WEXIL_EINVAL;
    }
    SVectorIterator it;
    SVector_ForeachBegin(&it, &db->types);
    while (void *word = SVector_Foreach(&it)) {
        const WexilTypeEntry *x = tagged_type_entry(word);
        if (x->type == te->type) continue;
        const WexilFieldsSchema *xs = &x->ns.fields_schema;
        for (unsigned k = 0; k < xs->nr_fields; k++) {
            const WexilFieldSchema *fs = &xs->field_schemas[k];
            if (!field_type_is_ref(fs->type) || fs->edge_constraint.dst_node_type != te->type) continue;
            if (!names_back(own, fs->edge_constraint.inverse_field, x->type, k)) return WEXIL_EINVAL;
        }
    }
    return 0;
}

// A registration that fails after its schema was parsed.
int type_entry_abandon(WexilDb *db, WexilTypeEntry *te, int err) {
    forget_save_pairs(db, te);
    type_entry_free(te);
    return err;
}

void destroy_all_cursors(WexilTypeEntry *te) {
    WexilCursor *c = WexilCursorsById::min(&te->cursors.by_id);
    while (c) {
        WexilCursor *next = WexilCursorsById::next(c);
        wexil_cursor_destroy(te, c);
        c = next;
    }
}

void delete_all_nodes(WexilDb *db, WexilTypeEntry *te) {
    // Ascending ids are ascending blocks; the successor is taken before each deletion.
    WexilNode *node = wexil_min_node(te);
    while (node) {
        WexilNode *next = wexil_next_node(te, node);
        wexil_del_node(db, te, node);
        node = next;
    }
}

void type_entry_teardown(WexilDb *db, WexilTypeEntry *te) {
    // Cursors go first so that the deletions below have none to move.
    destroy_all_cursors(te);
    delete_all_nodes(db, te);
    wexil_destroy_aliases(te);
    SVector_Remove(&db->types, type_key(te->type));
    type_entry_free(te);
}

// The expiry callbacks. A node is matched by id alone: one created after the
// entry was queued is the one deleted.
void expire_cb(WexilExpireEntry *entry) {
    WexilDb *db = entry->db;
    if (entry->node_id) {
        if (WexilTypeEntry *te = wexil_get_type_by_index(db, entry->type)) {
            if (WexilNode *node = wexil_find_node(te, entry->node_id)) wexil_del_node(db, te, node);
        }
    }
    wexil_free(entry);
}

void cancel_cb(WexilExpireEntry *entry) { wexil_free(entry); }

inline bool is_ref_type(uint8_t type) {
    return type == WEXIL_FIELD_TYPE_REFERENCE || type == WEXIL_FIELD_TYPE_REFERENCES;
}

// The inverse field named by efc, when its type is registered and it is a
// reference or references field (schemas from dump files may name others).
const WexilFieldSchema *inverse_of(WexilDb *db, const EdgeFieldConstraint *efc) {
    WexilTypeEntry *te = wexil_get_type_by_index(db, efc->dst_node_type);
    const WexilFieldSchema *fs = te ? wexil_get_fs_by_te_field(te, efc->inverse_field) : nullptr;
    return fs && is_ref_type(fs->type) ? fs : nullptr;
}

// A reference field without an edge schema of its own uses its inverse
// field's. The borrow is made here, when the second type of a pair is
// registered (te, now in the registry), for the pairs it completes: from then
// on the schema records are only read, so saves and hashes of one database
// may run side by side.
void borrow_edge_schemas(WexilDb *db, WexilTypeEntry *te) {
    SVectorIterator it;
    SVector_ForeachBegin(&it, &db->types);
    while (void *word = SVector_Foreach(&it)) {
        WexilTypeEntry *t = tagged_type_entry(word);
        WexilFieldsSchema *fsch = &t->ns.fields_schema;
        for (unsigned f = 0; f < fsch->nr_fields; f++) {
            WexilFieldSchema *fs = &fsch->field_schemas[f];
            EdgeFieldConstraint *efc = &fs->edge_constraint;
            if (!is_ref_type(fs->type) || efc->fields_schema || (efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED))
                continue;
            if (t != te && efc->dst_node_type != te->type) continue;
            const WexilFieldSchema *inv = inverse_of(db, efc);
            if (!inv) continue;
            efc->fields_schema = inv->edge_constraint.fields_schema;
            efc->flags |= EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED;
        }
    }
}

} // namespace

extern "C" WEXIL_EXPORT WexilDb *wexil_db_create(void) noexcept {
    auto *db = static_cast<WexilDb *>(wexil_calloc(1, sizeof(WexilDb)));
    if (!db) return nullptr;
    SVector_Init(&db->types, 1, SVector_WexilTypeEntry_compare);
    ref_save_map_init(&db->ref_save_map);
    wexil_expire_init(&db->expire, expire_cb, cancel_cb);
    blockpool_init(&db->blocks);
    return db;
}

extern "C" WEXIL_EXPORT void wexil_db_destroy(WexilDb *db) noexcept {
    if (!db) return;
    // Iterate over a snapshot so that entries can leave the registry meanwhile.
    SVector snapshot;
    SVector_Clone(&snapshot, &db->types, nullptr);
    SVectorIterator it;
    SVector_ForeachBegin(&it, &snapshot);
    while (void *word = SVector_Foreach(&it)) type_entry_teardown(db, tagged_type_entry(word));
    SVector_Destroy(&snapshot);
    SVector_Destroy(&db->types);
    ref_save_map_destroy(&db->ref_save_map);
    // Pending entries are dropped without deleting anything: the nodes are gone.
    wexil_expire_deinit(&db->expire);
    snapshot_base_free(db->snapshot);
    walk_state_release(&db->walk);
    node_cache_free(&db->node_cache);
    blockpool_destroy(&db->blocks);
    wexil_free(db);
}

extern "C" WEXIL_EXPORT int wexil_db_create_type(WexilDb *db, uint16_t type, const void *schema_buf,
                                                 size_t len) noexcept {
    const auto *buf = static_cast<const uint8_t *>(schema_buf);
    WexilTypeEntry *old = wexil_get_type_by_index(db, type);
    if (old && old->schema_len == len && (len == 0 || memcmp(old->schema_buf, buf, len) == 0)) return WEXIL_EEXIST;

    schemabuf_info info;
    int err = schemabuf_get_info(&info, buf, len);
    if (err) return err;
    // The block table needs at least two ids per block.
    if (info.block_capacity < 2) return WEXIL_EINVAL;
    if (info.nr_fields > WEXIL_TYPE_ENTRY_MAX_FIELDS_BYTES / sizeof(WexilFieldSchema)) return WEXIL_ENOBUFS;

    auto *te = static_cast<WexilTypeEntry *>(wexil_aligned_alloc(WEXIL_TYPE_ENTRY_SIZE, WEXIL_TYPE_ENTRY_SIZE));
    if (!te) return WEXIL_ENOMEM;
    memset(static_cast<void *>(te), 0, WEXIL_TYPE_ENTRY_HEADER + sizeof(WexilFieldSchema) * info.nr_fields);
    te->type = type;
    te->block_pool = &db->blocks;

    err = schemabuf_parse_ns(db, te, &te->ns, buf, len);
    if (err) {
        type_entry_free(te);
        return err;
    }
    // A pair that does not name itself back would be refused at its first
    // write; it is refused here instead, where the schema is the cause.
    if ((err = check_inverses(db, te))) return type_entry_abandon(db, te, err);

    te->schema_buf = static_cast<uint8_t *>(wexil_malloc(len));
    if (!te->schema_buf) {
        return type_entry_abandon(db, te, WEXIL_ENOMEM);
    }
    memcpy(te->schema_buf, buf, len);
    te->schema_len = len;

    uint32_t capacity = static_cast<uint32_t>(info.block_capacity);
    uint32_t nr_blocks = UINT32_MAX / capacity;
    uint32_t nr_chunks = nr_blocks / WEXIL_BLOCKS_PER_CHUNK + (nr_blocks % WEXIL_BLOCKS_PER_CHUNK != 0);
    te->blocks = static_cast<WexilTypeBlocks *>(wexil_calloc(1, sizeof(WexilTypeBlocks)));
    if (te->blocks) {
        te->blocks->nr_chunks = nr_chunks;
        te->blocks->chunks = static_cast<rb_root **>(wexil_calloc(nr_chunks, sizeof(rb_root *)));
    }
    if (!te->blocks || !te->blocks->chunks) {
        return type_entry_abandon(db, te, WEXIL_ENOMEM);
    }
    te->blocks->block_capacity = capacity;
    te->blocks->block_div = wexil_block_div(capacity);
    te->blocks->len = nr_blocks;

    if (wexil_init_aliases(te) != 0) {
        return type_entry_abandon(db, te, WEXIL_ENOMEM);
    }

    mempool_init2(&te->nodepool, 2 * 1024 * 1024, wexil_node_obj_size(te->ns.fields_schema.nr_fields), 8, 0x42);

    if (wexil_cursors_init(te) != 0) {
        return type_entry_abandon(db, te, WEXIL_ENOMEM);
    }

    te->blocks->stats.bytes[WEXIL_STATS_TYPES] = type_fixed_bytes(te);
    te->registered = static_cast<uint32_t>(SVector_Size(&db->types));
    void *word = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(te) | type);
    if (SVector_InsertFast(&db->types, word)) DB_PANIC("Schema update not supported");
    if (db->snapshot) {
        // Without marks every block of the type counts as changed, which is
        // what a type the last snapshot did not have needs anyway.
        (void)change_marks_start(te->blocks);
        wexil_mark_common_changed(db);
    }
    borrow_edge_schemas(db, te);
    return 0;
}

extern "C" WEXIL_EXPORT WexilTypeEntry *wexil_get_type_by_index(WexilDb *db, uint16_t type) noexcept {
    void *word = SVector_Search(&db->types, type_key(type));
    return word ? tagged_type_entry(word) : nullptr;
}

extern "C" WEXIL_EXPORT WexilTypeEntry *wexil_get_type_by_node(WexilDb *db, const WexilNode *node) noexcept {
    WexilTypeEntry *te = wexil_get_type_by_index(db, node->type);
    wexil_assert(te);
    return te;
}

extern "C" WEXIL_EXPORT uint16_t wexil_get_type_id(const WexilTypeEntry *te) noexcept { return te->type; }

extern "C" WEXIL_EXPORT uint32_t wexil_get_block_capacity(const WexilTypeEntry *te) noexcept {
    return te->blocks->block_capacity;
}

extern "C" WEXIL_EXPORT WexilNodeSchema *wexil_get_ns_by_te(WexilTypeEntry *te) noexcept { return &te->ns; }

extern "C" WEXIL_EXPORT unsigned wexil_get_nr_fields(const WexilFieldsSchema *fields_schema) noexcept {
    return fields_schema->nr_fields;
}

extern "C" WEXIL_EXPORT WexilFieldsSchema *wexil_get_fields_schema_by_te(WexilTypeEntry *te) noexcept {
    return &te->ns.fields_schema;
}

extern "C" WEXIL_EXPORT WexilFieldSchema *get_fs_by_fields_schema_field(WexilFieldsSchema *fields_schema,
                                                                        uint8_t field) noexcept {
    return field < fields_schema->nr_fields ? &fields_schema->field_schemas[field] : nullptr;
}

extern "C" WEXIL_EXPORT WexilFieldSchema *wexil_get_fs_by_te_field(WexilTypeEntry *te, uint8_t field) noexcept {
    return get_fs_by_fields_schema_field(&te->ns.fields_schema, field);
}

extern "C" WEXIL_EXPORT WexilFieldSchema *wexil_get_fs_by_ns_field(WexilNodeSchema *ns, uint8_t field) noexcept {
    return get_fs_by_fields_schema_field(&ns->fields_schema, field);
}

extern "C" WEXIL_EXPORT WexilFieldSchema *wexil_get_fs_by_node(WexilDb *db, const WexilNode *node,
                                                               uint8_t field) noexcept {
    return wexil_get_fs_by_te_field(wexil_get_type_by_node(db, node), field);
}

extern "C" WEXIL_EXPORT uint8_t wexil_get_fs_type(const WexilFieldSchema *fs) noexcept { return fs->type; }

extern "C" WEXIL_EXPORT EdgeFieldConstraint *wexil_get_edge_field_constraint(WexilFieldSchema *fs) noexcept {
    if (field_type_is_ref(fs->type)) return &fs->edge_constraint;
    return nullptr;
}

extern "C" WEXIL_EXPORT WexilFieldsSchema *wexil_get_edge_field_fields_schema(WexilDb *db,
                                                                              EdgeFieldConstraint *efc) noexcept {
    if (efc->fields_schema) return efc->fields_schema;
    if (efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED) return nullptr;
    // Registration borrows as soon as both types exist, so only a field whose
    // destination type is not registered gets here. Saves and hashes call
    // this from several threads at once: it reads and never stores.
    const WexilFieldSchema *inv = inverse_of(db, efc);
    return inv ? inv->edge_constraint.fields_schema : nullptr;
}
