// The dump bodies of doc/dump_format.md: the schema buffers and expiry queue
// of a common dump, and the node records of a range dump checked field by
// field against those schemas, as a load reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reader.hpp"
#include "util.hpp"

namespace wexil_tool {

// ---- Schema buffers ----------------------------------------------------------

struct FieldsSchema;

struct FieldSchema {
    uint8_t index = 0;
    uint8_t type = 0;
    uint16_t smb_len = 0;   // micro buffer
    uint8_t fixed_raw = 0;  // string: the length byte as stored
    uint8_t flags = 0;      // reference(s): the flags byte as stored
    uint16_t dst = 0;       // (weak) reference(s)
    uint8_t inverse = 0;    // reference(s)
    uint32_t m = 0;         // reference(s): edge schema bytes
    size_t alias_index = 0; // alias(es)
    std::shared_ptr<FieldsSchema> edge; // declared edge metadata, when it has fields

    bool is_ref() const { return type == WEXIL_FIELD_TYPE_REFERENCE || type == WEXIL_FIELD_TYPE_REFERENCES; }
    size_t fixed_len() const { return fixed_raw <= 48 ? fixed_raw : 0; }
};

struct FieldsSchema {
    uint32_t block_capacity = 0;
    uint8_t nr_fields = 0, nr_fixed = 0;
    std::vector<FieldSchema> fields;
    size_t nr_alias_fields = 0;
};

constexpr unsigned kMaxEdgeDepth = 16;

// Bytes a field's value takes in a node's data block.
size_t data_size(const FieldSchema &f);

// Parses len bytes of a schema buffer (a type's, or an edge schema). Refuses
// what the library's registration refuses.
void parse_fields_schema(const uint8_t *p, size_t len, bool node, unsigned depth, size_t *alias_count,
                         FieldsSchema *out);

struct TypeDef {
    uint16_t id = 0;
    uint32_t schema_len = 0;
    FieldsSchema fs;
};

struct ExpiryEntry {
    uint16_t type;
    uint32_t node;
    int64_t time;
};

// What a common dump says.
struct Common {
    std::map<uint16_t, TypeDef> types;
    uint32_t nr_types = 0;
    uint32_t nr_expiry = 0;

    // The edge-metadata schema of a reference field: its own, or the one its
    // inverse field declares.
    const FieldsSchema *edge_of(const FieldSchema &f) const {
        if (f.edge) return f.edge.get();
        auto it = types.find(f.dst);
        if (it == types.end() || f.inverse >= it->second.fs.fields.size()) return nullptr;
        const FieldSchema &g = it->second.fs.fields[f.inverse];
        return g.is_ref() ? g.edge.get() : nullptr;
    }
};

constexpr uint32_t kSchemaMarker = 0xC850107Du;
constexpr uint32_t kExpiryMarker = 0x7FFFFFFFu;
constexpr uint32_t kRangeMarker = 0xD3A691BFu;
constexpr uint32_t kNodeMarker = 0xC61FF8B9u;
constexpr uint32_t kFieldsMarker = 0xBA55A6FBu;
constexpr uint32_t kFieldEndMarker = 0xAF82352Bu;
constexpr uint32_t kAliasesMarker = 0xEF8FD699u;
constexpr uint32_t kMaxSchemaLen = 16u << 20;
// Bytes of one value kept for display; the rest is read and counted.
constexpr size_t kShow = 4096;

// ---- Output ------------------------------------------------------------------

std::string describe_fields_schema(const FieldsSchema &fs, const Common *c, uint16_t type_id, bool json);
std::string describe_field(const FieldSchema &f, const Common *c, bool json);

// ---- Dump bodies -------------------------------------------------------------

void parse_common(WdbReader &r, Mode mode, Common *c);

// One range dump's records, checked against the schemas of its common dump.
class RangeParser {
public:
    RangeParser(WdbReader &r, const Common &c, Mode mode) : r_(r), c_(c), mode_(mode) {}

    uint16_t type = 0;
    uint32_t count = 0;
    uint64_t bad_crcs = 0; // strings whose stored CRC is not that of their bytes
    // Kept when asked for (the hash command): the node ids, ascending, and
    // the nodes the references reach (type << 32 | id), sorted, each once.
    std::vector<uint32_t> ids;
    std::vector<uint64_t> refs;
    bool keep_ids = false;

    void run();

private:
    std::string at(const std::string &what) const { return fmt("node %u: ", node_) + what; }
    // A string value (S, flags, S bytes) into text or JSON members.
    std::string string_value(uint32_t len, uint8_t flags, bool text, size_t fixed = 0);
    // What a load can take: S counts the data and a 4-byte CRC.
    void check_string_len(uint32_t len, size_t fixed);
    // One fields section; its description is appended to *o.
    void fields(const FieldsSchema &fs, unsigned depth, std::string *o);

    WdbReader &r_;
    const Common &c_;
    Mode mode_;
    uint32_t node_ = 0;
    std::vector<uint8_t> kept_;
    std::vector<uint32_t> dsts_;
};

// The body kind from its first u32.
enum class Body { Common, Range, Other, Empty };

Body peek_body(const InFile &f);

// The common dump for a range: the one named, common.wdb beside the range, or
// the common dump of the snapshot the range lies in.
std::string common_for(const std::string &range, const std::string &given);

// The schemas of a common dump, read whole. A range's messages name it.
Common load_common_file(const std::string &path, bool name_it);

} // namespace wexil_tool
