// WDB container files as the dump loaders read them: open, read the body to
// its end, end the stream. Whatever the file holds, the stream answers with 0
// or a negative code, delivers no more than it promised, and a failed read
// leaves whole log lines inside the caller's buffer and nothing past it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/common.hpp"
#include "fuzz_common.hpp"
#include "io/io.hpp"
#include "io/wdb.hpp"
#include "base/version.hpp"

namespace {

// The container lives in memory; the stream opens it by name like any file.
const std::string &container_path(const uint8_t *data, size_t size) {
    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        fd = memfd_create("wdb", MFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    size_t off = 0;
    while (off < size) {
        ssize_t n = pwrite(fd, data + off, size - off, static_cast<off_t>(off));
        FUZZ_CHECK(n > 0);
        off += static_cast<size_t>(n);
    }
    return path;
}

constexpr size_t GUARD = 64;
constexpr char GUARD_BYTE = '\xa5';
// Log sizes around the edges of a line: none, a newline only, the "> " only,
// a cut message, and room for every line.
constexpr size_t LOG_SIZES[] = {0, 1, 2, 40, 512};
// Read sizes that do and do not divide a block.
constexpr size_t CHUNKS[] = {1, 3, 8, 4096, 65536 + 7, ZBLOCK_BUF_SIZE};

unsigned __int128 load_u128(const uint8_t *p) {
    return (static_cast<unsigned __int128>(load_le64(p + 8)) << 64) | load_le64(p);
}

void read_container(const uint8_t *data, size_t size, uint32_t flags) {
    const std::string &path = container_path(data, size);
    wexil_io io;
    int rc = wexil_io_init_file(&io, path.c_str(), flags);
    if (rc) {
        FUZZ_CHECK(rc == WEXIL_EINVAL || rc == WEXIL_ENOTSUP || rc == WEXIL_ENOMEM || rc == WEXIL_ENOBUFS);
        return;
    }
    const size_t log_size = LOG_SIZES[size % (sizeof LOG_SIZES / sizeof LOG_SIZES[0])];
    static char log[512 + GUARD];
    memset(log, 0, log_size);
    memset(log + log_size, GUARD_BYTE, GUARD);
    wexil_io_set_errlog(&io, log_size ? log : nullptr, log_size);

    const uint64_t bound = wexil_io_read_bound(&io);
    const bool blocks = io.flags & WEXIL_IO_FLAGS_ZMODE;
    // A loader reads as many bytes as its records name; the footer's count
    // stands in for that, so sound containers end with a passing check.
    // Without a plausible count the body is read until it runs dry.
    uint64_t target = UINT64_MAX;
    if (size >= WDB_HEADER_SIZE + WDB_FOOTER_SIZE) {
        unsigned __int128 count = load_u128(data + size - 16);
        if (count >= 104 && count - 104 < UINT64_MAX) target = static_cast<uint64_t>(count - 104);
    }
    static char buf[ZBLOCK_BUF_SIZE];
    uint64_t total = 0;
    for (size_t k = 0; total < target; k++) {
        size_t want = CHUNKS[(size + k) % (sizeof CHUNKS / sizeof CHUNKS[0])];
        want = static_cast<size_t>(wexil_min<uint64_t>(want, target - total));
        size_t got = io.wdb_read(buf, 1, want, &io);
        FUZZ_CHECK(got <= want);
        total += got;
        if (got < want) break;
    }
    // Blocks are never fed bytes past the body; a raw body read is not told
    // where the body ends and may run into the footer, which its check then
    // refuses.
    FUZZ_CHECK(total <= bound + (blocks ? 0 : WDB_FOOTER_SIZE));

    uint8_t hash[16];
    rc = wexil_io_end(&io, hash);
    FUZZ_CHECK(rc <= 0);
    for (size_t i = 0; i < GUARD; i++) FUZZ_CHECK(log[log_size + i] == GUARD_BYTE);
    // The count covers the header, every body byte delivered and the end marker.
    if (rc == 0) {
        FUZZ_CHECK(load_u128(hash) == static_cast<unsigned __int128>(total) + 104);
        FUZZ_CHECK(log_size == 0 || log[0] == '\0');
        return;
    }
    FUZZ_CHECK(rc == WEXIL_EINVAL || rc == WEXIL_EIO);
    if (log_size == 0) return;
    // Whole lines from the start: "> " text "\n", as far as the buffer reaches;
    // the host reads up to the first zero.
    if (log_size == 2) {
        FUZZ_CHECK(log[0] == '>' && log[1] == ' ');
        return;
    }
    size_t len = strnlen(log, log_size);
    FUZZ_CHECK(len > 0 && memchr(log, '\n', len) != nullptr);
    if (log_size >= 3) FUZZ_CHECK(log[0] == '>' && log[1] == ' ');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // As the dump loaders open a container: the body is always taken as blocks.
    read_container(data, size, WEXIL_IO_FLAGS_READ | WEXIL_IO_FLAGS_COMPRESSED);
    // A header without the compression flag is read raw by a plain reader.
    if (size >= WDB_HEADER_SIZE && !(load_le32(data + 92) & WDB_FLAGS_MASK))
        read_container(data, size, WEXIL_IO_FLAGS_READ);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    // A fixed revision keeps the seeds the same from one build to the next.
    memcpy(wexil_db_version_info.running, "fuzz-seed-revision-000000000000000000000", WEXIL_VERSION_LEN);
    memset(wexil_db_version_info.created, 0, WEXIL_VERSION_LEN);
    std::string records;
    for (int i = 0; records.size() < 6000; i++) records += "node " + std::to_string(i) + " field value\n";
    std::string block(ZBLOCK_BUF_SIZE, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = "node-field-value "[i % 17];
    const struct {
        const char *name;
        std::string body;
    } seeds[] = {
        {"empty_body", ""},
        {"small_body", "abc"},
        {"records", records},
        {"one_full_block", block},
        {"two_blocks", block + "x"},
    };
    for (const auto &s : seeds) {
        wexil_io io;
        FUZZ_CHECK(wexil_io_init_file(&io, sink.path(s.name).c_str(),
                                      WEXIL_IO_FLAGS_WRITE | WEXIL_IO_FLAGS_COMPRESSED) == 0);
        // Small writes, as the dump code makes them.
        for (size_t off = 0; off < s.body.size(); off += 4093)
            io.wdb_write(s.body.data() + off, 1, wexil_min<size_t>(4093, s.body.size() - off), &io);
        FUZZ_CHECK(wexil_io_end(&io, nullptr) == 0);
    }
}
