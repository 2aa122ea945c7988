// History files opened by a log. A header that is not exactly what a log of
// that record size writes (magic with its zero byte, version 1, the size,
// a matching CRC) is refused and the file left alone; an accepted file is
// cut to whole records, both searches answer whole records inside their time
// range, and an append after the open is found again. No leak, no read past
// a buffer.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "wexil/wexil_error.h"
#include "wexil/wexil_history.h"
#include "wexil/wexil_string.h"

namespace {

// The size the seeds are written with, and one that does not match them.
constexpr size_t SEED_BSIZE = 32;
constexpr size_t OTHER_BSIZE = 16;
constexpr size_t REC_HEAD = WEXIL_HISTORY_RECORD_HEADER_SIZE;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
int64_t le64s(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

bool header_valid(const uint8_t *data, size_t size, size_t bsize) {
    if (size < WEXIL_HISTORY_HEADER_SIZE) return false;
    if (memcmp(data, WEXIL_HISTORY_MAGIC, sizeof WEXIL_HISTORY_MAGIC) != 0) return false;
    if (le32(data + 16) != WEXIL_HISTORY_VERSION || le32(data + 24) != bsize) return false;
    uint8_t tmp[WEXIL_HISTORY_HEADER_SIZE];
    memcpy(tmp, data, sizeof tmp);
    memset(tmp + 28, 0, 4);
    return crc32c(0, tmp, sizeof tmp) == le32(data + 28);
}

off_t file_size(const std::string &path) {
    struct stat st;
    FUZZ_CHECK(stat(path.c_str(), &st) == 0);
    return st.st_size;
}

// A search result is whole records, each of node when node is not 0; when
// the file's times do not decrease (the host's promise that the binary
// searches rely on) each also lies in [from, to].
void check_found(const uint8_t *buf, size_t len, size_t bsize, int64_t from, int64_t to, uint32_t node,
                 bool sorted) {
    const size_t rec = REC_HEAD + bsize;
    FUZZ_CHECK(len % rec == 0);
    for (size_t off = 0; off < len; off += rec) {
        int64_t t = le64s(buf + off);
        if (sorted) FUZZ_CHECK(from <= t && t <= to);
        if (node) FUZZ_CHECK(le32(buf + off + 8) == node);
    }
}

void run(FuzzMemFile &file, const uint8_t *data, size_t size, size_t bsize) {
    const std::string &path = file.set(data, size);
    WexilHistory *h = nullptr;
    int rc = wexil_history_create(path.c_str(), bsize, &h);
    const size_t rec = REC_HEAD + bsize;
    if (size == 0) {
        FUZZ_CHECK(rc == 0); // an empty file receives a header
    } else if (size < WEXIL_HISTORY_HEADER_SIZE) {
        FUZZ_CHECK(rc == WEXIL_EIO);
    } else if (!header_valid(data, size, bsize)) {
        FUZZ_CHECK(rc == WEXIL_EINVAL);
    } else {
        FUZZ_CHECK(rc == 0);
    }
    if (rc) {
        FUZZ_CHECK(h == nullptr);
        FUZZ_CHECK(file_size(path) == static_cast<off_t>(size)); // a refused file is left alone
        return;
    }
    FUZZ_CHECK(h != nullptr);
    const size_t whole = size < WEXIL_HISTORY_HEADER_SIZE ? 0 : (size - WEXIL_HISTORY_HEADER_SIZE) / rec;
    FUZZ_CHECK(file_size(path) == static_cast<off_t>(WEXIL_HISTORY_HEADER_SIZE + whole * rec));

    // Times the file holds, the extremes, and between.
    std::vector<int64_t> times = {INT64_MIN, -1, 0, 1, INT64_MAX};
    for (size_t i = 0; i < whole && i < 4; i++)
        times.push_back(le64s(data + WEXIL_HISTORY_HEADER_SIZE + i * rec));
    if (whole) times.push_back(le64s(data + WEXIL_HISTORY_HEADER_SIZE + (whole - 1) * rec));
    bool sorted = true;
    for (size_t i = 1; i < whole; i++)
        sorted &= le64s(data + WEXIL_HISTORY_HEADER_SIZE + (i - 1) * rec) <= le64s(data + WEXIL_HISTORY_HEADER_SIZE + i * rec);
    const uint32_t node = whole ? le32(data + WEXIL_HISTORY_HEADER_SIZE + 8) : 7;
    for (size_t a = 0; a < times.size(); a += 2) {
        for (size_t b = 1; b < times.size(); b += 2) {
            const int64_t from = times[a], to = times[b];
            size_t len = SIZE_MAX;
            void *buf = wexil_history_find_range(h, from, to, &len);
            if (buf) check_found(static_cast<uint8_t *>(buf), len, bsize, from, to, 0, sorted);
            else FUZZ_CHECK(len == SIZE_MAX);
            wexil_history_free_range(buf);
            len = SIZE_MAX;
            buf = wexil_history_find_range_node(h, from, to, node, &len);
            if (buf) check_found(static_cast<uint8_t *>(buf), len, bsize, from, to, node, sorted);
            else FUZZ_CHECK(len == SIZE_MAX);
            wexil_history_free_range(buf);
        }
    }

    // An append after everything the file holds is found again (by the
    // binary search only in a file in time order).
    std::vector<uint8_t> payload(bsize);
    for (size_t i = 0; i < bsize; i++) payload[i] = static_cast<uint8_t>(i * 7 + size);
    wexil_history_append(h, INT64_MAX, 0xFEEDu, payload.data());
    size_t len = 0;
    void *buf = wexil_history_find_range_node(h, INT64_MAX, INT64_MAX, 0xFEEDu, &len);
    if (sorted) {
        FUZZ_CHECK(buf != nullptr && len >= rec);
        const uint8_t *last = static_cast<uint8_t *>(buf) + len - rec;
        FUZZ_CHECK(le64s(last) == INT64_MAX && le32(last + 8) == 0xFEEDu);
        FUZZ_CHECK(memcmp(last + REC_HEAD, payload.data(), bsize) == 0);
    }
    wexil_history_free_range(buf);
    FUZZ_CHECK(wexil_history_fsync(h) == 0);
    wexil_history_destroy(h);
    FUZZ_CHECK(file_size(path) == static_cast<off_t>(WEXIL_HISTORY_HEADER_SIZE + (whole + 1) * rec));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzMemFile file("history");
    run(file, data, size, SEED_BSIZE);
    run(file, data, size, OTHER_BSIZE);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    struct Seed {
        const char *name;
        size_t records;
        bool cut; // an append interrupted in the middle of a record
    } seeds[] = {{"header_only", 0, false}, {"records", 9, false}, {"cut_record", 3, true}};
    for (const Seed &s : seeds) {
        const std::string path = sink.path(s.name);
        unlink(path.c_str());
        WexilHistory *h = nullptr;
        FUZZ_CHECK(wexil_history_create(path.c_str(), SEED_BSIZE, &h) == 0);
        uint8_t payload[SEED_BSIZE];
        for (size_t i = 0; i < s.records; i++) {
            memset(payload, static_cast<int>('a' + i), sizeof payload);
            wexil_history_append(h, static_cast<int64_t>(i / 2 * 10) - 20, static_cast<uint32_t>(i % 3 + 1), payload);
        }
        wexil_history_destroy(h);
        if (s.cut) {
            FILE *f = fopen(path.c_str(), "ab");
            FUZZ_CHECK(f != nullptr);
            FUZZ_CHECK(fwrite("partial record", 1, 14, f) == 14);
            FUZZ_CHECK(fclose(f) == 0);
        }
    }
}
