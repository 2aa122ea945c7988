// Snapshots: a whole database in one directory under a manifest. The manifest's
// byte form lives here so that the fuzzer and the tool's tests reach it alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/change_marks.hpp"

inline constexpr char SNAPSHOT_MAGIC[] = "^WEXIL_SNAPSHOT^";
inline constexpr size_t SNAPSHOT_MAGIC_LEN = 16;
inline constexpr uint32_t SNAPSHOT_FORMAT_VERSION = 1;
// Magic, version, number of files, generation.
inline constexpr size_t SNAPSHOT_MANIFEST_HEADER = SNAPSHOT_MAGIC_LEN + 16;
// Kind, name length, type, first id, last id, reserved, size, hash; the name follows.
inline constexpr size_t SNAPSHOT_MANIFEST_ENTRY = 40;
inline constexpr size_t SNAPSHOT_MANIFEST_CRC = 4;
// Far above any real snapshot (a million files is 100 MB of dumps at the least).
inline constexpr uint64_t SNAPSHOT_MANIFEST_MAX_BYTES = uint64_t{256} << 20;

struct SnapshotManifest {
    uint64_t generation;
    size_t nr_entries;
    WexilSnapshotEntry *entries; // owned (wexil_free)
};

// Whether a name from a manifest is a plain file name inside the directory.
bool snapshot_name_ok(const char *name, size_t len) noexcept;
size_t snapshot_manifest_size(const WexilSnapshotEntry *entries, size_t n) noexcept;
void snapshot_manifest_encode(uint8_t *out, uint64_t generation, const WexilSnapshotEntry *entries,
                              size_t n) noexcept;
// Parses and checks a manifest's bytes. 0; WEXIL_EINVAL for damaged bytes,
// WEXIL_ENOTSUP for a later format version, WEXIL_ENOMEM; on failure why gets
// the reason and out holds nothing.
int snapshot_manifest_parse(const uint8_t *buf, size_t len, SnapshotManifest *out, char *why,
                            size_t why_size) noexcept;
