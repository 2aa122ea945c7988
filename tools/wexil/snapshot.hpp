// Snapshot directories (doc/snapshot_format.md): the manifest read and checked
// as the format page defines it, and the library's own load of the whole
// snapshot, which compares every range hash with the manifest's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wexil/wexil.h>

namespace wexil_tool {

struct SnapshotFile {
    uint8_t kind; // WEXIL_SNAPSHOT_FILE_COMMON or _RANGE
    uint16_t type;
    uint32_t first, last;
    uint64_t size;
    WexilHash128 hash;
    std::string name;
};

struct Manifest {
    uint32_t version = 0;
    uint64_t generation = 0;
    std::vector<SnapshotFile> files; // the common dump first
};

// Whether path is a directory that holds a snapshot manifest.
bool is_snapshot_dir(const std::string &path);
// The directory's manifest, every rule of the format checked; throws Damaged.
Manifest read_manifest(const std::string &dir);
// dir + "/" + name.
std::string snapshot_path(const std::string &dir, const std::string &name);
// The common dump a manifest in the range's directory names, or "".
std::string snapshot_common_beside(const std::string &range);

} // namespace wexil_tool
