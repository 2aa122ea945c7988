// Common dump files loaded into a fresh database. A load answers 0 or a
// negative code and leaves whole log lines inside the log buffer and nothing
// past it; a successful one has registered every type the dump lists, each
// findable and holding no node, and the database is destroyed without leaks.
#include <vector>

#include "dump_seed.hpp"
#include "base/common.hpp"
#include "io/io.hpp"
#include "wdb_mutator.hpp"
#include "wexil/wexil_error.h"

namespace {

// Log sizes around the edges of a line: none, a newline only, the "> " only,
// "> " and a newline, a cut message, and room for several lines.
constexpr size_t LOG_SIZES[] = {0, 1, 2, 3, 40, 512};

// The block table holds one tree head per block, used or not: a capacity of 2
// makes it 16 GiB by design, which only tests the allocator. As in the schema
// harness, small capacities in the schema section are raised, here inside the
// deflated blocks the loader will read (whatever the footer says), so that the
// run spends its time in the loader.
constexpr uint32_t MIN_FUZZ_CAPACITY = 65536;

const std::string &raise_capacities(const uint8_t *data, size_t size, std::string *out) {
    static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    static libdeflate_compressor *c = libdeflate_alloc_compressor(WDB_COMPRESSION_LEVEL);
    static std::string body;
    out->assign(reinterpret_cast<const char *>(data), size);
    if (size < WDB_HEADER_SIZE + WDB_FOOTER_SIZE) return *out;
    // The blocks the loader inflates: from the header up to the footer.
    const uint8_t *in = data + WDB_HEADER_SIZE;
    size_t left = size - WDB_HEADER_SIZE - WDB_FOOTER_SIZE, used_total = 0;
    body.clear();
    while (left && body.size() < wdb_mutator::MAX_BODY) {
        const size_t off = body.size();
        body.resize(off + ZBLOCK_BUF_SIZE);
        size_t used = 0;
        if (libdeflate_decompress_ex(d, in, left, &body[off], ZBLOCK_BUF_SIZE, &used, nullptr) !=
            LIBDEFLATE_SUCCESS) {
            body.resize(off);
            break;
        }
        in += used;
        left -= used;
        used_total += used;
    }
    if (body.size() < 8 || load_le32(body.data()) != 0xC850107Du) return *out;
    bool changed = false;
    size_t pos = 8;
    for (uint32_t i = 0, n = load_le32(body.data() + 4); i < n && pos + 6 <= body.size(); i++) {
        const uint32_t len = load_le32(body.data() + pos + 2);
        pos += 6;
        if (len > body.size() - pos) break;
        const uint32_t cap = len >= 4 ? load_le32(body.data() + pos) : 0;
        if (cap >= 2 && cap < MIN_FUZZ_CAPACITY) {
            store_le32(&body[pos], MIN_FUZZ_CAPACITY);
            changed = true;
        }
        pos += len;
    }
    if (!changed) return *out;
    std::string blocks;
    for (size_t off = 0; off < body.size(); off += ZBLOCK_BUF_SIZE) {
        const size_t at = blocks.size();
        blocks.resize(at + libdeflate_compress_bound(c, ZBLOCK_BUF_SIZE));
        const size_t z = libdeflate_compress(c, body.data() + off, ZBLOCK_BUF_SIZE, &blocks[at], blocks.size() - at);
        FUZZ_CHECK(z != 0);
        blocks.resize(at + z);
    }
    out->assign(reinterpret_cast<const char *>(data), WDB_HEADER_SIZE);
    *out += blocks;
    out->append(reinterpret_cast<const char *>(data) + WDB_HEADER_SIZE + used_total,
                size - WDB_HEADER_SIZE - used_total);
    return *out;
}

// The type ids the schema section lists, read the way the loader reads them;
// empty when the body does not get that far.
std::vector<uint16_t> listed_types(const std::string &path) {
    std::vector<uint16_t> ids;
    wexil_io io;
    if (wexil_io_init_file(&io, path.c_str(), WEXIL_IO_FLAGS_READ | WEXIL_IO_FLAGS_COMPRESSED)) return ids;
    uint32_t head[2];
    if (io.wdb_read(head, 4, 2, &io) == 2 && head[0] == 0xC850107Du) {
        static char skip[4096];
        for (uint32_t i = 0; i < head[1]; i++) {
            uint16_t id;
            uint32_t len;
            if (io.wdb_read(&id, 2, 1, &io) != 1 || io.wdb_read(&len, 4, 1, &io) != 1) break;
            if (len > wexil_io_read_bound(&io)) break;
            ids.push_back(id);
            for (uint32_t left = len; left;) {
                size_t n = left < sizeof skip ? left : sizeof skip;
                if (io.wdb_read(skip, 1, n, &io) != n) break;
                left -= static_cast<uint32_t>(n);
            }
        }
    }
    wexil_io_abort(&io);
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzMemFile file("dump_common");
    static FuzzErrlog log;
    static std::string bytes;
    raise_capacities(data, size, &bytes);
    const std::string &path = file.set(bytes.data(), bytes.size());
    log.prepare(LOG_SIZES[size % (sizeof LOG_SIZES / sizeof LOG_SIZES[0])]);
    data = reinterpret_cast<const uint8_t *>(bytes.data());
    size = bytes.size();

    WexilDb *db = wexil_db_create();
    FUZZ_CHECK(db != nullptr);
    int rc = wexil_dump_load_common(db, path.c_str(), log.buf(), log.size());
    FUZZ_CHECK(rc <= 0);
    log.check();
    if (rc == 0) {
        for (uint16_t id : listed_types(path)) {
            WexilTypeEntry *te = wexil_get_type_by_index(db, id);
            FUZZ_CHECK(te != nullptr);
            FUZZ_CHECK(wexil_get_type_id(te) == id);
            FUZZ_CHECK(wexil_node_count(te) == 0);
            FUZZ_CHECK(wexil_get_fields_schema_by_te(te) != nullptr);
        }
    } else {
        FUZZ_CHECK(rc == WEXIL_EINVAL || rc == WEXIL_ENOTSUP || rc == WEXIL_ENOMEM || rc == WEXIL_EIO ||
                   rc == WEXIL_ENOBUFS);
    }
    wexil_db_destroy(db);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    dump_seed::fix_revision();
    WexilDb *db = wexil_db_create();
    FUZZ_CHECK(wexil_dump_save_common(db, sink.path("no_types").c_str()) == 0);
    FUZZ_CHECK(wexil_db_create_type(db, 1, dump_seed::person().data(), dump_seed::person().size()) == 0);
    FUZZ_CHECK(wexil_expire_node(db, 1, 7, 12) == 0);
    FUZZ_CHECK(wexil_dump_save_common(db, sink.path("one_type").c_str()) == 0);
    wexil_db_destroy(db);

    db = wexil_db_create();
    dump_seed::add_types(db);
    dump_seed::populate(db);
    FUZZ_CHECK(wexil_dump_save_common(db, sink.path("every_field_kind").c_str()) == 0);
    wexil_db_destroy(db);
}
