// Common dump files loaded into a fresh database. A load answers 0 or a
// negative code and leaves whole log lines inside the log buffer and nothing
// past it; a successful one has registered every type the dump lists, each
// findable and holding no node, and the database is destroyed without leaks.
#include <vector>

#include "dump_seed.hpp"
#include "io/io.hpp"
#include "wdb_mutator.hpp"
#include "wexil/wexil_error.h"

namespace {

// Log sizes around the edges of a line: none, a newline only, the "> " only,
// "> " and a newline, a cut message, and room for several lines.
constexpr size_t LOG_SIZES[] = {0, 1, 2, 3, 40, 512};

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
    const std::string &path = file.set(data, size);
    log.prepare(LOG_SIZES[size % (sizeof LOG_SIZES / sizeof LOG_SIZES[0])]);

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
