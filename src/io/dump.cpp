// Dump writers and loaders. Writers stream every value straight from a node's
// storage into the container; loaders read values straight into their final
// storage and rebuild references through the two-way writers, creating
// destination nodes empty until their own range arrives.
//
// A dump is outside input. Every count and length read from it is checked
// against what the stream can still deliver before anything is allocated or
// looped over, every value goes through an operation that refuses rather than
// asserts, and a bad record ends in an error code and a log line.
#include "io/dump.hpp"

#include "store/alias.hpp"
#include "base/common.hpp"
#include "store/change_marks.hpp"
#include "store/db.hpp"
#include "store/fields.hpp"
#include "store/fields_ref.hpp"
#include "io/io.hpp"
#include "io/wdb.hpp"
#include "store/node.hpp"
#include "store/schema.hpp"
#include "wexil/wexil_alias.h"
#include "wexil/wexil_expire.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"
#include "hash/hash128.hpp"
#include "text/string.hpp"

namespace {

constexpr uint32_t DUMP_OPEN_WRITE = WEXIL_IO_FLAGS_WRITE | WEXIL_IO_FLAGS_COMPRESSED;
// Loads learn from the header whether the body is compressed (a dump's is).
constexpr uint32_t DUMP_OPEN_READ = WEXIL_IO_FLAGS_READ;
constexpr size_t WEAK_REFS_CHUNK = 1024;     // ids read and appended at a time
constexpr size_t FIXED_STRING_MAX = 48;      // longest fixed string content

inline bool string_built(const wexil_string *s) { return string_has(s, WEXIL_STRING_STATIC); }

// ---- Writing ------------------------------------------------------------------------

struct Saver {
    wexil_io *io;
    WexilDb *db;
    int err; // a value the format cannot carry; the save is given up at the end
};

inline void put(Saver *s, const void *p, size_t n) {
    if (unsigned char *d = wdb_reserve(s->io, n)) {
        memcpy(d, p, n);
        wdb_commit(s->io, n);
    } else if (n) {
        s->io->wdb_write(p, 1, n, s->io);
    }
}
inline void put_u8(Saver *s, uint8_t v) { put(s, &v, 1); }
inline void put_u16(Saver *s, uint16_t v) {
    uint8_t b[2];
    store_le16(b, v);
    put(s, b, sizeof b);
}
inline void put_u32(Saver *s, uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    put(s, b, sizeof b);
}
inline void put_u64(Saver *s, uint64_t v) {
    uint8_t b[8];
    store_le64(b, v);
    put(s, b, sizeof b);
}

// A field record's index and stored type, and with `end` its end marker
// too, written straight into the block (bytes stored one by one and copied
// as a word would wait for the stores to land).
inline void put_record_head(Saver *s, uint8_t index, uint8_t type, bool end) {
    const size_t n = end ? 6 : 2;
    unsigned char *d = wdb_reserve(s->io, n);
    uint8_t b[6];
    unsigned char *p = d ? d : b;
    p[0] = index;
    p[1] = type;
    if (end) store_le32(p + 2, DUMP_FIELD_END_MAGIC);
    if (d)
        wdb_commit(s->io, n);
    else
        s->io->wdb_write(b, 1, n, s->io);
}

// A length field of the format is 32 bits wide: a longer value cannot be
// saved, and writing it cut would corrupt everything after it.
bool put_len32(Saver *s, size_t len) {
    if (len > UINT32_MAX) {
        s->err = WEXIL_ERANGE;
        len = 0;
    }
    put_u32(s, static_cast<uint32_t>(len));
    return len > 0;
}

void save_fields(Saver *s, WexilFieldsSchema *schema, WexilFields *fields, const uint8_t *head, size_t head_len);

// What a string record saves: its bytes and CRC (*n of them at *buf) and
// the kept flags. A record never built saves no bytes.
uint8_t string_record(const wexil_string *str, const char **buf, size_t *n) {
    *n = 0;
    *buf = nullptr;
    if (!string_built(str)) return 0;
    *buf = wexil_string_to_buf(str, n);
    return static_cast<uint8_t>(string_flags(str) & DUMP_STRING_FLAGS_MASK);
}

// The head and bytes of a string record: S (its bytes and CRC), the kept
// flags, then the bytes. A record never built saves as S = 0.
void save_string_bytes(Saver *s, const wexil_string *str, bool text_head) {
    size_t n;
    const char *buf;
    const uint8_t flags = string_record(str, &buf, &n);
    bool ok = put_len32(s, n);
    put_u8(s, flags);
    if (text_head) {
        static constexpr uint8_t pad[3] = {};
        put(s, pad, sizeof pad);
    }
    if (ok) put(s, buf, n);
}

void save_reference(Saver *s, const EdgeFieldConstraint *efc_c, const WexilNodeReference *ref) {
    auto *efc = const_cast<EdgeFieldConstraint *>(efc_c);
    put_u32(s, ref->dst ? ref->dst->node_id : 0);
    WexilFieldsSchema *efs = nullptr;
    if (ref->dst && ref->meta && !(efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP))
        efs = wexil_get_edge_field_fields_schema(s->db, efc);
    put_u8(s, efs ? 1 : 0);
    if (efs) save_fields(s, efs, ref->meta, nullptr, 0);
}

// The entries of a references list. Runs of entries without metadata to
// write (flag 0) go into the block buffer as one piece; an entry with
// metadata, or a run at the end of a block, goes entry by entry.
void save_references(Saver *s, const EdgeFieldConstraint *efc, const WexilNodeReference *refs, uint32_t nr) {
    constexpr uint32_t RUN = 256;
    constexpr size_t ENTRY = 5; // id, flag
    const bool meta_written = !(efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP);
    for (uint32_t i = 0; i < nr;) {
        const uint32_t k = wexil_min<uint32_t>(nr - i, RUN);
        unsigned char *d = wdb_reserve(s->io, k * ENTRY);
        uint32_t w = 0;
        if (d) {
            for (; w < k; w++) {
                const WexilNodeReference *ref = &refs[i + w];
                if (ref->dst && ref->meta && meta_written) break;
                store_le32(d, ref->dst ? ref->dst->node_id : 0);
                d[4] = 0;
                d += ENTRY;
            }
            wdb_commit(s->io, w * ENTRY);
            i += w;
        }
        if (w < k) save_reference(s, efc, &refs[i++]);
    }
}

void save_value(Saver *s, WexilFieldSchema *fs, uint8_t type, uint8_t *p) {
    switch (type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER:
        put(s, p, fs->smb.len);
        return;
    case WEXIL_FIELD_TYPE_STRING:
        save_string_bytes(s, reinterpret_cast<const wexil_string *>(p), false);
        return;
    case WEXIL_FIELD_TYPE_TEXT: {
        const auto *t = reinterpret_cast<const WexilText *>(p);
        put_u8(s, t->len);
        for (unsigned i = 0, n = t->len; i < n; i++) save_string_bytes(s, &t->tl[i], true);
        return;
    }
    case WEXIL_FIELD_TYPE_REFERENCE: {
        const auto *ref = reinterpret_cast<const WexilNodeReference *>(p);
        put_u32(s, ref->dst ? 1 : 0);
        if (ref->dst) save_reference(s, &fs->edge_constraint, ref);
        return;
    }
    case WEXIL_FIELD_TYPE_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
        put_u32(s, r->nr_refs);
        save_references(s, &fs->edge_constraint, r->refs, r->nr_refs);
        return;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        put(s, p, sizeof(WexilNodeWeakReference));
        return;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeWeakReferences *>(p);
        put_u32(s, r->nr_refs);
        if (r->nr_refs) put(s, r->refs, size_t{r->nr_refs} * sizeof(uint32_t));
        return;
    }
    default: // NULL, ALIAS, ALIASES: no value bytes
        return;
    }
}

// The fields section; `head` bytes (the node record's marker and id) go in
// front of it, in the same piece.
void save_fields(Saver *s, WexilFieldsSchema *schema, WexilFields *fields, const uint8_t *head, size_t head_len) {
    unsigned nr = wexil_fields_nr_fields(fields);
    uint8_t b[16];
    if (head_len) memcpy(b, head, head_len);
    store_le32(b + head_len, DUMP_FIELDS_MAGIC);
    store_le32(b + head_len + 4, nr);
    put(s, b, head_len + 8);
    for (unsigned i = 0; i < nr; i++) {
        WexilFieldInfo *nfo = &fields->fields_map[i];
        WexilFieldSchema *fs = i < schema->nr_fields ? &schema->field_schemas[i] : nullptr;
        uint8_t type = fs && nfo_in_use(*nfo) ? fs->type : WEXIL_FIELD_TYPE_NULL;
        // The other side of such a reference records it.
        if (type == WEXIL_FIELD_TYPE_REFERENCE && (fs->edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP))
            type = WEXIL_FIELD_TYPE_NULL;
        if (type == WEXIL_FIELD_TYPE_NULL) {
            // The whole record in one piece: index, type 0, end marker.
            put_record_head(s, static_cast<uint8_t>(i), 0, true);
            continue;
        }
        put_record_head(s, static_cast<uint8_t>(i), type, false);
        save_value(s, fs, type, nfo2p(fields, nfo));
        put_u32(s, DUMP_FIELD_END_MAGIC);
    }
}

void save_aliases(Saver *s, WexilTypeEntry *te, uint32_t node_id, WexilAliasCursor *cursor) {
    uint8_t b[12];
    store_le32(b, DUMP_ALIASES_MAGIC);
    store_le64(b + 4, te->ns.nr_alias_fields);
    put(s, b, sizeof b);
    for (size_t i = 0; i < te->ns.nr_alias_fields; i++) {
        WexilAlias *head = alias_cursor_head(cursor, i, node_id, &te->aliases[i]);
        uint64_t count = 0;
        for (WexilAlias *a = head; a; a = a->next) count++;
        put_u64(s, count);
        for (WexilAlias *a = head; a; a = a->next) {
            size_t len = strlen(a->name);
            if (put_len32(s, len)) put(s, a->name, len);
        }
    }
}

// ---- A node record in one piece

// The node records of a range are written straight into the block buffer
// through a bounded cursor, the whole record committed at once. A record
// that needs what the cursor does not write (text fields, edge metadata, a
// length beyond 32 bits) or does not fit in what is left of the block is
// written piece by piece instead, from the same place: nothing of it is
// counted until the commit, so the bytes are the same either way.
struct BlockCursor {
    unsigned char *p;
    unsigned char *end;
};

inline bool cursor_room(const BlockCursor &c, size_t n) { return n <= static_cast<size_t>(c.end - c.p); }
inline void cursor_u8(BlockCursor &c, uint8_t v) { *c.p++ = v; }
inline void cursor_u32(BlockCursor &c, uint32_t v) {
    store_le32(c.p, v);
    c.p += 4;
}
inline void cursor_u64(BlockCursor &c, uint64_t v) {
    store_le64(c.p, v);
    c.p += 8;
}
inline void cursor_bytes(BlockCursor &c, const void *v, size_t n) {
    memcpy(c.p, v, n);
    c.p += n;
}

// One field's value (its record head already written); false when the
// cursor cannot write it.
bool cursor_value(BlockCursor &c, WexilFieldSchema *fs, uint8_t type, const uint8_t *p) {
    switch (type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER:
        if (!cursor_room(c, fs->smb.len)) return false;
        cursor_bytes(c, p, fs->smb.len);
        return true;
    case WEXIL_FIELD_TYPE_STRING: {
        size_t n;
        const char *buf;
        const uint8_t flags = string_record(reinterpret_cast<const wexil_string *>(p), &buf, &n);
        if (n > UINT32_MAX || !cursor_room(c, 5 + n)) return false;
        cursor_u32(c, static_cast<uint32_t>(n));
        cursor_u8(c, flags);
        if (n) cursor_bytes(c, buf, n);
        return true;
    }
    case WEXIL_FIELD_TYPE_REFERENCE: {
        const auto *ref = reinterpret_cast<const WexilNodeReference *>(p);
        if (!ref->dst) {
            if (!cursor_room(c, 4)) return false;
            cursor_u32(c, 0);
            return true;
        }
        if (ref->meta && !(fs->edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP)) return false;
        if (!cursor_room(c, 9)) return false;
        cursor_u32(c, 1);
        cursor_u32(c, ref->dst->node_id);
        cursor_u8(c, 0);
        return true;
    }
    case WEXIL_FIELD_TYPE_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeReferences *>(p);
        const uint32_t nr = r->nr_refs;
        if (!cursor_room(c, 4 + size_t{nr} * 5)) return false;
        const bool meta_written = !(fs->edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP);
        unsigned char *d = c.p;
        store_le32(d, nr);
        d += 4;
        for (uint32_t i = 0; i < nr; i++) {
            const WexilNodeReference *ref = &r->refs[i];
            if (ref->dst && ref->meta && meta_written) return false;
            store_le32(d, ref->dst ? ref->dst->node_id : 0);
            d[4] = 0;
            d += 5;
        }
        c.p = d;
        return true;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        if (!cursor_room(c, sizeof(WexilNodeWeakReference))) return false;
        cursor_bytes(c, p, sizeof(WexilNodeWeakReference));
        return true;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        const auto *r = reinterpret_cast<const WexilNodeWeakReferences *>(p);
        const size_t bytes = size_t{r->nr_refs} * sizeof(uint32_t);
        if (!cursor_room(c, 4 + bytes)) return false;
        cursor_u32(c, r->nr_refs);
        if (bytes) cursor_bytes(c, r->refs, bytes);
        return true;
    }
    case WEXIL_FIELD_TYPE_TEXT:
        return false;
    default: // NULL, ALIAS, ALIASES: no value bytes
        return true;
    }
}

// The node record of n, as save_fields and save_aliases write it, through
// the cursor; false when it cannot (nothing is committed then).
bool cursor_node(BlockCursor &c, WexilTypeEntry *te, WexilNode *n, WexilAliasCursor *aliases) {
    WexilFieldsSchema *schema = wexil_te_fields_schema(te);
    WexilFields *fields = &n->fields;
    const unsigned nr = wexil_fields_nr_fields(fields);
    if (!cursor_room(c, 16)) return false;
    cursor_u32(c, DUMP_NODE_MAGIC);
    cursor_u32(c, n->node_id);
    cursor_u32(c, DUMP_FIELDS_MAGIC);
    cursor_u32(c, nr);
    for (unsigned i = 0; i < nr; i++) {
        const WexilFieldInfo nfo = fields->fields_map[i];
        WexilFieldSchema *fs = i < schema->nr_fields ? &schema->field_schemas[i] : nullptr;
        uint8_t type = fs && nfo_in_use(nfo) ? fs->type : WEXIL_FIELD_TYPE_NULL;
        if (type == WEXIL_FIELD_TYPE_REFERENCE && (fs->edge_constraint.flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP))
            type = WEXIL_FIELD_TYPE_NULL;
        if (!cursor_room(c, 6)) return false;
        cursor_u8(c, static_cast<uint8_t>(i));
        cursor_u8(c, type);
        if (type != WEXIL_FIELD_TYPE_NULL) {
            if (!cursor_value(c, fs, type, nfo2p(fields, &nfo))) return false;
            if (!cursor_room(c, 4)) return false;
        }
        cursor_u32(c, DUMP_FIELD_END_MAGIC);
    }
    const size_t sets = te->ns.nr_alias_fields;
    if (!cursor_room(c, 12)) return false;
    cursor_u32(c, DUMP_ALIASES_MAGIC);
    cursor_u64(c, sets);
    for (size_t i = 0; i < sets; i++) {
        WexilAlias *head = alias_cursor_head(aliases, i, n->node_id, &te->aliases[i]);
        if (!cursor_room(c, 8)) return false;
        unsigned char *count_at = c.p;
        c.p += 8;
        uint64_t count = 0;
        for (WexilAlias *a = head; a; a = a->next, count++) {
            const size_t len = strlen(a->name);
            if (len > UINT32_MAX || !cursor_room(c, 4 + len)) return false;
            cursor_u32(c, static_cast<uint32_t>(len));
            cursor_bytes(c, a->name, len);
        }
        store_le64(count_at, count);
    }
    return true;
}

// A node record of a range: in one piece when it can, else piece by piece.
void save_node(Saver *s, WexilTypeEntry *te, WexilNode *n, WexilAliasCursor *aliases) {
    if (s->io->flags & WEXIL_IO_FLAGS_ZMODE) {
        wexil_zbuf *z = s->io->zbuf;
        // wdb_reserve's bound: a piece never fills the block.
        BlockCursor c{zbuf_block(z) + z->block_buf_i, zbuf_block(z) + ZBLOCK_BUF_SIZE - 1};
        unsigned char *start = c.p;
        if (cursor_node(c, te, n, aliases)) {
            wdb_commit(s->io, static_cast<size_t>(c.p - start));
            return;
        }
    }
    uint8_t head[8];
    store_le32(head, DUMP_NODE_MAGIC);
    store_le32(head + 4, n->node_id);
    save_fields(s, wexil_te_fields_schema(te), &n->fields, head, sizeof head);
    save_aliases(s, te, n->node_id, aliases);
}

// Ends a writer: a value the format could not carry gives the save up, and
// the target stays as it was.
int finish_save(wexil_io *io, const Saver *s) {
    if (s->err) {
        wexil_io_abort(io);
        return s->err;
    }
    return wexil_io_end(io, nullptr);
}

// ---- Reading ------------------------------------------------------------------------

// ---- Two-way references in bulk

// New references whose destination side is a list are written on the side
// the record names as it is read; the other sides wait here and are written
// when the load ends (one range, or all the ranges of a multi-range load), or
// sooner when the batch is full or a write would remove a reference, sorted
// by destination, so that each destination list is grown once and its id
// index merged once, instead of a sorted insert into a random list per
// reference. Sort key: type << 40 | field << 32 | id.
//
// A pending link is 16 bytes: the key, the source id and an index into the
// batch's metadata containers; the two nodes are found through the node
// cache when the link is written (the destinations in id order, so one
// after the other), the source only where the list does not hold it yet.
// The links and the sort's second buffer are kept in chunks of a size that
// the allocator keeps at hand once freed: a later batch reuses that memory
// instead of faulting in fresh pages, and a growing batch copies nothing.
constexpr size_t LINKS_MAX = size_t(1) << 23; // pending links at most: 128 MiB, as much again to sort
constexpr unsigned LINK_CHUNK_BITS = 16;      // 1 MiB a chunk
constexpr size_t LINK_CHUNK = size_t(1) << LINK_CHUNK_BITS;
constexpr size_t LINK_CHUNKS = LINKS_MAX / LINK_CHUNK;
constexpr unsigned RADIX_BITS = 11;
// Id spans of the records that made the pending links, at most (one per
// range of a multi-range load; the batch is written out when they run out).
constexpr size_t LINK_SPANS_MAX = 4096;

// A lower bound for the tests, which write batches out early to show that
// the result does not depend on where that happens (0: LINKS_MAX).
size_t links_bound = 0;
inline size_t links_max() { return links_bound ? links_bound : LINKS_MAX; }

struct PendingLink {
    uint64_t key;
    uint32_t src_id;
    uint32_t meta; // 0, or 1 + the index of the link's container in LinkBatch::metas
};
static_assert(sizeof(PendingLink) == 16);

// The ids of one type whose records made pending links (one range's).
struct LinkSpan {
    uint16_t type;
    uint32_t lo, hi;
};

struct LinkBatch {
    PendingLink *chunks[LINK_CHUNKS];
    PendingLink *tmp[LINK_CHUNKS]; // the sort's second buffer
    size_t n;
    WexilFields **metas; // the containers links share, filled as their records load them
    size_t nr_metas, metas_cap;
    WexilRefLink *group; // the links of one destination list, side by side
    size_t group_cap;
    uint32_t *ids; // the new ids of one list
    size_t ids_cap;
    LinkSpan *spans;
    size_t nr_spans, spans_cap;
    bool span_open; // the last span is the current range's
    int rc;         // a link that could not be written (its source side was taken back)
};

inline uint64_t link_key(uint16_t dst_type, uint32_t dst_id, const WexilFieldSchema *fs_dst) {
    return uint64_t{dst_type} << 40 | uint64_t{fs_dst->field} << 32 | dst_id;
}

inline PendingLink *link_in(PendingLink *const *chunks, size_t i) {
    return &chunks[i >> LINK_CHUNK_BITS][i & (LINK_CHUNK - 1)];
}
inline PendingLink *link_at(LinkBatch *b, size_t i) { return link_in(b->chunks, i); }

// Chunk i >> LINK_CHUNK_BITS of a chunk table; false when memory ran out.
bool chunk_for(PendingLink **chunks, size_t i) {
    PendingLink **c = &chunks[i >> LINK_CHUNK_BITS];
    if (!*c) *c = static_cast<PendingLink *>(wexil_malloc(LINK_CHUNK * sizeof(PendingLink)));
    return *c != nullptr;
}

// Grows an array of T to at least `want`; false when memory ran out.
template <class T>
bool grow(T **v, size_t *cap, size_t want) {
    if (want <= *cap) return true;
    size_t ncap = wexil_max<size_t>(want, *cap ? 2 * *cap : 1024);
    auto *p = static_cast<T *>(wexil_realloc(*v, ncap * sizeof(T)));
    if (!p) return false;
    *v = p;
    *cap = ncap;
    return true;
}

// Room for one more link (and its container's place when with_meta).
bool links_room(LinkBatch *b, bool with_meta) {
    return chunk_for(b->chunks, b->n) && (!with_meta || grow(&b->metas, &b->metas_cap, b->nr_metas + 1));
}

// Counts node (of the current range) among the records that made links.
// False when no span is left: the caller writes the batch out first.
bool links_note_source_slow(LinkBatch *b, const WexilNode *node) {
    LinkSpan *last = b->nr_spans ? &b->spans[b->nr_spans - 1] : nullptr;
    if (!b->span_open || last->type != node->type) {
        if (b->nr_spans == wexil_min(LINK_SPANS_MAX, links_max()) || !grow(&b->spans, &b->spans_cap, b->nr_spans + 1))
            return false;
        last = &b->spans[b->nr_spans++];
        *last = LinkSpan{node->type, node->node_id, node->node_id};
        b->span_open = true;
    }
    last->lo = wexil_min(last->lo, node->node_id);
    last->hi = wexil_max(last->hi, node->node_id);
    return true;
}

// A record's references come one after the other: its node is in the span.
inline bool links_note_source(LinkBatch *b, const WexilNode *node) {
    if (b->span_open) {
        const LinkSpan &last = b->spans[b->nr_spans - 1];
        if (last.type == node->type && node->node_id >= last.lo && node->node_id <= last.hi) return true;
    }
    return links_note_source_slow(b, node);
}

// Whether node id of type lies in a span of records that made pending links.
bool links_from(const LinkBatch *b, uint16_t type, uint32_t id) {
    for (size_t k = b->nr_spans; k-- > 0;) {
        const LinkSpan &s = b->spans[k];
        if (s.type == type && id >= s.lo && id <= s.hi) return true;
    }
    return false;
}

// Stable LSD radix sort by key. The keys of one batch mostly share their
// type and field, and their ids fit in fewer than 32 bits: the sort runs
// over the key with those common bits squeezed out (the field part less the
// smallest one, above the bits the ids need), which keeps the order and
// takes two passes where the whole key took four; digits that all keys share
// are skipped. The result is the chunk table that holds the links in order
// (b->chunks or b->tmp); null when memory ran out (the links are then written
// in their arrival order, one by one).
PendingLink *const *sort_links(LinkBatch *b) {
    const size_t n = b->n;
    for (size_t i = 0; i < n; i += LINK_CHUNK)
        if (!chunk_for(b->tmp, i)) return nullptr;
    uint64_t hi_min = UINT64_MAX, hi_max = 0;
    uint32_t ids = 0;
    for (size_t i = 0; i < n; i += LINK_CHUNK) {
        const PendingLink *c = link_at(b, i);
        for (size_t k = 0, e = wexil_min(LINK_CHUNK, n - i); k < e; k++) {
            const uint64_t key = c[k].key;
            hi_min = wexil_min(hi_min, key >> 32);
            hi_max = wexil_max(hi_max, key >> 32);
            ids |= static_cast<uint32_t>(key);
        }
    }
    const unsigned id_bits = ids ? 32 - static_cast<unsigned>(__builtin_clz(ids)) : 0;
    const uint64_t hi_span = hi_max - hi_min;
    const unsigned bits = id_bits + (hi_span ? 64 - static_cast<unsigned>(__builtin_clzll(hi_span)) : 0);
    const unsigned digits = (bits + RADIX_BITS - 1) / RADIX_BITS; // at most 6: 24 + 32 bits
    auto sort_key = [hi_min, id_bits](uint64_t k) { return ((k >> 32) - hi_min) << id_bits | (k & UINT32_MAX); };
    PendingLink *const *src = b->chunks, *const *dst = b->tmp;
    if (!digits) return src;
    constexpr size_t R = size_t(1) << RADIX_BITS;
    auto *count = static_cast<uint32_t *>(wexil_calloc(digits * R, sizeof(uint32_t)));
    if (!count) return nullptr;
    for (size_t i = 0; i < n; i += LINK_CHUNK) {
        const PendingLink *c = link_in(src, i);
        for (size_t k = 0, e = wexil_min(LINK_CHUNK, n - i); k < e; k++) {
            const uint64_t key = sort_key(c[k].key);
            for (unsigned d = 0; d < digits; d++) count[d * R + ((key >> (d * RADIX_BITS)) & (R - 1))]++;
        }
    }
    for (unsigned d = 0; d < digits; d++) {
        uint32_t *c = count + d * R;
        const unsigned shift = d * RADIX_BITS;
        if (c[(sort_key(link_in(src, 0)->key) >> shift) & (R - 1)] == n) continue;
        uint32_t sum = 0;
        for (size_t r = 0; r < R; r++) {
            const uint32_t k = c[r];
            c[r] = sum;
            sum += k;
        }
        for (size_t i = 0; i < n; i += LINK_CHUNK) {
            const PendingLink *from = link_in(src, i);
            for (size_t k = 0, e = wexil_min(LINK_CHUNK, n - i); k < e; k++)
                *link_in(dst, c[(sort_key(from[k].key) >> shift) & (R - 1)]++) = from[k];
        }
        PendingLink *const *t = src;
        src = dst;
        dst = t;
    }
    wexil_free(count);
    return src;
}

// Finds the source nodes of one destination field's links.
struct LinkSources {
    WexilNodeCache *cache;
    WexilTypeEntry *te;
};
WexilNode *link_source(void *ctx, uint32_t id) {
    auto *s = static_cast<LinkSources *>(ctx);
    return s->te ? node_cache_find(s->cache, s->te, id) : nullptr;
}

// Writes every pending link: one pass over the destinations in key order.
// A list that cannot grow gives its links back on the source side, so that
// no half link stays; that failure stays in b->rc.
void flush_links(WexilDb *db, LinkBatch *b) {
    const size_t n = b->n;
    b->nr_spans = 0;
    b->span_open = false;
    if (!n) return;
    PendingLink *const *sorted = sort_links(b);
    const bool grouped = sorted != nullptr;
    if (!grouped) {
        // Still written, one by one; the load reports the shortage.
        sorted = b->chunks;
        b->rc = WEXIL_ENOMEM;
    }
    WexilNodeCache *cache = &db->node_cache;
    auto at = [sorted](size_t k) { return link_in(sorted, k); };
    auto peek = [cache, at](size_t k) {
        const uint64_t key = at(k)->key;
        return node_cache_peek(cache, static_cast<uint16_t>(key >> 40), static_cast<uint32_t>(key));
    };
    constexpr size_t AHEAD = 32;
    WexilTypeEntry *te = nullptr;
    const WexilFieldSchema *fs_dst = nullptr;
    uint64_t field_of = UINT64_MAX; // the key bits of te and fs_dst
    LinkSources sources{cache, nullptr};
    for (size_t i = 0; i < n;) {
        const uint64_t key = at(i)->key;
        size_t j = i + 1;
        if (grouped)
            while (j < n && at(j)->key == key) j++;
        if (key >> 32 != field_of) {
            field_of = key >> 32;
            te = wexil_get_type_by_index(db, static_cast<uint16_t>(key >> 40));
            fs_dst = te ? wexil_get_fs_by_te_field(te, static_cast<uint8_t>(key >> 32)) : nullptr;
            sources.te = fs_dst ? wexil_get_type_by_index(db, fs_dst->edge_constraint.dst_node_type) : nullptr;
        }
        // Three stages ahead: the node, its data block, its list's arrays.
        if (j + AHEAD < n)
            if (const WexilNode *d = peek(j + AHEAD)) __builtin_prefetch(d);
        if (j + AHEAD / 2 < n)
            if (const WexilNode *d = peek(j + AHEAD / 2)) __builtin_prefetch(wexil_fields_data(&d->fields));
        if (j + AHEAD / 4 < n && at(j + AHEAD / 4)->key >> 32 == field_of)
            if (WexilNode *d = peek(j + AHEAD / 4))
                if (const WexilNodeReferences *r = wexil_fields_get_references(db, d, fs_dst)) {
                    __builtin_prefetch(r->index);
                    __builtin_prefetch(r->refs + r->nr_refs);
                }
        // The pending destinations and sources exist: the records that made
        // the links found or created them, and a load deletes no node.
        WexilNode *dst = te && fs_dst ? node_cache_find(cache, te, static_cast<uint32_t>(key)) : nullptr;
        // A list that cannot take its links gives each one it does not hold
        // back on the source side.
        auto write = [&](WexilRefLink *g, size_t m, uint32_t *ids) {
            if (int rc = refs_append_links(db, dst, fs_dst, g, m, ids, link_source, &sources)) {
                for (size_t k = 0; k < m; k++)
                    if (g[k].src_id)
                        refs_drop_half_link(db, fs_dst, dst, link_source(&sources, g[k].src_id), g[k].meta);
                b->rc = rc;
            }
        };
        auto link_of = [b, at](size_t k) {
            const PendingLink *l = at(k);
            return WexilRefLink{nullptr, l->meta ? b->metas[l->meta - 1] : nullptr, l->src_id};
        };
        if (!dst) {
            b->rc = WEXIL_EGENERAL;
        } else if (grow(&b->ids, &b->ids_cap, j - i) && grow(&b->group, &b->group_cap, j - i)) {
            for (size_t k = i; k < j; k++) b->group[k - i] = link_of(k);
            write(b->group, j - i, b->ids);
        } else {
            // Without room for the group: still written, one by one; the
            // load reports the shortage.
            b->rc = WEXIL_ENOMEM;
            for (size_t k = i; k < j; k++) {
                WexilRefLink one = link_of(k);
                uint32_t id;
                write(&one, 1, &id);
            }
        }
        i = j;
    }
    b->n = 0;
    b->nr_metas = 0;
}

void links_free(LinkBatch *b) {
    for (PendingLink *c : b->chunks) wexil_free(c);
    for (PendingLink *c : b->tmp) wexil_free(c);
    wexil_free(b->metas);
    wexil_free(b->group);
    wexil_free(b->ids);
    wexil_free(b->spans);
    *b = LinkBatch{};
}

struct Loader {
    wexil_io *io;
    WexilDb *db;
    WexilTypeEntry *te; // range loads: the dump's type
    uint8_t *scratch;   // text entries and alias names are read through it
    size_t scratch_cap;
    LinkBatch *links;   // range loads: the pending other sides of references (a multi-range load's)
    struct AliasBatch *alias_batches; // range loads: one per alias set of the type, or null
};

inline bool get(Loader *l, void *p, size_t n) {
    if (const unsigned char *b = wdb_take(l->io, n)) {
        memcpy(p, b, n);
        return true;
    }
    return n == 0 || l->io->wdb_read(p, 1, n, l->io) == n;
}
inline bool get_u8(Loader *l, uint8_t *v) { return get(l, v, 1); }
inline bool get_u16(Loader *l, uint16_t *v) {
    uint8_t b[2];
    if (!get(l, b, sizeof b)) return false;
    *v = load_le16(b);
    return true;
}
inline bool get_u32(Loader *l, uint32_t *v) {
    uint8_t b[4];
    if (!get(l, b, sizeof b)) return false;
    *v = load_le32(b);
    return true;
}
inline bool get_u64(Loader *l, uint64_t *v) {
    uint8_t b[8];
    if (!get(l, b, sizeof b)) return false;
    *v = load_le64(b);
    return true;
}
inline bool get_magic(Loader *l, uint32_t magic) {
    uint32_t v;
    return get_u32(l, &v) && v == magic;
}

// Whether `count` items of at least `each` bytes can still come from the
// stream; a count beyond that is damage, refused before it costs anything.
inline bool fits(Loader *l, uint64_t count, uint64_t each) {
    return count <= wexil_io_read_bound(l->io) / each;
}

#define LOG(l, ...) wexil_io_errlog((l)->io, __VA_ARGS__)

uint8_t *scratch(Loader *l, size_t n) {
    if (n <= l->scratch_cap && l->scratch) return l->scratch;
    size_t cap = wexil_max<size_t>(n, 64);
    auto *p = static_cast<uint8_t *>(wexil_realloc(l->scratch, cap));
    if (!p) return nullptr;
    l->scratch = p;
    l->scratch_cap = cap;
    return p;
}

// Micro buffer: its smb.len bytes straight into the storage.
int load_micro_buffer(Loader *l, WexilFields *f, const WexilFieldSchema *fs, WexilFieldInfo *nfo) {
    return get(l, nfo2p(f, nfo), fs->smb.len) ? 0 : WEXIL_EIO;
}

// String value: S and the flags, then S bytes (content and CRC) read straight
// into the field's string. A string the field already holds is replaced by
// one of the stored length, so that exactly S bytes fit.
int load_string(Loader *l, WexilFields *f, const WexilFieldSchema *fs, WexilFieldInfo *nfo) {
    uint32_t size;
    uint8_t flags;
    if (!get_u32(l, &size) || !get_u8(l, &flags)) return WEXIL_EIO;
    if (size == 0) return 0;
    if (size < STRING_CRC_SIZE) return WEXIL_EINVAL;
    if (!fits(l, size, 1)) return WEXIL_EINVAL;
    size_t n = size - STRING_CRC_SIZE;
    size_t fixed = fs->string.fixed_len;
    if (fixed && n > fixed) return WEXIL_ENOBUFS;

    auto *cur = reinterpret_cast<wexil_string *>(nfo2p(f, nfo));
    if (!fixed && string_built(cur)) {
        size_t have = 0;
        wexil_string_to_mstr(cur, &have);
        // A record of another length or mark is rebuilt, so that exactly S
        // bytes fit in a string made for them.
        if (have != n || string_has(cur, WEXIL_STRING_COMPRESS) != bool(flags & WEXIL_STRING_COMPRESS))
            fields_del(nullptr, nullptr, f, fs);
    }
    wexil_string *s = get_mutable_string(f, fs, nfo, n);
    if (!s) return WEXIL_EINVAL;

    if (fixed) {
        uint8_t buf[FIXED_STRING_MAX + STRING_CRC_SIZE];
        if (!get(l, buf, size)) {
            fields_del(nullptr, nullptr, f, fs);
            return WEXIL_EIO;
        }
        int r = wexil_string_replace_crc(s, buf, n, load_le32(buf + n));
        if (r) return r;
    } else {
        size_t have = 0;
        char *c = wexil_string_to_mstr(s, &have);
        if (!c || have != n || !string_has(s, WEXIL_STRING_CRC)) return WEXIL_EINVAL;
        if (!get(l, c, size)) {
            fields_del(nullptr, nullptr, f, fs);
            return WEXIL_EIO;
        }
    }
    // The loaded string takes the dump's mark, whatever the string it
    // replaced carried: its content is now exactly what was saved.
    const uint64_t mark = uint64_t{WEXIL_STRING_COMPRESS} << WEXIL_STRING_FLAGS_SHIFT;
    s->hdr = (flags & WEXIL_STRING_COMPRESS) ? s->hdr | mark : s->hdr & ~mark;
    return 0;
}

// Weak references: W ids appended after the present ones, a chunk at a time.
int load_weak_refs(Loader *l, WexilFields *f, const WexilFieldSchema *fs) {
    uint32_t count;
    if (!get_u32(l, &count)) return WEXIL_EIO;
    if (!fits(l, count, sizeof(uint32_t))) return WEXIL_EINVAL;
    uint32_t ids[WEAK_REFS_CHUNK];
    for (uint32_t done = 0; done < count;) {
        uint32_t k = wexil_min<uint32_t>(count - done, WEAK_REFS_CHUNK);
        if (!get(l, ids, size_t{k} * sizeof(uint32_t))) return WEXIL_EIO;
        if (int r = fields_set2(nullptr, nullptr, fs, f, ids, size_t{k} * sizeof(uint32_t))) return r;
        done += k;
    }
    return 0;
}

int load_weak_ref(Loader *l, WexilFields *f, const WexilFieldSchema *fs) {
    uint8_t b[sizeof(WexilNodeWeakReference)];
    if (!get(l, b, sizeof b)) return WEXIL_EIO;
    return fields_set2(nullptr, nullptr, fs, f, b, sizeof b);
}

int load_text(Loader *l, WexilNode *node, const WexilFieldSchema *fs) {
    uint8_t count;
    if (!get_u8(l, &count)) return WEXIL_EIO;
    for (unsigned i = 0; i < count; i++) {
        uint8_t head[8];
        if (!get(l, head, sizeof head)) return WEXIL_EIO;
        uint32_t size = load_le32(head);
        if (!fits(l, size, 1)) return WEXIL_EINVAL;
        uint8_t *buf = scratch(l, size);
        if (!buf) return WEXIL_ENOMEM;
        if (!get(l, buf, size)) return WEXIL_EIO;
        // A refused entry (too short, an unknown language) is damage: the
        // field fails rather than losing the entry without a word.
        if (int r = wexil_fields_set_text(node, fs, buf, size)) return r;
    }
    return 0;
}

int load_meta_fields(Loader *l, WexilNode *node, WexilNodeReference *ref, EdgeFieldConstraint *efc);

// wexil_upsert_node through the database's node cache. Null when the node
// cannot be had; *nomem tells that memory ran out.
WexilNode *upsert_dst(Loader *l, WexilTypeEntry *te, uint32_t id, bool *nomem) {
    return node_cache_upsert(&l->db->node_cache, te, id, nomem);
}

// Sets node.fs -> dst (pos < 0: the single field), the destination side
// left to the batch where it can wait.
int link_reference(Loader *l, WexilNode *node, WexilFieldSchema *fs, WexilTypeEntry *te_dst,
                   const WexilFieldSchema *fs_inv, WexilNode *dst, uint32_t dst_id, int64_t pos, bool with_meta,
                   WexilNodeReference **ref, bool *deferred) {
    LinkBatch *b = l->links;
    *deferred = false;
    if (b->n >= links_max()) flush_links(l->db, b);
    // Without room for the link the batch is written out and the ordinary
    // operation, which writes both sides, takes over.
    int r = WEXIL_EINPROGRESS;
    const WexilFieldSchema *fs_dst = nullptr;
    if (!links_note_source(b, node)) {
        // Out of spans (written out, and they start again) or of memory,
        // which the load reports, whatever the rest makes of it.
        if (b->nr_spans < wexil_min(LINK_SPANS_MAX, links_max())) b->rc = WEXIL_ENOMEM;
        flush_links(l->db, b);
        if (!links_note_source(b, node)) b->rc = WEXIL_ENOMEM;
    }
    // Only a node whose record made links since the last flush can be the
    // source of a half link to this one. Without metadata in this record the
    // destination is not even looked at: should the reference be such a half
    // link, both sides are now written and its two pending links find their
    // sources in place, the first one bringing the metadata along.
    const bool may_be_half = with_meta && links_from(b, te_dst->type, dst_id);
    const bool room = b->nr_spans && links_room(b, with_meta);
    if (room)
        r = refs_load_link(l->db, node, fs, fs_inv, static_cast<ptrdiff_t>(pos), dst, dst_id, may_be_half, ref,
                           &fs_dst);
    if (r == WEXIL_EINPROGRESS) {
        if (!room) b->rc = WEXIL_ENOMEM; // the batch could not grow
        flush_links(l->db, b);
        return pos >= 0 ? wexil_fields_references_insert(l->db, node, fs, pos, 1, te_dst, dst, ref)
                        : wexil_fields_reference_set(l->db, node, fs, dst, ref);
    }
    if (r == 0 && fs_dst) {
        const uint32_t meta = with_meta ? static_cast<uint32_t>(++b->nr_metas) : 0;
        if (with_meta) b->metas[meta - 1] = nullptr;
        *link_at(b, b->n++) = PendingLink{link_key(te_dst->type, dst_id, fs_dst), node->node_id, meta};
        *deferred = true;
    }
    return r;
}

// A references entry whose reference already stands at its stored position
// (the other side's range made it, in this order): inserting it again would
// find it there and change nothing, so it is taken as it is.
WexilNodeReference *reference_in_place(Loader *l, WexilNode *node, WexilFieldSchema *fs, int64_t pos,
                                       const WexilNode *dst) {
    WexilNodeReferences *refs = wexil_fields_get_references(l->db, node, fs);
    if (!refs || pos < 0 || static_cast<uint64_t>(pos) >= refs->nr_refs) return nullptr;
    WexilNodeReference *ref = &refs->refs[pos];
    return ref->dst == dst ? ref : nullptr;
}

// One reference entry: the destination id and the metadata flag, then the
// metadata section when the flag is 1. pos < 0: a single reference field.
int load_reference(Loader *l, WexilNode *node, WexilFieldSchema *fs, WexilTypeEntry *te_dst,
                   const WexilFieldSchema *fs_inv, int64_t pos) {
    // The node cache slot of the entry a few ahead (entries without metadata
    // are 5 bytes; anything else read there only fetches a slot in vain;
    // reserve_references started the first few).
    constexpr size_t AHEAD = 8;
    if (pos >= 0)
        if (const unsigned char *p = wdb_peek(l->io, AHEAD * DUMP_MIN_REF_BYTES, 4))
            node_cache_prefetch(&l->db->node_cache, te_dst->type, load_le32(p));
    uint8_t entry[DUMP_MIN_REF_BYTES]; // the id and the metadata flag
    if (!get(l, entry, sizeof entry)) return WEXIL_EIO;
    const uint32_t dst_id = load_le32(entry);
    const uint8_t meta_flag = entry[4];
    if (dst_id == 0) return 0;
    // Created empty when its own range comes later; null beyond the last block.
    bool nomem;
    WexilNode *dst = upsert_dst(l, te_dst, dst_id, &nomem);
    if (!dst) return nomem ? WEXIL_ENOMEM : WEXIL_EINVAL;
    WexilNodeReference *ref = pos >= 0 ? reference_in_place(l, node, fs, pos, dst) : nullptr;
    int r = 0;
    bool deferred = false;
    if (!ref) r = link_reference(l, node, fs, te_dst, fs_inv, dst, dst_id, pos, meta_flag == 1, &ref, &deferred);
    if (r == WEXIL_EEXIST) {
        // The other side's range made this reference already.
        ref = pos >= 0 ? ref : wexil_fields_get_reference(l->db, node, fs);
        if (!ref || ref->dst != dst) return WEXIL_EIO;
    } else if (r) {
        return WEXIL_EIO;
    }
    if (!ref) return WEXIL_EIO;
    if (meta_flag != 1) return 0;
    r = load_meta_fields(l, node, ref, &fs->edge_constraint);
    // The waiting side shares what the metadata load made.
    if (deferred && ref->meta) l->links->metas[link_at(l->links, l->links->n - 1)->meta - 1] = ref->meta;
    return r;
}

// Room in node's list for the count entries of its record, so that the list
// is not grown entry by entry. The references the list holds already came
// from ranges that named this node before its own record: they are entries
// of this record too, so the list ends up with count references (a merge
// into a list that holds others grows it further as it goes).
// The first entries' node cache slots are fetched from here: the entries of
// a list come right after its count.
int reserve_references(Loader *l, WexilNode *node, WexilFieldSchema *fs, uint32_t count) {
    const uint16_t dst_type = fs->edge_constraint.dst_node_type;
    for (uint32_t i = 0; i < count && i < 8; i++)
        if (const unsigned char *p = wdb_peek(l->io, i * DUMP_MIN_REF_BYTES, 4))
            node_cache_prefetch(&l->db->node_cache, dst_type, load_le32(p));
    const WexilNodeReferences *refs = wexil_fields_get_references(l->db, node, fs);
    const uint32_t have = refs ? refs->nr_refs : 0;
    return count > 1 && count > have ? refs_reserve_more(node, fs, count - have) : 0;
}

int load_references(Loader *l, WexilNode *node, WexilFieldSchema *fs, uint8_t type) {
    // The common dump registers every type first; a destination type that is
    // missing means a damaged schema, and the field is refused untouched.
    WexilTypeEntry *te_dst = wexil_get_type_by_index(l->db, fs->edge_constraint.dst_node_type);
    if (!te_dst) return WEXIL_ENOENT;
    uint32_t count;
    if (!get_u32(l, &count)) return WEXIL_EIO;
    if (count == 0) return 0;
    if (type == WEXIL_FIELD_TYPE_REFERENCE && count != 1) return WEXIL_EINVAL;
    if (!fits(l, count, DUMP_MIN_REF_BYTES)) return WEXIL_EINVAL;
    // Looked up once for the whole list.
    const WexilFieldSchema *fs_inv = refs_writable_inverse(te_dst, node->type, fs);
    if (type == WEXIL_FIELD_TYPE_REFERENCE) return load_reference(l, node, fs, te_dst, fs_inv, -1);
    if (int r = reserve_references(l, node, fs, count)) return r;
    for (uint32_t i = 0; i < count; i++)
        if (int r = load_reference(l, node, fs, te_dst, fs_inv, i)) return r;
    return 0;
}

// A node's value of stored type `type` (not 0). The field gets its storage
// first: a field that had storage when it was saved has it again, empty or
// not, which its hash tells apart.
int load_node_value(Loader *l, WexilNode *node, WexilFieldSchema *fs, uint8_t type) {
    WexilFields *f = &node->fields;
    int err = 0;
    WexilFieldInfo *nfo = fields_ensure(f, fs, &err);
    if (!nfo) return err;
    switch (type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER: return load_micro_buffer(l, f, fs, nfo);
    case WEXIL_FIELD_TYPE_STRING: return load_string(l, f, fs, nfo);
    case WEXIL_FIELD_TYPE_TEXT: return load_text(l, node, fs);
    case WEXIL_FIELD_TYPE_REFERENCE:
    case WEXIL_FIELD_TYPE_REFERENCES: return load_references(l, node, fs, type);
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE: return load_weak_ref(l, f, fs);
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: return load_weak_refs(l, f, fs);
    case WEXIL_FIELD_TYPE_ALIAS:
    case WEXIL_FIELD_TYPE_ALIASES: return 0; // the names come in the node's alias part
    default: return WEXIL_EINVAL;
    }
}

int load_meta_value(Loader *l, WexilFields *meta, WexilFieldSchema *fs, uint8_t type) {
    switch (type) {
    case WEXIL_FIELD_TYPE_TEXT: return WEXIL_ENOTSUP;
    case WEXIL_FIELD_TYPE_REFERENCE:
    case WEXIL_FIELD_TYPE_REFERENCES:
        LOG(l, "References not supported in edge meta");
        return WEXIL_ENOTSUP;
    case WEXIL_FIELD_TYPE_MICRO_BUFFER:
    case WEXIL_FIELD_TYPE_STRING:
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES:
    case WEXIL_FIELD_TYPE_ALIAS:
    case WEXIL_FIELD_TYPE_ALIASES: break;
    default: return WEXIL_EINVAL;
    }
    int err = 0;
    WexilFieldInfo *nfo = fields_ensure(meta, fs, &err);
    if (!nfo) return err;
    switch (type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER: return load_micro_buffer(l, meta, fs, nfo);
    case WEXIL_FIELD_TYPE_STRING: return load_string(l, meta, fs, nfo);
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE: return load_weak_ref(l, meta, fs);
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: return load_weak_refs(l, meta, fs);
    default: return 0;
    }
}

// One fields section: a node's own fields (ref null) or the edge metadata of
// one of its references (ref and efc given). Both are read by this one loop,
// so every bound on the bytes of a record is checked in one place. Any record
// that fails ends the section, and with it the load: a value is read only as
// far as it is sound, so what follows a refused value cannot be taken for the
// next record. 0, WEXIL_ENOMEM, or WEXIL_EINVAL with a log line.
int load_fields_section(Loader *l, WexilNode *node, WexilNodeReference *ref, EdgeFieldConstraint *efc) {
    const bool meta = ref != nullptr;
    const int type_id = l->te->type;
    const int node_id = static_cast<int>(node->node_id);
    uint32_t nr;
    if (!get_magic(l, DUMP_FIELDS_MAGIC) || !get_u32(l, &nr)) {
        if (meta)
            LOG(l, "Load ref meta fields of %d:%d: Invalid magic", type_id, node_id);
        else
            LOG(l, "Invalid magic for node fields load fields of %d:%d", type_id, node_id);
        return WEXIL_EINVAL;
    }
    if (nr == 0) return 0;
    if (!fits(l, nr, DUMP_MIN_FIELD_BYTES)) {
        if (meta)
            LOG(l, "Load ref meta fields of %d:%d: too many fields: %u", type_id, node_id, nr);
        else
            LOG(l, "Too many field records for %d:%d: %u", type_id, node_id, nr);
        return WEXIL_EINVAL;
    }
    WexilFieldsSchema *schema = wexil_te_fields_schema(l->te);
    WexilFields *fields = &node->fields;
    if (meta) {
        wexil_fields_ensure_ref_meta(l->db, node, ref, efc);
        schema = wexil_get_edge_field_fields_schema(l->db, efc);
        // An edge schema always has fields; a container missing beside it is
        // memory that ran out.
        if (schema && !ref->meta) {
            LOG(l, "Load ref meta fields of %d:%d: %s", type_id, node_id, wexil_strerror(WEXIL_ENOMEM));
            return WEXIL_ENOMEM;
        }
        fields = ref->meta;
    }
    const unsigned nr_fields = schema ? schema->nr_fields : 0;
    for (uint32_t k = 0; k < nr; k++) {
        uint8_t head[2];
        if (!get(l, head, sizeof head)) {
            if (meta)
                LOG(l, "Load ref meta fields of %d:%d: truncated field record", type_id, node_id);
            else
                LOG(l, "Truncated field record for %d:%d", type_id, node_id);
            return WEXIL_EINVAL;
        }
        const unsigned idx = head[0], type = head[1];
        if (idx >= nr_fields) {
            if (meta)
                LOG(l, "Field schema not found for the field %d", idx);
            else
                LOG(l, "Field Schema not found for %d:%d.%d", type_id, node_id, idx);
            return WEXIL_EINVAL;
        }
        WexilFieldSchema *fs = &schema->field_schemas[idx];
        if (type != 0 && type != fs->type) {
            if (meta)
                LOG(l, "Invalid field type found %d != %d", type, fs->type);
            else
                LOG(l, "Invalid field type found for %d:%d.%d: %d != %d", type_id, node_id, fs->field, type,
                    fs->type);
            return WEXIL_EINVAL;
        }
        int rc = 0;
        if (type) {
            const auto t = static_cast<uint8_t>(type);
            rc = meta ? load_meta_value(l, fields, fs, t) : load_node_value(l, node, fs, t);
        }
        if (rc) {
            LOG(l, "Failed to set %s (%d:%d.%d %s): %s", meta ? "edge" : "field", type_id, node_id, idx,
                wexil_str_field_type(type), wexil_strerror(rc));
            return rc == WEXIL_ENOMEM ? rc : WEXIL_EINVAL;
        }
        if (!get_magic(l, DUMP_FIELD_END_MAGIC)) {
            LOG(l, "Invalid field end magic for %d:%d.%d", type_id, node_id, idx);
            return WEXIL_EINVAL;
        }
    }
    return 0;
}

int load_meta_fields(Loader *l, WexilNode *node, WexilNodeReference *ref, EdgeFieldConstraint *efc) {
    return load_fields_section(l, node, ref, efc);
}

int load_node_fields(Loader *l, WexilNode *node) { return load_fields_section(l, node, nullptr, nullptr); }

// The names of a range, per alias set of its type, in the order they are set;
// set together when the range is read (flush_aliases), so that the names go
// into each set's name tree in sorted order rather than one search each.
struct AliasBatch {
    WexilAlias **v;
    size_t n, cap;
};

bool alias_batch_push(AliasBatch *b, WexilAlias *a) {
    if (b->n == b->cap) {
        size_t ncap = b->cap ? 2 * b->cap : 64;
        auto *p = static_cast<WexilAlias **>(wexil_realloc(b->v, ncap * sizeof *b->v));
        if (!p) return false;
        b->v = p;
        b->cap = ncap;
    }
    b->v[b->n++] = a;
    return true;
}

// Reads one alias set's names of a node into the range's batch in the order
// that gives the saved chain: a new name takes second place in a chain, so
// the head goes first and the others follow from the last saved to the
// second. Nothing of the node goes in when a name fails to come.
int load_alias_set(Loader *l, size_t set, uint32_t node_id, uint64_t count) {
    WexilAliases *aliases = &l->te->aliases[set];
    if (!l->alias_batches) {
        l->alias_batches = static_cast<AliasBatch *>(wexil_calloc(l->te->ns.nr_alias_fields, sizeof(AliasBatch)));
        if (!l->alias_batches) return WEXIL_ENOMEM;
    }
    AliasBatch *b = &l->alias_batches[set];
    const size_t first = b->n;
    int rc = 0;
    for (uint64_t i = 0; i < count && !rc; i++) {
        uint32_t len;
        uint8_t *buf = nullptr;
        if (!get_u32(l, &len))
            rc = WEXIL_EIO;
        else if (!fits(l, len, 1))
            rc = WEXIL_EINVAL;
        else if (!(buf = scratch(l, len)))
            rc = WEXIL_ENOMEM;
        else if (!get(l, buf, len))
            rc = WEXIL_EIO;
        if (rc) break;
        WexilAlias *a = wexil_alias_alloc(aliases, node_id, reinterpret_cast<const char *>(buf), len, i > 0);
        if (!a || !alias_batch_push(b, a)) {
            if (a) wexil_alias_free(aliases, a);
            rc = WEXIL_ENOMEM;
        }
    }
    if (rc) {
        for (size_t i = first; i < b->n; i++) wexil_alias_free(aliases, b->v[i]);
        b->n = first;
    } else if (b->n - first > 2) {
        // Saved order h, s2 .. sk is set as h, sk .. s2.
        for (size_t i = first + 1, j = b->n - 1; i < j; i++, j--) {
            WexilAlias *t = b->v[i];
            b->v[i] = b->v[j];
            b->v[j] = t;
        }
    }
    return rc;
}

// Sets the names the range read, whatever became of the rest of it: as far
// as it read, the range leaves what setting them node by node would leave.
int flush_aliases(Loader *l) {
    if (!l->alias_batches) return 0;
    int rc = 0;
    for (size_t i = 0; i < l->te->ns.nr_alias_fields; i++) {
        AliasBatch *b = &l->alias_batches[i];
        WexilAliases *aliases = &l->te->aliases[i];
        if (b->n && alias_set_many(aliases, b->v, b->n)) {
            for (size_t k = 0; k < b->n; k++) wexil_alias_free(aliases, b->v[k]);
            rc = WEXIL_ENOMEM;
        }
        wexil_free(b->v);
    }
    wexil_free(l->alias_batches);
    l->alias_batches = nullptr;
    return rc;
}

// Alias sets as a writer numbers them that counts every alias record of a
// schema in parse order, those inside edge schemas too (this library gives
// the latter no set: such a field can never be set). Walks the parsed schema
// in that order; *seen counts the records passed. For record k: the node
// type's set index, or -1 for a record inside an edge schema; -2 when the
// schema has fewer records.
constexpr int64_t ALIAS_SET_EDGE = -1;
constexpr int64_t ALIAS_SET_NONE = -2;

int64_t parse_order_alias_set(const WexilFieldsSchema *schema, bool edge, uint64_t k, uint64_t *seen) {
    for (unsigned i = 0; i < schema->nr_fields; i++) {
        const WexilFieldSchema *fs = &schema->field_schemas[i];
        if (fs->type == WEXIL_FIELD_TYPE_ALIAS || fs->type == WEXIL_FIELD_TYPE_ALIASES) {
            if ((*seen)++ == k) return edge ? ALIAS_SET_EDGE : static_cast<int64_t>(fs->alias_index);
            continue;
        }
        const EdgeFieldConstraint *efc = &fs->edge_constraint;
        // A borrowed edge schema came from the other side's buffer, not this one.
        if ((fs->type == WEXIL_FIELD_TYPE_REFERENCE || fs->type == WEXIL_FIELD_TYPE_REFERENCES) &&
            efc->fields_schema && !(efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED)) {
            int64_t r = parse_order_alias_set(efc->fields_schema, true, k, seen);
            if (r != ALIAS_SET_NONE) return r;
        }
    }
    return ALIAS_SET_NONE;
}

// The alias part of a node record. The writer of this library lists the node
// type's own sets; a count above that is read as parse-order numbering
// (above), whose sets of edge records must be empty.
int load_node_aliases(Loader *l, uint32_t node_id) {
    const int type_id = l->te->type;
    const WexilFieldsSchema *schema = wexil_te_fields_schema(l->te);
    uint64_t nr_sets;
    if (!get_magic(l, DUMP_ALIASES_MAGIC) || !get_u64(l, &nr_sets)) {
        LOG(l, "Invalid aliases magic for type %d", type_id);
        return WEXIL_EINVAL;
    }
    const size_t own = l->te->ns.nr_alias_fields;
    const bool parse_order = nr_sets > own;
    if (parse_order) {
        uint64_t seen = 0;
        if (parse_order_alias_set(schema, false, nr_sets - 1, &seen) == ALIAS_SET_NONE) {
            LOG(l, "Too many alias sets for type %d: %llu > %llu", type_id, static_cast<unsigned long long>(nr_sets),
                static_cast<unsigned long long>(seen));
            return WEXIL_EINVAL;
        }
    }
    for (uint64_t i = 0; i < nr_sets; i++) {
        uint64_t count;
        int rc = 0;
        int64_t set = static_cast<int64_t>(i);
        if (parse_order) {
            uint64_t seen = 0;
            set = parse_order_alias_set(schema, false, i, &seen);
        }
        if (!get_u64(l, &count))
            rc = WEXIL_EIO;
        else if (!fits(l, count, DUMP_MIN_ALIAS_BYTES))
            rc = WEXIL_EINVAL;
        else if (set == ALIAS_SET_EDGE && count)
            rc = WEXIL_EINVAL; // no alias can be set there
        else if (set >= 0)
            rc = load_alias_set(l, static_cast<size_t>(set), node_id, count);
        if (rc) {
            LOG(l, "Failed to load aliases of %d:%d: %s", type_id, static_cast<int>(node_id), wexil_strerror(rc));
            return rc == WEXIL_ENOMEM ? rc : WEXIL_EINVAL;
        }
    }
    return 0;
}

int load_range_body(Loader *l) {
    uint16_t type;
    if (!get_magic(l, DUMP_RANGE_MAGIC) || !get_u16(l, &type)) {
        LOG(l, "Invalid types magic");
        return WEXIL_EINVAL;
    }
    l->te = wexil_get_type_by_index(l->db, type);
    if (!l->te) {
        LOG(l, "Type not found: %d", type);
        return WEXIL_EINVAL;
    }
    uint32_t nr_nodes;
    if (!get_u32(l, &nr_nodes)) {
        LOG(l, "Truncated range dump of type %d", type);
        return WEXIL_EINVAL;
    }
    if (!fits(l, nr_nodes, DUMP_MIN_NODE_BYTES)) {
        LOG(l, "Too many nodes for type %d: %u", type, nr_nodes);
        return WEXIL_EINVAL;
    }
    for (uint32_t i = 0; i < nr_nodes; i++) {
        uint32_t node_id;
        if (!get_magic(l, DUMP_NODE_MAGIC) || !get_u32(l, &node_id)) {
            LOG(l, "Invalid node magic for type %d", type);
            return WEXIL_EINVAL;
        }
        // The records that follow are most often the next ids: their nodes
        // and then their data blocks are fetched while this one loads.
        node_cache_prefetch_node(&l->db->node_cache, type, node_id + 4, false);
        node_cache_prefetch_node(&l->db->node_cache, type, node_id + 2, true);
        bool nomem = false;
        WexilNode *node = node_id ? upsert_dst(l, l->te, node_id, &nomem) : nullptr;
        if (nomem) return WEXIL_ENOMEM;
        if (!node) {
            LOG(l, "Invalid node id for type %d: %u", type, node_id);
            return WEXIL_EINVAL;
        }
        wexil_mark_changed(l->te, node_id);
        if (load_node_fields(l, node)) return WEXIL_EINVAL;
        if (int rc = load_node_aliases(l, node_id)) return rc == WEXIL_ENOMEM ? rc : WEXIL_EINVAL;
    }
    return 0;
}

int load_common_body(Loader *l) {
    uint32_t nr_types;
    if (!get_magic(l, DUMP_SCHEMA_MAGIC)) {
        LOG(l, "Invalid schema magic");
        return WEXIL_EINVAL;
    }
    if (!get_u32(l, &nr_types) || nr_types > UINT16_MAX + 1u || !fits(l, nr_types, DUMP_MIN_TYPE_BYTES)) {
        LOG(l, "nr_types schema");
        return WEXIL_EINVAL;
    }
    for (uint32_t i = 0; i < nr_types; i++) {
        uint16_t type;
        uint32_t len;
        if (!get_u16(l, &type) || !get_u32(l, &len)) {
            LOG(l, "Truncated schema entry %u", i);
            return WEXIL_EINVAL;
        }
        if (!fits(l, len, 1)) {
            LOG(l, "Schema of type %d too long: %u", type, len);
            return WEXIL_EINVAL;
        }
        auto *buf = static_cast<uint8_t *>(wexil_malloc(len ? len : 1));
        if (!buf) return WEXIL_ENOMEM;
        if (!get(l, buf, len)) {
            wexil_free(buf);
            LOG(l, "Truncated schema of type %d", type);
            return WEXIL_EINVAL;
        }
        // A type already registered is refused here whatever its bytes: the
        // registration would stop the process over other bytes.
        int rc = wexil_get_type_by_index(l->db, type) ? WEXIL_EEXIST : wexil_db_create_type(l->db, type, buf, len);
        wexil_free(buf);
        if (rc) {
            LOG(l, "Failed to create a node type entry: %s", wexil_strerror(rc));
            return rc == WEXIL_ENOMEM ? rc : WEXIL_EINVAL;
        }
    }

    uint32_t nr_expire;
    if (!get_magic(l, DUMP_EXPIRE_MAGIC)) {
        LOG(l, "Invalid types magic");
        return WEXIL_EINVAL;
    }
    if (!get_u32(l, &nr_expire) || !fits(l, nr_expire, DUMP_MIN_EXPIRE_BYTES)) {
        LOG(l, "nr_expire");
        return WEXIL_EINVAL;
    }
    for (uint32_t i = 0; i < nr_expire; i++) {
        uint16_t type;
        uint32_t node_id;
        uint64_t time;
        if (!get_u16(l, &type) || !get_u32(l, &node_id) || !get_u64(l, &time)) {
            LOG(l, "Truncated expiry entry %u", i);
            return WEXIL_EINVAL;
        }
        if (int rc = wexil_expire_node(l->db, type, node_id, static_cast<int64_t>(time))) {
            LOG(l, "Failed to queue the expiry of %d:%u: %s", type, node_id, wexil_strerror(rc));
            return rc == WEXIL_ENOMEM ? rc : WEXIL_EINVAL;
        }
    }
    return 0;
}

// A range's records and names; the other sides of its references stay in
// l->links.
int load_range_part(Loader *l) {
    l->links->span_open = false;
    int rc = load_range_body(l);
    int alias_rc = flush_aliases(l);
    return rc ? rc : alias_rc;
}

// Writes the batch's pending links and frees it: no half link outlives a
// load, whether it loaded or not. The first failure of the two counts.
int finish_links(WexilDb *db, LinkBatch *b, int rc) {
    flush_links(db, b);
    const int link_rc = b->rc;
    links_free(b);
    return rc ? rc : link_rc;
}

// A range and then the other sides of its references.
int load_range(Loader *l) {
    return finish_links(l->db, l->links, load_range_part(l));
}

// Runs a body loader over an opened stream and ends the stream.
int load_stream(WexilDb *db, wexil_io &io, char *errlog_buf, int (*body)(Loader *), LinkBatch *links) {
    Loader l{&io, db, nullptr, nullptr, 0, links, nullptr};
    int rc = body(&l);
    wexil_free(l.scratch);
    // Every failure leaves a reason, also one that is no damage of the file
    // (memory running out).
    if (rc && io.errlog_buf == errlog_buf) wexil_io_errlog(&io, "Dump load failed: %s", wexil_strerror(rc));
    int end_rc = wexil_io_end(&io, nullptr);
    return rc ? rc : end_rc;
}

// Opens a dump for a load: a file that cannot be opened, or whose header is
// refused, is logged by the open. Opened without asking for block
// compression, so that the header tells whether the body has it: every dump
// has, and a container that says otherwise cannot be read as a dump.
int open_dump(wexil_io *io, const char *filename, char *errlog_buf, size_t errlog_size) {
    int rc = wexil_io_init_file_logged(io, filename, DUMP_OPEN_READ, errlog_buf, errlog_size);
    if (rc) return rc;
    if (!(io->flags & WEXIL_IO_FLAGS_COMPRESSED)) {
        wexil_io_errlog(io, "WDB container is not compressed: no dump");
        wexil_io_abort(io);
        return WEXIL_EINVAL;
    }
    return 0;
}

int run_load(WexilDb *db, const char *filename, char *errlog_buf, size_t errlog_size, int (*body)(Loader *)) {
    wexil_io io;
    if (int rc = open_dump(&io, filename, errlog_buf, errlog_size)) return rc;
    LinkBatch links{};
    return load_stream(db, io, errlog_buf, body, &links);
}

int run_load_memory(WexilDb *db, const void *body_bytes, size_t len, char *errlog_buf, size_t errlog_size,
                    int (*body)(Loader *)) {
    wexil_io io;
    wexil_io_init_memory_read(&io, body_bytes, len);
    wexil_io_set_errlog(&io, errlog_buf, errlog_size);
    LinkBatch links{};
    return load_stream(db, io, errlog_buf, body, &links);
}

// The error log's free tail, after what earlier lines wrote into it.
struct LogTail {
    char *buf;
    size_t size;
    char *tail() const { return buf ? buf + strnlen(buf, size) : nullptr; }
    size_t left() const { return buf ? size - strnlen(buf, size) : 0; }
};
// One line at the log's tail, as a load's stream writes it.
void log_line(const LogTail &log, const char *what, int rc) {
    wexil_io io{};
    wexil_io_set_errlog(&io, log.tail(), log.left());
    wexil_io_errlog(&io, "%s: %s", what, wexil_strerror(rc));
}

// Several ranges, one after the other, and then the other sides of all
// their references at once. A source of bytes per range: a file or a body
// in memory (open(ctx, i, io, log) opens range i). Stops at the first range
// that fails.
int load_ranges(WexilDb *db, size_t n, char *errlog_buf, size_t errlog_size,
                int (*open)(void *ctx, size_t i, wexil_io *io, char *log, size_t log_size), void *ctx,
                const char *const *names) {
    const LogTail log{errlog_buf, errlog_size};
    LinkBatch links{};
    int rc = 0;
    for (size_t i = 0; i < n && !rc; i++) {
        wexil_io io;
        char *tail = log.tail();
        rc = open(ctx, i, &io, tail, log.left());
        if (!rc) rc = load_stream(db, io, tail, load_range_part, &links);
        if (rc && names) {
            wexil_io named{};
            wexil_io_set_errlog(&named, log.tail(), log.left());
            wexil_io_errlog(&named, "Range dump %zu of %zu (%s) not loaded: %s", i + 1, n, names[i],
                            wexil_strerror(rc));
        }
    }
    const bool failed = rc != 0;
    rc = finish_links(db, &links, rc);
    if (rc && !failed) {
        // Only the other sides failed (memory ran out): say so.
        log_line(log, "Dump load failed", rc);
    }
    return rc;
}

struct RangeFiles {
    const char *const *names;
};
int open_range_file(void *ctx, size_t i, wexil_io *io, char *log, size_t log_size) {
    return open_dump(io, static_cast<RangeFiles *>(ctx)->names[i], log, log_size);
}

struct RangeBodies {
    const void *const *bodies;
    const size_t *lens;
};
int open_range_body(void *ctx, size_t i, wexil_io *io, char *log, size_t log_size) {
    auto *r = static_cast<RangeBodies *>(ctx);
    wexil_io_init_memory_read(io, r->bodies[i], r->lens[i]);
    wexil_io_set_errlog(io, log, log_size);
    return 0;
}

// Saves into an opened stream and ends it.
int save_common(WexilDb *db, wexil_io &io) {
    // Types go in their registration order: a load registers them in the
    // order it reads them, and the type registered first saves the pairs it
    // shares, so that side stays the same across a reload. (A database whose
    // types were registered by ascending id writes what it always wrote.)
    const size_t nr_types = SVector_Size(&db->types);
    auto *order = static_cast<WexilTypeEntry **>(wexil_calloc(nr_types ? nr_types : 1, sizeof(WexilTypeEntry *)));
    if (!order) {
        wexil_io_abort(&io);
        return WEXIL_ENOMEM;
    }
    SVectorIterator it;
    SVector_ForeachBegin(&it, &db->types);
    while (void *word = SVector_Foreach(&it)) {
        WexilTypeEntry *te = tagged_type_entry(word);
        if (te->registered >= nr_types || order[te->registered]) DB_PANIC("Type registration order broken");
        order[te->registered] = te;
    }
    Saver s{&io, db, 0};
    put_u32(&s, DUMP_SCHEMA_MAGIC);
    put_u32(&s, static_cast<uint32_t>(nr_types));
    for (size_t i = 0; i < nr_types; i++) {
        WexilTypeEntry *te = order[i];
        put_u16(&s, te->type);
        if (put_len32(&s, te->schema_len)) put(&s, te->schema_buf, te->schema_len);
    }
    wexil_free(order);
    put_u32(&s, DUMP_EXPIRE_MAGIC);
    put_u32(&s, static_cast<uint32_t>(wexil_expire_count(&db->expire)));
    SVector_ForeachBegin(&it, &db->expire.list);
    while (auto *head = static_cast<WexilExpireEntry *>(SVector_Foreach(&it))) {
        for (WexilExpireEntry *e = head; e; e = e->next) {
            put_u16(&s, e->type);
            put_u32(&s, e->node_id);
            put_u64(&s, static_cast<uint64_t>(e->time));
        }
    }
    return finish_save(&io, &s);
}

int save_range(WexilDb *db, WexilTypeEntry *te, wexil_io &io, uint32_t start, uint32_t end,
               WexilHash128 *range_hash) {
    Saver s{&io, db, 0};
    put_u32(&s, DUMP_RANGE_MAGIC);
    put_u16(&s, te->type);

    // Counted first, so that a reader knows how many records follow.
    WexilNode *first = wexil_nfind_node(te, start);
    uint32_t count = 0;
    for (WexilNode *n = first; n && n->node_id <= end; n = wexil_next_node(te, n)) count++;
    put_u32(&s, count);

    // The node hashes and the alias parts walk the alias sets beside the nodes.
    WexilRangeHasher hasher;
    WexilAliasCursor aliases;
    range_hasher_init(&hasher);
    alias_cursor_init(&aliases, te, first ? first->node_id : 0);
    WexilNodeWalk walk;
    node_walk_init(&walk, te, first, end);
    while (WexilNode *n = node_walk_next(&walk)) {
        range_hasher_add(&hasher, db, te, n, &aliases);
        save_node(&s, te, n, &aliases);
    }
    WexilHash128 h = range_hasher_digest(&hasher);
    if (range_hash) *range_hash = h;
    return finish_save(&io, &s);
}

} // namespace

extern "C" WEXIL_EXPORT int wexil_dump_save_common(WexilDb *db, const char *filename) noexcept {
    WdbVersionScope versions(&db->versions);
    wexil_io io;
    int rc = wexil_io_init_file(&io, filename, DUMP_OPEN_WRITE);
    if (rc) return rc;
    return save_common(db, io);
}

extern "C" WEXIL_EXPORT int wexil_dump_save_range(WexilDb *db, WexilTypeEntry *te, const char *filename,
                                                  uint32_t start, uint32_t end, WexilHash128 *range_hash) noexcept {
    wexil_assert(start > 0);
    WdbVersionScope versions(&db->versions);
    wexil_io io;
    int rc = wexil_io_init_file(&io, filename, DUMP_OPEN_WRITE);
    if (rc) return rc;
    return save_range(db, te, io, start, end, range_hash);
}

extern "C" WEXIL_EXPORT int wexil_dump_load_common(WexilDb *db, const char *filename, char *errlog_buf,
                                                   size_t errlog_size) noexcept {
    WdbVersionScope versions(&db->versions);
    return run_load(db, filename, errlog_buf, errlog_size, load_common_body);
}

extern "C" WEXIL_EXPORT int wexil_dump_load_range(WexilDb *db, const char *filename, char *errlog_buf,
                                                  size_t errlog_size) noexcept {
    WdbVersionScope versions(&db->versions);
    return run_load(db, filename, errlog_buf, errlog_size, load_range);
}

extern "C" WEXIL_EXPORT int wexil_dump_load_ranges(WexilDb *db, const char *const *filenames, size_t n,
                                                   char *errlog_buf, size_t errlog_size) noexcept {
    if (n && !filenames) return WEXIL_EINVAL;
    for (size_t i = 0; i < n; i++)
        if (!filenames[i]) {
            log_line(LogTail{errlog_buf, errlog_size}, "Range dump without a file name", WEXIL_EINVAL);
            return WEXIL_EINVAL;
        }
    WdbVersionScope versions(&db->versions);
    RangeFiles files{filenames};
    return load_ranges(db, n, errlog_buf, errlog_size, open_range_file, &files, filenames);
}

void dump_set_pending_link_bound(size_t n) noexcept { links_bound = wexil_min(n, LINKS_MAX); }

int dump_load_common_memory(WexilDb *db, const void *body, size_t len, char *errlog_buf,
                            size_t errlog_size) noexcept {
    WdbVersionScope versions(&db->versions);
    return run_load_memory(db, body, len, errlog_buf, errlog_size, load_common_body);
}

int dump_load_range_memory(WexilDb *db, const void *body, size_t len, char *errlog_buf,
                           size_t errlog_size) noexcept {
    WdbVersionScope versions(&db->versions);
    return run_load_memory(db, body, len, errlog_buf, errlog_size, load_range);
}

int dump_load_ranges_memory(WexilDb *db, const void *const *bodies, const size_t *lens, size_t n, char *errlog_buf,
                            size_t errlog_size) noexcept {
    WdbVersionScope versions(&db->versions);
    RangeBodies r{bodies, lens};
    return load_ranges(db, n, errlog_buf, errlog_size, open_range_body, &r, nullptr);
}

namespace {

// The bytes of an ended memory writer, or none after a failed save.
int take_saved(wexil_io &io, int rc, unsigned char **out, size_t *len) {
    *out = wexil_io_memory_take(&io, len);
    if (rc) {
        wexil_free(*out);
        *out = nullptr;
        *len = 0;
    }
    return rc;
}

} // namespace

int dump_save_common_memory(WexilDb *db, unsigned char **out, size_t *len) noexcept {
    WdbVersionScope versions(&db->versions);
    wexil_io io;
    wexil_io_init_memory_write(&io);
    return take_saved(io, save_common(db, io), out, len);
}

int dump_save_range_memory(WexilDb *db, WexilTypeEntry *te, uint32_t start, uint32_t end, WexilHash128 *range_hash,
                           unsigned char **out, size_t *len) noexcept {
    WdbVersionScope versions(&db->versions);
    wexil_assert(start > 0);
    wexil_io io;
    wexil_io_init_memory_write(&io);
    return take_saved(io, save_range(db, te, io, start, end, range_hash), out, len);
}
