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

// Copies n bytes with a few word moves, all inside [d, d + n) and [p, p + n):
// the pieces a node feeds are mostly a few bytes long, where a call to
// memcpy costs more than the copy.
inline void copy_short(uint8_t *d, const uint8_t *p, size_t n) {
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            __builtin_memcpy(&v, p + i, 8);
            __builtin_memcpy(d + i, &v, 8);
        }
        if (i < n) {
            uint64_t v;
            __builtin_memcpy(&v, p + n - 8, 8);
            __builtin_memcpy(d + n - 8, &v, 8);
        }
    } else if (n >= 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, p, 4);
        __builtin_memcpy(&b, p + n - 4, 4);
        __builtin_memcpy(d, &a, 4);
        __builtin_memcpy(d + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; i++) d[i] = p[i];
    }
}

// A piece that fits the state's buffer is appended to it, exactly as XXH3's
// own update does with such a piece; anything else goes through the update.
inline void feed(XXH3_state_t *state, const void *p, size_t len) {
#if XXH_VERSION_NUMBER >= 800 && XXH_VERSION_NUMBER < 900
    if (len <= XXH3_INTERNALBUFFER_SIZE - state->bufferedSize) {
        state->totalLen += len;
        uint8_t *d = state->buffer + state->bufferedSize;
        if (len <= 64)
            copy_short(d, static_cast<const uint8_t *>(p), len);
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
    case WEXIL_FIELD_TYPE_REFERENCE:
        hash_references(state, db, fs, reinterpret_cast<const WexilNodeReference *>(p), 1);
        return;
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
    unsigned have = wexil_fields_nr_fields(fields);
    for (unsigned i = 0, n = schema->nr_fields; i < n; i++) {
        WexilFieldInfo *nfo = i < have ? &fields->fields_map[i] : nullptr;
        if (!nfo || !nfo_in_use(*nfo)) {
            feed(state, &zero, 1);
            continue;
        }
        hash_field(state, db, &schema->field_schemas[i], nfo2p(fields, nfo));
    }
}

inline WexilAlias *find_head(WexilAliases *aliases, uint32_t dest) {
    if (!aliases->nr_aliases) return nullptr;
    return WexilAliasesByDest::find_by(&aliases->alias_by_dest, [dest](const WexilAlias *a) {
        return dest < a->dest ? -1 : dest > a->dest ? 1 : 0;
    });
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
    for (size_t i = 0; i < te->ns.nr_alias_fields; i++)
        feed_chain(state, cursor ? alias_cursor_head(cursor, i, node->node_id)
                                 : find_head(&te->aliases[i], node->node_id));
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

void alias_cursor_init(WexilAliasCursor *c, WexilTypeEntry *te, uint32_t first_id) noexcept {
    c->te = te;
    c->nr_sets = te->ns.nr_alias_fields;
    wexil_assert(c->nr_sets <= ALIAS_CURSOR_MAX_SETS);
    for (size_t i = 0; i < c->nr_sets; i++)
        c->pos[i] = WexilAliasesByDest::nfind_by(&te->aliases[i].alias_by_dest, [first_id](const WexilAlias *a) {
            return first_id < a->dest ? -1 : first_id > a->dest ? 1 : 0;
        });
}

WexilAlias *alias_cursor_head(WexilAliasCursor *c, size_t i, uint32_t node_id) noexcept {
    WexilAlias *a = c->pos[i];
    while (a && a->dest < node_id) a = WexilAliasesByDest::next(a);
    c->pos[i] = a;
    return a && a->dest == node_id ? a : nullptr;
}

namespace {

inline WexilNode *walk_step(WexilNodeWalk *w, WexilNode *n) {
    if (!n) return nullptr;
    n = wexil_next_node(w->te, n);
    return n && n->node_id <= w->end ? n : nullptr;
}

// Stage 1: the data block of the node's fields.
inline void fetch_data(WexilNode *n) {
    if (!n) return;
    const char *d = reinterpret_cast<const char *>(wexil_fields_data(&n->fields));
    const uint32_t len = wexil_fields_data_len(&n->fields);
    __builtin_prefetch(d);
    if (len > 64) __builtin_prefetch(d + 64);
    if (len > 128) __builtin_prefetch(d + 128);
}

// Stage 2 (the data block is in cache by now): string contents and the
// reference arrays.
// Calls fn(type, value) for every field of n that has storage inside its data
// block; the fetch stages only read addresses from what they are given.
template <class Fn>
inline void for_each_stored_field(WexilTypeEntry *te, WexilNode *n, Fn fn) {
    if (!n) return;
    WexilFieldsSchema *schema = wexil_te_fields_schema(te);
    WexilFields *f = &n->fields;
    const unsigned nr = wexil_min<unsigned>(wexil_fields_nr_fields(f), schema->nr_fields);
    const uint8_t *data = wexil_fields_data(f);
    const uint32_t len = wexil_fields_data_len(f);
    for (unsigned i = 0; i < nr; i++) {
        WexilFieldInfo nfo = f->fields_map[i];
        if (!nfo_in_use(nfo) || nfo_off(nfo) > len) continue;
        fn(schema->field_schemas[i].type, data + nfo_off(nfo));
    }
}

void fetch_values(WexilTypeEntry *te, WexilNode *n) {
    for_each_stored_field(te, n, [](uint8_t type, const uint8_t *p) {
        switch (type) {
        case WEXIL_FIELD_TYPE_STRING: {
            const auto *s = reinterpret_cast<const wexil_string *>(p);
            // The CRC, which is what the hash reads, ends the content.
            if (string_has(s, WEXIL_STRING_MUTABLE)) __builtin_prefetch(s->p + (s->hdr & STRING_LEN_MASK));
            break;
        }
        case WEXIL_FIELD_TYPE_REFERENCE:
            __builtin_prefetch(reinterpret_cast<const WexilNodeReference *>(p)->dst);
            break;
        case WEXIL_FIELD_TYPE_REFERENCES: {
            const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
            const char *a = reinterpret_cast<const char *>(r->refs);
            const size_t bytes = size_t{r->nr_refs} * sizeof(WexilNodeReference);
            for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(a + off);
            break;
        }
        default: break;
        }
    });
}

// Stage 3 (the reference arrays are in cache): the destination nodes.
void fetch_destinations(WexilTypeEntry *te, WexilNode *n) {
    for_each_stored_field(te, n, [](uint8_t type, const uint8_t *p) {
        if (type != WEXIL_FIELD_TYPE_REFERENCES) return;
        const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
        for (uint32_t k = 0; k < r->nr_refs; k++) __builtin_prefetch(r->refs[k].dst);
    });
}

} // namespace

void node_walk_init(WexilNodeWalk *w, WexilTypeEntry *te, WexilNode *first, uint32_t end) noexcept {
    w->te = te;
    w->end = end;
    w->w[0] = first && first->node_id <= end ? first : nullptr;
    for (int i = 1; i <= NODE_WALK_AHEAD; i++) w->w[i] = walk_step(w, w->w[i - 1]);
    for (int i = 0; i <= NODE_WALK_AHEAD; i++) fetch_data(w->w[i]);
    for (int i = 0; i < NODE_WALK_VALUES; i++) fetch_values(te, w->w[i]);
    for (int i = 0; i < NODE_WALK_DSTS; i++) fetch_destinations(te, w->w[i]);
}

WexilNode *node_walk_next(WexilNodeWalk *w) noexcept {
    WexilNode *n = w->w[0];
    if (!n) return nullptr;
    for (int i = 0; i < NODE_WALK_AHEAD; i++) w->w[i] = w->w[i + 1];
    w->w[NODE_WALK_AHEAD] = walk_step(w, w->w[NODE_WALK_AHEAD]);
    // Far ahead the data block, nearer the values, next the destinations.
    fetch_data(w->w[NODE_WALK_AHEAD]);
    fetch_values(w->te, w->w[NODE_WALK_VALUES - 1]);
    fetch_destinations(w->te, w->w[NODE_WALK_DSTS - 1]);
    return n;
}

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
