// History logs: file header, round trips and range reads at the edges against
// a model, the CRC chain, damaged files (flipped, cut and grown bytes) and the
// open errors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/history.hpp"
#include "wexil/wexil_error.h"
#include "wexil/wexil_history.h"
#include "wexil/wexil_string.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Carries no CRC, because the stored value depends on the records before it; verify_chain checks
// that part on the raw bytes.
struct Rec {
    int64_t time;
    uint32_t node;
    Bytes data;
};

// A path that cannot be opened gives an empty vector, the same as an empty file, so tests that
// care about the difference use access or stat.
Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
// Truncates first, since a damaged copy may be shorter than the file it replaces. The stream
// closes on return, so the next open of the path sees the new bytes; an empty vector makes an
// empty file.
void write_file(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}
// Copies instead of casting, as the fields are read at arbitrary offsets of a byte buffer. The
// bytes are taken in host order, so the result is little-endian only on a little-endian machine.
uint32_t le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
int64_t le64(const uint8_t *p) {
    int64_t v;
    memcpy(&v, p, 8);
    return v;
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds. Only the
// difference between two calls means something.
size_t open_fds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// The records a buffer from the searches holds.
std::vector<Rec> parse(const void *buf, size_t size, size_t bsize) {
    std::vector<Rec> out;
    auto *p = static_cast<const uint8_t *>(buf);
    size_t rs = 16 + bsize;
    // A size that is not a multiple of the record size fails the test but does not stop it; the
    // loop bound below then leaves the partial tail out.
    EXPECT_EQ(size % rs, 0u);
    for (size_t off = 0; off + rs <= size; off += rs)
        out.push_back({le64(p + off), le32(p + off + 8), Bytes(p + off + 16, p + off + rs)});
    return out;
}

// Index of the first record whose CRC does not continue the chain from the
// header, or the record count when all do: what a reader of the file checks.
size_t verify_chain(const Bytes &file, size_t bsize) {
    uint32_t crc = history_header_crc(file.data());
    size_t rs = 16 + bsize, i = 0;
    // Records start after the 32-byte header, and a partial one at the end is not counted. This
    // fits logs written in one session: a reopened log restarts its chain, which shows here as a
    // break at the first record appended after the reopen.
    for (size_t off = 32; off + rs <= file.size(); off += rs, i++) {
        // Only the payload enters the CRC, so a changed time or node goes unnoticed. The running
        // value is the computed one, not the stored one, so a flipped CRC field is reported at its
        // own record.
        crc = crc32c(crc, file.data() + off + 16, bsize);
        if (le32(file.data() + off + 12) != crc) return i;
    }
    return i;
}

bool operator==(const Rec &a, const Rec &b) { return a.time == b.time && a.node == b.node && a.data == b.data; }

// Gives each test its own temporary directory. The log at `path` does not exist until the first
// open, and later opens in the same test reopen it.
class History : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wexil_history_XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array and `dir`
        // can only be set afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/log";
    }
    void TearDown() override {
        chmod(dir.c_str(), 0700);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // A wrong return code is recorded without ending the test, so callers that go on to use the
    // handle must assert that it is not null.
    WexilHistory *open(size_t bsize, int want = 0) {
        WexilHistory *h = nullptr;
        EXPECT_EQ(wexil_history_create(path.c_str(), bsize, &h), want);
        return h;
    }
    // Payload byte i is seed * 31 + i modulo 256: seed 9 starts at 279 - 256 = 23 and goes on 24,
    // 25. Because 31 is odd, different seeds give different payloads whenever bsize is not 0.
    static Rec make(int64_t t, uint32_t node, size_t bsize, uint8_t seed) {
        Bytes d(bsize);
        for (size_t i = 0; i < bsize; i++) d[i] = uint8_t(seed * 31 + i);
        return {t, node, d};
    }
    // A log with bsize 0 has no payload, and its records are appended with a null data pointer.
    static void append(WexilHistory *h, const Rec &r) {
        wexil_history_append(h, r.time, r.node, r.data.empty() ? nullptr : r.data.data());
    }
    // The search result as records; `null` tells whether the buffer was null.
    static std::vector<Rec> range(WexilHistory *h, size_t bsize, int64_t from, int64_t to, bool *null,
                                  const uint32_t *node = nullptr) {
        // Not a multiple of 16, so it cannot be mistaken for the size of a real result with the
        // block sizes used here.
        size_t size = 7777;
        void *b = node ? wexil_history_find_range_node(h, from, to, *node, &size)
                       : wexil_history_find_range(h, from, to, &size);
        *null = b == nullptr;
        if (!b) {
            EXPECT_EQ(size, 7777u) << "size touched on a null result";
            return {};
        }
        std::vector<Rec> r = parse(b, size, bsize);
        // The caller owns the result buffer; parse has copied the records out of it by now.
        wexil_history_free_range(b);
        return r;
    }
    // What the searches should give over the model (times non-decreasing).
    static std::vector<Rec> model(const std::vector<Rec> &all, int64_t from, int64_t to, bool *null,
                                  const uint32_t *node = nullptr) {
        bool any_before = false;
        std::vector<Rec> out;
        for (const Rec &r : all) {
            // Whether the result is null depends on `to` alone, not on `from` or the node. With
            // times 1 to 3, the range 4..9 is empty but not null, while 0..0 is null because no
            // record is that early.
            if (r.time <= to) any_before = true;
            if (r.time >= from && r.time <= to && (!node || r.node == *node)) out.push_back(r);
        }
        *null = !any_before;
        return out;
    }
    void expect_ranges(WexilHistory *h, size_t bsize, const std::vector<Rec> &all, int64_t from, int64_t to) {
        // Each range is queried twice, for all nodes and for the node of the first record, so
        // `all` must not be empty.
        for (const uint32_t *node : {static_cast<const uint32_t *>(nullptr), &all.front().node}) {
            bool got_null, want_null;
            std::vector<Rec> got = range(h, bsize, from, to, &got_null, node);
            std::vector<Rec> want = model(all, from, to, &want_null, node);
            // A failed ASSERT leaves only this helper; the calling test goes on with its next
            // range.
            ASSERT_EQ(got_null, want_null) << from << ".." << to << (node ? " node" : "");
            ASSERT_TRUE(got == want) << from << ".." << to << (node ? " node" : "");
        }
    }

    std::string dir, path;
};

TEST_F(History, NewFileHeader) {
    WexilHistory *h = open(48);
    ASSERT_NE(h, nullptr);
    wexil_history_destroy(h);
    Bytes f = read_file(path);
    ASSERT_EQ(f.size(), 32u);
    // The 15 visible characters and the string's terminator make up the 16 bytes compared.
    EXPECT_EQ(memcmp(f.data(), "^WEXIL_HISTORY^", 16), 0);
    EXPECT_EQ(le32(&f[16]), 1u);
    EXPECT_EQ(le32(&f[20]), 0u);
    EXPECT_EQ(le32(&f[24]), 48u);
    // The CRC field lies inside the 32 bytes it covers and counts as zero, so it is cleared in a
    // copy before recomputing.
    Bytes zero = f;
    memset(&zero[28], 0, 4);
    EXPECT_EQ(le32(&f[28]), crc32c(0, zero.data(), 32));
}

TEST_F(History, BadBsizeIsRefusedBeforeTheFileIsTouched) {
    // A marker that is never dereferenced; finding it unchanged at the end shows that a refused
    // create does not write to its out parameter.
    WexilHistory *h = reinterpret_cast<WexilHistory *>(0x1);
    // The first three are not multiples of 16. 0x100000000 is one, but cut to the header's 32 bits
    // it would become 0, which is a valid size. The last is above the maximum.
    for (size_t bsize : {size_t{24}, size_t{1}, size_t{15}, size_t{0x100000000}, size_t{WEXIL_HISTORY_MAX_BSIZE} + 16}) {
        EXPECT_EQ(wexil_history_create(path.c_str(), bsize, &h), WEXIL_EINVAL) << bsize;
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
    }
    EXPECT_EQ(h, reinterpret_cast<WexilHistory *>(0x1));
    EXPECT_EQ(wexil_history_create(nullptr, 16, &h), WEXIL_EINVAL);
}

TEST_F(History, RangeReadsAtTheEdges) {
    // Times 1, 2, 2, 3 for nodes 5, 7, 5, 9: searched while the appends are
    // still buffered, after a sync, and after reopening.
    const size_t bsize = 16;
    std::vector<Rec> all = {make(1, 5, bsize, 1), make(2, 7, bsize, 2), make(2, 5, bsize, 3), make(3, 9, bsize, 4)};
    WexilHistory *h = open(bsize);
    ASSERT_NE(h, nullptr);
    for (const Rec &r : all) append(h, r);

    struct Case {
        int64_t from, to;
        bool null;
        size_t count;
    };
    // Inverted ranges follow the same null rule: 3..1 is empty but not null, since time 1 is not
    // after 1, while INT64_MAX..INT64_MIN is null.
    const Case cases[] = {
        {2, 2, false, 2},           {4, 9, false, 0},   {0, 0, true, 0},    {-9, 0, true, 0},
        {1, 3, false, 4},           {0, 1, false, 1},   {3, 3, false, 1},   {3, 100, false, 1},
        {3, 1, false, 0},           {2, 1, false, 0},   {INT64_MIN, INT64_MAX, false, 4},
        {INT64_MAX, INT64_MIN, true, 0},
    };
    for (int round = 0; round < 3; round++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(c.from) + ".." + std::to_string(c.to));
            bool null;
            // The counts are written by hand, so a mistake in model() cannot hide the same mistake
            // in the search.
            EXPECT_EQ(range(h, bsize, c.from, c.to, &null).size(), c.count);
            EXPECT_EQ(null, c.null);
            expect_ranges(h, bsize, all, c.from, c.to);
        }
        if (round == 0) {
            EXPECT_EQ(wexil_history_fsync(h), 0);
        }
        if (round == 1) {
            wexil_history_destroy(h);
            h = open(bsize);
            ASSERT_NE(h, nullptr);
        }
    }
    // Per node, in file order.
    uint32_t node = 5;
    bool null;
    std::vector<Rec> five = range(h, bsize, 0, 10, &null, &node);
    ASSERT_EQ(five.size(), 2u);
    EXPECT_TRUE(five[0] == all[0] && five[1] == all[2]);
    // No record has node 8, yet records with time up to 10 exist, so the result is empty and not
    // null.
    node = 8;
    EXPECT_TRUE(range(h, bsize, 0, 10, &null, &node).empty());
    EXPECT_FALSE(null);
    wexil_history_destroy(h);
}

TEST_F(History, EmptyLogGivesNull) {
    WexilHistory *h = open(32);
    ASSERT_NE(h, nullptr);
    size_t size = 5;
    // Even the widest range gives null here, because a result needs at least one record at or
    // before `to`.
    EXPECT_EQ(wexil_history_find_range(h, INT64_MIN, INT64_MAX, &size), nullptr);
    EXPECT_EQ(wexil_history_find_range_node(h, INT64_MIN, INT64_MAX, 1, &size), nullptr);
    EXPECT_EQ(size, 5u);
    wexil_history_destroy(h);
}

TEST_F(History, RandomLogsAgainstAModel) {
    for (size_t bsize : {0u, 16u, 48u}) {
        SCOPED_TRACE(bsize);
        // The file left by the previous block size has to go, as opening it with another bsize
        // would be refused.
        unlink(path.c_str());
        // A fixed seed for each block size makes a failure repeatable.
        std::mt19937_64 rng(bsize);
        std::vector<Rec> all;
        WexilHistory *h = open(bsize);
        ASSERT_NE(h, nullptr);
        int64_t t = -500;
        for (int i = 0; i < 3000; i++) {
            t += int64_t(rng() % 3); // runs of equal times
            all.push_back(make(t, uint32_t(1 + rng() % 4), bsize, uint8_t(i)));
            append(h, all.back());
            if (i == 1500) { // appends after reopening continue the file
                wexil_history_destroy(h);
                h = open(bsize);
                ASSERT_NE(h, nullptr);
            }
        }
        for (int q = 0; q < 200; q++) {
            // Starts run from -600 to 2599 and ends from 20 before the start to 279 after it, so
            // some ranges are inverted and some lie before the first record at about -500.
            int64_t a = int64_t(rng() % 3200) - 600, b = a + int64_t(rng() % 300) - 20;
            expect_ranges(h, bsize, all, a, b);
        }
        expect_ranges(h, bsize, all, all.front().time, all.front().time);
        expect_ranges(h, bsize, all, all.back().time, all.back().time);
        wexil_history_destroy(h);
        // For bsize 48 this is 32 + 3000 * 64 = 192032 bytes: the reopen in the middle added no
        // second header and lost no record.
        EXPECT_EQ(read_file(path).size(), 32 + all.size() * (16 + bsize));
    }
}

TEST_F(History, CrcChain) {
    const size_t bsize = 32;
    WexilHistory *h = open(bsize);
    ASSERT_NE(h, nullptr);
    Rec r0 = make(10, 1, bsize, 9);
    append(h, r0);
    append(h, make(11, 2, bsize, 8));
    wexil_history_destroy(h);
    Bytes f = read_file(path);
    Bytes zero(f.begin(), f.begin() + 32);
    memset(&zero[28], 0, 4);
    // Continuing a CRC from the header's value equals one CRC over the zeroed header followed by
    // the payload, which checks the chain's start without using history_header_crc.
    zero.insert(zero.end(), r0.data.begin(), r0.data.end());
    EXPECT_EQ(le32(&f[32 + 12]), crc32c(0, zero.data(), zero.size()));
    EXPECT_EQ(verify_chain(f, bsize), 2u);

    // After reopening, the chain starts again from the header's CRC.
    h = open(bsize);
    ASSERT_NE(h, nullptr);
    Rec r2 = make(12, 3, bsize, 7);
    append(h, r2);
    wexil_history_destroy(h);
    f = read_file(path);
    // The third record starts at 32 + 2 * 48 = 128 and its CRC is at 140. It is computed from the
    // header's CRC at offset 28, not from the second record's.
    EXPECT_EQ(le32(&f[32 + 2 * 48 + 12]), crc32c(le32(&f[28]), r2.data.data(), bsize));
}

TEST_F(History, ReopenChecksTheSize) {
    WexilHistory *h = open(16);
    ASSERT_NE(h, nullptr);
    append(h, make(1, 1, 16, 1));
    wexil_history_destroy(h);
    size_t fds = open_fds();
    EXPECT_EQ(open(32, WEXIL_EINVAL), nullptr);
    // Size 0 is valid for a new log; it is refused here because the header says 16.
    EXPECT_EQ(open(0, WEXIL_EINVAL), nullptr);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(read_file(path).size(), 32u + 32);
}

TEST_F(History, DamagedFiles) {
    // Record k starts at 32 + 32 * k, so the undamaged file with four records has 160 bytes.
    const size_t bsize = 16, rs = 32;
    struct Case {
        const char *what;
        // Lambdas with a capture default do not convert to plain function pointers, hence
        // std::function.
        std::function<void(Bytes &)> damage;
        int rc;
        size_t records;     // whole records left after opening
        size_t chain_break; // first record whose CRC fails, or `records`
    };
    // A partial header is an I/O error, but an empty file is treated as new. A partial record is
    // dropped: a cut to 32 + 2 * 32 + 5 = 101 bytes leaves two records. A broken chain or odd
    // times do not prevent opening, and changed times leave the chain whole because the CRC does
    // not cover them.
    const Case cases[] = {
        {"magic", [](Bytes &b) { b[0] ^= 1; }, WEXIL_EINVAL, 0, 0},
        {"magic terminator", [](Bytes &b) { b[15] = 'x'; }, WEXIL_EINVAL, 0, 0},
        {"version", [](Bytes &b) { b[16] = 2; }, WEXIL_EINVAL, 0, 0},
        {"reserved", [](Bytes &b) { b[21] ^= 0x40; }, WEXIL_EINVAL, 0, 0},
        {"bsize", [](Bytes &b) { b[24] = 32; }, WEXIL_EINVAL, 0, 0},
        {"header crc", [](Bytes &b) { b[30] ^= 0x80; }, WEXIL_EINVAL, 0, 0},
        {"cut to 1", [](Bytes &b) { b.resize(1); }, WEXIL_EIO, 0, 0},
        {"cut to 31", [](Bytes &b) { b.resize(31); }, WEXIL_EIO, 0, 0},
        {"cut to the header", [](Bytes &b) { b.resize(32); }, 0, 0, 0},
        {"cut to nothing", [](Bytes &b) { b.clear(); }, 0, 0, 0},
        {"cut in a record header", [=](Bytes &b) { b.resize(32 + 2 * rs + 5); }, 0, 2, 2},
        {"cut in record data", [=](Bytes &b) { b.resize(32 + 3 * rs - 1); }, 0, 2, 2},
        {"grown by 3 bytes", [](Bytes &b) { b.insert(b.end(), {1, 2, 3}); }, 0, 4, 4},
        {"record data flipped", [=](Bytes &b) { b[32 + rs + 16 + 3] ^= 4; }, 0, 4, 1},
        {"record crc flipped", [=](Bytes &b) { b[32 + 2 * rs + 12] ^= 1; }, 0, 4, 2},
        {"record time out of order", [=](Bytes &b) { memset(&b[32 + rs], 0x7f, 8); }, 0, 4, 4},
        {"record time negative", [=](Bytes &b) { b[32 + 2 * rs + 7] = 0x80; }, 0, 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        WexilHistory *h = open(bsize);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 4; i++) append(h, make(10 + i, 1, bsize, uint8_t(i)));
        wexil_history_destroy(h);
        Bytes f = read_file(path);
        c.damage(f);
        write_file(path, f);

        size_t fds = open_fds();
        h = open(bsize, c.rc);
        if (c.rc) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(open_fds(), fds);
            EXPECT_EQ(read_file(path), f) << "a refused file is left as it was";
            continue;
        }
        ASSERT_NE(h, nullptr);
        Bytes opened = read_file(path);
        // Read while the log is still open and before the append, so the partial tail must have
        // been cut, or the header of an emptied file written, by the open itself.
        EXPECT_EQ(opened.size(), 32 + c.records * rs);
        EXPECT_EQ(verify_chain(opened, bsize), c.chain_break);
        // Searches stay within the whole records, whatever their times say.
        size_t size = 0;
        void *b = wexil_history_find_range(h, INT64_MIN, INT64_MAX, &size);
        if (c.records == 0) {
            EXPECT_EQ(b, nullptr);
        } else {
            ASSERT_NE(b, nullptr);
            // Only an upper bound, because with times out of order the number of records a search
            // finds is not fixed.
            EXPECT_LE(size, c.records * rs);
        }
        wexil_history_free_range(b);
        for (int64_t t : {INT64_MIN, int64_t{0}, int64_t{11}, int64_t{12}, INT64_MAX}) {
            b = wexil_history_find_range_node(h, t, INT64_MAX, 1, &size);
            if (b) {
                EXPECT_LE(size, c.records * rs);
            }
            wexil_history_free_range(b);
        }
        // A new record lands right after the whole ones.
        Rec extra = make(100, 2, bsize, 77);
        append(h, extra);
        wexil_history_destroy(h);
        Bytes after = read_file(path);
        ASSERT_EQ(after.size(), 32 + (c.records + 1) * rs);
        const uint8_t *last = &after[32 + c.records * rs];
        EXPECT_EQ(le64(last), 100);
        // The new record chains from the header's CRC, so damage in earlier records does not carry
        // over into it.
        EXPECT_EQ(le32(last + 12), crc32c(le32(&after[28]), extra.data.data(), bsize));
    }
}

TEST_F(History, OpenErrors) {
    struct Case {
        const char *what;
        // Prepares the situation inside the test's directory and returns the path to open.
        std::function<std::string(const std::string &)> setup;
        int rc;
        bool needs_non_root;
    };
    const Case cases[] = {
        {"missing directory", [](const std::string &d) { return d + "/no/such/log"; }, WEXIL_ENOENT, false},
        {"a directory", [](const std::string &d) { return d; }, WEXIL_EIO, false},
        {"through a file", [](const std::string &d) {
             write_file(d + "/plain", {});
             return d + "/plain/log";
         }, WEXIL_EIO, false},
        {"read-only file", [](const std::string &d) {
             write_file(d + "/ro", {});
             chmod((d + "/ro").c_str(), 0400);
             return d + "/ro";
         }, WEXIL_EACCES, true},
        {"closed directory", [](const std::string &d) {
             mkdir((d + "/closed").c_str(), 0700);
             chmod((d + "/closed").c_str(), 0);
             return d + "/closed/log";
         }, WEXIL_EACCES, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_non_root && geteuid() == 0) continue; // permissions do not bind root
        std::string p = c.setup(dir);
        // Counted after the setup, so that only descriptors left behind by the failed create would
        // show.
        size_t fds = open_fds();
        WexilHistory *h = reinterpret_cast<WexilHistory *>(0x1);
        EXPECT_EQ(wexil_history_create(p.c_str(), 16, &h), c.rc);
        EXPECT_EQ(h, reinterpret_cast<WexilHistory *>(0x1));
        EXPECT_EQ(open_fds(), fds);
    }
    // Gives access back so that TearDown can remove the directory. Run as root, the case was
    // skipped and this call fails without effect.
    chmod((dir + "/closed").c_str(), 0700);
}

// A create that cannot write the header (a full disk, here a file size
// limit of 0 bytes) leaves no new file; an empty file that was there stays,
// empty.
TEST_F(History, AFailedCreateLeavesNoNewFile) {
    const std::string fresh = dir + "/fresh", empty = dir + "/empty";
    write_file(empty, {});
    // The file size limit applies to a whole process, so it is set in a child and the test runner
    // keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default a write past the limit kills the process with this signal; ignored, the write
        // fails with an error that the library can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &lim)) _exit(2);
        int bad = 0;
        for (const std::string &p : {fresh, empty}) {
            WexilHistory *h = nullptr;
            // A failed expectation in the child would not reach the parent, so the outcome travels
            // in the exit code: 2 when the limit could not be set, 4 when a create gave the wrong
            // result.
            if (wexil_history_create(p.c_str(), 16, &h) != WEXIL_EIO || h) bad |= 4;
        }
        // _exit skips the exit handlers and stream flushes the child inherited from the test
        // runner.
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    EXPECT_NE(stat(fresh.c_str(), &st), 0) << "a failed create left its file";
    ASSERT_EQ(stat(empty.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(History, SyncAndDestroy) {
    WexilHistory *h = open(16);
    ASSERT_NE(h, nullptr);
    append(h, make(1, 1, 16, 1));
    // The header is already in the file, written by the create; only the 32-byte record is still
    // waiting, and the sync brings the size to 64.
    EXPECT_EQ(read_file(path).size(), 32u) << "appends are buffered";
    EXPECT_EQ(wexil_history_fsync(h), 0);
    EXPECT_EQ(read_file(path).size(), 64u);
    wexil_history_destroy(h);
    // Both release functions accept null, which the other tests rely on when they free a search
    // result without checking it.
    wexil_history_destroy(nullptr);
    wexil_history_free_range(nullptr);
}

} // namespace
