// Snapshot manifests, read from the format page alone.
#include "snapshot.hpp"

#include <sys/stat.h>

#include <cstring>
#include <set>

#include "reader.hpp"
#include "util.hpp"

namespace wexil_tool {

namespace {

// Reads a snapshot directory's manifest into a Manifest and rejects it with Damaged at the first
// broken rule. read_manifest checks size, magic and CRC over the whole buffer before it trusts a
// field, then walks the records with one offset that must land exactly on the CRC.
// snapshot_common_beside builds on it to find the common dump next to a range file, and turns
// Damaged into an empty answer.
constexpr char kMagic[] = "^WEXIL_SNAPSHOT^";
// A record's 40 bytes leave out the name that follows it, so a manifest with one 6-byte name takes
// 32 + 40 + 6 + 4 = 82 bytes.
constexpr size_t kMagicLen = 16, kHeader = 32, kRecord = 40, kCrc = 4;
constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

// With no slash allowed and no leading dot, a name can't be a path or "..", so joining it to the
// directory stays inside that directory.
bool plain_name(const std::string &n) {
    if (n.empty() || n.size() > 63 || n[0] == '.') return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

} // namespace

std::string snapshot_path(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool is_snapshot_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           stat(snapshot_path(path, WEXIL_SNAPSHOT_MANIFEST).c_str(), &st) == 0;
}

Manifest read_manifest(const std::string &dir) {
    const std::string path = snapshot_path(dir, WEXIL_SNAPSHOT_MANIFEST);
    InFile f(path);
    // Checked before the buffer is allocated, so a huge file can't force a huge allocation.
    if (f.size() > kMaxBytes) throw Damaged("the manifest is larger than any snapshot's");
    std::vector<uint8_t> b(static_cast<size_t>(f.size()));
    if (!b.empty() && f.pread_some(b.data(), b.size(), 0) != b.size()) throw Damaged("the manifest cannot be read");
    if (b.size() < kHeader + kCrc) throw Damaged("the manifest is truncated (" + bytes_of(b.size()) + ")");
    if (memcmp(b.data(), kMagic, kMagicLen) != 0) throw Damaged("not a snapshot manifest");
    const size_t body = b.size() - kCrc;
    if (crc32c(0, b.data(), body) != le32(&b[body])) throw Damaged("the manifest's CRC does not match (damaged)");
    Manifest m;
    m.version = le32(&b[16]);
    if (m.version != 1) throw Damaged(fmt("manifest format version %u, this tool reads version 1", m.version));
    const uint32_t n = le32(&b[20]);
    m.generation = le64(&b[24]);
    if (n == 0) throw Damaged("the manifest names no file");
    size_t at = kHeader;
    std::set<std::string> names;
    // Each pass uses up at least 40 bytes, so a count too large for the file ends in the
    // truncation error. The offset never passes body, which keeps body - at from wrapping.
    for (uint32_t i = 0; i < n; i++) {
        if (body - at < kRecord) throw Damaged(fmt("the manifest is truncated in file %u", i));
        SnapshotFile s;
        const uint8_t *p = &b[at];
        s.kind = p[0];
        const size_t len = p[1];
        s.type = le16(p + 2);
        s.first = le32(p + 4);
        s.last = le32(p + 8);
        const uint32_t reserved = le32(p + 12);
        s.size = le64(p + 16);
        s.hash = WexilHash128{le64(p + 24), le64(p + 32)};
        at += kRecord;
        if (body - at < len) throw Damaged(fmt("the manifest is truncated in the name of file %u", i));
        s.name.assign(reinterpret_cast<const char *>(&b[at]), len);
        at += len;
        if (!plain_name(s.name)) throw Damaged("the manifest names a file outside its directory: " + quote_text(&b[at - len], len));
        if (reserved) throw Damaged("reserved bytes set in the record of " + s.name);
        if (i == 0 && (s.kind != WEXIL_SNAPSHOT_FILE_COMMON || s.type || s.first || s.last))
            throw Damaged("the manifest does not start with its common dump");
        if (i > 0) {
            if (s.kind != WEXIL_SNAPSHOT_FILE_RANGE) throw Damaged("a second common dump, or a file of unknown kind: " + s.name);
            if (s.first == 0 || s.last < s.first) throw Damaged(fmt("range %u-%u of ", s.first, s.last) + s.name);
            // This reference into the vector is valid only until the push_back below.
            const SnapshotFile &prev = m.files.back();
            // Ranges must rise strictly by type, then by first. The check starts at i = 2 because
            // entry 0 is the common dump, not a range.
            if (i > 1 && (prev.type > s.type || (prev.type == s.type && prev.first >= s.first)))
                throw Damaged("ranges out of order at " + s.name);
        }
        if (!names.insert(s.name).second) throw Damaged("the manifest names " + s.name + " twice");
        // The move empties s, so the checks that use its name come first.
        m.files.push_back(std::move(s));
    }
    if (at != body) throw Damaged(bytes_of(body - at) + " after the manifest's last file");
    return m;
}

std::string snapshot_common_beside(const std::string &range) {
    size_t slash = range.rfind('/');
    std::string dir = slash == std::string::npos ? "." : range.substr(0, slash);
    if (!is_snapshot_dir(dir)) return "";
    try {
        Manifest m = read_manifest(dir);
        // files[0] exists because read_manifest refuses a count of zero, and it is the common dump
        // because any other first record is refused.
        return snapshot_path(dir, m.files[0].name);
    } catch (const Damaged &) {
        return "";
    }
}

} // namespace wexil_tool
