// What makes a dump valid, decided in one place for every command that
// judges one: the tool's own reading of the file whole (structure, string
// CRCs, footer), then a load by the library into a scratch database, whose
// refusal is the verdict too. verify and hash both ask here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wexil/wexil.h>

#include "dump_reader.hpp"

namespace wexil_tool {

// A database of the library's own, for loading dumps into.
class ScratchDb {
public:
    ScratchDb();
    ~ScratchDb();
    ScratchDb(const ScratchDb &) = delete;
    ScratchDb &operator=(const ScratchDb &) = delete;

    WexilDb *get() const { return db_; }
    // Loads through the library; a refusal throws Damaged with the error
    // and the lines of the library's log.
    void load_common(const std::string &path);
    void load_range(const std::string &path);
    // The whole snapshot in dir, every range hash compared with its manifest's.
    void load_snapshot(const std::string &dir);

private:
    void check(int err) const;

    WexilDb *db_ = nullptr;
    std::vector<char> log_;
};

// A dump as the tool's reader found it.
struct DumpRead {
    Body body = Body::Other; // Common or Range
    uint64_t blocks = 0;
    // A common dump: its schemas. A range dump: the common dump read for it.
    Common common;
    std::string common_path;
    // A range dump.
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint32_t> ids;  // with keep_ids
    std::vector<uint64_t> refs; // with keep_ids: see RangeParser::refs
};

// Reads the dump at path whole, as a load reads it, and checks every string
// against its stored CRC. A range dump is read with the schemas of `common`
// when given, else of its common dump (common_opt, or common.wdb beside it).
// Throws Damaged.
DumpRead read_dump(const std::string &path, const Common *common, const std::string &common_opt, bool keep_ids);

// read_dump, then a load of the dump by the library into a scratch database
// of its own (with its common dump first, for a range).
DumpRead check_dump(const std::string &path, const std::string &common_opt);

} // namespace wexil_tool
