// Common dump bodies loaded into a fresh database. The input is the logical
// body (what a container holds between its header and its footer) and goes
// to the loader through a memory stream: no codec, no file system.
//
// A load answers 0 or a negative code and leaves whole log lines inside the
// log buffer and nothing past it; a successful one has said nothing, has
// registered every type the dump lists (findable, holding no node), and
// loaded exactly what the body says: saving the common dump again and
// loading that into a fresh database gives the same saved bytes, the types
// in the same order. The databases are destroyed without leaks.
#include <cstring>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "dump_seed.hpp"
#include "io/dump.hpp"
#include "wexil/wexil_error.h"

namespace {

// Log sizes around the edges of a line: none, a newline only, the "> " only,
// "> " and a newline, a cut message, and room for several lines.
constexpr size_t LOG_SIZES[] = {0, 1, 2, 3, 40, 512};

// The block table holds one tree head per block, used or not: a capacity of 2
// makes it 16 GiB by design, which only tests the allocator. As in the schema
// harness, small capacities in the schema section are raised, so that the run
// spends its time in the loader.
constexpr uint32_t MIN_FUZZ_CAPACITY = 65536;

// The body with its small capacities raised, and the type ids its schema
// section lists, read the way the loader reads them (as far as it gets).
void prepare(const uint8_t *data, size_t size, std::string *body, std::vector<uint16_t> *ids) {
    body->assign(reinterpret_cast<const char *>(data), size);
    ids->clear();
    if (size < 8 || load_le32(data) != 0xC850107Du) return;
    size_t pos = 8;
    for (uint32_t i = 0, n = load_le32(data + 4); i < n && pos + 6 <= size; i++) {
        const uint16_t id = load_le16(data + pos);
        const uint32_t len = load_le32(data + pos + 2);
        pos += 6;
        if (len > size - pos) break;
        ids->push_back(id);
        const uint32_t cap = len >= 4 ? load_le32(data + pos) : 0;
        if (cap >= 2 && cap < MIN_FUZZ_CAPACITY) store_le32(reinterpret_cast<uint8_t *>(&(*body)[pos]), MIN_FUZZ_CAPACITY);
        pos += len;
    }
}

struct Saved {
    unsigned char *bytes = nullptr;
    size_t len = 0;
    ~Saved() { wexil_free(bytes); }
    bool operator==(const Saved &o) const { return len == o.len && (len == 0 || memcmp(bytes, o.bytes, len) == 0); }
};

void check_reload(WexilDb *db) {
    static char log[512];
    Saved first, second;
    FUZZ_CHECK(dump_save_common_memory(db, &first.bytes, &first.len) == 0);
    WexilDb *again = wexil_db_create();
    memset(log, 0, sizeof log);
    int rc = dump_load_common_memory(again, first.bytes, first.len, log, sizeof log);
    if (rc) fprintf(stderr, "reload: %d\n%s", rc, log);
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(log[0] == '\0');
    FUZZ_CHECK(dump_save_common_memory(again, &second.bytes, &second.len) == 0);
    FUZZ_CHECK(first == second);
    wexil_db_destroy(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzErrlog log;
    static std::string body;
    static std::vector<uint16_t> ids;
    dump_seed::fix_revision();
    prepare(data, size, &body, &ids);
    log.prepare(LOG_SIZES[size % (sizeof LOG_SIZES / sizeof LOG_SIZES[0])]);

    WexilDb *db = wexil_db_create();
    FUZZ_CHECK(db != nullptr);
    int rc = dump_load_common_memory(db, body.data(), body.size(), log.buf(), log.size());
    FUZZ_CHECK(rc <= 0);
    log.check();
    if (rc == 0) {
        FUZZ_CHECK(log.empty());
        for (uint16_t id : ids) {
            WexilTypeEntry *te = wexil_get_type_by_index(db, id);
            FUZZ_CHECK(te != nullptr);
            FUZZ_CHECK(wexil_get_type_id(te) == id);
            FUZZ_CHECK(wexil_node_count(te) == 0);
            FUZZ_CHECK(wexil_get_fields_schema_by_te(te) != nullptr);
        }
        check_reload(db);
    } else {
        FUZZ_CHECK(rc == WEXIL_EINVAL || rc == WEXIL_ENOMEM);
        FUZZ_CHECK(log.size() == 0 || !log.empty());
    }
    wexil_db_destroy(db);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    dump_seed::fix_revision();
    auto add = [&](const char *name, WexilDb *db) {
        unsigned char *bytes = nullptr;
        size_t len = 0;
        FUZZ_CHECK(dump_save_common_memory(db, &bytes, &len) == 0);
        sink.add(name, bytes, len);
        wexil_free(bytes);
    };
    WexilDb *db = wexil_db_create();
    add("no_types", db);
    FUZZ_CHECK(wexil_db_create_type(db, 1, dump_seed::person().data(), dump_seed::person().size()) == 0);
    FUZZ_CHECK(wexil_expire_node(db, 1, 7, 12) == 0);
    add("one_type", db);
    wexil_db_destroy(db);

    // Registered out of id order: the dump keeps that order.
    db = wexil_db_create();
    FUZZ_CHECK(wexil_db_create_type(db, 2, dump_seed::group().data(), dump_seed::group().size()) == 0);
    FUZZ_CHECK(wexil_db_create_type(db, 1, dump_seed::person().data(), dump_seed::person().size()) == 0);
    dump_seed::populate(db);
    add("every_field_kind", db);
    wexil_db_destroy(db);
}
