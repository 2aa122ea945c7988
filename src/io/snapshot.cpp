// Snapshots: the manifest (its bytes, its checks, its atomic replacement), the
// plan of which files a snapshot writes and which it keeps, and the one-call
// save and load over the dump calls.
//
// Every name a manifest holds is a plain name inside the snapshot directory,
// and every file is reached through the directory's descriptor, so a manifest
// from elsewhere cannot point a load or a clean-up at any other file.
#include "io/snapshot.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/common.hpp"
#include "store/change_marks.hpp"
#include "store/db.hpp"
#include "wexil/wexil_dump.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_snapshot.h"
#include "wexil/wexil_string.h"

// The layout is pinned field by field: the hash starts at 88 and its 16 bytes end the struct at
// 104, with no tail padding. Moving or resizing a field stops the build here rather than changing
// the layout unnoticed.
static_assert(sizeof(WexilSnapshotFile) == 104 && offsetof(WexilSnapshotFile, type) == 64 &&
              offsetof(WexilSnapshotFile, first_id) == 68 && offsetof(WexilSnapshotFile, size) == 80 &&
              offsetof(WexilSnapshotFile, hash) == 88);
static_assert(sizeof(WexilSnapshotPlan) == 32);
// The longest name that snapshot_name_ok passes still has its ending zero in this field.
static_assert(sizeof(WexilSnapshotFile::name) == SNAPSHOT_NAME_MAX + 1);

// ---- The manifest's bytes ------------------------------------------------------

bool snapshot_name_ok(const char *name, size_t len) noexcept {
    // Refusing a leading dot rules out "." and ".." along with hidden names. The length test comes
    // first because an empty name has no name[0] to look at.
    if (len == 0 || len > SNAPSHOT_NAME_MAX || name[0] == '.') return false;
    for (size_t i = 0; i < len; i++) {
        const char c = name[i];
        // A slash is not in the set, so "sub/x.wdb" is refused and a name cannot leave the
        // directory. Nor is a zero byte, so a name that passes has strlen equal to len, which the
        // encoder relies on when it measures names again.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

void put_bytes(uint8_t *&p, const void *src, size_t n) {
    memcpy(p, src, n);
    p += n;
}

// Orders by kind, then type, then first id. The last id is left out, so two ranges of one type
// with the same start compare equal: the parser refuses such a pair, and whoever looks an entry up
// by this order must compare last_id itself.
int entry_order(const WexilSnapshotEntry &a, const WexilSnapshotEntry &b) {
    if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (a.first_id != b.first_id) return a.first_id < b.first_id ? -1 : 1;
    return 0;
}

} // namespace

// This must agree byte for byte with snapshot_manifest_encode, since write_manifest allocates
// exactly this much and the encoder checks no bounds. Names count without their ending zero,
// because their length is stored in the entry.
size_t snapshot_manifest_size(const WexilSnapshotEntry *entries, size_t n) noexcept {
    size_t size = SNAPSHOT_MANIFEST_HEADER + SNAPSHOT_MANIFEST_CRC;
    for (size_t i = 0; i < n; i++) size += SNAPSHOT_MANIFEST_ENTRY + strlen(entries[i].name);
    return size;
}

// Writes the magic, then version, count and generation, then each entry's fixed part followed
// directly by its name, and last the CRC. All numbers are little-endian whatever the host. A field
// added here needs the same change in snapshot_manifest_size and snapshot_manifest_parse, and a
// new format version.
void snapshot_manifest_encode(uint8_t *out, uint64_t generation, const WexilSnapshotEntry *entries,
                              size_t n) noexcept {
    uint8_t *p = out;
    put_bytes(p, SNAPSHOT_MAGIC, SNAPSHOT_MAGIC_LEN);
    store_le32(p, SNAPSHOT_FORMAT_VERSION);
    store_le32(p + 4, static_cast<uint32_t>(n));
    store_le64(p + 8, generation);
    p += 16;
    for (size_t i = 0; i < n; i++) {
        const WexilSnapshotEntry &e = entries[i];
        const size_t len = strlen(e.name);
        p[0] = e.kind;
        // One byte holds the length, so names must stay below 256 bytes.
        p[1] = static_cast<uint8_t>(len);
        store_le16(p + 2, e.type);
        store_le32(p + 4, e.first_id);
        store_le32(p + 8, e.last_id);
        // Reserved: the parser refuses a manifest in which these four bytes are not zero.
        store_le32(p + 12, 0);
        store_le64(p + 16, e.size);
        store_le64(p + 24, e.hash.low);
        store_le64(p + 32, e.hash.high);
        p += SNAPSHOT_MANIFEST_ENTRY;
        put_bytes(p, e.name, len);
    }
    // The CRC covers everything from the magic to the last name byte. Its own four bytes follow
    // and are not part of it.
    store_le32(p, crc32c(0, out, static_cast<size_t>(p - out)));
}

namespace {

// qsort and bsearch pass pointers to array elements, and the elements are themselves char
// pointers, hence the double indirection. A bsearch key must therefore be the address of a char
// pointer, as in remove_unnamed.
int name_cmp(const void *a, const void *b) {
    return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// The entries' names, sorted (wexil_free the array), or null when out of memory.
const char **sorted_names(const WexilSnapshotEntry *entries, size_t n) {
    // At least one slot is requested, so that a null result means out of memory and not an empty
    // list. The array borrows the names: the entries must outlive it.
    auto *names = static_cast<const char **>(wexil_malloc((n ? n : 1) * sizeof(const char *)));
    if (!names) return nullptr;
    for (size_t i = 0; i < n; i++) names[i] = entries[i].name;
    qsort(names, n, sizeof *names, name_cmp);
    return names;
}

int manifest_fail(SnapshotManifest *out, char *why, size_t why_size, int rc, const char *fmt, ...)
    WEXIL_PRINTF(5, 6);
// The single way out for a refused manifest: it formats the reason, empties the manifest and hands
// rc back, so that the caller can return it in one statement.
int manifest_fail(SnapshotManifest *out, char *why, size_t why_size, int rc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (why && why_size) vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
    // The entries are freed only after the message is formatted, because arguments such as e.name
    // point into them.
    wexil_free(out->entries);
    out->entries = nullptr;
    out->nr_entries = 0;
    return rc;
}

} // namespace

int snapshot_manifest_parse(const uint8_t *buf, size_t len, SnapshotManifest *out, char *why,
                            size_t why_size) noexcept {
    // Cleared before the first check, since manifest_fail frees out->entries and must not meet an
    // uninitialised pointer. nr_entries stays 0 until every check has passed.
    out->generation = 0;
    out->nr_entries = 0;
    out->entries = nullptr;
    // This minimum keeps the later subtractions from len from wrapping around, and makes the reads
    // of the header and the CRC stay inside the buffer.
    if (len < SNAPSHOT_MANIFEST_HEADER + SNAPSHOT_MANIFEST_CRC)
        return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest truncated: %zu bytes", len);
    // Tested before the CRC so that a file of another kind is reported as such and not as a
    // damaged manifest.
    if (memcmp(buf, SNAPSHOT_MAGIC, SNAPSHOT_MAGIC_LEN) != 0) return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Not a snapshot manifest");
    // The CRC comes before anything else is believed.
    const uint32_t stored = load_le32(buf + len - SNAPSHOT_MANIFEST_CRC);
    if (crc32c(0, buf, len - SNAPSHOT_MANIFEST_CRC) != stored)
        return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: CRC mismatch");
    const uint32_t version = load_le32(buf + SNAPSHOT_MAGIC_LEN);
    if (version > SNAPSHOT_FORMAT_VERSION)
        return manifest_fail(out, why, why_size, WEXIL_ENOTSUP, "Snapshot manifest of format version %u; this library reads version %u", version,
                    SNAPSHOT_FORMAT_VERSION);
    if (version == 0) return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest of format version 0");
    const uint32_t n = load_le32(buf + SNAPSHOT_MAGIC_LEN + 4);
    out->generation = load_le64(buf + SNAPSHOT_MAGIC_LEN + 8);
    const size_t body = len - SNAPSHOT_MANIFEST_HEADER - SNAPSHOT_MANIFEST_CRC;
    // Every entry takes at least its fixed part and one name byte.
    if (n == 0 || n > body / (SNAPSHOT_MANIFEST_ENTRY + 1))
        return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: %u files in %zu bytes", n, len);
    // The count was bounded by the body's size just above, so a small file cannot ask for a huge
    // array. The zero fill also gives every name its ending zero, since the copy below brings
    // none.
    out->entries = static_cast<WexilSnapshotEntry *>(wexil_calloc(n, sizeof(WexilSnapshotEntry)));
    if (!out->entries) return manifest_fail(out, why, why_size, WEXIL_ENOMEM, "Out of memory reading the snapshot manifest");
    const uint8_t *p = buf + SNAPSHOT_MANIFEST_HEADER;
    const uint8_t *end = buf + len - SNAPSHOT_MANIFEST_CRC;
    for (uint32_t i = 0; i < n; i++) {
        // The space left is compared as a difference; adding to p first could form a pointer
        // beyond the buffer.
        if (static_cast<size_t>(end - p) < SNAPSHOT_MANIFEST_ENTRY)
            return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest truncated in file %u", i);
        WexilSnapshotEntry &e = out->entries[i];
        e.kind = p[0];
        const size_t name_len = p[1];
        e.type = load_le16(p + 2);
        e.first_id = load_le32(p + 4);
        e.last_id = load_le32(p + 8);
        const uint32_t reserved = load_le32(p + 12);
        e.size = load_le64(p + 16);
        e.hash = WexilHash128{load_le64(p + 24), load_le64(p + 32)};
        p += SNAPSHOT_MANIFEST_ENTRY;
        if (name_len > static_cast<size_t>(end - p))
            return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest truncated in the name of file %u", i);
        // The copy is capped because the length has not been checked yet. An overlong name is then
        // refused by the next test, which looks at the raw bytes and the full length, not at the
        // cut copy.
        memcpy(e.name, p, wexil_min(name_len, SNAPSHOT_NAME_MAX));
        if (!snapshot_name_ok(reinterpret_cast<const char *>(p), name_len))
            return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest names a file outside its directory or of a bad name (file %u)",
                        i);
        p += name_len;
        if (reserved != 0) return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: reserved bytes set (file %u)", i);
        if (e.kind == SNAPSHOT_KIND_COMMON) {
            // Together with the test for i == 0 under the range kind, this gives exactly one
            // common dump, always at entry 0. make_plan and wexil_snapshot_load index it there
            // without looking at its kind.
            if (i != 0) return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest has a second common dump (%s)", e.name);
            // A common dump carries no range and no hash: the plan leaves these fields zero and
            // wexil_snapshot_save_file fills in a hash only for ranges.
            if (e.type || e.first_id || e.last_id || e.hash.low || e.hash.high)
                return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: common dump with a range");
        } else if (e.kind == SNAPSHOT_KIND_RANGE) {
            if (i == 0) return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest does not start with its common dump");
            // Ids start at 1, as the plan computes a block's first id as index * capacity + 1, so
            // 0 can only be damage.
            if (e.first_id == 0 || e.last_id < e.first_id)
                return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: range %u-%u of %s", e.first_id, e.last_id,
                            e.name);
            // Strictly ascending order is what lets base_find search these entries by halves once
            // they are adopted; it also refuses a range listed twice.
            if (entry_order(out->entries[i - 1], e) >= 0)
                return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: ranges out of order at %s", e.name);
        } else {
            return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: file kind %u", e.kind);
        }
    }
    // The entries must use up the body exactly.
    if (p != end) return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest damaged: %zu bytes after the last file",
                              static_cast<size_t>(end - p));
    // Sorted, so that a manifest of millions of names costs no square of them.
    const char **names = sorted_names(out->entries, n);
    if (!names) return manifest_fail(out, why, why_size, WEXIL_ENOMEM, "Out of memory reading the snapshot manifest");
    for (uint32_t k = 1; k < n; k++)
        if (strcmp(names[k - 1], names[k]) == 0) {
            // The name is copied out because the sorted array has to be freed before manifest_fail
            // returns.
            char twice[SNAPSHOT_NAME_MAX + 1];
            snprintf(twice, sizeof twice, "%s", names[k]);
            wexil_free(names);
            return manifest_fail(out, why, why_size, WEXIL_EINVAL, "Snapshot manifest names %s twice", twice);
        }
    wexil_free(names);
    // Set last, so that a manifest with a count has passed every check.
    out->nr_entries = n;
    return 0;
}

namespace {

// ---- Error log ------------------------------------------------------------------

struct Log {
    // The caller's log buffer, or null for no log. Its end is found as the first zero byte, so the
    // buffer must come in zeroed, and both snap_log and the dump calls can append to it in turn.
    char *buf;
    size_t size;
    // The part not written yet, for a dump call to append to.
    char *tail() const { return buf ? buf + used() : nullptr; }
    // A buffer without any zero byte counts as full and gives 0 here, so nothing more is appended.
    size_t left() const { return buf ? size - used() : 0; }
    size_t used() const { return buf ? strnlen(buf, size) : 0; }
};

void snap_log(const Log &l, const char *fmt, ...) WEXIL_PRINTF(2, 3);
void snap_log(const Log &l, const char *fmt, ...) {
    if (!l.buf || l.left() == 0) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the whole message would have had, which may exceed the array: a
    // message of 600 characters gives n = 600 but len = 511.
    size_t len = wexil_min(static_cast<size_t>(n), sizeof line - 1);
    char *dst = l.tail();
    size_t room = l.left();
    const char *parts[3] = {"> ", line, "\n"};
    const size_t lens[3] = {2, len, 1};
    // Each part is cut to the room that is left, so a nearly full log may end in the middle of a
    // message and without its newline.
    for (int i = 0; i < 3 && room; i++) {
        size_t k = wexil_min(lens[i], room);
        memcpy(dst, parts[i], k);
        dst += k;
        room -= k;
    }
}

// ---- The directory --------------------------------------------------------------

struct Dir {
    // Owned, as is path: the destructor releases both, so a Dir must not be copied. It is the
    // anchor for openat, fstatat, renameat and unlinkat.
    int fd = -1;
    char *path = nullptr; // "<dir>/", for the dump calls, which take paths
    size_t path_len = 0;
    // The directory's identity. base_current compares these rather than the path, so one directory
    // reached by two spellings is still recognised.
    uint64_t dev = 0, ino = 0;
    ~Dir() {
        if (fd >= 0) close(fd);
        wexil_free(path);
    }
};

// On failure d may be partly filled; its destructor releases whatever was obtained, so callers
// need no clean-up of their own.
int open_dir(const char *dir, Dir *d) {
    d->fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d->fd < 0) return errno == ENOENT || errno == ENOTDIR ? WEXIL_ENOENT : WEXIL_EGENERAL;
    struct stat st;
    if (fstat(d->fd, &st) != 0) return WEXIL_EGENERAL;
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    const size_t n = strlen(dir);
    // Two extra bytes hold the slash and the ending zero: "snap" becomes "snap/" in 6 bytes with
    // path_len 5. A directory given with a slash already gets a second one, which path lookup
    // treats as one.
    d->path = static_cast<char *>(wexil_malloc(n + 2));
    if (!d->path) return WEXIL_ENOMEM;
    memcpy(d->path, dir, n);
    d->path[n] = '/';
    d->path[n + 1] = 0;
    d->path_len = n + 1;
    return 0;
}

// "<dir>/<name>", to wexil_free; null when out of memory.
char *file_path(const Dir &d, const char *name) {
    const size_t n = strlen(name);
    auto *p = static_cast<char *>(wexil_malloc(d.path_len + n + 1));
    if (!p) return nullptr;
    memcpy(p, d.path, d.path_len);
    memcpy(p + d.path_len, name, n + 1);
    return p;
}

// The size of a regular file in the directory, or -1.
int64_t file_size(const Dir &d, const char *name) {
    struct stat st;
    if (fstatat(d.fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// Reads the manifest whole; 0, WEXIL_ENOENT, WEXIL_EINVAL (not a regular file,
// too large, unreadable), WEXIL_ENOMEM, or the parser's refusal, logged.
int read_manifest(const Dir &d, SnapshotManifest *m, const Log &log) {
    // Cleared first, so that the entries may be freed after any return. The generation is not set
    // on the early failures: read it only when the result is 0.
    m->entries = nullptr;
    m->nr_entries = 0;
    // Without O_NONBLOCK a FIFO put in the manifest's place would hang the open.
    int fd = openat(d.fd, WEXIL_SNAPSHOT_MANIFEST, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Not logged here because it is no error for every caller: a plan takes it as a first
        // snapshot, while a load reports it itself.
        if (errno == ENOENT) return WEXIL_ENOENT;
        snap_log(log, "Snapshot manifest: cannot open: %s", strerror(errno));
        return WEXIL_EINVAL;
    }
    struct stat st;
    // The size limit is applied before the allocation, so an oversized file in the manifest's
    // place costs no memory.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > SNAPSHOT_MANIFEST_MAX_BYTES) {
        close(fd);
        snap_log(log, "Snapshot manifest: not a regular file of at most %" PRIu64 " bytes", SNAPSHOT_MANIFEST_MAX_BYTES);
        return WEXIL_EINVAL;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    auto *buf = static_cast<uint8_t *>(wexil_malloc(len ? len : 1));
    if (!buf) {
        close(fd);
        return WEXIL_ENOMEM;
    }
    size_t got = 0;
    // pread may return less than asked, so it goes on from where it stopped. A return of 0 before
    // len means the file shrank after fstat, and the comparison after the loop turns that into a
    // refusal.
    while (got < len) {
        ssize_t r = pread(fd, buf + got, len - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got != len) {
        wexil_free(buf);
        snap_log(log, "Snapshot manifest truncated: read %zu of %zu bytes", got, len);
        return WEXIL_EINVAL;
    }
    char why[256] = "";
    int rc = snapshot_manifest_parse(buf, len, m, why, sizeof why);
    wexil_free(buf);
    if (rc) snap_log(log, "%s", why);
    return rc;
}

// write may take only part of the buffer or be interrupted by a signal; the loop continues with
// the rest, and any other outcome is WEXIL_EIO.
int write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return WEXIL_EIO;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// The manifest replaced atomically: written and synced beside it, renamed over
// it, the directory synced.
int write_manifest(const Dir &d, uint64_t generation, const WexilSnapshotEntry *entries, size_t n, const Log &log) {
    const size_t size = snapshot_manifest_size(entries, n);
    auto *bytes = static_cast<uint8_t *>(wexil_malloc(size));
    if (!bytes) return WEXIL_ENOMEM;
    snapshot_manifest_encode(bytes, generation, entries, n);
    // Process id and generation make the name, for example "MANIFEST.tmp.4242.8". own_file knows
    // this prefix, so a temporary left by a killed process is removed by a later commit.
    char tmp[64];
    snprintf(tmp, sizeof tmp, "%s.tmp.%ld.%" PRIu64, WEXIL_SNAPSHOT_MANIFEST, static_cast<long>(getpid()),
             generation);
    int fd = openat(d.fd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        wexil_free(bytes);
        snap_log(log, "Snapshot manifest: cannot create %s: %s", tmp, strerror(errno));
        return WEXIL_EIO;
    }
    int rc = write_all(fd, bytes, size);
    wexil_free(bytes);
    // The data must be on disk before the rename: otherwise a power loss could leave the
    // manifest's name on incomplete contents. Each step runs only if those before it succeeded,
    // except close, which must happen in any case.
    if (rc == 0 && fsync(fd) != 0) rc = WEXIL_EIO;
    if (close(fd) != 0 && rc == 0) rc = WEXIL_EIO;
    if (rc == 0 && renameat(d.fd, tmp, d.fd, WEXIL_SNAPSHOT_MANIFEST) != 0) rc = WEXIL_EIO;
    if (rc) {
        unlinkat(d.fd, tmp, 0);
        snap_log(log, "Snapshot manifest: write failed");
        return rc;
    }
    // The rename itself lasts only once the directory is synced. A failure here leaves the new
    // manifest in place but the plan uncommitted, so its marks are given back and no older file is
    // removed.
    if (fsync(d.fd) != 0) {
        snap_log(log, "Snapshot manifest: directory sync failed");
        return WEXIL_EIO;
    }
    return 0;
}

// The generation in a name of this library's snapshot files
// ("common-<gen>.wdb", "range-<type>-<first>-<gen>.wdb", each possibly with a
// dump save's ".tmp.*" tail, and "MANIFEST.tmp.*"), or false for any other name.
bool parse_generation(const char *p, uint64_t *gen) {
    uint64_t g = 0;
    int digits = 0;
    // Exactly 16 lower-case digits are accepted, as the plan prints them with %016 PRIx64:
    // generation 26 is "000000000000001a". The loop stops at the first other character, so a short
    // name is not read past its end.
    for (; digits < 16; digits++, p++) {
        const char c = *p;
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) break;
        g = g << 4 | static_cast<uint64_t>(v);
    }
    if (digits != 16 || strncmp(p, ".wdb", 4) != 0) return false;
    p += 4;
    if (*p && strncmp(p, ".tmp.", 5) != 0) return false;
    *gen = g;
    return true;
}

// Moves p past a decimal number and the dash after it. Ten digits are the most a 32-bit number can
// have (4294967295). The dash is stepped over only when all the tests hold.
bool skip_decimal(const char *&p) {
    const char *s = p;
    while (*p >= '0' && *p <= '9') p++;
    return p != s && p - s <= 10 && *p == '-' && (p++, true);
}

// Decides which names this code may count and delete, so it must accept what make_plan and
// write_manifest produce and nothing looser. gen is 0 for a manifest temporary, whose name is not
// parsed for one.
bool own_file(const char *name, uint64_t *gen) {
    *gen = 0;
    // sizeof counts the literal's ending zero, so adding 4 gives the length of the manifest's name
    // plus the five characters of ".tmp.".
    if (strncmp(name, WEXIL_SNAPSHOT_MANIFEST ".tmp.", sizeof WEXIL_SNAPSHOT_MANIFEST + 4) == 0) return true;
    if (strncmp(name, "common-", 7) == 0) return parse_generation(name + 7, gen);
    if (strncmp(name, "range-", 6) != 0) return false;
    const char *p = name + 6;
    return skip_decimal(p) && skip_decimal(p) && parse_generation(p, gen);
}

// The highest generation among the directory's snapshot files (0 for none).
uint64_t highest_generation(const Dir &d) {
    // A descriptor of its own is opened because fdopendir takes it over and closedir closes it,
    // while d.fd is still needed. A dup would also share its read position with d.fd.
    int fd = openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return 0;
    }
    uint64_t high = 0, g;
    while (struct dirent *e = readdir(dir))
        if (own_file(e->d_name, &g) && g > high) high = g;
    closedir(dir);
    return high;
}

// Removes the directory's snapshot files that the manifest just written does
// not name: earlier generations, and temporaries of killed saves.
// (Without the memory to sort the names nothing is removed: the files stay
// for the next commit to find.)
void remove_unnamed(const Dir &d, const WexilSnapshotEntry *entries, size_t n) {
    const char **names = sorted_names(entries, n);
    if (!names) return;
    int fd = openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0) close(fd);
        wexil_free(names);
        return;
    }
    uint64_t g;
    while (struct dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        // Foreign files are left alone, and so is every file the new manifest names, including
        // those kept from earlier generations.
        if (!own_file(name, &g) || bsearch(&name, names, n, sizeof *names, name_cmp)) continue;
        struct stat st;
        // Links are not followed, so a symbolic link or a directory that bears a snapshot file's
        // name stays where it is.
        if (fstatat(d.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(d.fd, e->d_name, 0);
    }
    closedir(dir);
    wexil_free(names);
}

// ---- Plans -------------------------------------------------------------------------

struct PlanInternal {
    Dir dir;
    // Set once the manifest is in place; from then on the plan no longer owes its marks to the
    // database.
    bool committed = false;
    // The value of common_changed when the plan took over the marks, for give_marks_back to
    // restore.
    bool common_was_changed = false;
    bool *written = nullptr; // per file: saved by wexil_snapshot_save_file
};

PlanInternal *internal(WexilSnapshotPlan *plan) { return static_cast<PlanInternal *>(plan->internal); }

const WexilSnapshotEntry *base_find(const WexilSnapshotBase *base, const WexilSnapshotEntry &key) {
    // The search starts at 1 because entry 0 is the common dump; the ranges after it are in
    // entry_order.
    size_t lo = 1, hi = base->nr_entries;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = entry_order(base->entries[mid], key);
        if (c == 0) return &base->entries[mid];
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

void entry_of_file(const WexilSnapshotFile &f, WexilSnapshotEntry *e) {
    e->kind = f.kind;
    e->type = f.type;
    e->first_id = f.first_id;
    e->last_id = f.last_id;
    e->size = f.size;
    e->hash = f.hash;
    memcpy(e->name, f.name, sizeof e->name);
}

void file_of_entry(const WexilSnapshotEntry &e, WexilSnapshotFile *f) {
    // This leaves save at 0, which is what marks the file as kept.
    memset(f, 0, sizeof *f);
    f->kind = e.kind;
    f->type = e.type;
    f->first_id = e.first_id;
    f->last_id = e.last_id;
    f->size = e.size;
    f->hash = e.hash;
    memcpy(f->name, e.name, sizeof f->name);
}

template <class Fn>
void for_each_type(WexilDb *db, Fn fn) {
    SVectorIterator it;
    SVector_ForeachBegin(&it, &db->types);
    while (void *word = SVector_Foreach(&it)) fn(tagged_type_entry(word));
}

// Calls fn(block index) for every non-empty block of the type, ascending.
template <class Fn>
void for_each_block(const WexilTypeBlocks *blocks, Fn fn) {
    for (uint32_t c = 0; c < blocks->nr_chunks; c++) {
        // A chunk that was never allocated has no blocks to visit. The last chunk may reach beyond
        // the table, hence the cut at blocks->len below.
        if (!blocks->chunks[c]) continue;
        const uint32_t from = c * WEXIL_BLOCKS_PER_CHUNK;
        const uint32_t to = wexil_min(from + WEXIL_BLOCKS_PER_CHUNK, blocks->len);
        for (uint32_t i = from; i < to; i++)
            if (!wexil_block_empty(blocks, i)) fn(i);
    }
}

// Whether the database's last snapshot is the one whose manifest m is now in
// this directory.
bool base_current(const WexilDb *db, const Dir &d, const SnapshotManifest &m) {
    const WexilSnapshotBase *base = db->snapshot;
    return base && base->dir_dev == d.dev && base->dir_ino == d.ino && m.generation == base->generation &&
           m.nr_entries == base->nr_entries;
}

// Sets the marks of whatever the plan was to write, so that a plan that never
// reached its commit leaves the next snapshot to write them.
void give_marks_back(WexilDb *db, WexilSnapshotPlan *plan) {
    if (!db->snapshot) return; // no marks were kept: everything is written next time
    for (uint64_t i = 0; i < plan->nr_files; i++) {
        const WexilSnapshotFile &f = plan->files[i];
        if (!f.save) continue;
        if (f.kind == SNAPSHOT_KIND_COMMON) {
            db->snapshot->common_changed = true;
        } else if (WexilTypeEntry *te = wexil_get_type_by_index(db, f.type)) {
            // A type without marks needs none set, since it counts as changed throughout. The
            // first id stands for its whole block, as one range file covers one block.
            if (te->blocks->marks) change_marks_set_slow(te->blocks, f.first_id);
        }
    }
    if (internal(plan)->common_was_changed) db->snapshot->common_changed = true;
}

int make_plan(WexilDb *db, const char *dirname, WexilSnapshotPlan **out) {
    *out = nullptr;
    auto *plan = static_cast<WexilSnapshotPlan *>(wexil_calloc(1, sizeof(WexilSnapshotPlan)));
    void *mem = wexil_malloc(sizeof(PlanInternal));
    if (!plan || !mem) {
        wexil_free(plan);
        wexil_free(mem);
        return WEXIL_ENOMEM;
    }
    auto *in = new (mem) PlanInternal;
    plan->internal = in;
    // Undoes a plan that failed half-way. PlanInternal was built by placement new in wexil_malloc
    // memory, so its destructor must be called by hand to close the directory. It does not free
    // in->written, so a caller that has allocated that frees it first.
    auto drop = [&](int rc) {
        in->~PlanInternal();
        wexil_free(in);
        wexil_free(plan->files);
        wexil_free(plan);
        return rc;
    };
    int rc = open_dir(dirname, &in->dir);
    if (rc) return drop(rc);

    // Starts at 1 for the common dump. The second walk below fills one element per block counted
    // here, so the database must not gain a type or a non-empty block between the two walks.
    size_t n = 1;
    for_each_type(db, [&](WexilTypeEntry *te) { for_each_block(te->blocks, [&](uint32_t) { n++; }); });
    plan->files = static_cast<WexilSnapshotFile *>(wexil_calloc(n, sizeof(WexilSnapshotFile)));
    in->written = static_cast<bool *>(wexil_calloc(n, sizeof(bool)));
    if (!plan->files || !in->written) {
        wexil_free(in->written);
        return drop(WEXIL_ENOMEM);
    }

    // The manifest now in the directory, read once: whether it is this
    // database's last snapshot, and a generation the new one must pass.
    SnapshotManifest current;
    // A missing or damaged manifest does not fail the plan: without a base every file is written
    // anew. That is also why nothing is logged.
    const bool readable = read_manifest(in->dir, &current, Log{nullptr, 0}) == 0;
    const WexilSnapshotBase *base = readable && base_current(db, in->dir, current) ? db->snapshot : nullptr;
    // The new generation must exceed both the files present and the manifest: with files up to 7
    // left by a killed save and a manifest at 5, the plan gets 8. New files then never overwrite
    // one the current manifest names, and the old snapshot stays loadable until the rename.
    uint64_t generation = highest_generation(in->dir);
    if (readable && current.generation > generation) generation = current.generation;
    wexil_free(current.entries);
    plan->generation = generation + 1;

    // A file is kept when the last snapshot in this directory has it, nothing
    // marked it since and it is still there at its size.
    auto keep = [&](const WexilSnapshotEntry &key, WexilSnapshotFile *f) {
        const WexilSnapshotEntry *e = key.kind == SNAPSHOT_KIND_COMMON ? &base->entries[0] : base_find(base, key);
        // base_find ignores the last id, so it is compared here. A missing file gives -1, which
        // does not match a real size, and the file is written again.
        if (!e || e->last_id != key.last_id || file_size(in->dir, e->name) != static_cast<int64_t>(e->size))
            return false;
        file_of_entry(*e, f);
        return true;
    };

    WexilSnapshotFile *f = plan->files;
    WexilSnapshotEntry key{};
    key.kind = SNAPSHOT_KIND_COMMON;
    // base is tested first because keep dereferences it.
    if (!(base && !base->common_changed && keep(key, f))) {
        memset(f, 0, sizeof *f);
        f->kind = SNAPSHOT_KIND_COMMON;
        f->save = 1;
        snprintf(f->name, sizeof f->name, "common-%016" PRIx64 ".wdb", plan->generation);
    }
    f++;
    for_each_type(db, [&](WexilTypeEntry *te) {
        const uint32_t cap = te->blocks->block_capacity;
        const bool written = base && snapshot_type_written_since(te->type, base->epoch);
        for_each_block(te->blocks, [&](uint32_t i) {
            key.kind = SNAPSHOT_KIND_RANGE;
            key.type = te->type;
            // Block i holds cap consecutive ids: with cap 100, block 2 covers ids 201 to 300.
            key.first_id = i * cap + 1;
            key.last_id = key.first_id + (cap - 1);
            // Two records of change are asked: whether the type as a whole was written since the
            // base's epoch, and whether this block is marked. Either one, or a failed keep, puts
            // the block into a new file.
            if (!(base && !written && !change_marks_test(te->blocks, i) && keep(key, f))) {
                memset(f, 0, sizeof *f);
                f->kind = SNAPSHOT_KIND_RANGE;
                f->type = key.type;
                f->first_id = key.first_id;
                f->last_id = key.last_id;
                f->save = 1;
                snprintf(f->name, sizeof f->name, "range-%u-%u-%016" PRIx64 ".wdb", key.type, key.first_id,
                         plan->generation);
            }
            f++;
        });
    });
    plan->nr_files = n;

    // The marks now live in the plan: writes from here on mark anew, and a
    // plan that fails gives its own back.
    if (db->snapshot) {
        // This comes after the last use of the marks and after the last step that can fail, so a
        // plan that returns an error has taken nothing from the database.
        in->common_was_changed = db->snapshot->common_changed;
        db->snapshot->common_changed = false;
        for_each_type(db, [](WexilTypeEntry *te) { change_marks_clear(te->blocks); });
    }
    *out = plan;
    return 0;
}

// Makes the plan's files the database's last snapshot, and keeps marks from here on.
int adopt(WexilDb *db, const Dir &d, uint64_t generation, const WexilSnapshotEntry *entries, size_t n) {
    // Everything that can fail is allocated before the database is touched, so an error leaves the
    // previous base in place. The entries are copied because both callers free theirs.
    auto *base = static_cast<WexilSnapshotBase *>(wexil_calloc(1, sizeof(WexilSnapshotBase)));
    auto *copy = static_cast<WexilSnapshotEntry *>(wexil_malloc(n * sizeof(WexilSnapshotEntry)));
    if (!base || !copy) {
        wexil_free(base);
        wexil_free(copy);
        return WEXIL_ENOMEM;
    }
    memcpy(copy, entries, n * sizeof(WexilSnapshotEntry));
    base->generation = generation;
    base->dir_dev = d.dev;
    base->dir_ino = d.ino;
    base->nr_entries = n;
    base->entries = copy;
    // Taken anew for each base: later plans ask snapshot_type_written_since against this value.
    base->epoch = snapshot_epoch_advance();
    // A type whose marks cannot be had counts as changed throughout: that
    // costs a larger next snapshot, never a stale one.
    for_each_type(db, [](WexilTypeEntry *te) { (void)change_marks_start(te->blocks); });
    snapshot_base_free(db->snapshot);
    db->snapshot = base;
    return 0;
}

// Frees the plan without regard to marks; wexil_snapshot_plan_free settles those first, while the
// list of files still exists.
void plan_release(WexilSnapshotPlan *plan) {
    PlanInternal *in = internal(plan);
    wexil_free(in->written);
    in->~PlanInternal();
    wexil_free(in);
    wexil_free(plan->files);
    wexil_free(plan);
}

} // namespace

extern "C" WEXIL_EXPORT int wexil_snapshot_plan(WexilDb *db, const char *dir, WexilSnapshotPlan **out) noexcept {
    if (!out) return WEXIL_EINVAL;
    *out = nullptr;
    if (!db || !dir) return WEXIL_EINVAL;
    return make_plan(db, dir, out);
}

// Writes file i of the plan, or returns 0 at once if that file is kept. The dump goes to its final
// name, which no manifest mentions until the commit, so a failure does no harm to the snapshot in
// place.
extern "C" WEXIL_EXPORT int wexil_snapshot_save_file(WexilDb *db, WexilSnapshotPlan *plan, size_t i) noexcept {
    if (!db || !plan || i >= plan->nr_files) return WEXIL_EINVAL;
    WexilSnapshotFile &f = plan->files[i];
    if (!f.save) return 0;
    PlanInternal *in = internal(plan);
    char *path = file_path(in->dir, f.name);
    if (!path) return WEXIL_ENOMEM;
    int rc;
    if (f.kind == SNAPSHOT_KIND_COMMON) {
        rc = wexil_dump_save_common(db, path);
    } else {
        WexilTypeEntry *te = wexil_get_type_by_index(db, f.type);
        // The dump fills in the range's hash, which the commit stores in the manifest and a load
        // compares with the hash of the loaded nodes.
        rc = te ? wexil_dump_save_range(db, te, path, f.first_id, f.last_id, &f.hash) : WEXIL_EINVAL;
    }
    wexil_free(path);
    // Set on each call, so a repeated save that fails also withdraws an earlier success, and the
    // commit will refuse the plan.
    in->written[i] = rc == 0;
    return rc;
}

// Checks that every file is there, replaces the manifest, adopts the result as the new base and
// only then removes what the manifest does not name. The order matters: until the rename the old
// manifest and all its files are intact. Committing a second time returns 0 without doing
// anything.
extern "C" WEXIL_EXPORT int wexil_snapshot_commit(WexilDb *db, WexilSnapshotPlan *plan, char *errlog_buf,
                                                  size_t errlog_size) noexcept {
    if (!db || !plan) return WEXIL_EINVAL;
    const Log log{errlog_buf, errlog_size};
    PlanInternal *in = internal(plan);
    if (in->committed) return 0;
    const size_t n = plan->nr_files;
    auto *entries = static_cast<WexilSnapshotEntry *>(wexil_calloc(n, sizeof(WexilSnapshotEntry)));
    if (!entries) return WEXIL_ENOMEM;
    for (size_t i = 0; i < n; i++) {
        WexilSnapshotFile &f = plan->files[i];
        const int64_t size = file_size(in->dir, f.name);
        if (f.save && !in->written[i]) {
            snap_log(log, "Snapshot commit: %s was not written", f.name);
            wexil_free(entries);
            return WEXIL_EINVAL;
        }
        // A kept file must still have the size recorded for it. A file just written has no earlier
        // size to compare, so its size is taken from the directory here.
        if (size < 0 || (!f.save && static_cast<uint64_t>(size) != f.size)) {
            snap_log(log, "Snapshot commit: %s is missing or changed size", f.name);
            wexil_free(entries);
            return WEXIL_EINVAL;
        }
        f.size = static_cast<uint64_t>(size);
        entry_of_file(f, &entries[i]);
    }
    int rc = write_manifest(in->dir, plan->generation, entries, n, log);
    if (rc == 0) {
        // Set before adopt, since the snapshot on disk now counts whatever adopt returns. If adopt
        // runs out of memory, the old base's generation no longer matches the manifest, so the
        // next plan writes every file instead of trusting cleared marks.
        in->committed = true;
        rc = adopt(db, in->dir, plan->generation, entries, n);
        // Runs even when adopt failed, because what may go depends only on the manifest on disk.
        remove_unnamed(in->dir, entries, n);
    }
    wexil_free(entries);
    return rc;
}

// Every plan must end here, committed or not. Files already written by an abandoned plan stay in
// the directory: the next plan chooses a generation above theirs and its commit removes them.
extern "C" WEXIL_EXPORT void wexil_snapshot_plan_free(WexilDb *db, WexilSnapshotPlan *plan) noexcept {
    if (!plan) return;
    if (db && !internal(plan)->committed) give_marks_back(db, plan);
    plan_release(plan);
}

extern "C" WEXIL_EXPORT int wexil_snapshot_save(WexilDb *db, const char *dir, char *errlog_buf,
                                                size_t errlog_size) noexcept {
    WexilSnapshotPlan *plan;
    int rc = wexil_snapshot_plan(db, dir, &plan);
    if (rc) return rc;
    // Stops at the first failure; the plan is then freed uncommitted, which gives its marks back.
    for (size_t i = 0; i < plan->nr_files && rc == 0; i++) {
        rc = wexil_snapshot_save_file(db, plan, i);
        if (rc) snap_log(Log{errlog_buf, errlog_size}, "Snapshot save of %s failed: %s", plan->files[i].name,
                     wexil_strerror(rc));
    }
    if (rc == 0) rc = wexil_snapshot_commit(db, plan, errlog_buf, errlog_size);
    wexil_snapshot_plan_free(db, plan);
    return rc;
}

extern "C" WEXIL_EXPORT int wexil_snapshot_load(WexilDb *db, const char *dirname, char *errlog_buf,
                                                size_t errlog_size) noexcept {
    if (!db || !dirname) return WEXIL_EINVAL;
    const Log log{errlog_buf, errlog_size};
    // The common dump brings the types in, so the database must start without any.
    if (SVector_Size(&db->types) != 0) {
        snap_log(log, "Snapshot load into a database that holds types");
        return WEXIL_EINVAL;
    }
    Dir d;
    int rc = open_dir(dirname, &d);
    if (rc) {
        snap_log(log, "Snapshot directory %s: %s", dirname, wexil_strerror(rc));
        return rc;
    }
    SnapshotManifest m;
    rc = read_manifest(d, &m, log);
    if (rc == WEXIL_ENOENT) snap_log(log, "Snapshot directory %s has no manifest", dirname);
    if (rc) return rc;
    // From here on there are many returns, and the guard frees the entries on each. Earlier
    // returns need none, as a failed read_manifest leaves no entries.
    struct Guard {
        SnapshotManifest *m;
        ~Guard() { wexil_free(m->entries); }
    } guard{&m};

    // Every file is checked before anything is loaded.
    for (size_t i = 0; i < m.nr_entries; i++) {
        const WexilSnapshotEntry &e = m.entries[i];
        const int64_t size = file_size(d, e.name);
        if (size < 0) {
            snap_log(log, "Snapshot file %s is missing or not a regular file", e.name);
            return WEXIL_EINVAL;
        }
        if (static_cast<uint64_t>(size) != e.size) {
            snap_log(log, "Snapshot file %s has %" PRId64 " bytes; the manifest says %" PRIu64, e.name, size, e.size);
            return WEXIL_EINVAL;
        }
    }
    // The common dump, then every range in one load: each list that the
    // ranges fill is visited once, not once per range that names it.
    struct Paths {
        char **v;
        // Counts the paths already built. It goes up only after a slot is filled, so the
        // destructor frees just those when file_path runs out of memory.
        size_t n;
        ~Paths() {
            for (size_t i = 0; i < n; i++) wexil_free(v[i]);
            wexil_free(v);
        }
    } paths{static_cast<char **>(wexil_calloc(m.nr_entries + 1, sizeof(char *))), 0};
    if (!paths.v) return WEXIL_ENOMEM;
    for (; paths.n < m.nr_entries; paths.n++)
        if (!(paths.v[paths.n] = file_path(d, m.entries[paths.n].name))) return WEXIL_ENOMEM;
    // tail and left are computed at each call, so the dump's own messages follow what is already
    // in the log, and the summary line follows them.
    rc = m.nr_entries ? wexil_dump_load_common(db, paths.v[0], log.tail(), log.left()) : 0;
    if (rc) {
        snap_log(log, "Snapshot load of %s failed: %s", m.entries[0].name, wexil_strerror(rc));
        return rc;
    }
    // A snapshot of a database without filled blocks consists of the common dump alone.
    if (m.nr_entries > 1) {
        rc = wexil_dump_load_ranges(db, paths.v + 1, m.nr_entries - 1, log.tail(), log.left());
        if (rc) {
            snap_log(log, "Snapshot load of the range files failed: %s", wexil_strerror(rc));
            return rc;
        }
    }
    // Only now is every reference's other end in, so only now do the range
    // hashes mean what they meant when the snapshot was saved.
    for (size_t i = 1; i < m.nr_entries; i++) {
        const WexilSnapshotEntry &e = m.entries[i];
        WexilTypeEntry *te = wexil_get_type_by_index(db, e.type);
        const WexilHash128 h = te ? wexil_node_hash_range(db, te, e.first_id, e.last_id) : WexilHash128{0, 0};
        if (h.low != e.hash.low || h.high != e.hash.high) {
            snap_log(log, "Snapshot range hash mismatch: %s (type %u, ids %u-%u)", e.name, e.type, e.first_id,
                 e.last_id);
            // What was loaded stays in the database, but no base is adopted, so a later snapshot
            // will not build on these files.
            return WEXIL_EINVAL;
        }
    }
    // The loaded snapshot becomes the base, so the next save into this directory can keep each
    // file whose block has not changed.
    return adopt(db, d, m.generation, m.entries, m.nr_entries);
}
