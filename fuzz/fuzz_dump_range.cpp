// Range dump files loaded over a fixed common dump (the seed database's two
// types). A load answers 0 or a negative code and leaves whole log lines
// inside the log buffer; whatever it applied, every reference is two-way
// consistent, every list's id index matches its array and every node is
// found by its id; the database is destroyed without leaks.
//
// The container deflates its body, so byte mutations of the file seldom
// reach the records: wdb_mutator.hpp mutates the logical body instead.
#include <cstring>
#include <string>

#include "deflate/deflate.hpp"
#include "dump_seed.hpp"
#include "io/wdb.hpp"
#include "wdb_mutator.hpp"
#include "wexil/wexil_error.h"

namespace {

constexpr size_t LOG_SIZES[] = {0, 1, 2, 3, 40, 512};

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
        FUZZ_CHECK(!bytes.empty());
        file.set(bytes.data(), bytes.size());
        made = true;
    }
    return file.path();
}

} // namespace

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
