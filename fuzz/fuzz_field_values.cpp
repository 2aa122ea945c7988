// Wire values from outside set through wexil_fields_set on strings (mutable,
// fixed, a fixed field), texts, micro buffers and weak reference(s) fields of
// two nodes, in any order, with deletes between. A refused value changes
// nothing and gives no storage; an accepted string reads back as the exact
// wire value, texts by language, micro buffers and weak references as set;
// deleting empties every value, and the database is destroyed without leaks.
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "schema_builder.hpp"
#include "text/lang.hpp"
#include "wexil/wexil.h"
#include "wexil/wexil_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum : uint8_t { F_STR_FIXED_FIELD, F_STR12, F_TEXT, F_MB, F_WEAK, F_WEAKS, F_STR48, NR_FIELDS };
constexpr uint16_t MB_LEN = 5;

const SchemaBuf &schema() {
    static const SchemaBuf s = SchemaBuf(1u << 20, NR_FIELDS, 1)
                                   .string(0)   // has storage from the node's creation
                                   .string(12)
                                   .text()
                                   .micro_buffer(MB_LEN)
                                   .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, 1)
                                   .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, 1)
                                   .string(48);
    return s;
}

// What a field should hold.
struct Model {
    bool has_string = false;
    Bytes string;      // wire form
    bool compressed = false;
    bool fixed_built = false;  // a fixed string's record, kept by deletes
    std::map<uint8_t, Bytes> text; // findable entries by language
    size_t text_entries = 0;
    Bytes mb = Bytes(MB_LEN, 0);
    uint32_t weak = 0;
    std::vector<uint32_t> weaks;
};

Bytes raw(WexilNode *n, const WexilFieldSchema *fs) {
    WexilFieldsPointer r = wexil_fields_get_raw(n, fs);
    return r.len ? Bytes(r.base + r.off, r.base + r.off + r.len) : Bytes();
}

uint8_t text_entries(WexilNode *n, const WexilFieldSchema *fs) {
    WexilFieldsPointer r = wexil_fields_get_raw(n, fs);
    if (!r.len) return 0;
    FUZZ_CHECK(r.len == sizeof(WexilText));
    const WexilText *t = reinterpret_cast<const WexilText *>(r.base + r.off);
    return t->len;
}

void check(WexilDb *db, WexilNode *n, WexilTypeEntry *te, const Model *m) {
    WexilFields *fields = wexil_get_node_fields(n);
    for (uint8_t f = 0; f < NR_FIELDS; f++) {
        const WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, f);
        const Model &e = m[f];
        switch (fs->type) {
        case WEXIL_FIELD_TYPE_STRING: {
            // A fixed string holds exactly F content bytes, zero-padded; once
            // built it stays, and deleting it only zeroes its content.
            const size_t fixed = fs->string.fixed_len;
            Bytes got = raw(n, fs);
            if (e.has_string) {
                Bytes want = e.string;
                if (fixed) want.insert(want.end() - 4, fixed - (want.size() - 4), 0);
                FUZZ_CHECK(got == want);
            } else if (fixed && e.fixed_built) {
                FUZZ_CHECK(got.size() == fixed + 4);
                for (size_t i = 0; i < fixed; i++) FUZZ_CHECK(got[i] == 0);
            } else {
                FUZZ_CHECK(got.empty());
            }
            if (wexil_string *s = wexil_fields_get_wexil_string(n, fs))
                FUZZ_CHECK(((wexil_string_get_flags(s) & WEXIL_STRING_COMPRESS) != 0) == e.compressed);
            break;
        }
        case WEXIL_FIELD_TYPE_TEXT: {
            FUZZ_CHECK(text_entries(n, fs) == e.text_entries);
            for (const auto &[lang, wire] : e.text) {
                const char *buf = nullptr;
                size_t len = 0;
                FUZZ_CHECK(wexil_fields_get_text(db, n, fs, lang, &buf, &len) == 0);
                FUZZ_CHECK(len == wire.size() && memcmp(buf, wire.data(), len) == 0);
            }
            break;
        }
        case WEXIL_FIELD_TYPE_MICRO_BUFFER: {
            Bytes r = raw(n, fs);
            FUZZ_CHECK(r.empty() ? e.mb == Bytes(MB_LEN, 0) : r == e.mb);
            break;
        }
        case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
            FUZZ_CHECK(wexil_fields_get_weak_reference(db, fields, f).dst_id == e.weak);
            break;
        case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
            WexilNodeWeakReferences w = wexil_fields_get_weak_references(db, fields, f);
            FUZZ_CHECK(w.nr_refs == e.weaks.size());
            FUZZ_CHECK(e.weaks.empty() || memcmp(w.refs, e.weaks.data(), 4 * e.weaks.size()) == 0);
            break;
        }
        }
    }
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Applies one value and updates the model with what must have happened.
void set_one(WexilDb *db, WexilNode *n, const WexilFieldSchema *fs, Model &e, const uint8_t *v, size_t len) {
    WexilFields *fields = wexil_get_node_fields(n);
    const bool had_storage = wexil_fields_get_info(fields, fs->field) != 0;
    const Bytes before = raw(n, fs);
    const uint8_t entries_before = fs->type == WEXIL_FIELD_TYPE_TEXT ? text_entries(n, fs) : 0;
    const int rc = wexil_fields_set(db, n, fs, v, len);
    if (rc) {
        FUZZ_CHECK(rc < 0);
        // Refused: no new storage, nothing changed.
        if (!had_storage) FUZZ_CHECK(wexil_fields_get_info(fields, fs->field) == 0);
        FUZZ_CHECK(raw(n, fs) == before);
        if (fs->type == WEXIL_FIELD_TYPE_TEXT) FUZZ_CHECK(text_entries(n, fs) == entries_before);
    }
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_STRING: {
        const size_t fixed = fs->string.fixed_len;
        const bool ok = len >= 6 && (!fixed || len <= fixed);
        FUZZ_CHECK(rc == (ok ? 0 : len < 6 ? WEXIL_EINVAL : WEXIL_ENOBUFS));
        if (ok) {
            e.has_string = true;
            e.string.assign(v, v + len);
            e.compressed |= v[1] == 1;
            e.fixed_built = fixed != 0;
        }
        break;
    }
    case WEXIL_FIELD_TYPE_TEXT: {
        const bool full = e.text_entries == 255;
        // Any value replaces the findable entry of its language; one of 6
        // bytes is not found itself.
        const bool replaces = len >= 6 && e.text.count(v[0]);
        const bool ok = len >= 6 && v[0] < WEXIL_LANGS_SLOTS;
        if (!ok) {
            FUZZ_CHECK(rc == WEXIL_EINVAL);
        } else if (full && !replaces) {
            FUZZ_CHECK(rc == WEXIL_ENOBUFS);
        } else {
            FUZZ_CHECK(rc == 0);
            if (!replaces) e.text_entries++;
            if (len >= 7) e.text[v[0]].assign(v, v + len);
            else e.text.erase(v[0]);
        }
        break;
    }
    case WEXIL_FIELD_TYPE_MICRO_BUFFER:
        FUZZ_CHECK(rc == (len <= MB_LEN ? 0 : WEXIL_EINVAL));
        if (rc == 0) {
            e.mb.assign(MB_LEN, 0);
            std::copy(v, v + len, e.mb.begin());
        }
        break;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        FUZZ_CHECK(rc == (len == 4 ? 0 : WEXIL_EINVAL));
        if (rc == 0) memcpy(&e.weak, v, 4);
        break;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES:
        FUZZ_CHECK(rc == (len % 4 == 0 ? 0 : WEXIL_EINVAL));
        if (rc == 0)
            for (size_t i = 0; i < len; i += 4) e.weaks.push_back(le32(v + i));
        break;
    }
}

void del_one(WexilDb *db, WexilNode *n, const WexilFieldSchema *fs, Model &e) {
    FUZZ_CHECK(wexil_fields_del(db, n, fs) == 0);
    // A mutable string goes with its marks; a fixed one keeps its record
    // and marks, zeroed. The storage stays.
    const bool fixed_built = e.fixed_built, compressed = e.compressed;
    e = Model{};
    if (fixed_built) {
        e.fixed_built = true;
        e.compressed = compressed;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    WexilDb *db = wexil_db_create();
    FUZZ_CHECK(db != nullptr);
    FUZZ_CHECK(wexil_db_create_type(db, 1, schema().data(), schema().size()) == 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    WexilNode *nodes[2] = {wexil_upsert_node(te, 1), wexil_upsert_node(te, 2)};
    std::array<std::array<Model, NR_FIELDS>, 2> models;

    // Records: a selector byte (bit 7 the node, bits 4-6 the operation, the
    // rest the field), a length byte (0xF0 and above: the rest of the input),
    // then the value.
    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint8_t sel = data[pos], lb = data[pos + 1];
        pos += 2;
        size_t len = lb >= 0xF0 ? size - pos : std::min<size_t>(lb, size - pos);
        const uint8_t *v = data + pos;
        pos += len;
        const int node = sel >> 7;
        const uint8_t field = (sel & 0x0F) % NR_FIELDS;
        const WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, field);
        if (((sel >> 4) & 7) == 7) {
            del_one(db, nodes[node], fs, models[node][field]);
        } else {
            set_one(db, nodes[node], fs, models[node][field], v, len);
        }
    }
    for (int k = 0; k < 2; k++) check(db, nodes[k], te, models[k].data());
    // Delete everything on the first node; the second goes with the database.
    for (uint8_t f = 0; f < NR_FIELDS; f++) del_one(db, nodes[0], wexil_get_fs_by_te_field(te, f), models[0][f]);
    check(db, nodes[0], te, models[0].data());
    check(db, nodes[1], te, models[1].data());
    wexil_db_destroy(db);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    auto rec = [](std::string &out, int node, int op, uint8_t field, const std::string &v) {
        out.push_back(static_cast<char>(node << 7 | op << 4 | field));
        out.push_back(static_cast<char>(v.size()));
        out += v;
    };
    auto w = [](uint8_t lang, const std::string &payload, uint8_t marker = 0) {
        return std::string{static_cast<char>(lang), static_cast<char>(marker)} + payload + "\x11\x22\x33\x44";
    };
    std::string all;
    rec(all, 0, 0, F_STR_FIXED_FIELD, w(0, "a mutable string"));
    rec(all, 0, 0, F_STR12, w(0, "fixed", 1));
    rec(all, 1, 0, F_STR48, w(0, "a longer fixed string value"));
    rec(all, 0, 0, F_TEXT, w(WEXIL_LANG_EN, "english text"));
    rec(all, 0, 0, F_TEXT, w(WEXIL_LANG_DE, "deutscher Text"));
    rec(all, 0, 0, F_TEXT, w(WEXIL_LANG_EN, "replaced"));
    rec(all, 1, 0, F_TEXT, w(WEXIL_LANG_DE, ""));
    rec(all, 0, 0, F_MB, "\x01\x02\x03");
    rec(all, 0, 0, F_WEAK, std::string("\x07\x00\x00\x00", 4));
    rec(all, 1, 0, F_WEAKS, std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8));
    rec(all, 1, 0, F_WEAKS, std::string("\x01\x00\x00\x00", 4));
    sink.add("every_kind", all);

    std::string refused;
    rec(refused, 0, 0, F_STR12, w(0, "too long for twelve"));
    rec(refused, 0, 0, F_STR_FIXED_FIELD, "short");
    rec(refused, 0, 0, F_TEXT, w(200, "no such language"));
    rec(refused, 0, 0, F_MB, "too long");
    rec(refused, 1, 0, F_WEAKS, "odd");
    sink.add("refused", refused);

    std::string deletes;
    rec(deletes, 0, 0, F_STR_FIXED_FIELD, w(0, "gone soon", 1));
    rec(deletes, 0, 7, F_STR_FIXED_FIELD, "");
    rec(deletes, 0, 0, F_STR_FIXED_FIELD, w(0, "back again"));
    rec(deletes, 1, 0, F_WEAKS, std::string("\x05\x00\x00\x00", 4));
    rec(deletes, 1, 7, F_WEAKS, "");
    rec(deletes, 0, 0, F_TEXT, w(WEXIL_LANG_EN, "text"));
    rec(deletes, 0, 7, F_TEXT, "");
    sink.add("deletes", deletes);
}
