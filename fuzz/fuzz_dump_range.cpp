// Range dump files loaded over a fixed common dump (the seed database's two
// types). A load answers 0 or a negative code and leaves whole log lines
// inside the log buffer; whatever it applied, every reference is two-way
// consistent, every list's id index matches its array and every node is
// found by its id; the database is destroyed without leaks.
//
// The container deflates its body, so byte mutations of the file seldom
// reach the records: the custom mutator inflates the body of a sound
// container, mutates the logical bytes and deflates them into a sound
// container again.
#include <cstring>
#include <string>

#include "deflate/deflate.hpp"
#include "dump_seed.hpp"
#include "io/wdb.hpp"
#include "wexil/wexil_error.h"

// Weak: the seed writer links the harness without libFuzzer and never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size) __attribute__((weak));

namespace {

constexpr size_t LOG_SIZES[] = {0, 1, 2, 3, 40, 512};
// Logical bodies the mutator works on; larger ones are mutated as raw bytes.
constexpr size_t MAX_BODY = 4 * ZBLOCK_BUF_SIZE;

// The common dump every range is loaded over, saved once per process.
const std::string &common_path() {
    static FuzzMemFile file("dump_range_common");
    static bool made = false;
    if (!made) {
        dump_seed::fix_revision();
        WexilDb *db = wexil_db_create();
        dump_seed::add_types(db);
        dump_seed::populate(db);
        dump_seed::TempDir dir;
        FUZZ_CHECK(wexil_dump_save_common(db, dir.path("common").c_str()) == 0);
        wexil_db_destroy(db);
        std::string bytes = dump_seed::read_file(dir.path("common"));
        file.set(bytes.data(), bytes.size());
        made = true;
    }
    return file.path();
}

uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The logical body of a sound compressed container, or false.
bool inflate_body(const uint8_t *data, size_t size, std::string *body) {
    if (size < WDB_HEADER_SIZE + WDB_FOOTER_SIZE) return false;
    if (memcmp(data, WDB_MAGIC_START, 8) || !(data[92] == 0 && data[93] == 1)) return false;
    const uint8_t *foot = data + size - WDB_FOOTER_SIZE;
    if (memcmp(foot, WDB_MAGIC_END, 8) || le64(foot + 16) != 0) return false;
    uint64_t count = le64(foot + 8);
    if (count < 104 || count - 104 > MAX_BODY) return false;
    const size_t len = static_cast<size_t>(count - 104);
    static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    const uint8_t *in = data + WDB_HEADER_SIZE;
    size_t in_left = size - WDB_HEADER_SIZE - WDB_FOOTER_SIZE;
    body->assign((len + ZBLOCK_BUF_SIZE - 1) / ZBLOCK_BUF_SIZE * ZBLOCK_BUF_SIZE, '\0');
    for (size_t off = 0; off < len; off += ZBLOCK_BUF_SIZE) {
        size_t used = 0;
        if (libdeflate_decompress_ex(d, in, in_left, &(*body)[off], ZBLOCK_BUF_SIZE, &used, nullptr) !=
            LIBDEFLATE_SUCCESS)
            return false;
        in += used;
        in_left -= used;
    }
    if (in_left) return false;
    body->resize(len);
    return true;
}

// Header, body deflated block by block as the writer does, footer; 0 when it
// does not fit in max_size.
size_t deflate_container(const uint8_t *header, const uint8_t *body, size_t len, uint8_t *out,
                         size_t max_size) {
    static libdeflate_compressor *c = libdeflate_alloc_compressor(WDB_COMPRESSION_LEVEL);
    static std::string block(ZBLOCK_BUF_SIZE, '\0');
    if (max_size < WDB_HEADER_SIZE + WDB_FOOTER_SIZE) return 0;
    memcpy(out, header, WDB_HEADER_SIZE);
    size_t pos = WDB_HEADER_SIZE;
    for (size_t off = 0; off < len; off += ZBLOCK_BUF_SIZE) {
        size_t n = std::min(ZBLOCK_BUF_SIZE, len - off);
        memcpy(block.data(), body + off, n);
        memset(block.data() + n, 0, ZBLOCK_BUF_SIZE - n);
        size_t room = max_size - WDB_FOOTER_SIZE - pos;
        size_t z = libdeflate_compress(c, block.data(), ZBLOCK_BUF_SIZE, out + pos, room);
        if (z == 0) return 0;
        pos += z;
    }
    memcpy(out + pos, WDB_MAGIC_END, 8);
    put_le64(out + pos + 8, static_cast<uint64_t>(len) + 104);
    put_le64(out + pos + 16, 0);
    return pos + WDB_FOOTER_SIZE;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    static std::string body;
    // Now and then a raw mutation, so that damaged containers are tried too.
    if (seed % 16 != 0 && inflate_body(data, size, &body)) {
        const size_t len = body.size();
        const size_t cap = std::min(MAX_BODY, len + len / 4 + 64);
        body.resize(cap);
        size_t n = LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(body.data()), len, cap);
        static std::string out;
        out.resize(max_size);
        size_t n_out = deflate_container(data, reinterpret_cast<const uint8_t *>(body.data()), n,
                                         reinterpret_cast<uint8_t *>(out.data()), max_size);
        if (n_out) {
            memcpy(data, out.data(), n_out);
            return n_out;
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzMemFile file("dump_range");
    static FuzzErrlog log;
    const std::string &common = common_path();
    WexilDb *db = wexil_db_create();
    FUZZ_CHECK(db != nullptr);
    FUZZ_CHECK(wexil_dump_load_common(db, common.c_str(), nullptr, 0) == 0);

    const std::string &path = file.set(data, size);
    log.prepare(LOG_SIZES[size % (sizeof LOG_SIZES / sizeof LOG_SIZES[0])]);
    int rc = wexil_dump_load_range(db, path.c_str(), log.buf(), log.size());
    FUZZ_CHECK(rc <= 0);
    log.check();
    if (rc)
        FUZZ_CHECK(rc == WEXIL_EINVAL || rc == WEXIL_ENOTSUP || rc == WEXIL_ENOMEM || rc == WEXIL_EIO ||
                   rc == WEXIL_ENOBUFS || rc == WEXIL_ENOENT || rc == WEXIL_EEXIST || rc == WEXIL_EINTYPE);
    // A failed load is not rolled back, but what it applied went through the
    // reference operations and must be as sound as after a successful one.
    dump_seed::check_db(db, {1, 2});
    wexil_db_destroy(db);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    dump_seed::fix_revision();
    WexilDb *db = wexil_db_create();
    dump_seed::add_types(db);
    dump_seed::populate(db);
    WexilTypeEntry *p = wexil_get_type_by_index(db, 1), *g = wexil_get_type_by_index(db, 2);
    using dump_seed::CAP;
    FUZZ_CHECK(wexil_dump_save_range(db, p, sink.path("persons_block1").c_str(), 1, CAP, nullptr) == 0);
    FUZZ_CHECK(wexil_dump_save_range(db, p, sink.path("persons_block2").c_str(), CAP + 1, 2 * CAP, nullptr) == 0);
    FUZZ_CHECK(wexil_dump_save_range(db, g, sink.path("groups").c_str(), 1, CAP, nullptr) == 0);
    FUZZ_CHECK(wexil_dump_save_range(db, g, sink.path("empty_range").c_str(), CAP + 1, 2 * CAP, nullptr) == 0);
    wexil_db_destroy(db);
}
