// Dump bodies: schema buffers, the common dump and range records.
#include "dump_reader.hpp"
#include "snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace wexil_tool {

// ---- Schema buffers ----------------------------------------------------------

// Bytes a field's value takes in a node's data block.
size_t data_size(const FieldSchema &f) {
    // For a string the 13 extra bytes apply once they exceed the minimum of 16: a fixed length of
    // 3 gives 16, a length of 10 gives 23. Alias fields fall to the default and take no room in
    // the block.
    switch (f.type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER: return f.smb_len;
    case WEXIL_FIELD_TYPE_STRING: return f.fixed_len() + 13 > 16 ? f.fixed_len() + 13 : 16;
    case WEXIL_FIELD_TYPE_TEXT: return 9;
    case WEXIL_FIELD_TYPE_REFERENCE: return 16;
    case WEXIL_FIELD_TYPE_REFERENCES: return 24;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE: return 4;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: return 16;
    default: return 0;
    }
}

// Parses len bytes of a schema buffer (a type's, or an edge schema). Refuses
// what the library's registration refuses.
void parse_fields_schema(const uint8_t *p, size_t len, bool node, unsigned depth, size_t *alias_count,
                         FieldsSchema *out) {
    // The header is four bytes of block capacity, one of field count and one of fixed field count.
    // This check must come first, since the three reads below it are not bounded.
    if (len < 6) throw Damaged(fmt("schema of %s is shorter than its 6-byte header", bytes_of(len).c_str()));
    out->block_capacity = le32(p);
    out->nr_fields = p[4];
    out->nr_fixed = p[5];
    // Only a node type has a minimum capacity. For an edge schema, where node is false, the number
    // is stored as it comes.
    if (node && out->block_capacity < 2) throw Damaged(fmt("block capacity %u is below 2", out->block_capacity));
    if (out->nr_fields >= 128) throw Damaged(fmt("%u fields: at most 127", out->nr_fields));
    if (out->nr_fixed > out->nr_fields)
        throw Damaged(fmt("%u fixed fields of %u", out->nr_fixed, out->nr_fields));
    // pos stands at the start of a field record on every pass, and rest is what the buffer still
    // holds from there. Records differ in length by type, so one wrong length would misread all
    // that follow.
    size_t pos = 6;
    for (unsigned i = 0; i < out->nr_fields; i++) {
        if (pos >= len) throw Damaged(fmt("schema ends before field %u of %u", i, out->nr_fields));
        FieldSchema fs;
        fs.index = static_cast<uint8_t>(i);
        fs.type = p[pos];
        size_t rest = len - pos;
        size_t need;
        // Each case sets need before it touches the bytes. A record that is too short breaks out
        // with need above rest, and the one check after the switch reports it, so no case reads
        // past the buffer.
        switch (fs.type) {
        case WEXIL_FIELD_TYPE_MICRO_BUFFER:
            need = 3;
            if (rest < need) break;
            fs.smb_len = le16(p + pos + 1);
            break;
        case WEXIL_FIELD_TYPE_STRING:
            need = 2;
            if (rest < need) break;
            fs.fixed_raw = p[pos + 1];
            break;
        case WEXIL_FIELD_TYPE_TEXT:
            need = 1;
            break;
        case WEXIL_FIELD_TYPE_REFERENCE:
        case WEXIL_FIELD_TYPE_REFERENCES:
            need = 9;
            if (rest < need) break;
            fs.flags = p[pos + 1];
            fs.dst = le16(p + pos + 2);
            fs.inverse = p[pos + 4];
            fs.m = le32(p + pos + 5);
            // Compared by subtraction, which cannot wrap because rest is at least 9 here. The
            // check also keeps the later need of 9 + m within rest.
            if (fs.m > rest - 9)
                throw Damaged(fmt("field %u: edge schema of %s runs past the schema", i, bytes_of(fs.m).c_str()));
            if (fs.m != 0 && fs.m < 6) throw Damaged(fmt("field %u: edge schema of %s", i, bytes_of(fs.m).c_str()));
            need = 9 + fs.m;
            // Byte 4 of the nested schema is its field count. It is parsed only when that is not
            // zero; otherwise fs.edge stays empty, as it does with no edge schema at all. The
            // lengths 1 to 5 were refused above, so bytes 4 and 5 exist.
            if (fs.m && p[pos + 9 + 4] != 0) {
                if (depth + 1 > kMaxEdgeDepth) throw Damaged(fmt("field %u: edge schemas nested too deep", i));
                auto edge = std::make_shared<FieldsSchema>();
                // Alias records of edge schemas count towards the type's alias sets.
                parse_fields_schema(p + pos + 9, fs.m, false, depth + 1, alias_count, edge.get());
                fs.edge = edge;
            } else if (fs.m && p[pos + 9 + 5] != 0) {
                throw Damaged(fmt("field %u: edge schema has %u fixed fields of 0", i, p[pos + 9 + 5]));
            }
            break;
        case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        case WEXIL_FIELD_TYPE_WEAK_REFERENCES:
            need = 9;
            if (rest < need) break;
            fs.dst = le16(p + pos + 2);
            break;
        case WEXIL_FIELD_TYPE_ALIAS:
        case WEXIL_FIELD_TYPE_ALIASES:
            need = 1;
            // Sets are numbered in the order the records are met, nested ones included. An alias
            // in field 0, one in the edge schema of field 1 and one in field 2 get 0, 1 and 2.
            fs.alias_index = (*alias_count)++;
            break;
        default:
            throw Damaged(fmt("field %u: field type %u is not one of 1 to 9", i, fs.type));
        }
        if (rest < need) throw Damaged(fmt("field %u (%s) is cut off", i, wexil_str_field_type(fs.type)));
        pos += need;
        out->fields.push_back(std::move(fs));
    }
    // The field count and the length must agree exactly, so bytes left over are refused as firmly
    // as a record cut short.
    if (pos != len) throw Damaged(fmt("%s follow the last field record", bytes_of(len - pos).c_str()));
    // Fixed fields get their storage at offsets a field map entry can hold.
    size_t offset = 0;
    // Each size is rounded up to a multiple of 8, so a text of 9 bytes takes 16. Only the start of
    // a field is limited: four micro buffers of 65535 bytes take 65536 each and bring the offset
    // to 262144, so a fifth fixed field is refused.
    for (unsigned i = 0; i < out->nr_fixed; i++) {
        if (offset >= 0x40000) throw Damaged(fmt("fixed field %u would start beyond byte 262143", i));
        offset += (data_size(out->fields[i]) + 7) / 8 * 8;
    }
    // The counter is shared through the recursion, so for a node type this total covers its edge
    // schemas as well. RangeParser::run holds each node's alias sets against it.
    out->nr_alias_fields = *alias_count;
}

// Declared ahead because the two describe functions call each other: a reference field describes
// its edge schema, which in turn describes its fields.
std::string describe_fields_schema(const FieldsSchema &fs, const Common *c, uint16_t type_id, bool json);

// Gives one JSON object, or a phrase for people. The common dump c serves only the text form, to
// mark a reference to a type that is not listed, and may be null.
std::string describe_field(const FieldSchema &f, const Common *c, bool json) {
    std::string s;
    if (json) {
        s = fmt("{\"index\":%u,\"type\":\"%s\"", f.index, wexil_str_field_type(f.type));
        switch (f.type) {
        case WEXIL_FIELD_TYPE_MICRO_BUFFER: s += fmt(",\"len\":%u", f.smb_len); break;
        case WEXIL_FIELD_TYPE_STRING: s += fmt(",\"fixed_len\":%zu", f.fixed_len()); break;
        case WEXIL_FIELD_TYPE_REFERENCE:
        case WEXIL_FIELD_TYPE_REFERENCES:
            s += fmt(",\"dst_type\":%u,\"inverse_field\":%u,\"dependent\":%s", f.dst, f.inverse,
                     (f.flags & EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT) ? "true" : "false");
            if (f.edge) s += ",\"edge\":" + describe_fields_schema(*f.edge, c, 0, true);
            break;
        case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        case WEXIL_FIELD_TYPE_WEAK_REFERENCES: s += fmt(",\"dst_type\":%u", f.dst); break;
        case WEXIL_FIELD_TYPE_ALIAS:
        case WEXIL_FIELD_TYPE_ALIASES: s += fmt(",\"alias_set\":%zu", f.alias_index); break;
        default: break;
        }
        return s + "}";
    }
    s = wexil_str_field_type(f.type);
    switch (f.type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER: s += ", " + bytes_of(f.smb_len); break;
    case WEXIL_FIELD_TYPE_STRING:
        // The text form leaves out a fixed length of 0, where the JSON form above always carries
        // the number.
        if (f.fixed_len()) s += fmt(", fixed length %zu", f.fixed_len());
        break;
    case WEXIL_FIELD_TYPE_REFERENCE:
    case WEXIL_FIELD_TYPE_REFERENCES:
        s += fmt(" to type %u, inverse field %u", f.dst, f.inverse);
        if (f.flags & EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT) s += ", dependent";
        if (f.edge) s += ", edge metadata " + describe_fields_schema(*f.edge, c, 0, false);
        if (c && c->types.find(f.dst) == c->types.end()) s += " (type not in this dump)";
        break;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: s += fmt(" to type %u", f.dst); break;
    case WEXIL_FIELD_TYPE_ALIAS:
    case WEXIL_FIELD_TYPE_ALIASES: s += fmt(", alias set %zu", f.alias_index); break;
    default: break;
    }
    return s;
}

std::string describe_fields_schema(const FieldsSchema &fs, const Common *c, uint16_t, bool json) {
    std::string s = json ? "[" : "{ ";
    for (size_t i = 0; i < fs.fields.size(); i++) {
        if (i) s += json ? "," : "; ";
        if (json)
            s += describe_field(fs.fields[i], c, true);
        else
            s += fmt("%zu: ", i) + describe_field(fs.fields[i], c, false);
    }
    return s + (json ? "]" : " }");
}

// ---- Dump bodies -------------------------------------------------------------

void parse_common(WdbReader &r, Mode mode, Common *c) {
    // Reads the body in file order, schemas first and the expiry queue after them, and fills c on
    // the way. Quiet mode runs the same checks and prints nothing, which is how load_common_file
    // uses it.
    if (r.u32("schema marker") != kSchemaMarker) throw Damaged("not a common dump: no schema marker");
    c->nr_types = r.u32("type count");
    if (mode == Mode::Text) out("common dump: " + count_of(c->nr_types, "node type", "node types") + "\n");
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < c->nr_types; i++) {
        TypeDef t;
        t.id = r.u16("type id");
        t.schema_len = r.u32("schema length");
        // The length comes from the file, so it is capped before anything is read on the strength
        // of it.
        if (t.schema_len > kMaxSchemaLen)
            throw Damaged(fmt("type %u: a schema of %s is beyond any real one", t.id, bytes_of(t.schema_len).c_str()));
        // The buffer grows only with bytes that arrived.
        buf.clear();
        uint8_t chunk[4096];
        // A schema of 10000 bytes arrives as chunks of 4096, 4096 and 1808. A length of 0 skips
        // the loop, and the header check of parse_fields_schema then refuses the empty buffer.
        for (uint32_t left = t.schema_len; left > 0;) {
            size_t n = left < sizeof chunk ? left : sizeof chunk;
            r.need(chunk, n, "schema buffer");
            buf.insert(buf.end(), chunk, chunk + n);
            left -= static_cast<uint32_t>(n);
        }
        if (c->types.count(t.id)) throw Damaged(fmt("type %u is listed twice", t.id));
        // Starts from 0 for every type, since alias sets are numbered within a type and not across
        // the dump.
        size_t aliases = 0;
        try {
            parse_fields_schema(buf.data(), buf.size(), true, 0, &aliases, &t.fs);
        } catch (const Damaged &e) {
            throw Damaged(fmt("type %u: %s", t.id, e.what()));
        }
        c->types.emplace(t.id, std::move(t));
    }
    // Printed in a second pass, once every type is known. Done while reading, a reference to a
    // type further on in the file would be marked as not in this dump.
    for (auto &kv : c->types) {
        const TypeDef &t = kv.second;
        if (mode == Mode::Text) {
            out(fmt("type %u: block capacity %u, %s (%u fixed), %s, schema of %s\n", t.id, t.fs.block_capacity,
                    count_of(t.fs.nr_fields, "field", "fields").c_str(), t.fs.nr_fixed,
                    count_of(t.fs.nr_alias_fields, "alias set", "alias sets").c_str(),
                    bytes_of(t.schema_len).c_str()));
            for (const FieldSchema &f : t.fs.fields)
                out(fmt("  field %u: ", f.index) + describe_field(f, c, false) +
                    (f.index < t.fs.nr_fixed ? " (fixed field)\n" : "\n"));
        } else if (mode == Mode::Json) {
            out(fmt("{\"kind\":\"type\",\"type\":%u,\"block_capacity\":%u,\"nr_fields\":%u,\"nr_fixed_fields\":%u,"
                    "\"alias_sets\":%zu,\"schema_len\":%u,\"fields\":",
                    t.id, t.fs.block_capacity, t.fs.nr_fields, t.fs.nr_fixed, t.fs.nr_alias_fields, t.schema_len) +
                describe_fields_schema(t.fs, c, t.id, true) + "}\n");
        }
    }
    // This marker directly follows the last schema, so it also shows that the type count and the
    // schema lengths led to the right place.
    if (r.u32("expiry marker") != kExpiryMarker) throw Damaged("the expiry marker is missing after the schemas");
    c->nr_expiry = r.u32("expiry count");
    if (mode == Mode::Text) out("expiry queue: " + count_of(c->nr_expiry, "entry", "entries") + "\n");
    for (uint32_t i = 0; i < c->nr_expiry; i++) {
        // An entry is 14 bytes: the type in 2, the node in 4 and a signed time in 8. Its type and
        // node are not looked up among the schemas here.
        uint8_t e[14];
        r.need(e, sizeof e, "expiry entry");
        ExpiryEntry x{le16(e), le32(e + 2), static_cast<int64_t>(le64(e + 6))};
        if (mode == Mode::Text)
            out(fmt("  time %" PRId64 ": type %u node %u\n", x.time, x.type, x.node));
        else if (mode == Mode::Json)
            out(fmt("{\"kind\":\"expiry\",\"type\":%u,\"node\":%u,\"time\":%" PRId64 "}\n", x.type, x.node, x.time));
    }
}


// ---- Range records -----------------------------------------------------------

void RangeParser::run() {
    // The header is marker, type and node count, in that order. The type must be known before the
    // first node, since the records do not describe themselves fully: a micro buffer, for one, has
    // its length only in the schema.
    if (r_.u32("range marker") != kRangeMarker) throw Damaged("not a range dump: no range marker");
    type = r_.u16("type id");
    auto it = c_.types.find(type);
    if (it == c_.types.end()) throw Damaged(fmt("type %u is not in the common dump", type));
    const TypeDef &t = it->second;
    count = r_.u32("node count");
    if (mode_ == Mode::Text) out(fmt("range dump: type %u, %s\n", type, count_of(count, "node", "nodes").c_str()));
    if (mode_ == Mode::Json) out(fmt("{\"kind\":\"range\",\"type\":%u,\"nodes\":%u}\n", type, count));
    uint32_t prev = 0;
    for (uint32_t k = 0; k < count; k++) {
        if (r_.u32("node marker") != kNodeMarker) throw Damaged(fmt("node record %u: no node marker", k));
        uint32_t id = r_.u32("node id");
        if (id == 0) throw Damaged(fmt("node record %u: node id 0", k));
        // Strictly ascending, so a repeated id is refused as well: 5, 9, 9 fails at the third
        // record. prev starts at 0, which lets any id from 1 up be the first.
        if (id <= prev) throw Damaged(fmt("node record %u: id %u does not ascend after %u", k, id, prev));
        prev = id;
        if (keep_ids) ids.push_back(id);
        // Kept for the whole record, as fields compares reference destinations with it to find a
        // node that names itself.
        node_ = id;
        // Fields and aliases are gathered first and printed together at the end of the record, so
        // a node that turns out damaged leaves no partial output.
        std::string body;
        fields(t.fs, 0, &body);
        if (r_.u32("aliases marker") != kAliasesMarker) throw Damaged(at("no aliases marker after the fields"));
        uint64_t sets = r_.u64("alias set count");
        // A node may have fewer sets than its type, but not more. The set number s is then the
        // alias_index of the schema field it belongs to.
        if (sets > t.fs.nr_alias_fields)
            throw Damaged(at(fmt("%" PRIu64 " alias sets, the type has %zu", sets, t.fs.nr_alias_fields)));
        std::string al = mode_ == Mode::Json ? "[" : "";
        for (uint64_t s = 0; s < sets; s++) {
            uint64_t a = r_.u64("alias count");
            if (mode_ == Mode::Json) al += s ? ",[" : "[";
            for (uint64_t j = 0; j < a; j++) {
                uint32_t len = r_.u32("alias name length");
                // The whole name is consumed from the file, but kept_ holds at most kShow bytes of
                // it. The text form adds the full length when the two differ.
                r_.take(len, kShow, &kept_, "alias name");
                if (mode_ == Mode::Text)
                    al += fmt("  alias set %" PRIu64 ": ", s) + quote_text(kept_.data(), kept_.size()) +
                          (len > kept_.size() ? " (" + bytes_of(len) + ")\n" : "\n");
                else if (mode_ == Mode::Json)
                    al += (j ? "," : "") + (valid_utf8(kept_.data(), kept_.size())
                                                ? json_str(kept_.data(), kept_.size())
                                                : "{\"hex\":\"" + hex(kept_.data(), kept_.size()) + "\"}");
            }
            if (mode_ == Mode::Json) al += "]";
        }
        if (mode_ == Mode::Text)
            out(fmt("node %u\n", id) + body + al);
        else if (mode_ == Mode::Json)
            out(fmt("{\"kind\":\"node\",\"type\":%u,\"id\":%u,\"fields\":[", type, id) + body +
                "],\"aliases\":" + al + "]}\n");
    }
    // Many nodes can point at the same destination. Sorting puts equal entries side by side, which
    // std::unique needs, and leaves each destination once, ordered by type and then by node.
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
}

namespace {

// The question wexil_string_verify_crc answers, asked of the record a load
// builds for a fixed-length string: the stored content zero-padded to the
// field's length, the stored CRC behind it. Asking the library itself keeps
// the tool's verdict the library's, whichever bytes its CRC covers.
bool fixed_string_crc_ok(const uint8_t *content, size_t n, size_t fixed, uint32_t crc, bool compressed) {
    // Header word, at most 48 content bytes and the CRC.
    alignas(8) uint8_t storage[8 + 48 + 4 + 4] = {};
    // Checked before anything is written, as storage has room for 48 content bytes and no more. A
    // longer field or content gives false, which the caller counts as a bad CRC.
    if (fixed > 48 || n > fixed) return false;
    auto *s = reinterpret_cast<wexil_string *>(storage);
    if (wexil_string_init(s, nullptr, fixed, WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE_FIXED) != 0) return false;
    if (wexil_string_replace_crc(s, content, n, crc) != 0) return false;
    // Set before the verdict is asked for, because the library judges a compressed string
    // differently.
    if (compressed) wexil_string_set_compress(s);
    // Inline content in caller storage: there is nothing to free.
    return wexil_string_verify_crc(s) == 1;
}

} // namespace

std::string RangeParser::string_value(uint32_t len, uint8_t flags, bool text, size_t fixed) {
    // A load takes the last 4 of the S bytes as the CRC whatever the flags
    // byte says; check_string_len and the text reader made sure they are there.
    bool z = flags & WEXIL_STRING_COMPRESS;
    // Needs len of at least 4: a len of 3 would wrap round to 4294967295. With a len of 10 the
    // content is bytes 0 to 5 and the CRC is bytes 6 to 9.
    uint64_t content = len - 4u;
    uint32_t computed = 0;
    // The window is 4 bytes wider than kShow, so a string with exactly kShow content bytes still
    // has its CRC in kept_. The next take into kept_ replaces these bytes, so the result has to be
    // built before then.
    r_.take(len, kShow + 4, &kept_, "string bytes", content, &computed);
    // The CRC is the last 4 of the S bytes; the display window may end before.
    uint8_t crcb[4] = {0, 0, 0, 0};
    if (kept_.size() == len) {
        memcpy(crcb, kept_.data() + content, 4);
    } else {
        // Past the display window: the stored CRC is the last 4 bytes read.
        r_.last_bytes(crcb);
    }
    uint32_t stored = le32(crcb);
    // The verdict of wexil_string_verify_crc on what the load builds. A text
    // entry is set through its wire form and never marked compressed; a
    // string keeps the dump's compression mark, and the library takes the
    // CRC of a compressed string on trust.
    bool crc_bad;
    // The compression flag plays no part for a text: its CRC must match even when z is set.
    if (text)
        crc_bad = stored != computed;
    else if (fixed)
        crc_bad = !fixed_string_crc_ok(kept_.data(), static_cast<size_t>(content), fixed, stored, z);
    else
        crc_bad = !z && stored != computed;
    // A bad CRC is counted and not thrown, so parsing goes on and a dump can still be shown with
    // its bad strings marked. Whoever runs the parser has to look at bad_crcs.
    if (crc_bad) bad_crcs++;
    // kept_ may end with CRC bytes, which are not content, so the smaller of the two counts is
    // taken. For a len of 10 kept whole, shown is 6 and the payload is 4 bytes.
    size_t shown = kept_.size() < content ? kept_.size() : static_cast<size_t>(content);
    const uint8_t *p = kept_.data();
    // The first two content bytes are the language and compression markers.
    unsigned lang = shown > 0 ? p[0] : 0;
    size_t pay = shown > 2 ? shown - 2 : 0;
    // Content of 0 or 1 byte has no payload; the pointer then stands at the end of what is shown
    // and pay is 0.
    const uint8_t *payload = p + (shown > 2 ? 2 : shown);
    // A fixed-length string holds its value zero-padded to the field's
    // length: the padding is storage, not text to show.
    if (fixed && !z)
        while (pay > 0 && payload[pay - 1] == 0) pay--;
    bool cut = content > shown;
    // This stands before the return for Quiet, so a check without output refuses the entry too. A
    // text entry has at least 2 content bytes, so lang was really read from it.
    if (text && lang >= 133) throw Damaged(at(fmt("a text entry in language %u, beyond the table", lang)));
    if (mode_ == Mode::Quiet) return std::string();
    if (mode_ == Mode::Json) {
        std::string s = fmt("\"len\":%" PRIu64 ",\"lang\":%u,\"compressed\":%s", content, lang, z ? "true" : "false");
        s += fmt(",\"crc\":\"%08x\",\"crc_ok\":%s", stored, crc_bad ? "false" : "true");
        // Compressed bytes are not expanded here, so they are given as hex and never as text.
        if (z)
            s += ",\"hex\":\"" + hex(payload, pay) + "\"";
        else
            s += "," + json_bytes(payload, pay);
        if (cut) s += ",\"truncated\":true";
        return s;
    }
    std::string s;
    if (text) s += "[" + lang_name(lang) + "] ";
    if (z)
        s += "<" + count_of(pay, "compressed byte", "compressed bytes") + "> " + hex(payload, pay < 32 ? pay : 32);
    else
        s += quote_text(payload, pay);
    if (cut) s += " ... (" + bytes_of(content) + ")";
    s += fmt(" crc %08x%s", stored, crc_bad ? " BAD" : "");
    return s;
}

void RangeParser::check_string_len(uint32_t len, size_t fixed) {
    // This must come before the test below it, where len - 4u would wrap for a shorter string. A
    // fixed of 0 means no limit; with a fixed of 8, a len of 12 passes and 13 is refused.
    if (len < 4) throw Damaged(at(fmt("a string of %s has no room for its CRC", bytes_of(len).c_str())));
    if (fixed && len - 4u > fixed)
        throw Damaged(at(fmt("a string of %s in a field of fixed length %zu", bytes_of(len - 4u).c_str(), fixed)));
}

void RangeParser::fields(const FieldsSchema &fs, unsigned depth, std::string *o) {
    // Serves a node's own fields at depth 0 and, by recursion, the metadata of one reference at
    // depth 1. Both have the same layout: marker, count, then fields that each close with an end
    // marker.
    if (r_.u32("fields marker") != kFieldsMarker) throw Damaged(at("no fields marker"));
    uint32_t nr = r_.u32("field count");
    bool edge = depth > 0;
    std::string ind(2 + 4 * depth, ' ');
    for (uint32_t j = 0; j < nr; j++) {
        // The two declarators are evaluated from left to right, so the index byte is read before
        // the type byte.
        uint8_t idx = r_.u8("field index"), st = r_.u8("stored type");
        if (idx >= fs.nr_fields)
            throw Damaged(at(fmt("field index %u, the %s has %s", idx, edge ? "edge schema" : "type",
                                 count_of(fs.nr_fields, "field", "fields").c_str())));
        const FieldSchema &f = fs.fields[idx];
        // A stored type of 0 is a field without a value and fits any schema type. Anything else
        // must match exactly, which is why the cases below can rely on what the schema says about
        // f.
        if (st != 0 && st != f.type)
            throw Damaged(at(fmt("field %u stored as %s, the schema says %s", idx, wexil_str_field_type(st),
                                 wexil_str_field_type(f.type))));
        std::string v; // text: after "N type "; json: members after index and type
        // Null and alias fields have no value bytes. The alias names come after all the fields,
        // and run reads them.
        switch (st) {
        case WEXIL_FIELD_TYPE_NULL:
        case WEXIL_FIELD_TYPE_ALIAS:
        case WEXIL_FIELD_TYPE_ALIASES:
            break;
        case WEXIL_FIELD_TYPE_MICRO_BUFFER:
            r_.take(f.smb_len, kShow, &kept_, "micro buffer");
            if (mode_ == Mode::Quiet) break;
            v = mode_ == Mode::Json ? "\"hex\":\"" + hex(kept_.data(), kept_.size()) + "\""
                                    : hex(kept_.data(), kept_.size()) + (f.smb_len > kept_.size() ? " ..." : "");
            break;
        case WEXIL_FIELD_TYPE_STRING: {
            uint32_t len = r_.u32("string length");
            uint8_t flags = r_.u8("string flags");
            // A length of 0 means no string at all, and no CRC follows. An empty string that
            // exists has a length of 4, its CRC alone.
            if (len == 0) {
                v = mode_ == Mode::Json ? "\"len\":0" : "(no string)";
                break;
            }
            check_string_len(len, f.fixed_len());
            v = string_value(len, flags, false, f.fixed_len());
            break;
        }
        case WEXIL_FIELD_TYPE_TEXT: {
            if (edge) throw Damaged(at(fmt("edge metadata field %u is a text", idx)));
            unsigned n = r_.u8("text entry count");
            if (mode_ == Mode::Json) v = "\"entries\":[";
            for (unsigned e = 0; e < n; e++) {
                uint8_t head[8];
                r_.need(head, sizeof head, "text entry head");
                // The first 4 bytes of the head are the length and byte 4 is the flags. The
                // remaining 3 are read but not examined.
                uint32_t len = le32(head);
                // What the text setter of a load takes: a wire value of
                // at least 6 bytes in a language of the table.
                if (len < 6) throw Damaged(at(fmt("field %u: a text entry of %s", idx, bytes_of(len).c_str())));
                if (mode_ == Mode::Json)
                    v += (e ? ",{" : "{") + string_value(len, head[4], true) + "}";
                else
                    v += (e ? "\n" + ind + "    " : "") + string_value(len, head[4], true);
            }
            if (mode_ == Mode::Json) v += "]";
            if (n == 0 && mode_ == Mode::Text) v = "(no entries)";
            break;
        }
        case WEXIL_FIELD_TYPE_REFERENCE:
        case WEXIL_FIELD_TYPE_REFERENCES: {
            // This refusal also protects dsts_, which is one member for all depths: reading
            // metadata can never clear the list that the outer field is still filling.
            if (edge) throw Damaged(at(fmt("edge metadata field %u is a reference", idx)));
            uint32_t n = r_.u32("reference count");
            if (st == WEXIL_FIELD_TYPE_REFERENCE && n > 1)
                throw Damaged(at(fmt("single reference field %u holds %u references", idx, n)));
            const FieldsSchema *es = c_.edge_of(f);
            // A load refuses a list that names one node twice; the ids kept
            // grow only with bytes that arrived.
            dsts_.clear();
            if (mode_ == Mode::Json) v = "\"refs\":[";
            if (mode_ == Mode::Text) v = fmt("%u:", n);
            for (uint32_t k = 0; k < n; k++) {
                uint32_t dst = r_.u32("reference destination");
                uint8_t meta = r_.u8("metadata flag");
                if (meta > 1) throw Damaged(at(fmt("field %u: metadata flag %u", idx, meta)));
                // A destination of 0 is an empty slot. It is allowed, but there is no edge for
                // metadata to belong to.
                if (meta && dst == 0) throw Damaged(at(fmt("field %u: metadata on an empty slot", idx)));
                if (meta && !es) throw Damaged(at(fmt("field %u: metadata without an edge schema", idx)));
                // The reference writers refuse a node that names itself
                // through a single reference or a field that is its own inverse.
                if (dst && !edge) {
                    // Checked per destination, so a field with nothing but empty slots passes even
                    // if its type is absent. If field 2 of type 1 points to type 5 with inverse 0,
                    // then field 0 of type 5 must be a reference to type 1 with inverse 2. The
                    // size test comes first because it guards the indexing after it.
                    auto dt = c_.types.find(f.dst);
                    if (dt == c_.types.end())
                        throw Damaged(
                            at(fmt("field %u refers to type %u, which is not in the common dump", idx, f.dst)));
                    const FieldsSchema &ds = dt->second.fs;
                    if (f.inverse >= ds.fields.size() || !ds.fields[f.inverse].is_ref() ||
                        ds.fields[f.inverse].dst != type || ds.fields[f.inverse].inverse != f.index)
                        throw Damaged(at(fmt("field %u: its inverse field %u of type %u does not pair with it", idx,
                                             f.inverse, f.dst)));
                }
                if (dst) {
                    // Empty slots are left out, so several zeros in one list do not count as a
                    // node named twice.
                    dsts_.push_back(dst);
                    // The type goes in the high 32 bits and the node in the low ones: type 3, node
                    // 7 becomes 12884901895. Sorting these numbers in run therefore groups them by
                    // type.
                    if (keep_ids) refs.push_back(static_cast<uint64_t>(f.dst) << 32 | dst);
                }
                // Ids are unique only within a type, so an equal number means the same node only
                // when the types are equal too.
                if (!edge && dst == node_ && f.dst == type &&
                    (st == WEXIL_FIELD_TYPE_REFERENCE || f.inverse == f.index))
                    throw Damaged(at(fmt("field %u refers to the node itself", idx)));
                std::string m;
                if (meta) {
                    if (depth + 1 > kMaxEdgeDepth) throw Damaged(at("edge metadata nested too deep"));
                    // The metadata follows its flag directly in the file, so it has to be read
                    // here, before the next destination. It goes into a string of its own and is
                    // then wrapped into v.
                    fields(*es, depth + 1, &m);
                }
                if (mode_ == Mode::Json)
                    v += fmt("%s{\"dst\":%u", k ? "," : "", dst) + (meta ? ",\"meta\":[" + m + "]" : "") + "}";
                else
                    v += fmt(" %u", dst) + (meta ? " {" + m + " }" : "");
            }
            if (mode_ == Mode::Json) v += "]";
            // Sorted only after v is complete, so the output keeps the file's order. A list of 7,
            // 3, 7 becomes 3, 7, 7, and adjacent_find reports 7.
            std::sort(dsts_.begin(), dsts_.end());
            auto twice = std::adjacent_find(dsts_.begin(), dsts_.end());
            if (twice != dsts_.end()) throw Damaged(at(fmt("field %u lists node %u twice", idx, *twice)));
            break;
        }
        case WEXIL_FIELD_TYPE_WEAK_REFERENCE: {
            uint32_t id = r_.u32("weak reference");
            v = mode_ == Mode::Json ? fmt("\"dst\":%u", id) : fmt("%u", id);
            break;
        }
        case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
            uint32_t n = r_.u32("weak reference count");
            v = mode_ == Mode::Json ? "\"dst\":[" : fmt("%u:", n);
            // All n ids are read so that the reader ends up at the field end marker, but only the
            // first 1024 are put in v, which keeps a huge list from filling memory.
            for (uint32_t k = 0; k < n; k++) {
                uint32_t id = r_.u32("weak reference");
                if (k < 1024)
                    v += mode_ == Mode::Json ? fmt("%s%u", k ? "," : "", id) : fmt(" %u", id);
            }
            // With 1500 ids the JSON has 1024 of them, then truncated and, from the next
            // statement, a count of 1500. The text form has the full count in front already.
            if (n > 1024) v += mode_ == Mode::Json ? "],\"truncated\":true" : " ...";
            else if (mode_ == Mode::Json) v += "]";
            if (mode_ == Mode::Json && n > 1024) v += fmt(",\"count\":%u", n);
            break;
        }
        default:
            throw Damaged(at(fmt("field %u: stored type %u", idx, st)));
        }
        // Every field ends this way, null ones included. A value read with the wrong length would
        // most likely be noticed here.
        if (r_.u32("field end marker") != kFieldEndMarker)
            throw Damaged(at(fmt("field %u: no field end marker", idx)));
        if (mode_ == Mode::Text) {
            // Metadata stays on the line of its reference, so a null field there is shown as a
            // dash. A null field of the node itself is left out of the text, while JSON lists it
            // with its type.
            if (edge)
                *o += fmt(" %u: ", idx) + (st ? v : std::string("-"));
            else if (st)
                *o += ind + fmt("%u %s ", idx, wexil_str_field_type(st)) + v + "\n";
        } else if (mode_ == Mode::Json) {
            if (!o->empty()) *o += ",";
            *o += fmt("{\"index\":%u,\"type\":\"%s\"", idx, wexil_str_field_type(st)) + (v.empty() ? "" : "," + v) +
                  "}";
        }
    }
}

// Uses a reader of its own for the first 4 bytes. A file of 1 to 3 bytes counts as Empty, just
// like one with none.
Body peek_body(const InFile &f) {
    WdbReader r(f);
    uint8_t b[4];
    if (r.read(b, 4) != 4) return Body::Empty;
    uint32_t m = le32(b);
    return m == kSchemaMarker ? Body::Common : m == kRangeMarker ? Body::Range : Body::Other;
}

// The common dump for a range: the one named, or common.wdb beside the range.
std::string common_for(const std::string &range, const std::string &given) {
    // A named file wins without a test that it exists; a wrong name comes to light when it is
    // opened.
    if (!given.empty()) return given;
    // The slash is kept in dir, so a/b.wdb leads to a/common.wdb, and a bare b.wdb to common.wdb
    // in the current directory.
    size_t slash = range.rfind('/');
    std::string dir = slash == std::string::npos ? "" : range.substr(0, slash + 1);
    std::string beside = dir + "common.wdb";
    struct stat st;
    if (stat(beside.c_str(), &st) == 0) return beside;
    // Tried last, so a common.wdb right beside the range is preferred to one found through a
    // snapshot.
    std::string snap = snapshot_common_beside(range);
    if (!snap.empty()) return snap;
    throw Damaged("a range dump needs its common dump for the schemas: give --common FILE (or keep common.wdb "
                  "beside it, or the range in its snapshot directory)");
}

// The schemas of a common dump, read whole. A range's messages name it.
Common load_common_file(const std::string &path, bool name_it) {
    Common c;
    try {
        InFile f(path);
        WdbReader r(f);
        parse_common(r, Mode::Quiet, &c);
        // The footer comes after the body, so it can be checked only once parse_common has read
        // everything before it. Schemas are returned only if both succeed.
        r.check_footer();
    } catch (const Damaged &e) {
        // Without name_it the exception goes on unchanged. With it the path is added, since the
        // user may have named only the range and would otherwise look for the damage there.
        if (!name_it) throw;
        throw Damaged("its common dump " + path + ": " + e.what());
    }
    return c;
}

} // namespace wexil_tool
