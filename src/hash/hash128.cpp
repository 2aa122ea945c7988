// Content hashes: which bytes each field kind feeds into an XXH3-128 state, the
// node hash (id, fields, alias names), the range hash over node hashes, and the
// never-zero digest every one of them hands out.
//
// XXH3 is compiled into this file (the header-inline build) rather than
// called in the shared library: a node feeds a handful of 1- to 8-byte pieces,
// and inlined, each is a copy into the state's buffer instead of a call. The
// inline build uses the same state layout and algorithm, so states made by
// the caller with the packaged library are fed and digested alike, and every
// digest is the same.
#include "hash/hash128.hpp"

#include <endian.h>

#include "store/alias.hpp"
#include "base/common.hpp"
#include "store/db.hpp"
#include "store/fields.hpp"
#include "store/node.hpp"
#include "store/schema.hpp"
#include "wexil/wexil_alias.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"
#include "text/string.hpp"
#include "util/short_copy.hpp"

namespace {
// The caller's state type and digest, as the packaged header declares them;
// below, XXH3_state_t and XXH128_hash_t name the inline build's twins.
using PublicState = XXH3_state_t;
using PublicDigest = XXH128_hash_t;
} // namespace

#define XXH_INLINE_ALL
#include <xxhash.h>

static_assert(sizeof(XXH3_state_t) == HASH_STATE_BYTES, "the range hasher holds two states in place");
static_assert(alignof(XXH3_state_t) <= 64);

namespace {

inline XXH3_state_t *inl(PublicState *s) { return reinterpret_cast<XXH3_state_t *>(s); }
inline XXH3_state_t *inl(unsigned char *s) { return reinterpret_cast<XXH3_state_t *>(s); }

// Plain copies: the hardened memcpy turns a short copy to a computed offset
// into a checked library call, and the offsets here are bounded by the code.
inline void put_le32(uint8_t *p, uint32_t v) {
    v = htole32(v);
    __builtin_memcpy(p, &v, 4);
}

// A piece that fits the state's buffer is appended to it, exactly as XXH3's
// own update does with such a piece; anything else goes through the update.
inline void feed(XXH3_state_t *state, const void *p, size_t len) {
#if XXH_VERSION_NUMBER >= 800 && XXH_VERSION_NUMBER < 900
    if (len <= XXH3_INTERNALBUFFER_SIZE - state->bufferedSize) {
        state->totalLen += len;
        uint8_t *d = state->buffer + state->bufferedSize;
        if (len <= 64)
            short_copy(d, static_cast<const uint8_t *>(p), len);
        else
            __builtin_memcpy(d, p, len);
        state->bufferedSize += static_cast<XXH32_hash_t>(len);
        return;
    }
#endif
    XXH3_128bits_update(state, p, len);
}

// The same for a 4-byte piece, which the buffer takes as one store.
inline void feed_u32(XXH3_state_t *state, uint32_t v) {
#if XXH_VERSION_NUMBER >= 800 && XXH_VERSION_NUMBER < 900
    if (state->bufferedSize <= XXH3_INTERNALBUFFER_SIZE - 4) {
        state->totalLen += 4;
        put_le32(state->buffer + state->bufferedSize, v);
        state->bufferedSize += 4;
        return;
    }
#endif
    uint8_t b[4];
    put_le32(b, v);
    XXH3_128bits_update(state, b, sizeof b);
}

inline void feed_digest(XXH3_state_t *state, WexilHash128 h) {
    uint64_t b[2] = {htole64(h.low), htole64(h.high)};
    feed(state, b, sizeof b);
}

WexilHash128 digest_nonzero(XXH3_state_t *state) {
    static constexpr uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    XXH128_hash_t d = XXH3_128bits_digest(state);
    while (d.low64 == 0 && d.high64 == 0) {
        feed(state, one, sizeof one);
        d = XXH3_128bits_digest(state);
    }
    return WexilHash128{d.low64, d.high64};
}

// The stored CRC of a string record; a record that was never built (its
// storage still zero) carries none and counts as 0.
inline uint32_t stored_crc(const wexil_string *s) {
    const unsigned flags = string_flags(s);
    if (!(flags & WEXIL_STRING_STATIC)) return 0;
    const size_t len = string_checked_len(s);
    if (!(flags & WEXIL_STRING_CRC)) return 0;
    return load_le32(string_content(s) + len);
}

void hash_fields(XXH3_state_t *state, WexilDb *db, WexilFieldsSchema *schema, WexilFields *fields);

// Edge metadata of a reference, after its destination's id.
void hash_meta(XXH3_state_t *state, WexilDb *db, WexilFieldSchema *fs, WexilFields *meta) {
    if (WexilFieldsSchema *efs = wexil_get_edge_field_fields_schema(db, &fs->edge_constraint))
        hash_fields(state, db, efs, meta);
}

// The references of a list: each destination's id, then its edge metadata.
// Destinations are spread over memory; their loads are started a few
// references ahead.
void hash_references(XXH3_state_t *state, WexilDb *db, WexilFieldSchema *fs, const WexilNodeReference *refs,
                     uint32_t nr) {
    constexpr uint32_t AHEAD = 8;
    for (uint32_t i = 0; i < nr && i < AHEAD; i++) __builtin_prefetch(refs[i].dst);
    for (uint32_t i = 0; i < nr; i++) {
        if (i + AHEAD < nr) __builtin_prefetch(refs[i + AHEAD].dst);
        const WexilNodeReference *r = &refs[i];
        if (!r->dst) continue;
        feed_u32(state, r->dst->node_id);
        if (r->meta) hash_meta(state, db, fs, r->meta);
    }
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
        for (unsigned i = 0, n = t->len; i < n; i++) feed_u32(state, stored_crc(&tl[i]));
        return;
    }
    case WEXIL_FIELD_TYPE_REFERENCE: {
        // An emptied single reference hashes as one that never had storage:
        // the side of a pair that does not save it cannot carry its empty
        // storage through a dump, and a reloaded replica must compare equal.
        const auto *r = reinterpret_cast<const WexilNodeReference *>(p);
        if (!r->dst) {
            const uint8_t zero = 0;
            feed(state, &zero, 1);
            return;
        }
        hash_references(state, db, fs, r, 1);
        return;
    }
    case WEXIL_FIELD_TYPE_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
        hash_references(state, db, fs, r->refs, r->nr_refs);
        return;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        feed(state, p, sizeof(WexilNodeWeakReference));
        return;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeWeakReferences *>(p);
        if (r->nr_refs) feed(state, r->refs, size_t{r->nr_refs} * sizeof(uint32_t));
        return;
    }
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
    const unsigned have = wexil_fields_nr_fields(fields);
    uint8_t *data = wexil_fields_data(fields);
    const size_t len = wexil_fields_data_len(fields);
    for (unsigned i = 0, n = schema->nr_fields; i < n; i++) {
        const WexilFieldInfo nfo = i < have ? fields->fields_map[i] : WexilFieldInfo{0};
        if (!nfo_in_use(nfo)) {
            feed(state, &zero, 1);
            continue;
        }
        const size_t off = nfo_off(nfo);
        if (__builtin_expect(off > len, 0)) DB_PANIC("Invalid field data access");
        hash_field(state, db, &schema->field_schemas[i], data + off);
    }
}

void feed_chain(XXH3_state_t *state, const WexilAlias *a) {
    for (; a; a = a->next) feed(state, a->name, strlen(a->name));
}

// The node hash; the alias chains come from the cursor when there is one.
WexilHash128 node_hash(WexilDb *db, WexilTypeEntry *te, WexilNode *node, XXH3_state_t *state,
                       WexilAliasCursor *cursor) {
    XXH3_128bits_reset(state);
    feed_u32(state, node->node_id);
    hash_fields(state, db, wexil_te_fields_schema(te), &node->fields);
    for (size_t i = 0; i < te->ns.nr_alias_fields; i++) {
        const WexilAliases *set = &te->aliases[i];
        feed_chain(state, cursor ? alias_cursor_head(cursor, i, node->node_id, set)
                                 : wexil_alias_chain_head(set, node->node_id));
    }
    return digest_nonzero(state);
}

} // namespace

WexilHash128 hash_digest_nonzero(PublicState *state, wexil_hash_digest_fn digest) noexcept {
    static constexpr uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    PublicDigest d = digest(state);
    while (d.low64 == 0 && d.high64 == 0) {
        feed(inl(state), one, sizeof one);
        d = digest(state);
    }
    return WexilHash128{d.low64, d.high64};
}

void hash_update_digest(PublicState *state, WexilHash128 h) noexcept { feed_digest(inl(state), h); }

void range_hasher_init(WexilRangeHasher *h) noexcept {
    XXH3_INITSTATE(inl(h->range));
    XXH3_INITSTATE(inl(h->node));
    XXH3_128bits_reset(inl(h->range));
}

void range_hasher_add(WexilRangeHasher *h, WexilDb *db, WexilTypeEntry *te, WexilNode *node,
                      WexilAliasCursor *aliases) noexcept {
    feed_digest(inl(h->range), node_hash(db, te, node, inl(h->node), aliases));
}

WexilHash128 range_hasher_digest(WexilRangeHasher *h) noexcept { return digest_nonzero(inl(h->range)); }

extern "C" WEXIL_EXPORT void wexil_fields_hash_update(PublicState *state, WexilDb *db,
                                                      WexilFieldsSchema *fields_schema, WexilFields *fields) noexcept {
    hash_fields(inl(state), db, fields_schema, fields);
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_fields_hash(WexilDb *db, WexilFieldsSchema *fields_schema,
                                                       WexilFields *fields) noexcept {
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    hash_fields(&state, db, fields_schema, fields);
    return digest_nonzero(&state);
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_node_hash_update(WexilDb *db, WexilTypeEntry *te, WexilNode *node,
                                                            PublicState *state) noexcept {
    return node_hash(db, te, node, inl(state), nullptr);
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_node_hash(WexilDb *db, WexilTypeEntry *te, WexilNode *node) noexcept {
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    return node_hash(db, te, node, &state, nullptr);
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_node_hash_range(WexilDb *db, WexilTypeEntry *te, uint32_t start,
                                                           uint32_t end) noexcept {
    wexil_assert(start > 0);
    WexilNode *node = wexil_nfind_node(te, start);
    if (!node || node->node_id > end) return WexilHash128{0, 0};
    WexilRangeHasher h;
    WexilAliasCursor aliases;
    range_hasher_init(&h);
    alias_cursor_init(&aliases, te, node->node_id);
    WexilNodeWalk walk;
    node_walk_init(&walk, te, node, end);
    while ((node = node_walk_next(&walk))) range_hasher_add(&h, db, te, node, &aliases);
    return range_hasher_digest(&h);
}

extern "C" WEXIL_EXPORT WexilHash128 wexil_hash_digest_zig(PublicState *state) noexcept {
    return digest_nonzero(inl(state));
}
