// Parser of schema buffers. Schema buffers reach the parser from the host and
// from dump files, so every byte sequence is answered with 0 or an error code.
#include "store/schema.hpp"

#include "base/common.hpp"
#include "store/db.hpp"
#include "store/ref_save_map.hpp"
#include "store/stats.hpp"
#include "store/types.hpp"

namespace {

// Turns a schema's byte list into field schemas: parse2 reads a type byte, calls that type's
// handler from a table, and advances by the byte count the handler returns. A reference handler
// calls parse2 again for an embedded edge schema, with the same context, and each finished list
// gets its field map template. Pairs added to the save map are remembered in the context, so
// schemabuf_parse_ns can take them out after a failure. Edge schemas stay attached to their field
// even then, and schemabuf_deinit_fields_schema releases them.
struct schemabuf_ctx {
    ref_save_map *map;
    WexilTypeEntry *te;
    const uint8_t *buf; // the current record
    size_t len;         // bytes from the record to the end of the list being parsed
    size_t alias_index;
    unsigned depth;     // 0 for the node schema, 1 and up inside edge schemas
    // Save-map pairs this parse inserted, removed again if the parse fails.
    ref_save_map_item **inserted;
    size_t nr_inserted;
    size_t inserted_cap;
    int err_alloc;
};

int parse2(schemabuf_ctx *ctx, WexilFieldsSchema *fields_schema, const uint8_t *buf, size_t len);

// Refuses the record even when field_type_valid has let its type byte through.
int type2fs_reserved(schemabuf_ctx *, WexilFieldsSchema *, uint8_t) { return WEXIL_EINTYPE; }

int type2fs_micro_buffer(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    // The length counts from the type byte, so it covers the whole record: the type and a 16-bit
    // little-endian size.
    if (ctx->len < 3) return WEXIL_EINVAL;
    WexilFieldSchema *fs = &fsch->field_schemas[i];
    fs->smb.len = load_le16(ctx->buf + 1);
    return 3;
}

int type2fs_string(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    if (ctx->len < 2) return WEXIL_EINVAL;
    uint8_t fixed = ctx->buf[1];
    // Lengths up to 48 are kept; 49 and above become 0, which leaves the field at its minimum
    // storage size in wexil_fields_get_data_size.
    fsch->field_schemas[i].string.fixed_len = fixed < 49 ? fixed : 0;
    return 2;
}

int type2fs_text(schemabuf_ctx *, WexilFieldsSchema *, uint8_t) { return 1; }

int type2fs_weak(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    if (ctx->len < 9) return WEXIL_EINVAL;
    // The record is as long as that of a strong reference without edge schema, but only the target
    // type is read; the other bytes are skipped, and the save map is not touched.
    fsch->field_schemas[i].edge_constraint.dst_node_type = load_le16(ctx->buf + 2);
    return 9;
}

int type2fs_alias(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    // Alias records inside edge metadata get no alias set: such fields can
    // never be set, so they must not shift the node type's alias indexes.
    fsch->field_schemas[i].alias_index = ctx->depth == 0 ? ctx->alias_index++ : 0;
    return 1;
}

// Records an item for the rollback, doubling the array from 8 slots as needed. On false the
// earlier entries are intact but this item is not among them, so the caller must remove it from
// the map itself.
bool remember_inserted(schemabuf_ctx *ctx, ref_save_map_item *item) {
    if (ctx->nr_inserted == ctx->inserted_cap) {
        size_t cap = ctx->inserted_cap ? ctx->inserted_cap * 2 : 8;
        auto *p = static_cast<ref_save_map_item **>(wexil_realloc(ctx->inserted, cap * sizeof(ref_save_map_item *)));
        if (!p) return false;
        ctx->inserted = p;
        ctx->inserted_cap = cap;
    }
    ctx->inserted[ctx->nr_inserted++] = item;
    return true;
}

// Record layout: type, flags, 16-bit target type, inverse field, 32-bit length m, then m bytes of
// edge schema. The result is the full 9 + m, whatever part of those bytes was used.
int type2fs_refs(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    if (ctx->len < 9) return WEXIL_EINVAL;
    const uint8_t *rec = ctx->buf;
    uint32_t m = load_le32(rec + 5);
    // The subtraction cannot wrap because len is at least 9 here. The second test keeps 9 + m
    // within the int that is returned.
    if (ctx->len - 9 < m || m > INT32_MAX - 9) return WEXIL_EINVAL;

    WexilFieldSchema *fs = &fsch->field_schemas[i];
    EdgeFieldConstraint *efc = &fs->edge_constraint;
    efc->inverse_field = rec[4];
    efc->dst_node_type = load_le16(rec + 2);
    // Only this bit is taken from the buffer. The skip-dump and borrowed flags are the program's
    // own, and a borrowed flag from outside would stop deinit from freeing the edge schema.
    efc->flags = rec[1] & EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT;
    efc->fields_schema = nullptr;

    // References inside edge metadata can never be set, so they take no part in
    // deciding which side of a pair saves.
    if (ctx->depth == 0) {
        ref_save_map_item *item = nullptr;
        int r = ref_save_map_insert(ctx->map, ctx->te->type, efc->dst_node_type, i, efc->inverse_field, &item);
        if (r < 0) return r;
        // The other side came first and saves. If type 1 field 0 was parsed before its inverse,
        // type 2 field 1, the latter finds the key present and is marked to skip the dump.
        if (r == 0) {
            efc->flags |= EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP;
        } else if (!remember_inserted(ctx, item)) {
            ref_save_map_remove(ctx->map, item);
            return WEXIL_ENOMEM;
        }
    }

    if (m == 0) return 9;
    if (m < SCHEMABUF_HEADER_LEN) return WEXIL_EINVAL;
    const uint8_t *edge = rec + 9;
    uint8_t nr_fields = edge[4];
    uint8_t nr_fixed = edge[5];
    if (nr_fixed > nr_fields) return WEXIL_EINVAL;
    // No edge schema is allocated, so fields_schema stays null; bytes after the header are stepped
    // over unread.
    if (nr_fields == 0) return static_cast<int>(9 + m);
    if (nr_fields >= 128) return WEXIL_ENOBUFS;
    // Tested before allocating: a field at depth 15 may still open an edge schema at depth 16, one
    // at depth 16 may not.
    if (ctx->depth + 1 > SCHEMABUF_MAX_EDGE_DEPTH) return WEXIL_EINVAL;

    // The head names the declaring type, whose counters the edge metadata of
    // this schema goes to.
    auto *head = static_cast<WexilEdgeSchemaHead *>(
        wexil_calloc(1, sizeof(WexilEdgeSchemaHead) + fields_schema_alloc_size(nr_fields)));
    if (!head) return WEXIL_ENOMEM;
    head->owner = ctx->te;
    auto *edge_fs = reinterpret_cast<WexilFieldsSchema *>(head + 1);
    // Attached before its fields are parsed, so that after a failure deinit can still reach it.
    // The zeroed allocation leaves null pointers in the fields not reached.
    efc->fields_schema = edge_fs;
    edge_fs->nr_fields = nr_fields;
    edge_fs->nr_fixed_fields = nr_fixed;

    ctx->depth++;
    // The nested parse overwrites ctx->buf and ctx->len; the code after it relies only on the
    // local m, and the outer parse2 sets both again for its next record.
    int r = parse2(ctx, edge_fs, edge + SCHEMABUF_HEADER_LEN, m - SCHEMABUF_HEADER_LEN);
    ctx->depth--;
    if (r < 0) return r;
    return static_cast<int>(9 + m);
}

int type2fs_reference(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    return type2fs_refs(ctx, fsch, i);
}
int type2fs_references(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    return type2fs_refs(ctx, fsch, i);
}
int type2fs_weak_reference(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    return type2fs_weak(ctx, fsch, i);
}
int type2fs_weak_references(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) {
    return type2fs_weak(ctx, fsch, i);
}
int type2fs_aliases(schemabuf_ctx *ctx, WexilFieldsSchema *fsch, uint8_t i) { return type2fs_alias(ctx, fsch, i); }

// A handler returns the bytes its record takes, at least 1 so that parse2 moves on, or a negative
// error code.
struct schemabuf_parser {
    uint8_t type;
    int (*parse)(schemabuf_ctx *ctx, WexilFieldsSchema *fields_schema, uint8_t field);
};

// Indexed directly by the type byte, so the entries must stand in the order of the type values;
// the type member is not consulted in the dispatch.
constexpr schemabuf_parser schemabuf_parsers[] = {
    {WEXIL_FIELD_TYPE_NULL, type2fs_reserved},
    {WEXIL_FIELD_TYPE_MICRO_BUFFER, type2fs_micro_buffer},
    {WEXIL_FIELD_TYPE_STRING, type2fs_string},
    {WEXIL_FIELD_TYPE_TEXT, type2fs_text},
    {WEXIL_FIELD_TYPE_REFERENCE, type2fs_reference},
    {WEXIL_FIELD_TYPE_REFERENCES, type2fs_references},
    {WEXIL_FIELD_TYPE_WEAK_REFERENCE, type2fs_weak_reference},
    {WEXIL_FIELD_TYPE_WEAK_REFERENCES, type2fs_weak_references},
    {WEXIL_FIELD_TYPE_ALIAS, type2fs_alias},
    {WEXIL_FIELD_TYPE_ALIASES, type2fs_aliases},
};
// Catches a missing or extra entry, but not two entries in the wrong order.
static_assert(sizeof(schemabuf_parsers) / sizeof(schemabuf_parsers[0]) == WEXIL_NR_FIELD_TYPES);

// Lays out the first nr_fixed_fields fields one after another, each rounded up to 8 bytes, and
// leaves 0 in the map entries of the others. It needs the field schemas filled in, since sizes
// come from them.
int make_field_map_template(WexilFieldsSchema *fields_schema) {
    size_t n = fields_schema->nr_fields;
    uint16_t *tmpl = nullptr;
    if (n > 0) {
        tmpl = static_cast<uint16_t *>(wexil_calloc(n, sizeof(uint16_t)));
        if (!tmpl) return WEXIL_ENOMEM;
    }
    size_t offset = 0;
    for (size_t j = 0; j < n; j++) {
        if (j >= fields_schema->nr_fixed_fields) continue;
        // A damaged buffer can place a fixed field beyond what a map entry holds;
        // it is refused like any other malformed schema.
        if (offset >= SCHEMABUF_MAX_FIXED_OFFSET) {
            wexil_free(tmpl);
            return WEXIL_EINVAL;
        }
        // Offsets are multiples of 8, so the shift leaves bit 0 free to tell a field at offset 0
        // (entry 1) from one without a place (entry 0). Offset 24 gives 7, and the highest
        // accepted offset, 0x3fff8, gives 0xffff.
        tmpl[j] = static_cast<uint16_t>((offset >> 2) | 1);
        offset += ALIGNED_SIZE(wexil_fields_get_data_size(&fields_schema->field_schemas[j]), 8);
    }
    fields_schema->field_map_template = tmpl;
    fields_schema->field_map_template_len = 2 * n;
    fields_schema->fixed_data_size = offset;
    return 0;
}

// Parses one list into fields_schema, whose field counts must already be set and whose array must
// have room for nr_fields entries.
int parse2(schemabuf_ctx *ctx, WexilFieldsSchema *fields_schema, const uint8_t *buf, size_t len) {
    size_t pos = 0;
    size_t i = 0;
    while (pos < len) {
        uint8_t type = buf[pos];
        if (!field_type_valid(type)) return WEXIL_EINTYPE;
        ctx->buf = buf + pos;
        ctx->len = len - pos;
        // Stops a surplus record before it is written past the array; the check after the loop
        // refuses a list with too few.
        if (i >= fields_schema->nr_fields) return WEXIL_EINVAL;
        WexilFieldSchema *fs = &fields_schema->field_schemas[i];
        fs->field = static_cast<uint8_t>(i);
        fs->type = type;
        fs->scope_ = ctx->depth ? FS_SCOPE_EDGE : FS_SCOPE_TYPE;
        int r = schemabuf_parsers[type].parse(ctx, fields_schema, static_cast<uint8_t>(i));
        if (r < 0) return r;
        pos += static_cast<size_t>(r);
        i++;
    }
    if (i != fields_schema->nr_fields) return WEXIL_EINVAL;
    return make_field_map_template(fields_schema);
}

} // namespace

extern "C" WEXIL_EXPORT size_t wexil_fields_get_data_size(const WexilFieldSchema *fs) noexcept {
    if (!field_type_valid(fs->type)) return 0;
    const WexilFieldKind &kind = field_kind(fs->type);
    switch (kind.sizing) {
    case FIELD_SIZE_SMB: return fs->smb.len;
    // A fixed length of 48 needs 61 bytes; short ones fall back to the kind's own size if that is
    // larger.
    case FIELD_SIZE_STRING: return wexil_max<size_t>(kind.size, fs->string.fixed_len + 13);
    default: return kind.size;
    }
}

int schemabuf_get_info(schemabuf_info *info, const uint8_t *buf, size_t len) noexcept {
    if (len < SCHEMABUF_HEADER_LEN) return WEXIL_EINVAL;
    info->block_capacity = load_le32(buf);
    info->nr_fields = static_cast<size_t>(static_cast<ptrdiff_t>(static_cast<int8_t>(buf[4])));
    info->nr_fixed_fields = static_cast<size_t>(static_cast<ptrdiff_t>(static_cast<int8_t>(buf[5])));
    // Sign extension keeps the order of the two bytes when compared as unsigned: 200 fixed fields
    // become 0xffffffc8 and are refused against 5 fields.
    if (static_cast<uint32_t>(info->nr_fixed_fields) > static_cast<uint32_t>(info->nr_fields)) return WEXIL_EINVAL;
    return 0;
}

// te->type must be set beforehand, as it goes into the save-map keys, and ns must have room for as
// many field schemas as buf[4] says.
int schemabuf_parse_ns(WexilDb *db, WexilTypeEntry *te, WexilNodeSchema *ns, const uint8_t *buf, size_t len) noexcept {
    if (len < SCHEMABUF_HEADER_LEN) return WEXIL_EINVAL;
    ns->fields_schema.nr_fields = buf[4];
    ns->fields_schema.nr_fixed_fields = buf[5];

    schemabuf_ctx ctx{};
    ctx.map = &db->ref_save_map;
    ctx.te = te;
    int r = parse2(&ctx, &ns->fields_schema, buf + SCHEMABUF_HEADER_LEN, len - SCHEMABUF_HEADER_LEN);
    ns->nr_alias_fields = ctx.alias_index;
    if (r < 0) {
        // A failed parse leaves the map as it found it, so that a later good
        // schema decides the saving side as if this one never happened.
        for (size_t k = ctx.nr_inserted; k-- > 0;) ref_save_map_remove(ctx.map, ctx.inserted[k]);
    }
    // Frees only the list of pointers; after a good parse the items themselves live on in the save
    // map.
    wexil_free(ctx.inserted);
    return r;
}

// Frees what the parser attached, innermost edge schemas first, but not fields_schema itself,
// which belongs to the caller.
void schemabuf_deinit_fields_schema(WexilFieldsSchema *fields_schema) noexcept {
    for (size_t i = 0; i < fields_schema->nr_fields; i++) {
        WexilFieldSchema *fs = &fields_schema->field_schemas[i];
        if (!field_type_is_ref(fs->type)) continue;
        WexilFieldsSchema *edge = fs->edge_constraint.fields_schema;
        if (!edge) continue;
        if (!(fs->edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED)) {
            schemabuf_deinit_fields_schema(edge);
            // The allocation begins at the head just before the schema, so that is the address to
            // free.
            wexil_free(reinterpret_cast<WexilEdgeSchemaHead *>(edge) - 1);
        }
        // Borrowed schemas are only unlinked. Clearing the pointer in both cases keeps a repeated
        // call from releasing an edge schema twice.
        fs->edge_constraint.fields_schema = nullptr;
    }
    wexil_free(fields_schema->field_map_template);
    fields_schema->field_map_template = nullptr;
}
