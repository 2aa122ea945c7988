// WDB container through the dump stream: round trips across blocks, the exact
// header and footer bytes, the version block, damaged files refused cleanly,
// and the atomic replacement of the target on save.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "file_util.hpp"
#include "io/io.hpp"
#include "io/wdb.hpp"
#include "base/version.hpp"
#include "sweep.hpp"

namespace {

// The same n and seed give the same bytes. Even 4096-byte stretches repeat a 17-character text and
// odd ones are noise, so a body of 4096 bytes or less is all text and one of 6000 ends in 1904
// bytes of noise. A seed of 0 would keep x at 0 and turn the noise into zeros.
std::string make_body(size_t n, uint64_t seed = 88172645463325252ull) {
    // Half text-like, half noise: blocks of both kinds, and a realistic ratio.
    std::string s(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s[i] = (i / 4096) % 2 ? static_cast<char>(x) : "node-field-value "[i % 17];
    }
    return s;
}

// Opening with "wb" truncates, so a test can reuse one name for many damaged versions without an
// old tail showing through.
void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// Reads 16 little-endian bytes, low half first: 0x71 followed by fifteen zeros gives 113.
unsigned __int128 load_u128(const char *p) {
    return (static_cast<unsigned __int128>(load_le64(p + 8)) << 64) | load_le64(p);
}

// When open_rc is not 0 the other members keep their defaults, since load returns before touching
// the stream.
struct LoadResult {
    int open_rc = 0;
    uint64_t bound = 0; // what the stream promised it could still deliver, at open
    // True when every requested byte arrived. It says nothing about the footer, which end_rc
    // covers.
    bool complete = false;
    std::string data;
    int end_rc = 0;
    uint8_t hash[16] = {};
};

class Wdb : public testing::Test {
protected:
    void SetUp() override {
        saved_versions_ = wexil_db_version_info;
        // With both texts zeroed the process looks as if it had loaded no container, so a save
        // writes the running version as the creator. Tests that need another origin set it
        // themselves.
        memset(wexil_db_version_info.created, 0, sizeof wexil_db_version_info.created);
        memset(wexil_db_version_info.updated, 0, sizeof wexil_db_version_info.updated);
        std::string tmpl = testing::TempDir() + "wdb_XXXXXX";
        // mkdtemp replaces the X characters in place, so dir_ can be taken from tmpl only after
        // this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so whatever a test left, temporaries included,
        // has to go first.
        for (const auto &name : list_dir()) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
        // The version block is global to the process, and loads change it. Restoring it keeps one
        // test from influencing the next.
        wexil_db_version_info = saved_versions_;
    }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // The order is whatever readdir yields, so callers compare only the count or a list of at most
    // one name.
    std::vector<std::string> list_dir() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.c_str());
        if (!d) return names;
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    // Writes `body` in pieces of `chunk` bytes; the end's result.
    static int save(const std::string &file, const std::string &body, size_t chunk = 4093,
                    uint8_t *hash = nullptr) {
        wexil_io io;
        int rc = wexil_io_init_file(&io, file.c_str(), WEXIL_IO_FLAGS_WRITE | WEXIL_IO_FLAGS_COMPRESSED);
        if (rc) return rc;
        for (size_t off = 0; off < body.size(); off += chunk) {
            // The last piece may be shorter: 5000 bytes in pieces of 4093 leave 907. A chunk of 0
            // would never advance off.
            size_t n = wexil_min(chunk, body.size() - off);
            // The write's result is not looked at here; a failed write is expected to surface in
            // the return value of wexil_io_end. An empty body makes no write at all and still
            // yields a valid container.
            io.wdb_write(body.data() + off, 1, n, &io);
        }
        return wexil_io_end(&io, hash);
    }

    // Reads `len` logical bytes in pieces of `chunk` and ends the stream.
    static LoadResult load(const std::string &file, size_t len, size_t chunk = 8191, char *log = nullptr,
                           size_t log_size = 0) {
        LoadResult r;
        wexil_io io;
        r.open_rc = wexil_io_init_file(&io, file.c_str(), WEXIL_IO_FLAGS_READ | WEXIL_IO_FLAGS_COMPRESSED);
        if (r.open_rc) return r;
        // The log is attached after the open, so a refused open leaves the caller's buffer
        // untouched.
        wexil_io_set_errlog(&io, log, log_size);
        // Taken before the first read, while the whole body is still ahead.
        r.bound = wexil_io_read_bound(&io);
        r.data.resize(len);
        size_t off = 0;
        while (off < len) {
            size_t n = wexil_min(chunk, len - off);
            size_t got = io.wdb_read(r.data.data() + off, 1, n, &io);
            off += got;
            // A short read ends the loop, but the stream is still ended below, because that call
            // supplies the error code.
            if (got < n) break;
        }
        r.complete = off == len;
        r.data.resize(off);
        r.end_rc = wexil_io_end(&io, r.hash);
        return r;
    }

    std::string dir_;
    wexil_db_version_info_t saved_versions_;
};

TEST_F(Wdb, RoundTripAcrossBlocks) {
    // The expected block count is the length divided by ZBLOCK_BUF_SIZE, rounded up: 0 bytes need
    // none, one byte over a block needs 2, and two and a half blocks need 3. Piece sizes range
    // from single bytes to more than a block, so pieces and block boundaries rarely line up.
    const struct {
        size_t len, wchunk, rchunk;
        size_t blocks;
    } cases[] = {
        {0, 1, 1, 0},
        {1, 1, 1, 1},
        {5000, 8, 2, 1},
        {ZBLOCK_BUF_SIZE - 1, 65536, 4, 1},
        {ZBLOCK_BUF_SIZE, 4093, 8191, 1},
        {ZBLOCK_BUF_SIZE + 1, ZBLOCK_BUF_SIZE + 1, 3, 2},
        {5 * ZBLOCK_BUF_SIZE / 2, 100000, ZBLOCK_BUF_SIZE * 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len);
        const std::string body = make_body(c.len);
        const std::string file = path("rt.wdb");
        uint8_t hash[16];
        ASSERT_EQ(save(file, body, c.wchunk, hash), 0);
        // The hash is a 128-bit byte count, not a digest: a body of 5000 bytes gives 5104.
        EXPECT_EQ(load_u128(reinterpret_cast<char *>(hash)), c.len + 104);

        // The body is exactly the expected number of back-to-back blocks,
        // each inflating to one whole block, the last padded with zeros.
        const std::string raw = read_file(file);
        ASSERT_GE(raw.size(), 120u);
        if (c.len == 0) {
            EXPECT_EQ(raw.size(), 120u);
        }
        auto *d = libdeflate_alloc_decompressor();
        std::string block(ZBLOCK_BUF_SIZE, '\0');
        // Blocks start right after the 96-byte header and stop at the 24-byte footer, which is an
        // 8-byte marker and a 16-byte count.
        size_t pos = 96, blocks = 0;
        while (pos < raw.size() - 24) {
            size_t used = 0;
            // The blocks carry no length prefix, so the consumed size in used is what locates the
            // next one. With a null output-size pointer libdeflate succeeds only if the block
            // fills the buffer exactly.
            ASSERT_EQ(libdeflate_decompress_ex(d, raw.data() + pos, raw.size() - 24 - pos, block.data(),
                                               ZBLOCK_BUF_SIZE, &used, nullptr),
                      0);
            // n is the part of this block that belongs to the body. For a body one byte longer
            // than a block, the second pass has n = 1 and everything after that byte must be zero.
            size_t start = blocks * ZBLOCK_BUF_SIZE, n = wexil_min(ZBLOCK_BUF_SIZE, c.len - start);
            EXPECT_EQ(block.compare(0, n, body, start, n), 0);
            EXPECT_EQ(block.find_first_not_of('\0', n), std::string::npos);
            pos += used;
            blocks++;
        }
        libdeflate_free_decompressor(d);
        // The last block must end exactly where the footer begins, with no gap or overlap.
        EXPECT_EQ(pos, raw.size() - 24);
        EXPECT_EQ(blocks, c.blocks);

        LoadResult r = load(file, c.len, c.rchunk);
        ASSERT_EQ(r.open_rc, 0);
        // The bound is an upper limit: it may exceed the body, but a value below it would make
        // valid lengths look impossible.
        EXPECT_GE(r.bound, c.len);
        EXPECT_TRUE(r.complete);
        EXPECT_TRUE(r.data == body);
        EXPECT_EQ(r.end_rc, 0);
        EXPECT_EQ(memcmp(r.hash, hash, 16), 0);
    }
}

TEST_F(Wdb, HeaderAndFooterBytes) {
    // The count covers the 96 header bytes, the logical body and the 8-byte
    // end marker; an empty body has no block at all.
    const struct {
        // The size of "abc" is left open because it depends on how the compressor encodes the
        // block. Its count is fixed: 96 + 3 + 8 = 107.
        std::string body;
        size_t file_size; // 0: not fixed
        uint8_t count;
    } cases[] = {{"", 120, 104}, {"abc", 0, 107}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.size());
        const std::string file = path("h.wdb");
        ASSERT_EQ(save(file, c.body), 0);
        const std::string raw = read_file(file);
        if (c.file_size) {
            EXPECT_EQ(raw.size(), c.file_size);
        }
        const std::string running(wexil_db_version_info.running, WEXIL_VERSION_LEN);
        // The header holds the magic at 0, the creating version at 8, the updating version at 48,
        // the format version at 88 and the flags at 92.
        EXPECT_EQ(raw.substr(0, 8), "THSIDEUP");
        EXPECT_EQ(raw.substr(8, 40), running); // a fresh process created it
        EXPECT_EQ(raw.substr(48, 40), running);
        // The explicit length keeps the embedded zeros, where a plain literal would stop at the
        // first one. The bytes are two little-endian words, 1 and 0x100.
        EXPECT_EQ(raw.substr(88, 8), std::string("\x01\0\0\0\0\x01\0\0", 8));
        EXPECT_EQ(raw.substr(raw.size() - 24, 8), "DNELIXEW");
        std::string count(16, '\0');
        // Setting one byte is enough because both counts are below 256; the other fifteen stay
        // zero.
        count[0] = static_cast<char>(c.count);
        EXPECT_EQ(raw.substr(raw.size() - 16), count);
        LoadResult r = load(file, c.body.size());
        EXPECT_EQ(r.end_rc, 0);
        EXPECT_EQ(load_u128(reinterpret_cast<char *>(r.hash)), c.count);
    }
}

TEST_F(Wdb, CreatedWithVersionFollowsTheLastLoad) {
    const std::string origin(WEXIL_VERSION_LEN, 'o');
    const std::string first = path("first.wdb"), second = path("second.wdb");
    memcpy(wexil_db_version_info.created, origin.data(), WEXIL_VERSION_LEN);
    ASSERT_EQ(save(first, "x"), 0);
    // Cleared again so that the origin text found after the load can only have come from the file.
    memset(wexil_db_version_info.created, 0, WEXIL_VERSION_LEN);

    ASSERT_EQ(load(first, 1).end_rc, 0);
    EXPECT_EQ(std::string(wexil_db_version_info.created, WEXIL_VERSION_LEN), origin);
    EXPECT_EQ(std::string(wexil_db_version_info.updated, WEXIL_VERSION_LEN),
              std::string(wexil_db_version_info.running, WEXIL_VERSION_LEN));
    // This save has to carry over the creator that the load put into the version block, while the
    // updating version is again the running one.
    ASSERT_EQ(save(second, "y"), 0);
    const std::string raw = read_file(second);
    EXPECT_EQ(raw.substr(8, 40), origin);
    EXPECT_EQ(raw.substr(48, 40), std::string(wexil_db_version_info.running, WEXIL_VERSION_LEN));
}

TEST_F(Wdb, ReaderThatStopsShortIsToldSo) {
    const std::string file = path("short.wdb");
    ASSERT_EQ(save(file, make_body(10)), 0);
    char log[256] = {};
    LoadResult r = load(file, 9, 9, log, sizeof log);
    // All 9 requested bytes arrive, so the reads look fine. Only the count compared at the end
    // shows that the tenth byte was left behind.
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.end_rc, WEXIL_EINVAL);
    // 96 + 9 + 8 = 113 = 0x71 read, 114 = 0x72 stored.
    EXPECT_STREQ(log,
                 "> Hash mismatch. act: 71000000000000000000000000000000. "
                 "expected: 72000000000000000000000000000000\n"
                 "> WDB deserialization failed: ERR_WEXIL EINVAL Invalid argument or input value\n");
}

TEST_F(Wdb, DamagedFilesAreRefused) {
    // One and a half blocks, so there is a full block and a padded one to damage separately.
    const size_t len = ZBLOCK_BUF_SIZE + ZBLOCK_BUF_SIZE / 2;
    const std::string body = make_body(len);
    const std::string good_file = path("good.wdb");
    ASSERT_EQ(save(good_file, body), 0);
    const std::string good = read_file(good_file);
    // Offset of the end marker. The count starts at foot + 8, and foot + 23 is its highest byte.
    const size_t foot = good.size() - 24;

    using Mutate = std::function<void(std::string &)>;
    // XOR with a nonzero mask is certain to change the byte. In a deflate block's first byte, bits
    // 1 and 2 hold the type, so mask 0x02 turns type 2, dynamic Huffman, into the reserved type 3.
    auto flip = [](size_t off, unsigned char mask = 0xff) {
        return Mutate([=](std::string &s) { s[off] = static_cast<char>(s[off] ^ mask); });
    };
    auto cut = [](size_t n) { return Mutate([=](std::string &s) { s.resize(n); }); };
    // The stage at which the damage shows: at the open, as a short read, only at the end, or not
    // at all.
    enum { OPEN_FAILS, BODY_SHORT, END_FAILS, ACCEPTED };
    const struct {
        const char *name;
        Mutate mutate;
        int outcome;
        int rc; // of the open, or of the end
    } cases[] = {
        {"magic_start", flip(3), OPEN_FAILS, WEXIL_EINVAL},
        {"format version", flip(88, 0x02), OPEN_FAILS, WEXIL_ENOTSUP},
        {"empty file", cut(0), OPEN_FAILS, WEXIL_EINVAL},
        {"header cut", cut(95), OPEN_FAILS, WEXIL_EINVAL},
        {"header only", cut(96), BODY_SHORT, WEXIL_EINVAL},
        {"header and a partial footer", cut(119), BODY_SHORT, WEXIL_EINVAL},
        {"reserved first block type", flip(96, 0x02), BODY_SHORT, WEXIL_EINVAL},
        {"first block cut", cut(1000), BODY_SHORT, WEXIL_EINVAL},
        {"second block cut", cut(foot - 100), BODY_SHORT, WEXIL_EINVAL},
        {"byte removed from the body", [](std::string &s) { s.erase(5000, 1); }, BODY_SHORT, WEXIL_EINVAL},
        {"body grown by a byte", [](std::string &s) { s.insert(5000, 1, 'x'); }, BODY_SHORT, WEXIL_EINVAL},
        {"magic_end", flip(foot + 2), END_FAILS, WEXIL_EINVAL},
        {"stored count", flip(foot + 8, 0x01), END_FAILS, WEXIL_EINVAL},
        {"stored count high word", flip(foot + 23, 0x80), END_FAILS, WEXIL_EINVAL},
        {"count cut short", cut(good.size() - 1), BODY_SHORT, WEXIL_EINVAL}, // shifts where the body ends
        {"trailing garbage", [](std::string &s) { s += "zz"; }, END_FAILS, WEXIL_EINVAL},
        // The revision texts only describe the file; the count still holds.
        {"created-with text", flip(20, 0x01), ACCEPTED, 0},
    };
    // A load that opens can replace the version block, as the altered created-with text does, so
    // it is put back after each case and every refused header is compared with the same state.
    const wexil_db_version_info_t before = wexil_db_version_info;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.mutate(bytes);
        const std::string file = path("bad.wdb");
        write_file(file, bytes);
        char log[512] = {};
        // Passing one byte less than the buffer keeps the final zero, so strstr has a terminated
        // string whatever gets logged.
        LoadResult r = load(file, len, 65536, log, sizeof log - 1);
        switch (c.outcome) {
        case OPEN_FAILS:
            EXPECT_EQ(r.open_rc, c.rc);
            // A refused header leaves the process's version block alone.
            EXPECT_EQ(memcmp(&wexil_db_version_info, &before, sizeof before), 0);
            break;
        case BODY_SHORT:
            ASSERT_EQ(r.open_rc, 0);
            if (bytes.size() <= 120) {
                EXPECT_EQ(r.bound, 0u); // lengths read from such a file cannot pass a bound check
            }
            EXPECT_FALSE(r.complete);
            EXPECT_EQ(r.end_rc, c.rc);
            EXPECT_NE(strstr(log, "> WDB deserialization failed: "), nullptr) << log;
            break;
        case END_FAILS:
            // The body arrives whole and correct here, and the failure appears only in end_rc. A
            // reader must therefore not accept what it has read until wexil_io_end returns 0.
            ASSERT_EQ(r.open_rc, 0);
            EXPECT_TRUE(r.complete);
            EXPECT_TRUE(r.data == body);
            EXPECT_EQ(r.end_rc, c.rc);
            EXPECT_NE(strstr(log, "> WDB deserialization failed: "), nullptr) << log;
            break;
        default:
            EXPECT_EQ(r.open_rc, 0);
            EXPECT_TRUE(r.complete);
            EXPECT_EQ(r.end_rc, 0);
            EXPECT_STREQ(log, "");
        }
        wexil_db_version_info = before;
    }
}

// Passing means coming back from every load; the results are ignored because a flipped bit may or
// may not be noticed. The fixed seed repeats the same 40 damages on each run.
TEST_F(Wdb, RandomDamageNeverCrashes) {
    const size_t len = ZBLOCK_BUF_SIZE + 70000;
    const std::string file = path("fuzz.wdb");
    ASSERT_EQ(save(file, make_body(len)), 0);
    const std::string good = read_file(file);
    uint64_t x = 7;
    for (int i = 0; i < 40; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::string bytes = good;
        size_t off = x % bytes.size();
        // Every third round truncates to off bytes, possibly to none; the others flip one bit,
        // chosen from the higher bits of x.
        if (i % 3 == 0)
            bytes.resize(off);
        else
            bytes[off] = static_cast<char>(bytes[off] ^ (1u << (x >> 40) % 8));
        write_file(file, bytes);
        char log[128];
        (void)load(file, len, 30000, log, sizeof log);
    }
}

// A small container cut at every length: the cut always shows, because the
// byte count or the footer no longer fits, and nothing is read outside the
// stream's buffers.
TEST_F(Wdb, EveryTruncationOfASmallContainerIsRefused) {
    const std::string body = make_body(6000);
    const std::string file = path("small.wdb");
    ASSERT_EQ(save(file, body), 0);
    const std::string good = read_file(file);
    ASSERT_GT(good.size(), 120u);
    // Stops one short of the full size, since the uncut file is valid.
    for (size_t cut = 0; cut < good.size(); cut++) {
        if (!sweep::keeps(cut)) continue;
        write_file(file, good.substr(0, cut));
        char log[256] = {};
        LoadResult r = load(file, body.size(), 1000, log, sizeof log - 1);
        // Refusal may come at any of three stages, depending on where the cut falls. The log is
        // checked only after a successful open, because load attaches it after that.
        ASSERT_TRUE(r.open_rc != 0 || !r.complete || r.end_rc != 0) << "cut to " << cut;
        if (r.open_rc == 0) {
            ASSERT_NE(strstr(log, "> WDB deserialization failed: "), nullptr) << "cut to " << cut << ": " << log;
        }
    }
}

// One damaged byte anywhere in a small container. The header's magic and
// format version and the whole footer are checked, so damage there is
// refused; the revision texts and the flags word only describe the file.
// The check value is a byte count, so damage inside a deflate block that
// still inflates to a whole block passes the container with other bytes:
// it must then still deliver exactly the logical length that was written.
TEST_F(Wdb, EveryByteOfASmallContainerDamaged) {
    const std::string body = make_body(2000);
    const std::string file = path("small.wdb");
    ASSERT_EQ(save(file, body), 0);
    const std::string good = read_file(file);
    const size_t foot = good.size() - 24;
    uint64_t offered = 0; // for sweep::keeps()
    for (size_t off = 0; off < good.size(); off++) {
        // One mask changes a single bit, the other inverts the whole byte.
        for (unsigned char mask : {0x01, 0xFF}) {
            if (!sweep::keeps(offered++)) continue;
            SCOPED_TRACE(testing::Message() << "offset " << off << " mask " << int(mask));
            std::string bytes = good;
            bytes[off] = static_cast<char>(bytes[off] ^ mask);
            write_file(file, bytes);
            char log[256] = {};
            LoadResult r = load(file, body.size(), 1000, log, sizeof log - 1);
            const bool refused = r.open_rc != 0 || !r.complete || r.end_rc != 0;
            // The magic is at 0 to 7 and the format version at 88 to 91. The other header bytes, 8
            // to 87 and 92 to 95, fall to the next branch and must be accepted with the body
            // intact.
            const bool checked = off < 8 || (off >= 88 && off < 92) || off >= foot;
            if (checked) {
                ASSERT_TRUE(refused);
            } else if (off < 96) {
                ASSERT_FALSE(refused);
                ASSERT_TRUE(r.data == body);
            } else if (!refused) {
                ASSERT_EQ(r.data.size(), body.size());
                // Damage that gets through must also leave no message, so a caller sees an
                // ordinary load.
                ASSERT_STREQ(log, "");
            }
        }
    }
}

TEST_F(Wdb, MissingFile) {
    EXPECT_EQ(load(path("none.wdb"), 0).open_rc, WEXIL_ENOENT);
    // The directory is missing, so the save fails at the open and nothing may be left in dir_.
    EXPECT_EQ(save(path("no/such/dir.wdb"), "x"), WEXIL_ENOENT);
    EXPECT_TRUE(list_dir().empty());
}

TEST_F(Wdb, SaveReplacesTheTargetOnlyWhenComplete) {
    const std::string file = path("db.wdb");
    const std::string old_body = make_body(3000, 1), new_body = make_body(200000, 2);
    ASSERT_EQ(save(file, old_body), 0);
    // An unusual mode, to show later that the replacement takes over the old file's permissions.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    // While a save runs the target still holds the previous container.
    wexil_io io;
    ASSERT_EQ(wexil_io_init_file(&io, file.c_str(), WEXIL_IO_FLAGS_WRITE | WEXIL_IO_FLAGS_COMPRESSED), 0);
    io.wdb_write(new_body.data(), 1, new_body.size(), &io);
    // The target and the temporary that receives the new container, both in the same directory.
    EXPECT_EQ(list_dir().size(), 2u);
    EXPECT_TRUE(load(file, old_body.size()).data == old_body);
    // Ending the stream puts the new container in place of the old one, after which the
    // temporary's name is gone.
    ASSERT_EQ(wexil_io_end(&io, nullptr), 0);
    EXPECT_EQ(list_dir(), std::vector<std::string>{"db.wdb"});
    EXPECT_TRUE(load(file, new_body.size()).data == new_body);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permissions to compare with 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A save whose writes fail reports it and leaves the previous file.
    ASSERT_EQ(wexil_io_init_file(&io, file.c_str(), WEXIL_IO_FLAGS_WRITE | WEXIL_IO_FLAGS_COMPRESSED), 0);
    // The descriptor is closed behind the FILE's back, so stdio notices only when it tries to
    // write out its buffer.
    close(fileno(io.file)); // every later write to the temporary fails
    io.wdb_write(old_body.data(), 1, old_body.size(), &io);
    EXPECT_EQ(wexil_io_end(&io, nullptr), WEXIL_EIO);
    EXPECT_EQ(list_dir(), std::vector<std::string>{"db.wdb"});
    LoadResult r = load(file, new_body.size());
    EXPECT_EQ(r.end_rc, 0);
    EXPECT_TRUE(r.data == new_body);

    // An abandoned save leaves it too.
    ASSERT_EQ(wexil_io_init_file(&io, file.c_str(), WEXIL_IO_FLAGS_WRITE | WEXIL_IO_FLAGS_COMPRESSED), 0);
    io.wdb_write(old_body.data(), 1, old_body.size(), &io);
    // Abort takes the place of wexil_io_end for this stream and removes the temporary without
    // touching the target.
    wexil_io_abort(&io);
    EXPECT_EQ(list_dir(), std::vector<std::string>{"db.wdb"});
    EXPECT_TRUE(load(file, new_body.size()).data == new_body);
}

} // namespace
