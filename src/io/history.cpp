// History logs: the file header and its checks, CRC-chained appends through a
// buffered stdio stream, and the two time-range searches that binary-search
// the fixed-size records with positioned reads. The file is outside input:
// nothing read from it is trusted beyond the checks made here.
#include "io/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/common.hpp"
#include "wexil/wexil_string.h"

static_assert(sizeof(WexilHistoryFileHeader) == WEXIL_HISTORY_HEADER_SIZE);
static_assert(offsetof(WexilHistoryFileHeader, magic) == 0);
static_assert(offsetof(WexilHistoryFileHeader, version) == HISTORY_VERSION_OFFSET);
static_assert(offsetof(WexilHistoryFileHeader, reserved) == HISTORY_RESERVED_OFFSET);
static_assert(offsetof(WexilHistoryFileHeader, bsize) == HISTORY_BSIZE_OFFSET);
static_assert(offsetof(WexilHistoryFileHeader, crc) == HISTORY_CRC_OFFSET);
static_assert(sizeof(WexilHistoryRecord) == WEXIL_HISTORY_RECORD_HEADER_SIZE);
static_assert(offsetof(WexilHistoryRecord, time) == 0);
static_assert(offsetof(WexilHistoryRecord, node_id) == 8);
static_assert(offsetof(WexilHistoryRecord, crc) == 12);
static_assert(sizeof(WEXIL_HISTORY_MAGIC) == HISTORY_MAGIC_SIZE);

namespace {

// Magic, version 1, reserved 0; bsize and CRC are filled in per file.
constexpr uint8_t hdr_template[WEXIL_HISTORY_HEADER_SIZE] = {
    '^', 'W', 'E', 'X', 'I', 'L', '_', 'H', 'I', 'S', 'T', 'O', 'R', 'Y', '^', 0,
    1,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};

inline uint64_t record_size(const WexilHistory *h) { return WEXIL_HISTORY_RECORD_HEADER_SIZE + h->bsize; }
inline off_t record_offset(const WexilHistory *h, uint64_t i) {
    return static_cast<off_t>(WEXIL_HISTORY_HEADER_SIZE + i * record_size(h));
}

int open_errno_code(int err) {
    switch (err) {
    case ENOENT: return WEXIL_ENOENT;
    case EACCES: return WEXIL_EACCES;
    default: return WEXIL_EIO;
    }
}

// Reads len bytes at off, across short reads and interruptions; false on
// error or end of file first.
bool pread_full(int fd, void *buf, size_t len, off_t off) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t r = pread(fd, p, len, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

// Like pread_full but reports how much was there: the header of an empty
// file reads 0 bytes, a damaged one fewer than asked.
ssize_t pread_count(int fd, void *buf, size_t len, off_t off) {
    size_t got = 0;
    auto *p = static_cast<uint8_t *>(buf);
    while (got < len) {
        ssize_t r = pread(fd, p + got, len - got, off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void release(WexilHistory *h) {
    if (h->file) fclose(h->file);
    wexil_free(h->stdio_buf);
    wexil_free(h);
}

int read_or_write_header(WexilHistory *h) {
    uint8_t hdr[WEXIL_HISTORY_HEADER_SIZE];
    ssize_t got = pread_count(h->fd, hdr, sizeof hdr, 0);
    if (got == WEXIL_HISTORY_HEADER_SIZE) {
        if (memcmp(hdr, hdr_template, HISTORY_MAGIC_SIZE) != 0 ||
            load_le32(hdr + HISTORY_VERSION_OFFSET) != WEXIL_HISTORY_VERSION ||
            load_le32(hdr + HISTORY_BSIZE_OFFSET) != h->bsize)
            return WEXIL_EINVAL;
        // New records chain from this value; one that does not belong to the
        // header would make every record appended from now on unverifiable.
        uint32_t crc = load_le32(hdr + HISTORY_CRC_OFFSET);
        if (crc != history_header_crc(hdr)) return WEXIL_EINVAL;
        h->crc = crc;
        return 0;
    }
    if (got != 0) return WEXIL_EIO;

    memcpy(hdr, hdr_template, sizeof hdr);
    store_le32(hdr + HISTORY_BSIZE_OFFSET, static_cast<uint32_t>(h->bsize));
    uint32_t crc = history_header_crc(hdr);
    store_le32(hdr + HISTORY_CRC_OFFSET, crc);
    if (fwrite(hdr, 1, sizeof hdr, h->file) != sizeof hdr || fflush(h->file)) {
        // The file was empty: a header cut short by a full disk is taken
        // back (failing that, the next open reports the partial header).
        [[maybe_unused]] int emptied = ftruncate(h->fd, 0);
        return WEXIL_EIO;
    }
    h->crc = crc;
    return 0;
}

// An append cut short (a crash while the buffer was written out) leaves part
// of a record at the end. Appends land at the end of the file, so unless it is
// cut off every later record would sit off its place and read as garbage.
int drop_partial_record(WexilHistory *h) {
    struct stat st;
    if (fstat(h->fd, &st)) return WEXIL_EIO;
    if (!S_ISREG(st.st_mode) || st.st_size < WEXIL_HISTORY_HEADER_SIZE) return 0;
    uint64_t body = static_cast<uint64_t>(st.st_size) - WEXIL_HISTORY_HEADER_SIZE;
    uint64_t whole = body / record_size(h);
    if (whole * record_size(h) == body) return 0;
    return ftruncate(h->fd, record_offset(h, whole)) ? WEXIL_EIO : 0;
}

// Hands pending appends to the file (the seek flushes them) and gives the
// number of whole records in it; a partial record at the end is not counted.
bool record_count(WexilHistory *h, uint64_t *n) {
    if (fseeko(h->file, 0, SEEK_END)) {
        if (ferror(h->file)) h->write_failed = true;
        return false;
    }
    off_t size = ftello(h->file);
    if (size < 0) return false;
    *n = size < WEXIL_HISTORY_HEADER_SIZE
             ? 0
             : (static_cast<uint64_t>(size) - WEXIL_HISTORY_HEADER_SIZE) / record_size(h);
    return true;
}

// Lowest index in [0, n) whose time is >= key, or > key when `after`.
bool search(const WexilHistory *h, uint64_t n, int64_t key, bool after, uint64_t *out) {
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        uint8_t rec[WEXIL_HISTORY_RECORD_HEADER_SIZE];
        if (!pread_full(h->fd, rec, sizeof rec, record_offset(h, mid))) return false;
        auto t = static_cast<int64_t>(load_le64(rec));
        if (after ? t <= key : t < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    *out = lo;
    return true;
}

// Steps shared by both searches: null when there is nothing to return,
// otherwise the index of the first record in range and how many follow.
bool find_bounds(WexilHistory *h, int64_t from, int64_t to, uint64_t *first, uint64_t *count) {
    uint64_t n, end;
    if (!record_count(h, &n) || n == 0) return false;
    if (!search(h, n, from, false, first) || !search(h, n, to, true, &end)) return false;
    if (end == 0) return false;
    *count = end > *first ? end - *first : 0;
    return true;
}

} // namespace

uint32_t history_header_crc(const uint8_t *hdr) noexcept {
    uint8_t tmp[WEXIL_HISTORY_HEADER_SIZE];
    memcpy(tmp, hdr, sizeof tmp);
    store_le32(tmp + HISTORY_CRC_OFFSET, 0);
    return crc32c(0, tmp, sizeof tmp);
}

extern "C" WEXIL_EXPORT int wexil_history_create(const char *path, size_t bsize, WexilHistory **out) noexcept {
    wexil_assert(out != nullptr);
    if (bsize % 16 != 0 || bsize > WEXIL_HISTORY_MAX_BSIZE || !path) return WEXIL_EINVAL;

    // Opened without blocking (a FIFO without a writer would wait forever);
    // only a regular file is taken. A file this call creates is removed again
    // if the call fails, so a failed create leaves no new file behind.
    bool created = false;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
        fd = open(path, O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST) break; // EEXIST: made meanwhile, opened on the next round
    }
    if (fd < 0) return open_errno_code(errno);
    auto fail = [&](int rc, WexilHistory *h) {
        if (created) unlink(path);
        if (h)
            release(h);
        else
            close(fd);
        return rc;
    };
    struct stat st;
    if (fstat(fd, &st)) return fail(WEXIL_EIO, nullptr);
    if (!S_ISREG(st.st_mode)) return fail(WEXIL_EINVAL, nullptr);
    int fl = fcntl(fd, F_GETFL);
    FILE *f = fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) ? nullptr : fdopen(fd, "a+");
    if (!f) return fail(WEXIL_EIO, nullptr);
    auto *h = static_cast<WexilHistory *>(wexil_calloc(1, sizeof(WexilHistory)));
    if (!h) {
        fclose(f);
        if (created) unlink(path);
        return WEXIL_ENOMEM;
    }
    h->bsize = bsize;
    h->file = f;
    h->fd = fd;

    size_t bufsize = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : BUFSIZ;
    h->stdio_buf = static_cast<char *>(wexil_malloc(bufsize));
    if (!h->stdio_buf || setvbuf(f, h->stdio_buf, _IOFBF, bufsize)) return fail(WEXIL_ENOMEM, h);
    rewind(f);

    int rc = read_or_write_header(h);
    if (!rc) rc = drop_partial_record(h);
    if (rc) return fail(rc, h);
    *out = h;
    return 0;
}

extern "C" WEXIL_EXPORT void wexil_history_destroy(WexilHistory *h) noexcept {
    if (!h) return;
    fflush(h->file);
    fsync(h->fd);
    release(h);
}

extern "C" WEXIL_EXPORT int wexil_history_fsync(WexilHistory *h) noexcept {
    int rc = fflush(h->file) ? -1 : 0;
    if (fsync(h->fd)) rc = -1;
    return h->write_failed ? -1 : rc;
}

extern "C" WEXIL_EXPORT void wexil_history_append(WexilHistory *h, int64_t time, uint32_t node_id,
                                                  const void *data) noexcept {
    size_t bsize = static_cast<size_t>(h->bsize);
    wexil_assert(data != nullptr || bsize == 0);
    uint32_t crc = crc32c(h->crc, data, bsize);
    uint8_t rec[WEXIL_HISTORY_RECORD_HEADER_SIZE];
    store_le64(rec, static_cast<uint64_t>(time));
    store_le32(rec + 8, node_id);
    store_le32(rec + 12, crc);
    if (fwrite(rec, 1, sizeof rec, h->file) != sizeof rec || (bsize && fwrite(data, 1, bsize, h->file) != bsize))
        h->write_failed = true;
    h->crc = crc;
}

extern "C" WEXIL_EXPORT void *wexil_history_find_range(WexilHistory *h, int64_t from, int64_t to,
                                                       size_t *size_out) noexcept {
    uint64_t first, count;
    if (!find_bounds(h, from, to, &first, &count)) return nullptr;
    // count records lie inside the file, so the size is bounded by what is there.
    size_t bytes = static_cast<size_t>(count * record_size(h));
    void *buf = wexil_malloc(bytes);
    if (!buf) return nullptr;
    if (bytes && !pread_full(h->fd, buf, bytes, record_offset(h, first))) {
        wexil_free(buf);
        return nullptr;
    }
    if (size_out) *size_out = bytes;
    return buf;
}

extern "C" WEXIL_EXPORT void *wexil_history_find_range_node(WexilHistory *h, int64_t from, int64_t to,
                                                            uint32_t node_id, size_t *size_out) noexcept {
    uint64_t first, count;
    if (!find_bounds(h, from, to, &first, &count)) return nullptr;
    size_t rs = static_cast<size_t>(record_size(h));
    size_t bytes = static_cast<size_t>(count) * rs;
    auto *buf = static_cast<uint8_t *>(wexil_malloc(bytes));
    if (!buf) return nullptr;
    // One read of the whole range, then the matching records are moved down
    // over the others; the write slot never passes the record being read.
    if (bytes && !pread_full(h->fd, buf, bytes, record_offset(h, first))) {
        wexil_free(buf);
        return nullptr;
    }
    size_t kept = 0;
    for (size_t off = 0; off < bytes; off += rs) {
        if (load_le32(buf + off + 8) != node_id) continue;
        if (kept != off) memmove(buf + kept, buf + off, rs);
        kept += rs;
    }
    // Give back the unused tail when the allocator can do it without moving.
    if (kept && kept < bytes) wexil_xallocx(buf, kept, 0, 0);
    if (size_out) *size_out = kept;
    return buf;
}

extern "C" WEXIL_EXPORT void wexil_history_free_range(void *buf) noexcept { wexil_free(buf); }
