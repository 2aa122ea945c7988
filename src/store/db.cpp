// The database handle: creation, the type registry, type creation and teardown,
// and the accessors from type ids, nodes and field indexes to schemas.
#include "store/db.hpp"

#include "base/common.hpp"
#include "store/fields.hpp"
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
    wexil_free(te->blocks);
    schemabuf_deinit_fields_schema(&te->ns.fields_schema);
    wexil_cursors_deinit(te);
    wexil_free(te->schema_buf);
    wexil_free(te);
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

} // namespace

extern "C" WEXIL_EXPORT WexilDb *wexil_db_create(void) noexcept {
    auto *db = static_cast<WexilDb *>(wexil_calloc(1, sizeof(WexilDb)));
    if (!db) return nullptr;
    SVector_Init(&db->types, 1, SVector_WexilTypeEntry_compare);
    ref_save_map_init(&db->ref_save_map);
    wexil_expire_init(&db->expire, expire_cb, cancel_cb);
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

    err = schemabuf_parse_ns(db, te, &te->ns, buf, len);
    if (err) {
        type_entry_free(te);
        return err;
    }

    te->schema_buf = static_cast<uint8_t *>(wexil_malloc(len));
    if (!te->schema_buf) {
        type_entry_free(te);
        return WEXIL_ENOMEM;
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
        type_entry_free(te);
        return WEXIL_ENOMEM;
    }
    te->blocks->block_capacity = capacity;
    te->blocks->block_div = wexil_block_div(capacity);
    te->blocks->len = nr_blocks;

    if (wexil_init_aliases(te) != 0) {
        type_entry_free(te);
        return WEXIL_ENOMEM;
    }

    mempool_init2(&te->nodepool, 2 * 1024 * 1024, wexil_node_obj_size(te->ns.fields_schema.nr_fields), 8, 0x42);

    if (wexil_cursors_init(te) != 0) {
        type_entry_free(te);
        return WEXIL_ENOMEM;
    }

    void *word = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(te) | type);
    if (SVector_InsertFast(&db->types, word)) DB_PANIC("Schema update not supported");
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
    if (fs->type == WEXIL_FIELD_TYPE_REFERENCE || fs->type == WEXIL_FIELD_TYPE_REFERENCES) return &fs->edge_constraint;
    return nullptr;
}

extern "C" WEXIL_EXPORT WexilFieldsSchema *wexil_get_edge_field_fields_schema(WexilDb *db,
                                                                              EdgeFieldConstraint *efc) noexcept {
    if (efc->fields_schema) return efc->fields_schema;
    if (efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED) return nullptr;
    WexilTypeEntry *dst_te = wexil_get_type_by_index(db, efc->dst_node_type);
    wexil_assert(dst_te);
    WexilFieldSchema *dst_fs = wexil_get_fs_by_te_field(dst_te, efc->inverse_field);
    wexil_assert(dst_fs);
    wexil_assert(dst_fs->type == WEXIL_FIELD_TYPE_REFERENCE || dst_fs->type == WEXIL_FIELD_TYPE_REFERENCES);
    efc->fields_schema = dst_fs->edge_constraint.fields_schema;
    efc->flags |= EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED;
    return efc->fields_schema;
}

extern "C" WEXIL_EXPORT bool wexil_is_valid_field_type(unsigned type) noexcept { return type < 10; }

extern "C" WEXIL_EXPORT const char *wexil_str_field_type(unsigned type) noexcept {
    static constexpr const char *names[] = {"null",           "micro buffer",    "string", "text",   "reference",
                                            "references",     "weak reference",  "weak references", "alias",
                                            "aliases"};
    return type < 10 ? names[type] : "invalid";
}

// ---------------------------------------------------------------------------
// Node blocks and the node index

namespace {

// Block index of an id, or UINT32_MAX for ids beyond the last block.
uint32_t node_id2block_i(const WexilTypeBlocks *blocks, uint32_t node_id) {
    wexil_assert(node_id > 0);
    uint32_t block_i = wexil_block_quot(blocks, node_id - 1);
    return block_i < blocks->len ? block_i : UINT32_MAX;
}

WexilNode *block_min(const WexilTypeBlocks *blocks, uint32_t from) {
    for (uint32_t i = from; i < blocks->len;) {
        if (!blocks->chunks[i / WEXIL_BLOCKS_PER_CHUNK]) {
            i = (i / WEXIL_BLOCKS_PER_CHUNK + 1) * WEXIL_BLOCKS_PER_CHUNK; // a chunk never used: all empty
            continue;
        }
        if (!wexil_block_empty(blocks, i)) return WexilNodeIndex::min(wexil_block(blocks, i));
        i++;
    }
    return nullptr;
}

// The rightmost node of the last non-empty block at or below `from`.
WexilNode *block_max(const WexilTypeBlocks *blocks, uint32_t from) {
    for (uint32_t i = from + 1; i-- > 0;) {
        if (!blocks->chunks[i / WEXIL_BLOCKS_PER_CHUNK]) {
            i = i / WEXIL_BLOCKS_PER_CHUNK * WEXIL_BLOCKS_PER_CHUNK; // skip to the chunk's first block
            continue;
        }
        if (!wexil_block_empty(blocks, i)) return WexilNodeIndex::max(wexil_block(blocks, i));
    }
    return nullptr;
}

// The head of block i, allocating its chunk on first use; null when out of memory.
rb_root *block_for_insert(WexilTypeBlocks *blocks, uint32_t i) {
    rb_root *&chunk = blocks->chunks[i / WEXIL_BLOCKS_PER_CHUNK];
    if (!chunk) chunk = static_cast<rb_root *>(wexil_calloc(WEXIL_BLOCKS_PER_CHUNK, sizeof(rb_root)));
    return chunk ? &chunk[i % WEXIL_BLOCKS_PER_CHUNK] : nullptr;
}

// Descents of a block's tree. Each step loads the node's id and both child
// links (one cache line for most records) and picks the child with a select
// rather than a branch: the direction at every level is a coin toss for
// random ids, and a mispredicted step costs more than the miss on the next
// node. Equality, taken once per descent, stays a branch. The empty asm keeps
// the compiler from turning the select back into a branch.
const rb_node *select_child(const rb_node *n, bool right) {
    const rb_node *l = n->rb_left, *r = n->rb_right;
    const rb_node *c = right ? r : l;
    asm("" : "+r"(c));
    return c;
}

WexilNode *index_find(const rb_root *root, uint32_t node_id) {
    for (const rb_node *n = root->rb_node_top; n;) {
        const uint32_t id = WexilNodeIndex::elem(n)->node_id;
        if (__builtin_expect(id == node_id, 0)) return WexilNodeIndex::elem(n);
        n = select_child(n, node_id > id);
    }
    return nullptr;
}

// The node of node_id, else the least node above it in the tree.
WexilNode *index_nfind(const rb_root *root, uint32_t node_id) {
    const rb_node *above = nullptr;
    for (const rb_node *n = root->rb_node_top; n;) {
        const uint32_t id = WexilNodeIndex::elem(n)->node_id;
        if (__builtin_expect(id == node_id, 0)) return WexilNodeIndex::elem(n);
        above = node_id < id ? n : above;
        n = select_child(n, node_id > id);
    }
    return WexilNodeIndex::elem(above);
}

} // namespace

extern "C" WEXIL_EXPORT WexilNode *wexil_upsert_node(WexilTypeEntry *te, uint32_t node_id) noexcept {
    if (node_id == 0) return nullptr;
    WexilTypeBlocks *blocks = te->blocks;
    uint32_t block_i = node_id2block_i(blocks, node_id);
    if (block_i == UINT32_MAX) return nullptr;
    rb_root *root = block_for_insert(blocks, block_i);
    if (!root) return nullptr;

    WexilNode *max = te->max_node;
    WexilNode *node;
    // max_node lies below node_id; it shares its block when it lies above the
    // block's first id less one.
    if (max && max->node_id < node_id && max->node_id > static_cast<uint64_t>(block_i) * blocks->block_capacity) {
        // Ascending ids: the new node is the successor of the greatest, which has
        // no right child, so it is linked there without a search.
        node = static_cast<WexilNode *>(mempool_get(&te->nodepool));
        rb_link_node(&node->index_link, &max->index_link, &max->index_link.rb_right);
        rb_insert_color(&node->index_link, root);
    } else {
        rb_node **link = &root->rb_node_top, *parent = nullptr;
        while (*link) {
            parent = *link;
            WexilNode *cur = WexilNodeIndex::elem(parent);
            if (__builtin_expect(cur->node_id == node_id, 0)) return cur;
            rb_node **l = &parent->rb_left, **r = &parent->rb_right;
            link = node_id > cur->node_id ? r : l;
            asm("" : "+r"(link)); // a select, as in index_find
        }
        node = static_cast<WexilNode *>(mempool_get(&te->nodepool));
        rb_link_node(&node->index_link, parent, link);
        rb_insert_color(&node->index_link, root);
    }
    node->node_id = node_id;
    node->type = te->type;
    node->trx_label.label = 0;
    if (wexil_fields_init(&te->ns.fields_schema, &node->fields) != 0) {
        WexilNodeIndex::remove(root, node);
        mempool_return(&te->nodepool, node);
        return nullptr;
    }
    te->nr_nodes++;
    if (!max || max->node_id < node_id) te->max_node = node;
    return node;
}

extern "C" WEXIL_EXPORT WexilNode *wexil_find_node(WexilTypeEntry *te, uint32_t node_id) noexcept {
    uint32_t block_i = node_id2block_i(te->blocks, node_id);
    if (block_i == UINT32_MAX) return nullptr;
    const rb_root *root = wexil_block(te->blocks, block_i);
    if (!root) return nullptr;
    return index_find(root, node_id);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_nfind_node(WexilTypeEntry *te, uint32_t node_id) noexcept {
    uint32_t block_i = node_id2block_i(te->blocks, node_id);
    if (block_i == UINT32_MAX) return nullptr;
    const rb_root *root = wexil_block(te->blocks, block_i);
    if (!root) return nullptr;
    return index_nfind(root, node_id);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_min_node(WexilTypeEntry *te) noexcept { return block_min(te->blocks, 0); }

extern "C" WEXIL_EXPORT WexilNode *wexil_max_node(WexilTypeEntry *te) noexcept {
    return te->blocks->len ? block_max(te->blocks, te->blocks->len - 1) : nullptr;
}

extern "C" WEXIL_EXPORT WexilNode *wexil_next_node(WexilTypeEntry *te, const WexilNode *node) noexcept {
    if (WexilNode *n = WexilNodeIndex::next(node)) return n;
    uint32_t block_i = node_id2block_i(te->blocks, node->node_id);
    return block_min(te->blocks, block_i + 1);
}

extern "C" WEXIL_EXPORT WexilNode *wexil_prev_node(WexilTypeEntry *te, const WexilNode *node) noexcept {
    if (WexilNode *n = WexilNodeIndex::prev(node)) return n;
    uint32_t block_i = node_id2block_i(te->blocks, node->node_id);
    return block_i == 0 ? nullptr : block_max(te->blocks, block_i - 1);
}

extern "C" WEXIL_EXPORT void wexil_del_node(WexilDb *db, WexilTypeEntry *te, WexilNode *node) noexcept {
    wexil_assert(node->type == te->type);
    uint32_t block_i = node_id2block_i(te->blocks, node->node_id);
    wexil_assert(block_i < te->blocks->len);
    wexil_remove_all_aliases(te, node->node_id);
    // The successor may lie many empty blocks away: it is looked for only when
    // the node carries cursors, while the node still links to it.
    if (te->cursors.nr_cursors && wexil_cursors_find_list(te, node->node_id))
        wexil_cursors_move_node(te, node, wexil_next_node(te, node));
    WexilNodeIndex::remove(wexil_block(te->blocks, block_i), node);
    if (te->max_node == node) te->max_node = block_max(te->blocks, block_i);
    wexil_fields_destroy(db, node);
    mempool_return(&te->nodepool, node);
    te->nr_nodes--;
}

extern "C" WEXIL_EXPORT size_t wexil_node_count(const WexilTypeEntry *te) noexcept { return te->nr_nodes; }
extern "C" WEXIL_EXPORT uint32_t wexil_get_node_id(const WexilNode *node) noexcept { return node->node_id; }
extern "C" WEXIL_EXPORT uint16_t wexil_get_node_type(const WexilNode *node) noexcept { return node->type; }
