// Field containers: the data block of a node's values and the field map that
// places each field's storage in it; the set dispatch by type, raw views,
// deletion and destruction; the values that live wholly in the block (null,
// micro buffer, weak references) and string and text fields.
#include "store/fields.hpp"

#include "base/common.hpp"
#include "mem/alloc.hpp"
#include "store/change_marks.hpp"
#include "store/db.hpp"
#include "store/fields_ref.hpp"
#include "store/node.hpp"
#include "store/schema.hpp"
#include "store/stats.hpp"
#include "store/types.hpp"
#include "wexil/wexil_node.h"
#include "text/lang.hpp"
#include "text/string.hpp"
#include "util/short_copy.hpp"

// The host reads these records through raw views: pin what the header states.
static_assert(sizeof(WexilFieldInfo) == 2);
static_assert(sizeof(WexilNodeWeakReference) == 4 && offsetof(WexilNodeWeakReference, dst_id) == 0);
static_assert(sizeof(WexilNodeWeakReferences) == 16 && offsetof(WexilNodeWeakReferences, nr_refs) == 0 &&
              offsetof(WexilNodeWeakReferences, offset) == 4 && offsetof(WexilNodeWeakReferences, refs) == 8);
static_assert(sizeof(WexilFieldsPointer) == 24 && offsetof(WexilFieldsPointer, base) == 0 &&
              offsetof(WexilFieldsPointer, off) == 8 && offsetof(WexilFieldsPointer, len) == 16);
static_assert(sizeof(WexilText) == 9 && offsetof(WexilText, tl) == 0 && offsetof(WexilText, len) == 8);
static_assert(WEXIL_FIELD_INFO_OFF_MASK * 8 == WEXIL_FIELDS_MAX_OFFSET);
static_assert(WEXIL_FIELDS_MAX_OFFSET + 8 == WEXIL_FIELDS_OFFSET_LIMIT);

namespace {

constexpr size_t WIRE_MIN_LEN = 2 + sizeof(uint32_t); // two marker bytes and the CRC
constexpr size_t TEXT_MAX_ENTRIES = 255;              // the record's count is 8 bits
// An entry needs its language byte, the marker and one payload byte before
// lookups consider it: shorter entries are kept but never found.
constexpr size_t TEXT_FINDABLE_WIRE_LEN = 7;

// Bytes requested for a data block that holds len bytes: its heap size class
// (mem/alloc.hpp). A block is always requested at this size of its data_len
// (at initialisation and at every growth), and the rounding is monotone and
// idempotent, so every block holds at least block_request of its current
// data_len: growth within that needs no usable-size query.
constexpr size_t block_request(size_t len) { return heap_size_class(len); }

inline WexilFieldInfo *map_entry(WexilFields *fields, const WexilFieldSchema *fs) {
    wexil_assert(fs->field < wexil_fields_nr_fields(fields));
    return &fields->fields_map[fs->field];
}

inline bool string_built(const wexil_string *s) { return string_has(s, WEXIL_STRING_STATIC); }

inline bool is_alias_type(uint8_t type) { return field_type_is_alias(type); }

// The stored record of a field read by index, not by schema: the getters do
// not know the type, so the record is only read when it lies wholly in the
// data in use.
const uint8_t *record_at(const WexilFields *fields, uint8_t field, size_t size) {
    if (field >= wexil_fields_nr_fields(fields)) return nullptr;
    WexilFieldInfo nfo = fields->fields_map[field];
    if (!nfo_in_use(nfo)) return nullptr;
    size_t off = nfo_off(nfo);
    if (off + size > wexil_fields_data_len(fields)) return nullptr;
    return wexil_fields_data(fields) + off;
}

wexil_string *find_text_entry(const WexilText *t, uint32_t lang) {
    wexil_string *tl = t->tl;
    for (unsigned i = 0, n = t->len; i < n; i++) {
        size_t wire_len;
        const char *c = wexil_string_to_buf(&tl[i], &wire_len);
        if (wire_len >= TEXT_FINDABLE_WIRE_LEN && static_cast<uint8_t>(c[0]) == lang) return &tl[i];
    }
    return nullptr;
}

// Appends len / 4 ids to a weak references record. The ids are moved to the
// front of the allocation first so that the array is always one block from
// its start.
int weak_refs_append(WexilNodeWeakReferences *r, const void *value, size_t len, const WexilFieldSchema *fs) {
    if (len == 0) return 0;
    size_t add = len / sizeof(uint32_t);
    uint32_t nr = r->nr_refs;
    if (add > UINT32_MAX - nr) return WEXIL_ENOBUFS;
    uint32_t *start = r->refs ? r->refs - r->offset : nullptr;
    if (start && r->offset) {
        memmove(start, r->refs, nr * sizeof(uint32_t));
        r->refs = start;
        r->offset = 0;
    }
    const size_t was = stats_usable(start);
    auto *a = static_cast<uint32_t *>(wexil_realloc(start, (nr + add) * sizeof(uint32_t)));
    if (!a) return WEXIL_ENOMEM;
    stats_fs_delta(fs, WEXIL_STATS_REFS, was, alloc_size_class((nr + add) * sizeof(uint32_t)));
    memcpy(a + nr, value, add * sizeof(uint32_t));
    r->refs = a;
    r->offset = 0;
    r->nr_refs = static_cast<uint32_t>(nr + add);
    return 0;
}

inline void copy_bytes(uint8_t *d, const uint8_t *s, size_t n) {
    if (n <= 64)
        short_copy(d, s, n);
    else
        memmove(d, s, n);
}

inline void zero_bytes(uint8_t *d, size_t n) {
    if (n <= 64)
        short_zero(d, n);
    else
        memset(d, 0, n);
}

// The map entry of a field about to be set, after giving it storage if it had
// none; a null entry comes with the error code.
struct SetEntry {
    WexilFieldInfo *nfo;
    int err;
};

__attribute__((noinline)) SetEntry entry_alloc(WexilFields *fields, const WexilFieldSchema *fs) {
    int err = 0;
    WexilFieldInfo *nfo = fields_ensure(fields, fs, &err);
    return SetEntry{nfo, err};
}

inline SetEntry entry_for_set(WexilFields *fields, const WexilFieldSchema *fs) {
    WexilFieldInfo *nfo = map_entry(fields, fs);
    if (likely(nfo_in_use(*nfo))) return SetEntry{nfo, 0};
    return entry_alloc(fields, fs);
}

constexpr uint64_t STRING_COMPRESS_BIT = uint64_t{WEXIL_STRING_COMPRESS} << WEXIL_STRING_FLAGS_SHIFT;
constexpr uint64_t STRING_STATIC_BIT = uint64_t{WEXIL_STRING_STATIC} << WEXIL_STRING_FLAGS_SHIFT;
constexpr unsigned FIXED_STRING_FLAGS = WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE_FIXED | WEXIL_STRING_STATIC;
constexpr unsigned MUTABLE_STRING_FLAGS = WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE | WEXIL_STRING_STATIC;

// Header words of the records the fast set writes or expects, by length: a
// fixed string of F bytes, a mutable string of n bytes (at most 60 content
// bytes: values of up to 64 bytes). The same words as string_make_hdr gives.
struct StringHdrs {
    uint64_t fixed[65];
    uint64_t mut[61];
};
constexpr uint64_t hdr_word(uint64_t len, unsigned flags) {
    return len | (uint64_t{flags} << WEXIL_STRING_FLAGS_SHIFT) |
           (uint64_t(__builtin_parityll(len)) << WEXIL_STRING_PARITY_SHIFT);
}
constexpr StringHdrs make_string_hdrs() {
    StringHdrs h{};
    for (unsigned i = 0; i <= 64; i++) h.fixed[i] = hdr_word(i, FIXED_STRING_FLAGS);
    for (unsigned i = 0; i <= 60; i++) h.mut[i] = hdr_word(i, MUTABLE_STRING_FLAGS);
    return h;
}
constexpr StringHdrs STRING_HDRS = make_string_hdrs();

// A string set through the string object's own operations: strings that a
// caller changed through their records (frozen, other lengths or flags), and
// mutable strings that change size.
__attribute__((noinline)) int set_field_string_plain(WexilFields *fields, const WexilFieldSchema *fs,
                                                     WexilFieldInfo *nfo, const uint8_t *v, size_t n,
                                                     uint32_t crc) {
    auto *s = reinterpret_cast<wexil_string *>(nfo2p(fields, nfo));
    const size_t was = string_built(s) ? string_heap_bytes(s) : 0;
    int r;
    if (!string_built(s) && !fs->string.fixed_len) {
        // First value of a mutable string: built straight from the value, so
        // that it is copied once and no checksum is computed.
        r = wexil_string_init_crc(s, v, n, crc, WEXIL_STRING_MUTABLE);
    } else {
        if (!get_mutable_string(fields, fs, nfo, n)) return WEXIL_EINVAL;
        r = wexil_string_replace_crc(s, v, n, crc);
    }
    stats_fs_delta(fs, WEXIL_STATS_STRINGS, was, string_built(s) ? string_heap_bytes(s) : 0);
    if (r) return r == WEXIL_ENOMEM ? WEXIL_ENOMEM : WEXIL_EINVAL;
    return 0;
}

// A string value written straight into a record this module built: a fixed
// string (content zero-padded to F inline, the CRC behind it), or a mutable
// one taking a value of its current length (the buffer keeps its size and
// place). want is the header word such a record has. false, with nothing
// written, when the record needs the string object instead: frozen by a
// caller, another length or flags, or a value lying in the buffer itself.
// Short: the caller knows the value and a fixed length are at most 64 bytes,
// so the copies need no length test of their own.
template <bool Short>
__attribute__((always_inline)) inline bool set_string_in_place(wexil_string *s, size_t fixed, const uint8_t *v,
                                                               size_t len, uint64_t want) {
    const auto copy = [](uint8_t *d, const uint8_t *src, size_t k) {
        if constexpr (Short)
            short_copy(d, src, k);
        else
            copy_bytes(d, src, k);
    };
    const auto zero = [](uint8_t *d, size_t k) {
        if constexpr (Short)
            short_zero(d, k);
        else
            zero_bytes(d, k);
    };
    const size_t n = len - sizeof(uint32_t);
    const uint64_t hdr = s->hdr;
    if (fixed) {
        if (!(hdr & STRING_STATIC_BIT))
            s->hdr = want;
        else if ((hdr & ~STRING_COMPRESS_BIT) != want)
            return false;
        uint8_t *c = reinterpret_cast<uint8_t *>(s) + offsetof(wexil_string, emb);
        const uint32_t crc = load_le32(v + n);
        copy(c, v, n);
        zero(c + n, fixed - n);
        store_le32(c + fixed, crc);
        return true;
    }
    if ((hdr & ~STRING_COMPRESS_BIT) != want) return false;
    auto *buf = reinterpret_cast<uint8_t *>(s->p);
    const auto b = reinterpret_cast<uintptr_t>(buf), a = reinterpret_cast<uintptr_t>(v);
    if (!buf || (a + len > b && a < b + len)) return false;
    copy(buf, v, len);
    return true;
}

} // namespace

// ---- Container ----------------------------------------------------------------

extern "C" WEXIL_EXPORT int wexil_fields_init(const WexilFieldsSchema *fields_schema, WexilFields *fields) noexcept {
    uint8_t nr_fields = fields_schema->nr_fields;
    size_t fixed = fields_schema->fixed_data_size & WEXIL_FIELDS_DATA_LEN_MASK;
    fields->data = 0;
    fields->len_nr = static_cast<uint32_t>(nr_fields) << WEXIL_FIELDS_NR_FIELDS_SHIFT;
    if (nr_fields) memcpy(fields->fields_map, fields_schema->field_map_template, 2u * nr_fields);
    if (fixed) {
        void *data = wexil_calloc(1, block_request(fixed));
        if (!data) return WEXIL_ENOMEM;
        WexilStatsSink sink = fields_schema_sink(fields_schema, WEXIL_STATS_FIELDS);
        stats_add(sink.c, sink.holder, block_request(fixed));
        fields->data = reinterpret_cast<uintptr_t>(data);
        fields->len_nr |= static_cast<uint32_t>(fixed);
    }
    return 0;
}

int alloc_block(WexilFields *fields, const WexilFieldSchema *fs) noexcept {
    size_t old = wexil_fields_data_len(fields);
    size_t size = wexil_fields_get_data_size(fs);
    size_t new_len = old + ALIGNED_SIZE(size, 8);
    if (old & 7) DB_PANIC("fields->data too full or invalid offset: %zu", old);
    // A start that the 15-bit offset cannot encode, or a block past the 24-bit
    // length, would corrupt the map: refused, the container stays as it is.
    if (old >= WEXIL_FIELDS_OFFSET_LIMIT || new_len > FIELDS_MAX_DATA_LEN) return WEXIL_ENOBUFS;

    // Every block was requested at block_request of its data_len or more, so
    // that much is known to be there without asking the allocator.
    uint8_t *block = wexil_fields_data(fields);
    size_t have = block ? block_request(old) : 0;
#ifdef WEXIL_SYSTEM_ALLOCATOR
    if (block) wexil_assert(wexil_sallocx(block, 0) >= have);
#endif
    if (new_len > have) {
        auto *nb = static_cast<uint8_t *>(wexil_realloc(block, block_request(new_len)));
        if (!nb) return WEXIL_ENOMEM;
        stats_fs_delta(fs, WEXIL_STATS_FIELDS, have, block_request(new_len));
        fields->data = reinterpret_cast<uintptr_t>(nb) | (fields->data & WEXIL_FIELDS_DATA_TAGS);
        block = nb;
    }
    // The padding up to the next multiple of 8 is zeroed too: a reused block
    // holds whatever the allocator left there.
    if (new_len > old) memset(block + old, 0, new_len - old);
    fields->len_nr = (fields->len_nr & ~WEXIL_FIELDS_DATA_LEN_MASK) | static_cast<uint32_t>(new_len);
    return static_cast<int>(((old / 8) << WEXIL_FIELD_INFO_OFF_SHIFT) | WEXIL_FIELD_INFO_IN_USE);
}

WexilFieldInfo *fields_ensure(WexilFields *fields, const WexilFieldSchema *fs, int *err) noexcept {
    WexilFieldInfo *nfo = map_entry(fields, fs);
    if (nfo_in_use(*nfo)) return nfo;
    // Alias names live in the type's alias sets: such a field never gets storage.
    if (is_alias_type(fs->type)) {
        if (err) *err = WEXIL_ENOTSUP;
        return nullptr;
    }
    int r = alloc_block(fields, fs);
    if (r < 0) {
        if (err) *err = r;
        return nullptr;
    }
    *nfo = static_cast<WexilFieldInfo>(r);
    return nfo;
}

uint8_t *nfo2p(WexilFields *fields, const WexilFieldInfo *nfo) noexcept {
    size_t off = nfo_off(*nfo);
    if (off > wexil_fields_data_len(fields)) DB_PANIC("Invalid field data access");
    return wexil_fields_data(fields) + off;
}

void share_fields(WexilFields *fields) noexcept {
    if (fields_is_shared(fields)) DB_PANIC("fields is already shared");
    fields->data |= WEXIL_FIELDS_DATA_TAG_SHARED;
}

void destroy_fields(WexilFields *fields) noexcept {
    if (fields_is_shared(fields)) DB_PANIC("Can't destroy shared fields");
    memset(fields->fields_map, 0, sizeof(WexilFieldInfo) * wexil_fields_nr_fields(fields));
    fields->len_nr = 0;
    wexil_free(wexil_fields_data(fields));
    fields->data = 0;
}

extern "C" WEXIL_EXPORT void wexil_fields_destroy(WexilDb *db, WexilNode *node) noexcept {
    fields_destroy(db, wexil_get_type_by_node(db, node), node);
}

void fields_destroy(WexilDb *db, WexilTypeEntry *te, WexilNode *node) noexcept {
    const WexilFieldsSchema *schema = wexil_te_fields_schema(te);
    WexilFields *fields = &node->fields;
    for (unsigned i = 0, n = wexil_fields_nr_fields(fields); i < n; i++) {
        if (!nfo_in_use(fields->fields_map[i])) continue;
        if (i >= schema->nr_fields) DB_PANIC("No field schema found");
        const WexilFieldSchema *fs = &schema->field_schemas[i];
        // Alias names live in the type's alias sets, not here; an ensured
        // alias field has empty storage and nothing to delete.
        if (is_alias_type(fs->type)) continue;
        int r = fields_del(db, node, fields, fs);
        if (r) DB_PANIC("Failed to remove a field: %s", wexil_strerror(r));
    }
    stats_sub(te_counters(te), WEXIL_STATS_FIELDS, fields_block_bytes(fields));
    destroy_fields(fields);
}

// ---- Set, raw view, delete ----------------------------------------------------------

namespace {

// The set of the types that are rarer on the hot path or not stored here.
__attribute__((noinline)) int fields_set_other(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                               WexilFields *fields, const void *value, size_t len) {
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        if (len % sizeof(uint32_t)) return WEXIL_EINVAL;
        wexil_assert(value || len == 0);
        SetEntry e = entry_for_set(fields, fs);
        if (!e.nfo) return e.err;
        return weak_refs_append(reinterpret_cast<WexilNodeWeakReferences *>(nfo2p(fields, e.nfo)), value, len, fs);
    }
    case WEXIL_FIELD_TYPE_ALIAS:
    case WEXIL_FIELD_TYPE_ALIASES:
        // Refused before any storage is given, so a refused alias never
        // leaves the field in use.
        return WEXIL_ENOTSUP;
    case WEXIL_FIELD_TYPE_REFERENCE:
        if (len < 8) return WEXIL_EINVAL;
        [[fallthrough]];
    case WEXIL_FIELD_TYPE_REFERENCES:
        return wexil_fields_set_ref_dispatch(db, node, fs, fields, value, len);
    case WEXIL_FIELD_TYPE_TEXT:
        return set_text(fields, fs, value, len);
    default: { // NULL and unknown types: the storage is all there is
        SetEntry e = entry_for_set(fields, fs);
        if (!e.nfo) return e.err;
        nfo2p(fields, e.nfo);
        return 0;
    }
    }
}

// The set of every type in every state. Each value is checked against its
// field before anything is given storage, so that a refused value leaves the
// container as it was.
__attribute__((noinline)) int fields_set_general(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                                 WexilFields *fields, const void *value, size_t len) {
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER: {
        size_t cap = fs->smb.len;
        if (len > cap) return WEXIL_EINVAL;
        wexil_assert(value || len == 0);
        SetEntry e = entry_for_set(fields, fs);
        if (!e.nfo) return e.err;
        uint8_t *p = nfo2p(fields, e.nfo);
        copy_bytes(p, static_cast<const uint8_t *>(value), len);
        zero_bytes(p + len, cap - len);
        return 0;
    }
    case WEXIL_FIELD_TYPE_STRING: {
        if (len < WIRE_MIN_LEN) return WEXIL_EINVAL;
        if (fs->string.fixed_len && fs->string.fixed_len < len) return WEXIL_ENOBUFS;
        wexil_assert(value);
        SetEntry e = entry_for_set(fields, fs);
        if (!e.nfo) return e.err;
        return set_field_string(fields, fs, e.nfo, value, len);
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE: {
        if (len != sizeof(WexilNodeWeakReference)) return WEXIL_EINVAL;
        wexil_assert(value);
        SetEntry e = entry_for_set(fields, fs);
        if (!e.nfo) return e.err;
        memcpy(nfo2p(fields, e.nfo), value, sizeof(WexilNodeWeakReference));
        return 0;
    }
    default:
        return fields_set_other(db, node, fs, fields, value, len);
    }
}

// The sets that make up most of the traffic, done without a call: a micro
// buffer, a weak reference, or a string whose record this module built (a
// fixed string, or a mutable one taking a value of its length), on a field
// that has storage, with a value of at most 64 bytes. Everything else, and
// every value these paths would refuse, goes to fields_set_general, which
// checks it all again from the start.
__attribute__((always_inline)) inline int fields_set_fast(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                                          WexilFields *fields, const void *value, size_t len) {
    const uint32_t len_nr = fields->len_nr;
    const unsigned field = fs->field;
    if (likely(field < (len_nr >> WEXIL_FIELDS_NR_FIELDS_SHIFT) && len <= 64)) {
        const unsigned nfo = fields->fields_map[field];
        // off × 8 is the entry without its in-use bit, times 4.
        const size_t off = size_t{nfo & ~unsigned{WEXIL_FIELD_INFO_IN_USE}} << 2;
        if (likely((nfo & WEXIL_FIELD_INFO_IN_USE) && off <= (len_nr & WEXIL_FIELDS_DATA_LEN_MASK) && value)) {
            uint8_t *p = wexil_fields_data(fields) + off;
            const auto *v = static_cast<const uint8_t *>(value);
            switch (fs->type) {
            case WEXIL_FIELD_TYPE_STRING: {
                if (len < WIRE_MIN_LEN) break;
                const size_t fixed = fs->string.fixed_len;
                if (fixed && (len > fixed || fixed > 64)) break;
                const bool compressed = v[1] == 1; // before the value may be overwritten
                auto *s = reinterpret_cast<wexil_string *>(p);
                const uint64_t want = fixed ? STRING_HDRS.fixed[fixed] : STRING_HDRS.mut[len - sizeof(uint32_t)];
                if (!set_string_in_place<true>(s, fixed, v, len, want)) break;
                if (compressed) s->hdr |= STRING_COMPRESS_BIT;
                return 0;
            }
            case WEXIL_FIELD_TYPE_MICRO_BUFFER: {
                const size_t cap = fs->smb.len;
                if (len > cap || cap > 64) break;
                short_copy(p, v, len);
                if (cap != len) short_zero(p + len, cap - len);
                return 0;
            }
            case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
                if (len != sizeof(WexilNodeWeakReference)) break;
                memcpy(p, v, sizeof(WexilNodeWeakReference));
                return 0;
            default:
                break;
            }
        }
    }
    return fields_set_general(db, node, fs, fields, value, len);
}

} // namespace

int fields_set(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, WexilFields *fields, const void *value,
               size_t len) noexcept {
    return fields_set_fast(db, node, fs, fields, value, len);
}

int fields_del(WexilDb *db, WexilNode *node, WexilFields *fields, const WexilFieldSchema *fs) noexcept {
    if (fs->field >= wexil_fields_nr_fields(fields)) return WEXIL_ENOENT;
    WexilFieldInfo *nfo = &fields->fields_map[fs->field];
    if (!nfo_in_use(*nfo)) return 0;
    uint8_t *p = nfo2p(fields, nfo);
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER:
        if (fs->smb.len) memset(p, 0, fs->smb.len);
        return 0;
    case WEXIL_FIELD_TYPE_STRING: {
        auto *s = reinterpret_cast<wexil_string *>(p);
        if (!string_built(s)) return 0;
        // A fixed string keeps its place and length: only its content empties.
        if (string_has(s, WEXIL_STRING_MUTABLE_FIXED)) return wexil_string_replace(s, nullptr, 0);
        stats_fs_delta(fs, WEXIL_STATS_STRINGS, string_heap_bytes(s), 0);
        wexil_string_free(s);
        memset(s, 0, sizeof(*s));
        return 0;
    }
    case WEXIL_FIELD_TYPE_TEXT: {
        auto *t = reinterpret_cast<WexilText *>(p);
        stats_fs_delta(fs, WEXIL_STATS_STRINGS, text_heap_bytes(t), 0);
        wexil_string *tl = t->tl;
        for (unsigned i = 0, n = t->len; i < n; i++) wexil_string_free(&tl[i]);
        wexil_free(tl);
        memset(p, 0, sizeof(WexilText));
        return 0;
    }
    case WEXIL_FIELD_TYPE_REFERENCE:
    case WEXIL_FIELD_TYPE_REFERENCES:
        return wexil_fields_del_ref_field(db, node, fields, fs);
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        memset(p, 0, sizeof(WexilNodeWeakReference));
        return 0;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        auto *r = reinterpret_cast<WexilNodeWeakReferences *>(p);
        if (r->refs) stats_fs_sub(fs, WEXIL_STATS_REFS, r->refs - r->offset);
        if (r->refs) wexil_free(r->refs - r->offset);
        memset(p, 0, sizeof(*r));
        return 0;
    }
    case WEXIL_FIELD_TYPE_ALIAS:
    case WEXIL_FIELD_TYPE_ALIASES:
        return WEXIL_ENOTSUP;
    default:
        return 0;
    }
}

extern "C" WEXIL_EXPORT WexilFields *wexil_get_node_fields(WexilNode *node) noexcept { return &node->fields; }

extern "C" WEXIL_EXPORT uint32_t wexil_fields_get_data_len(const WexilFields *fields) noexcept {
    return wexil_fields_data_len(fields);
}

extern "C" WEXIL_EXPORT unsigned wexil_fields_get_nr_fields(const WexilFields *fields) noexcept {
    return wexil_fields_nr_fields(fields);
}

extern "C" WEXIL_EXPORT WexilFieldInfo wexil_fields_get_info(const WexilFields *fields, uint8_t field) noexcept {
    return field < wexil_fields_nr_fields(fields) ? fields->fields_map[field] : 0;
}

extern "C" WEXIL_EXPORT void *wexil_fields_nfo2p(WexilFields *fields, const WexilFieldInfo *nfo) noexcept {
    return nfo2p(fields, nfo);
}

extern "C" WEXIL_EXPORT WexilFieldInfo *wexil_fields_ensure(WexilFields *fields,
                                                            const WexilFieldSchema *fs) noexcept {
    // The host writes through what it gets, in a container of any node or edge.
    wexil_mark_any_written();
    return fields_ensure(fields, fs);
}

extern "C" WEXIL_EXPORT int wexil_fields_set(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs,
                                             const void *value, size_t len) noexcept {
    wexil_mark_node_changed(db, node);
    return fields_set_fast(db, node, fs, &node->fields, value, len);
}

extern "C" WEXIL_EXPORT WexilFieldsPointer wexil_fields_get_raw2(WexilFields *fields,
                                                                 const WexilFieldSchema *fs) noexcept {
    if (is_alias_type(fs->type)) return WexilFieldsPointer{nullptr, 0, 0};
    if (!field_type_valid(fs->type)) DB_PANIC("Invalid type");
    WexilFieldInfo *nfo = map_entry(fields, fs);
    uint8_t *base = wexil_fields_data(fields);
    size_t off = nfo_off(*nfo);
    if (!nfo_in_use(*nfo) || fs->type == WEXIL_FIELD_TYPE_NULL) return WexilFieldsPointer{base, off, 0};
    uint8_t *p = nfo2p(fields, nfo);
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER:
        return WexilFieldsPointer{base, off, fs->smb.len};
    case WEXIL_FIELD_TYPE_STRING: {
        size_t len;
        const char *buf = wexil_string_to_buf(reinterpret_cast<wexil_string *>(p), &len);
        return WexilFieldsPointer{reinterpret_cast<uint8_t *>(const_cast<char *>(buf)), 0, len};
    }
    default:
        return WexilFieldsPointer{base, off, wexil_fields_get_data_size(fs)};
    }
}

extern "C" WEXIL_EXPORT WexilFieldsPointer wexil_fields_get_raw(WexilNode *node,
                                                                const WexilFieldSchema *fs) noexcept {
    return wexil_fields_get_raw2(&node->fields, fs);
}

extern "C" WEXIL_EXPORT int wexil_fields_del(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs) noexcept {
    wexil_mark_node_changed(db, node);
    return fields_del(db, node, &node->fields, fs);
}

// ---- Weak references ----------------------------------------------------------------

extern "C" WEXIL_EXPORT WexilNodeWeakReference wexil_fields_get_weak_reference(WexilDb *, const WexilFields *fields,
                                                                               uint8_t field) noexcept {
    WexilNodeWeakReference r{};
    if (const uint8_t *p = record_at(fields, field, sizeof(r))) memcpy(&r, p, sizeof(r));
    return r;
}

extern "C" WEXIL_EXPORT WexilNodeWeakReferences wexil_fields_get_weak_references(WexilDb *,
                                                                                 const WexilFields *fields,
                                                                                 uint8_t field) noexcept {
    WexilNodeWeakReferences r{};
    if (const uint8_t *p = record_at(fields, field, sizeof(r))) memcpy(&r, p, sizeof(r));
    return r;
}

extern "C" WEXIL_EXPORT WexilNode *wexil_fields_resolve_weak_reference(WexilDb *db, const WexilFieldSchema *fs,
                                                                       const WexilNodeWeakReference *weak_ref) noexcept {
    if (!field_type_has_dst_type(fs->type)) return nullptr;
    // Id 0 means "none"; the node lookup takes it as a broken precondition.
    if (weak_ref->dst_id == 0) return nullptr;
    WexilTypeEntry *te = wexil_get_type_by_index(db, fs->edge_constraint.dst_node_type);
    return te ? wexil_find_node(te, weak_ref->dst_id) : nullptr;
}

// ---- Strings ------------------------------------------------------------------------

wexil_string *get_mutable_string(WexilFields *fields, const WexilFieldSchema *fs, WexilFieldInfo *nfo,
                                 size_t len) noexcept {
    wexil_assert(nfo_in_use(*nfo));
    uint8_t *block = wexil_fields_data(fields);
    wexil_assert(block && (reinterpret_cast<uintptr_t>(block) & 7) == 0);
    auto *s = reinterpret_cast<wexil_string *>(nfo2p(fields, nfo));
    if (string_built(s)) return s;
    size_t fixed = fs->string.fixed_len;
    // A length from a damaged dump can exceed F: that is a refusal, not a
    // broken precondition.
    if (fixed && len > fixed) return nullptr;
    int r = fixed ? wexil_string_init(s, nullptr, fixed, WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE_FIXED)
                  : wexil_string_init(s, nullptr, len, WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE);
    if (r) return nullptr;
    stats_fs_delta(fs, WEXIL_STATS_STRINGS, 0, string_heap_bytes(s));
    return s;
}

int set_field_string(WexilFields *fields, const WexilFieldSchema *fs, WexilFieldInfo *nfo, const void *value,
                     size_t len) noexcept {
    if (len < WIRE_MIN_LEN) return WEXIL_EINVAL;
    size_t fixed = fs->string.fixed_len;
    if (fixed && fixed < len) return WEXIL_ENOBUFS;
    const auto *v = static_cast<const uint8_t *>(value);
    size_t n = len - sizeof(uint32_t);
    uint32_t crc = load_le32(v + n);
    // Read before the value is stored: a value taken from the field's own
    // buffer is gone once a replacement has freed that buffer.
    const bool compressed = v[1] == 1;

    // The records this module builds are written here directly, with what the
    // string object would store: header, content, the caller's CRC.
    auto *s = reinterpret_cast<wexil_string *>(nfo2p(fields, nfo));
    if (fixed || (s->hdr & STRING_STATIC_BIT)) {
        const uint64_t want = fixed ? string_make_hdr(fixed, FIXED_STRING_FLAGS)
                                    : string_make_hdr(n, MUTABLE_STRING_FLAGS);
        if (!set_string_in_place<false>(s, fixed, v, len, want))
            if (int r = set_field_string_plain(fields, fs, nfo, v, n, crc)) return r;
    } else {
        // First value of a mutable string: the heap buffer holds the content
        // and the CRC behind it, which is the wire value as it stands.
        auto *buf = static_cast<uint8_t *>(heap_alloc_bytes(len));
        if (!buf) return WEXIL_ENOMEM;
        stats_fs_delta(fs, WEXIL_STATS_STRINGS, 0, heap_size_class_bytes(len));
        copy_bytes(buf, v, len);
        s->p = reinterpret_cast<char *>(buf);
        s->hdr = string_make_hdr(n, MUTABLE_STRING_FLAGS);
    }
    if (compressed) wexil_string_set_compress(s);
    return 0;
}

extern "C" WEXIL_EXPORT int wexil_fields_set_string(WexilNode *node, const WexilFieldSchema *fs, WexilFieldInfo *nfo,
                                                    const void *value, size_t len) noexcept {
    wexil_assert(fs->type == WEXIL_FIELD_TYPE_STRING);
    wexil_assert(nfo == map_entry(&node->fields, fs) && nfo_in_use(*nfo));
    wexil_mark_type_written(node->type);
    return set_field_string(&node->fields, fs, nfo, value, len);
}

extern "C" WEXIL_EXPORT int wexil_fields_get_mutable_string(WexilNode *node, const WexilFieldSchema *fs, size_t len,
                                                            wexil_string **out) noexcept {
    *out = nullptr;
    if (fs->type != WEXIL_FIELD_TYPE_STRING) return WEXIL_EINTYPE;
    if (fs->string.fixed_len && fs->string.fixed_len < len) return WEXIL_ENOBUFS;
    int err = 0;
    WexilFieldInfo *nfo = fields_ensure(&node->fields, fs, &err);
    if (!nfo) return err;
    wexil_mark_type_written(node->type);
    *out = get_mutable_string(&node->fields, fs, nfo, len);
    return *out ? 0 : WEXIL_EINVAL;
}

extern "C" WEXIL_EXPORT wexil_string *wexil_fields_ensure_string(WexilNode *node, const WexilFieldSchema *fs,
                                                                 size_t len) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_STRING) return nullptr;
    wexil_mark_type_written(node->type);
    WexilFieldInfo *nfo = fields_ensure(&node->fields, fs);
    return nfo ? get_mutable_string(&node->fields, fs, nfo, len) : nullptr;
}

extern "C" WEXIL_EXPORT wexil_string *wexil_fields_get_wexil_string2(WexilFields *fields,
                                                                     const WexilFieldSchema *fs) noexcept {
    wexil_assert(fs->type == WEXIL_FIELD_TYPE_STRING);
    if (fs->field >= wexil_fields_nr_fields(fields)) return nullptr;
    WexilFieldInfo *nfo = &fields->fields_map[fs->field];
    if (!nfo_in_use(*nfo)) return nullptr;
    return reinterpret_cast<wexil_string *>(nfo2p(fields, nfo));
}

extern "C" WEXIL_EXPORT wexil_string *wexil_fields_get_wexil_string(WexilNode *node,
                                                                    const WexilFieldSchema *fs) noexcept {
    return wexil_fields_get_wexil_string2(&node->fields, fs);
}

// ---- Texts --------------------------------------------------------------------------

int set_text(WexilFields *fields, const WexilFieldSchema *fs, const void *value, size_t len) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_TEXT) return WEXIL_EINVAL;
    if (len < WIRE_MIN_LEN) return WEXIL_EINVAL;
    const auto *v = static_cast<const uint8_t *>(value);
    // No language table slot can name a higher id; every reader of the entry
    // (locales, sort keys) would look it up there.
    if (v[0] >= WEXIL_LANGS_SLOTS) return WEXIL_EINVAL;
    size_t n = len - sizeof(uint32_t);
    uint32_t crc = load_le32(v + n);

    int err = 0;
    WexilFieldInfo *nfo = fields_ensure(fields, fs, &err);
    if (!nfo) return err;
    auto *t = reinterpret_cast<WexilText *>(nfo2p(fields, nfo));
    if (wexil_string *e = find_text_entry(t, v[0])) {
        const size_t was = string_heap_bytes(e);
        int r = wexil_string_replace_crc(e, v, n, crc);
        stats_fs_delta(fs, WEXIL_STATS_STRINGS, was, string_heap_bytes(e));
        return r ? (r == WEXIL_ENOMEM ? WEXIL_ENOMEM : WEXIL_EINVAL) : 0;
    }

    size_t count = t->len;
    if (count >= TEXT_MAX_ENTRIES) return WEXIL_ENOBUFS;
    const size_t was = stats_usable(t->tl);
    auto *tl = static_cast<wexil_string *>(wexil_realloc(t->tl, (count + 1) * sizeof(wexil_string)));
    if (!tl) return WEXIL_ENOMEM;
    stats_fs_delta(fs, WEXIL_STATS_STRINGS, was, alloc_size_class((count + 1) * sizeof(wexil_string)));
    t->tl = tl;
    wexil_string *e = &tl[count];
    memset(e, 0, sizeof(*e));
    // On failure the array keeps one spare record beyond the count; it is
    // freed with the array.
    int r = wexil_string_init_crc(e, v, n, crc, WEXIL_STRING_MUTABLE);
    if (r) return r == WEXIL_ENOMEM ? WEXIL_ENOMEM : WEXIL_EINVAL;
    stats_fs_delta(fs, WEXIL_STATS_STRINGS, 0, string_heap_bytes(e));
    t->len = static_cast<uint8_t>(count + 1);
    return 0;
}

extern "C" WEXIL_EXPORT int wexil_fields_set_text(WexilNode *node, const WexilFieldSchema *fs, const void *value,
                                                  size_t len) noexcept {
    wexil_mark_type_written(node->type);
    return set_text(&node->fields, fs, value, len);
}

extern "C" WEXIL_EXPORT int wexil_fields_get_text(WexilDb *, WexilNode *node, const WexilFieldSchema *fs,
                                                  uint32_t lang, const char **buf_out, size_t *len_out) noexcept {
    if (fs->type != WEXIL_FIELD_TYPE_TEXT) return WEXIL_EINVAL;
    WexilFields *fields = &node->fields;
    if (fs->field >= wexil_fields_nr_fields(fields)) return WEXIL_ENOENT;
    WexilFieldInfo *nfo = &fields->fields_map[fs->field];
    if (!nfo_in_use(*nfo)) return WEXIL_ENOENT;
    const auto *t = reinterpret_cast<const WexilText *>(nfo2p(fields, nfo));
    const wexil_string *e = find_text_entry(t, lang);
    if (!e) return WEXIL_ENOENT;
    size_t wire_len;
    const char *buf = wexil_string_to_buf(e, &wire_len);
    if (buf_out) *buf_out = buf;
    if (len_out) *len_out = wire_len;
    return 0;
}

