// Damaged dump and history files, swept systematically: a small range dump
// (and the common dump) cut at every length and with every bit flipped; a
// range dump of several container blocks cut around its header, its footer,
// every block boundary and at a stride, with every header and footer bit and
// a seeded sample of body bits flipped; every header bit of a history log.
//
// A damaged dump must end in a negative code with a line in the error log, or
// load; either way the database must stay consistent and nothing may leak.
// The body is raw DEFLATE without a checksum, so some body damage loads
// without an error: each sweep prints how much, and whether the loaded
// content then differs from what was saved.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cinttypes>
#include <set>

#include "io/wdb.hpp"
#include "reliability_util.hpp"

namespace {

using namespace rel;

struct Sample {
    std::string common, range;
    WexilHash128 hash{};
    std::vector<size_t> block_ends; // file offsets where each compressed block ends
};

// Offsets of the compressed block ends of a container, found by inflating
// the body block by block as the reader does.
std::vector<size_t> block_ends(const std::string &file) {
    std::vector<size_t> ends;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> out(ZBLOCK_BUF_SIZE);
    size_t off = WDB_HEADER_SIZE, end = file.size() - WDB_FOOTER_SIZE;
    while (off < end) {
        size_t used = 0;
        if (libdeflate_decompress_ex(d, file.data() + off, end - off, out.data(), out.size(), &used, nullptr) !=
            LIBDEFLATE_SUCCESS)
            break;
        off += used;
        ends.push_back(off);
    }
    libdeflate_free_decompressor(d);
    return ends;
}

Sample make_sample(uint32_t persons, uint32_t groups, size_t name_len) {
    Sample s;
    ScratchDir dir;
    WexilDb *db = wexil_db_create();
    add_graph_types(db);
    build_graph(db, persons, groups, name_len, 1);
    EXPECT_EQ(wexil_dump_save_common(db, dir.path("common").c_str()), 0);
    EXPECT_EQ(wexil_dump_save_range(db, wexil_get_type_by_index(db, PERSON), dir.path("range").c_str(), 1, CAP,
                                    &s.hash),
              0);
    wexil_db_destroy(db);
    s.common = read_file(dir.path("common"));
    s.range = read_file(dir.path("range"));
    s.block_ends = block_ends(s.range);
    return s;
}

struct Tally {
    std::string name;
    size_t cases = 0, refused = 0, same = 0, changed = 0;
    void print() const {
        printf("[sweep] %s: %zu cases, %zu refused, %zu loaded unchanged, %zu loaded with other content (%.2f%%)\n",
               name.c_str(), cases, refused, same, changed, cases ? 100.0 * double(changed) / double(cases) : 0.0);
    }
};

class Corruption : public testing::Test {
protected:
    void SetUp() override { saved_versions_ = wexil_db_version_info; }
    void TearDown() override { wexil_db_version_info = saved_versions_; }

    static const Sample &small() {
        static const Sample s = make_sample(6, 3, 24);
        return s;
    }
    // More than 1 MiB of body: two container blocks.
    static const Sample &large() {
        static const Sample s = make_sample(1250, 40, 700);
        return s;
    }

    // Loads the good common dump and then `bytes` as the range dump into a
    // fresh database, and classifies the outcome.
    void try_range(const Sample &s, const std::string &bytes, Tally &t, const std::string &what) {
        if (!sweep::keeps(case_++)) return;
        ASSERT_TRUE(write_file(dir_.path("bad"), bytes));
        if (s.common != last_common_) {
            ASSERT_TRUE(write_file(dir_.path("common"), s.common));
            last_common_ = s.common;
        }
        SCOPED_TRACE(what);
        const int64_t before = thread_live_bytes();
        {
            WexilDb *db = wexil_db_create();
            Load c = load(wexil_dump_load_common, db, dir_.path("common"));
            ASSERT_EQ(c.rc, 0) << c.log;
            Load l = load(wexil_dump_load_range, db, dir_.path("bad"));
            classify(db, l, s.hash, t);
            ASSERT_NO_FATAL_FAILURE(check_db(db, {PERSON, GROUP}));
            wexil_db_destroy(db);
        }
        ASSERT_EQ(thread_live_bytes(), before) << "leak";
    }

    // Loads `bytes` as the common dump, then the good range dump over it.
    void try_common(const Sample &s, const std::string &bytes, Tally &t, const std::string &what) {
        if (!sweep::keeps(case_++)) return;
        ASSERT_TRUE(write_file(dir_.path("bad"), bytes));
        ASSERT_TRUE(write_file(dir_.path("range"), s.range));
        last_common_.clear();
        SCOPED_TRACE(what);
        const int64_t before = thread_live_bytes();
        {
            WexilDb *db = wexil_db_create();
            Load c = load(wexil_dump_load_common, db, dir_.path("bad"));
            if (c.rc == 0) {
                Load l = load(wexil_dump_load_range, db, dir_.path("range"));
                classify(db, l, s.hash, t);
            } else {
                classify(db, c, s.hash, t);
            }
            ASSERT_NO_FATAL_FAILURE(check_db(db, {PERSON, GROUP}));
            wexil_db_destroy(db);
        }
        ASSERT_EQ(thread_live_bytes(), before) << "leak";
    }

    static void classify(WexilDb *db, const Load &l, WexilHash128 good, Tally &t) {
        t.cases++;
        if (l.rc != 0) {
            ASSERT_LT(l.rc, 0);
            ASSERT_NE(l.log, "") << "refused without a log line, rc " << l.rc;
            t.refused++;
            return;
        }
        WexilTypeEntry *te = wexil_get_type_by_index(db, PERSON);
        if (te && same(wexil_node_hash_range(db, te, 1, CAP), good))
            t.same++;
        else
            t.changed++;
    }

    static std::string flipped(const std::string &s, size_t bit) {
        std::string b = s;
        b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1u << (bit % 8)));
        return b;
    }

    ScratchDir dir_;
    std::string last_common_;
    uint64_t case_ = 0; // cases offered so far, for sweep::keeps()
    wexil_db_version_info_t saved_versions_;
};

TEST_F(Corruption, SmallDumpsCutAtEveryLength) {
    const Sample &s = small();
    ASSERT_EQ(s.block_ends.size(), 1u);
    Tally range{"small range dump, every cut"}, common{"common dump, every cut"};
    for (size_t len = 0; len < s.range.size(); len++) {
        ASSERT_NO_FATAL_FAILURE(try_range(s, s.range.substr(0, len), range, "cut " + std::to_string(len)));
    }
    for (size_t len = 0; len < s.common.size(); len++) {
        ASSERT_NO_FATAL_FAILURE(try_common(s, s.common.substr(0, len), common, "cut " + std::to_string(len)));
    }
    // A cut always shows: the byte count or the footer no longer fits.
    EXPECT_EQ(range.refused, range.cases);
    EXPECT_EQ(common.refused, common.cases);
    range.print();
    common.print();
}

// Every header and footer bit of both small dumps; a seeded sample of their
// body bits (every one with WEXIL_LONG_TESTS=1).
TEST_F(Corruption, SmallDumpsWithBitsFlipped) {
    const Sample &s = small();
    Tally header{"small dumps, header bits"}, footer{"small dumps, footer bits"}, body{"small range dump, body bits"},
        cbody{"common dump, body bits"};
    Rng rng(77);
    for (const std::string *file : {&s.range, &s.common}) {
        const size_t foot = file->size() - WDB_FOOTER_SIZE;
        for (size_t bit = 0; bit < file->size() * 8; bit++) {
            const size_t off = bit / 8;
            const bool edge = off < WDB_HEADER_SIZE || off >= foot;
            if (!edge && !long_tests() && !rng.chance(15)) continue;
            Tally &t = off < WDB_HEADER_SIZE ? header : off >= foot ? footer : file == &s.range ? body : cbody;
            std::string what = "bit " + std::to_string(bit);
            if (file == &s.range) {
                ASSERT_NO_FATAL_FAILURE(try_range(s, flipped(*file, bit), t, what));
            } else {
                ASSERT_NO_FATAL_FAILURE(try_common(s, flipped(*file, bit), t, what));
            }
        }
    }
    // The footer is checked whole; of the header only the revision texts and
    // the flags word are descriptive (a cleared compression flag is refused
    // by the dump reader, which reads the body as compressed).
    EXPECT_EQ(footer.refused, footer.cases);
    EXPECT_EQ(header.changed, 0u);
    for (const Tally *t : {&header, &footer, &body, &cbody}) t->print();
}

TEST_F(Corruption, LargeDumpCutAroundItsParts) {
    const Sample &s = large();
    ASSERT_GE(s.block_ends.size(), 2u);
    ASSERT_EQ(s.block_ends.back(), s.range.size() - WDB_FOOTER_SIZE);
    std::set<size_t> cuts;
    for (size_t i = 0; i <= WDB_HEADER_SIZE + 64; i++) cuts.insert(i);
    for (size_t i = s.range.size() - WDB_FOOTER_SIZE - 64; i < s.range.size(); i++) cuts.insert(i);
    for (size_t end : s.block_ends)
        for (size_t i = end - 64; i <= end + 64 && i < s.range.size(); i++) cuts.insert(i);
    const size_t stride = s.range.size() / (long_tests() ? 2000 : 100);
    for (size_t i = 0; i < s.range.size(); i += stride) cuts.insert(i);
    Tally t{"large range dump, cuts"};
    for (size_t len : cuts) {
        ASSERT_NO_FATAL_FAILURE(try_range(s, s.range.substr(0, len), t, "cut " + std::to_string(len)));
    }
    EXPECT_EQ(t.refused, t.cases);
    t.print();
}

// Every header and footer bit of the large dump, in three parts that can
// run side by side: the checked header words, the revision texts, the footer.
class LargeDumpBits : public Corruption, public testing::WithParamInterface<int> {};

TEST_P(LargeDumpBits, HeaderAndFooter) {
    const Sample &s = large();
    const size_t foot = s.range.size() - WDB_FOOTER_SIZE;
    struct Part {
        const char *name;
        std::vector<std::pair<size_t, size_t>> spans; // byte offsets [from, to)
        bool all_refused;
    };
    const Part parts[] = {
        {"large range dump, magic, format and flags bits", {{0, 8}, {88, 96}}, false},
        {"large range dump, revision bits", {{8, 88}}, false},
        {"large range dump, footer bits", {{foot, s.range.size()}}, true},
    };
    const Part &part = parts[GetParam()];
    Tally t{part.name};
    for (auto [from, to] : part.spans)
        for (size_t bit = from * 8; bit < to * 8; bit++) {
            ASSERT_NO_FATAL_FAILURE(try_range(s, flipped(s.range, bit), t, "bit " + std::to_string(bit)));
        }
    if (part.all_refused) {
        EXPECT_EQ(t.refused, t.cases);
    }
    EXPECT_EQ(t.changed, 0u);
    t.print();
}
INSTANTIATE_TEST_SUITE_P(Parts, LargeDumpBits, testing::Values(0, 1, 2));

TEST_F(Corruption, LargeDumpBodyBitSample) {
    const Sample &s = large();
    const size_t body_bits = (s.range.size() - WDB_HEADER_SIZE - WDB_FOOTER_SIZE) * 8;
    Rng rng(20240611);
    Tally t{"large range dump, sampled body bits"};
    // A flip next to each block boundary, then random ones.
    std::vector<size_t> bits;
    for (size_t end : s.block_ends) bits.push_back((end - 1) * 8 + rng.below(8));
    for (int i = 0, n = long_tests() ? 3000 : 150; i < n; i++) bits.push_back(WDB_HEADER_SIZE * 8 + rng.below(body_bits));
    for (size_t bit : bits) {
        ASSERT_NO_FATAL_FAILURE(try_range(s, flipped(s.range, bit), t, "bit " + std::to_string(bit)));
    }
    t.print();
}

// ---- History logs ---------------------------------------------------------------

class HistoryCorruption : public testing::Test {
protected:
    static constexpr size_t BSIZE = 32;
    static constexpr size_t RECORD = WEXIL_HISTORY_RECORD_HEADER_SIZE + BSIZE;

    void SetUp() override {
        file_ = dir_.path("log");
        WexilHistory *h = nullptr;
        ASSERT_EQ(wexil_history_create(file_.c_str(), BSIZE, &h), 0);
        uint8_t data[BSIZE];
        for (uint32_t i = 0; i < NR; i++) {
            memset(data, int(i), sizeof data);
            wexil_history_append(h, 10 * int64_t(i), i + 1, data);
        }
        ASSERT_EQ(wexil_history_fsync(h), 0);
        wexil_history_destroy(h);
        good_ = read_file(file_);
        ASSERT_EQ(good_.size(), WEXIL_HISTORY_HEADER_SIZE + NR * RECORD);
    }

    // Opens the file as it is now: the code, and the records it then holds.
    int open(size_t *records) {
        WexilHistory *h = nullptr;
        int rc = wexil_history_create(file_.c_str(), BSIZE, &h);
        *records = 0;
        if (rc) {
            EXPECT_EQ(h, nullptr);
            return rc;
        }
        size_t size = 0;
        void *buf = wexil_history_find_range(h, INT64_MIN, INT64_MAX, &size);
        if (buf) *records = size / RECORD;
        wexil_history_free_range(buf);
        wexil_history_destroy(h);
        return 0;
    }

    static constexpr uint32_t NR = 5;
    ScratchDir dir_;
    std::string file_, good_;
};

TEST_F(HistoryCorruption, EveryHeaderBitIsRefused) {
    for (size_t bit = 0; bit < WEXIL_HISTORY_HEADER_SIZE * 8; bit++) {
        std::string b = good_;
        b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1u << (bit % 8)));
        ASSERT_TRUE(write_file(file_, b));
        size_t records;
        int rc = open(&records);
        EXPECT_EQ(rc, WEXIL_EINVAL) << "bit " << bit;
        // A refused open leaves the file as it was.
        EXPECT_EQ(read_file(file_), b) << "bit " << bit;
    }
}

// A cut inside the header is refused; a cut inside the records drops the
// incomplete last one and keeps every whole record before it.
TEST_F(HistoryCorruption, EveryCut) {
    for (size_t len = 1; len < good_.size(); len++) {
        ASSERT_TRUE(write_file(file_, good_.substr(0, len)));
        size_t records;
        int rc = open(&records);
        if (len < WEXIL_HISTORY_HEADER_SIZE) {
            EXPECT_EQ(rc, WEXIL_EIO) << len;
            continue;
        }
        ASSERT_EQ(rc, 0) << len;
        const size_t whole = (len - WEXIL_HISTORY_HEADER_SIZE) / RECORD;
        EXPECT_EQ(records, whole) << len;
        EXPECT_EQ(read_file(file_), good_.substr(0, WEXIL_HISTORY_HEADER_SIZE + whole * RECORD)) << len;
    }
}

} // namespace
