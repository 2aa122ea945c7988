// Content hashes: which bytes each field kind feeds into an XXH3-128 state, the
// node hash (id, fields, alias names), the range hash over node hashes, and the
// never-zero digest every one of them hands out.
#include "wexil_hash128.hpp"

#include "common.hpp"
#include "db.hpp"
#include "fields.hpp"
#include "node.hpp"
#include "schema.hpp"
#include "wexil/wexil_alias.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"
#include "wexil_string.hpp"

namespace {

// Turns fields, nodes and node ranges into 128-bit hashes by streaming bytes into an XXH3 state.
// Fields are walked in schema order, and edge metadata recurses through the same walk. A node hash
// adds the id before its fields and the alias names after them; a range hash consumes the finished
// node digests instead of the raw bytes. Changing the order or the width of anything fed changes
// the resulting hashes.
inline void feed(XXH3_state_t *state, const void *p, size_t len) { XXH3_128bits_update(state, p, len); }

// Writes the value in little-endian order, so the bytes fed don't depend on the host.
inline void feed_u32(XXH3_state_t *state, uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    feed(state, b, sizeof b);
}

// The stored CRC of a string record; a record that was never built (its
// storage still zero) carries none and counts as 0.
uint32_t stored_crc(const wexil_string *s) {
    if (!string_has(s, WEXIL_STRING_STATIC)) return 0;
    return wexil_string_get_crc(s);
}

// Declared ahead because the calls form a cycle: fields to field to reference and back to fields
// for edge metadata.
void hash_fields(XXH3_state_t *state, WexilDb *db, WexilFieldsSchema *schema, WexilFields *fields);

// One reference: its destination's id, then its edge metadata.
void hash_reference(XXH3_state_t *state, WexilDb *db, WexilFieldSchema *fs, const WexilNodeReference *ref) {
    // A reference without a destination feeds nothing, not even its metadata.
    if (!ref->dst) return;
    // Only the destination's id goes in, so changes to that node's own fields leave this hash
    // alone and reference cycles between nodes cannot cause endless recursion.
    feed_u32(state, ref->dst->node_id);
    if (!ref->meta) return;
    if (WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, &fs->edge_constraint))
        hash_fields(state, db, efs, ref->meta);
}

void hash_field(XXH3_state_t *state, WexilDb *db, WexilFieldSchema *fs, uint8_t *p) {
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER:
        feed(state, p, fs->smb.len);
        return;
    case WEXIL_FIELD_TYPE_STRING:
        feed_u32(state, stored_crc(reinterpret_cast<const wexil_string *>(p)));
        return;
    case WEXIL_FIELD_TYPE_TEXT: {
        const auto *t = reinterpret_cast<const WexilText *>(p);
        const wexil_string *tl = t->tl;
        // Feeds four bytes per stored string, in array order; the text itself is not read.
        for (unsigned i = 0, n = t->len; i < n; i++) feed_u32(state, stored_crc(&tl[i]));
        return;
    }
    case WEXIL_FIELD_TYPE_REFERENCE:
        hash_reference(state, db, fs, reinterpret_cast<const WexilNodeReference *>(p));
        return;
    case WEXIL_FIELD_TYPE_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
        // Array order counts: the same references in another order feed a different byte stream.
        for (uint32_t i = 0; i < r->nr_refs; i++) hash_reference(state, db, fs, &r->refs[i]);
        return;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        feed(state, p, sizeof(WexilNodeWeakReference));
        return;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeWeakReferences *>(p);
        // The ids go in as one block, so three references feed 12 bytes; an empty list feeds
        // nothing.
        if (r->nr_refs) feed(state, r->refs, size_t{r->nr_refs} * sizeof(uint32_t));
        return;
    }
    // Alias names are not read from the field's storage. wexil_node_hash_update feeds them from
    // the type's alias sets, so a hash of fields alone does not cover them.
    case WEXIL_FIELD_TYPE_ALIAS:
    case WEXIL_FIELD_TYPE_ALIASES:
        return;
    default: { // NULL
        const uint8_t zero = 0;
        feed(state, &zero, 1);
        return;
    }
    }
}

void hash_fields(XXH3_state_t *state, WexilDb *db, WexilFieldsSchema *schema, WexilFields *fields) {
    const uint8_t zero = 0;
    unsigned have = wexil_fields_nr_fields(fields);
    for (unsigned i = 0, n = schema->nr_fields; i < n; i++) {
        // The container may have fewer fields than the schema. With 5 in the schema and 3 in the
        // container, indices 3 and 4 each feed one zero byte, just like a field that is not in
        // use.
        WexilFieldInfo *nfo = i < have ? &fields->fields_map[i] : nullptr;
        if (!nfo || !nfo_in_use(*nfo)) {
            feed(state, &zero, 1);
            continue;
        }
        hash_field(state, db, &schema->field_schemas[i], nfo2p(fields, nfo));
    }
}

} // namespace

// A zero digest is replaced by feeding eight more bytes and digesting again until the result is
// nonzero. The state is modified only in that case.
WexilHash128 hash_digest_nonzero(XXH3_state_t *state, wexil_hash_digest_fn digest) noexcept {
    static constexpr uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    WexilHash128 h = wexil_hash128_from_xxh(digest(state));
    while (wexil_hash128_is_zero(h)) {
        XXH3_128bits_update(state, one, sizeof one);
        h = wexil_hash128_from_xxh(digest(state));
    }
    return h;
}

void hash_update_digest(XXH3_state_t *state, WexilHash128 h) noexcept {
    uint8_t b[16];
    store_le64(b, h.low);
    store_le64(b + 8, h.high);
    XXH3_128bits_update(state, b, sizeof b);
}

// Neither resets nor digests: the caller prepares the state and can feed more before or after.
extern "C" WEXIL_EXPORT void wexil_fields_hash_update(XXH3_state_t *state, WexilDb *db,
                                                      WexilFieldsSchema *fields_schema, WexilFields *fields) noexcept {
    hash_fields(state, db, fields_schema, fields);
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_fields_hash(WexilDb *db, WexilFieldsSchema *fields_schema,
                                                       WexilFields *fields) noexcept {
    XXH3_state_t *state = XXH3_createState();
    XXH3_128bits_reset(state);
    hash_fields(state, db, fields_schema, fields);
    WexilHash128 h = hash_digest_nonzero(state);
    XXH3_freeState(state);
    return h;
}

// Resets the state first, so callers can pass a new or a used one, but anything fed earlier is
// lost.
extern "C" WEXIL_EXPORT WexilHash128 wexil_node_hash_update(WexilDb *db, WexilTypeEntry *te, WexilNode *node,
                                                            XXH3_state_t *state) noexcept {
    XXH3_128bits_reset(state);
    feed_u32(state, node->node_id);
    hash_fields(state, db, wexil_te_fields_schema(te), &node->fields);
    for (size_t i = 0; i < te->ns.nr_alias_fields; i++) {
        // Names go in chain order without their terminators, so reordering a chain can change the
        // hash.
        for (WexilAlias *a = wexil_get_alias_by_dest(&te->aliases[i], node->node_id); a; a = a->next)
            feed(state, a->name, strlen(a->name));
    }
    return hash_digest_nonzero(state);
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_node_hash(WexilDb *db, WexilTypeEntry *te, WexilNode *node) noexcept {
    XXH3_state_t *state = XXH3_createState();
    // No reset is needed here, since the update call begins with one.
    WexilHash128 h = wexil_node_hash_update(db, te, node, state);
    XXH3_freeState(state);
    return h;
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_node_hash_range(WexilDb *db, WexilTypeEntry *te, uint32_t start,
                                                           uint32_t end) noexcept {
    wexil_assert(start > 0);
    WexilNode *node = wexil_nfind_node(te, start);
    // Zero means the range holds no node. A range with nodes cannot return it, because its digest
    // goes through hash_digest_nonzero.
    if (!node || node->node_id > end) return WexilHash128{0, 0};
    XXH3_state_t *range = XXH3_createState();
    XXH3_state_t *scratch = XXH3_createState();
    XXH3_128bits_reset(range);
    // The end is inclusive. Each node adds 16 bytes to the range state, so three nodes feed 48,
    // while the scratch state is reused because every node hash resets it.
    for (; node && node->node_id <= end; node = wexil_next_node(te, node))
        hash_update_digest(range, wexil_node_hash_update(db, te, node, scratch));
    WexilHash128 h = hash_digest_nonzero(range);
    XXH3_freeState(scratch);
    XXH3_freeState(range);
    return h;
}

// Exports the never-zero rule for states that callers fill themselves.
extern "C" WEXIL_EXPORT WexilHash128 wexil_hash_digest_zig(XXH3_state_t *state) noexcept {
    return hash_digest_nonzero(state);
}
