// Snapshot manifests. Whatever the bytes, the parser either refuses them with
// a reason or hands back entries that hold every promise a load relies on:
// the common dump first and only there, plain names, ranges in order with
// first <= last, and the same bytes when encoded again. No leak, no read past
// the buffer.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "base/common.hpp"
#include "io/snapshot.hpp"
#include "wexil/wexil_string.h"
#include "mem/alloc.hpp"
#include "wexil/wexil_error.h"

namespace {

WexilSnapshotEntry entry(uint8_t kind, uint16_t type, uint32_t first, uint32_t last, uint64_t size,
                         const char *name) {
    WexilSnapshotEntry e{};
    e.kind = kind;
    e.type = type;
    e.first_id = first;
    e.last_id = last;
    e.size = size;
    if (kind == SNAPSHOT_KIND_RANGE) e.hash = WexilHash128{first * 0x9e3779b97f4a7c15ull, size};
    strncpy(e.name, name, SNAPSHOT_NAME_MAX);
    return e;
}

std::string encode(uint64_t generation, const std::vector<WexilSnapshotEntry> &v) {
    std::string out(snapshot_manifest_size(v.data(), v.size()), '\0');
    snapshot_manifest_encode(reinterpret_cast<uint8_t *>(out.data()), generation, v.data(), v.size());
    return out;
}

void check(const uint8_t *data, size_t size) {
    SnapshotManifest m;
    char why[256] = "";
    int rc = snapshot_manifest_parse(data, size, &m, why, sizeof why);
    if (rc) {
        FUZZ_CHECK(rc == WEXIL_EINVAL || rc == WEXIL_ENOTSUP || rc == WEXIL_ENOMEM);
        FUZZ_CHECK(m.entries == nullptr && why[0] != 0);
        return;
    }
    FUZZ_CHECK(m.nr_entries >= 1 && m.entries[0].kind == SNAPSHOT_KIND_COMMON);
    for (size_t i = 0; i < m.nr_entries; i++) {
        const WexilSnapshotEntry &e = m.entries[i];
        FUZZ_CHECK(snapshot_name_ok(e.name, strlen(e.name)));
        FUZZ_CHECK(strchr(e.name, '/') == nullptr && strcmp(e.name, "..") != 0);
        if (i) FUZZ_CHECK(e.kind == SNAPSHOT_KIND_RANGE && e.first_id >= 1 && e.first_id <= e.last_id);
    }
    std::vector<WexilSnapshotEntry> v(m.entries, m.entries + m.nr_entries);
    FUZZ_CHECK(encode(m.generation, v) == std::string(reinterpret_cast<const char *>(data), size));
    wexil_free(m.entries);
}

} // namespace

// Each input twice: as it is, and with its CRC made right, so that mutations
// reach the checks behind the CRC too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check(data, size);
    if (size >= SNAPSHOT_MANIFEST_HEADER + SNAPSHOT_MANIFEST_CRC) {
        std::vector<uint8_t> fixed(data, data + size);
        store_le32(fixed.data() + size - 4, crc32c(0, fixed.data(), size - 4));
        check(fixed.data(), size);
    }
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    sink.add("one_common", encode(1, {entry(SNAPSHOT_KIND_COMMON, 0, 0, 0, 200, "common-0000000000000001.wdb")}));
    sink.add("three_ranges",
             encode(7, {entry(SNAPSHOT_KIND_COMMON, 0, 0, 0, 180, "common-0000000000000007.wdb"),
                        entry(SNAPSHOT_KIND_RANGE, 1, 1, 16, 900, "range-1-1-0000000000000007.wdb"),
                        entry(SNAPSHOT_KIND_RANGE, 1, 33, 48, 640, "range-1-33-0000000000000003.wdb"),
                        entry(SNAPSHOT_KIND_RANGE, 2, 1, 4096, 5000, "range-2-1-0000000000000007.wdb")}));
}
