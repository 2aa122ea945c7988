// Range dump bodies loaded into a database holding the seed database's two
// types and no node. The input is the logical body (what a container holds
// between its header and its footer) and goes to the loader through a memory
// stream: no codec and no file system, so the run spends its time in the
// record loader. The container and its blocks have a harness of their own
// (wdb).
//
// A load answers 0 or a negative code and leaves whole log lines inside the
// log buffer; whatever it applied, every reference is two-way consistent,
// every list's id index matches its array and every node is found by its id;
// the database gives back every heap block it took once its nodes are
// deleted (the run reuses its databases; see empty_db). When a load returns 0, it loaded
// exactly what the body says: saving that range again and loading the saved
// body into a fresh database loads without a word, saves the same bytes and,
// for a type that saves every field it has, gives the same range hash.
#include <cstring>
#include <string>

#include "dump_seed.hpp"
#include "io/dump.hpp"
#include "mem/alloc.hpp"
#include "store/alias.hpp"
#include "store/db.hpp"
#include "wexil/wexil_error.h"

namespace {

constexpr size_t LOG_SIZES[] = {0, 1, 2, 3, 40, 512};

WexilDb *fresh_db() {
    WexilDb *db = wexil_db_create();
    FUZZ_CHECK(db != nullptr);
    dump_seed::add_types(db);
    return db;
}

// Deletes every node: a range load adds nodes, aliases and values and
// nothing else (types, the save map and the expiry queue stay as they are),
// so an emptied database is a fresh one again, except for the memory its
// pools and block table keep. That memory is what a fresh database per
// input would map and clear each time, which would cost most of the run.
void empty_db(WexilDb *db) {
    for (uint16_t t : {1, 2}) {
        WexilTypeEntry *te = wexil_get_type_by_index(db, t);
        while (WexilNode *n = wexil_min_node(te)) wexil_del_node(db, te, n);
        FUZZ_CHECK(wexil_node_count(te) == 0);
        for (uint8_t f : {6, 7})
            if (WexilAliases *a = wexil_get_aliases(te, f)) FUZZ_CHECK(wexil_alias_count(a) == 0);
    }
    FUZZ_CHECK(wexil_expire_count(&db->expire) == 0);
    // The loaders' id tables stay with a database from one load to the next;
    // an emptied one lets them go, so that what is left to count is a leak.
    node_cache_free(&db->node_cache);
}

// The two databases of the run, empty between inputs, and the count of
// heap blocks they hold when empty: every input must give back all it took.
struct Dbs {
    WexilDb *main = fresh_db(), *again = fresh_db();
    long live = 0;
    Dbs() {
        // A block table keeps its chunk once a node was in it: have it now.
        for (WexilDb *db : {main, again})
            for (uint16_t t : {1, 2}) FUZZ_CHECK(wexil_upsert_node(wexil_get_type_by_index(db, t), 1) != nullptr);
        empty_db(main);
        empty_db(again);
        live = wexil_alloc_live_blocks();
    }
};
Dbs &dbs() {
    static Dbs d;
    return d;
}

// An alias set keeps its table of chain heads by id once it has one (one
// block each), emptied or not.
long head_tables() {
    long n = 0;
    for (WexilDb *db : {dbs().main, dbs().again})
        for (uint16_t t : {1, 2}) {
            WexilTypeEntry *te = wexil_get_type_by_index(db, t);
            for (size_t i = 0; i < te->ns.nr_alias_fields; i++) n += te->aliases[i].heads != nullptr;
        }
    return n;
}

// Whether every field of the type is saved from its own side: then a range
// saved and loaded again holds all the node hashes cover.
bool saves_all(WexilTypeEntry *te) {
    WexilFieldsSchema *schema = wexil_get_fields_schema_by_te(te);
    for (unsigned f = 0; f < wexil_get_nr_fields(schema); f++) {
        WexilFieldSchema *fs = get_fs_by_fields_schema_field(schema, static_cast<uint8_t>(f));
        uint8_t t = wexil_get_fs_type(fs);
        if ((t == WEXIL_FIELD_TYPE_REFERENCE || t == WEXIL_FIELD_TYPE_REFERENCES) &&
            (wexil_get_edge_field_constraint(fs)->flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP))
            return false;
    }
    return true;
}

struct Saved {
    unsigned char *bytes = nullptr;
    size_t len = 0;
    WexilHash128 hash{};
    ~Saved() { wexil_free(bytes); }
    bool operator==(const Saved &o) const {
        return len == o.len && (len == 0 || memcmp(bytes, o.bytes, len) == 0) && hash.low == o.hash.low &&
               hash.high == o.hash.high;
    }
};

// Every node of the type: from the start of the block of its lowest id on.
void save_all(WexilDb *db, uint16_t type, Saved *out) {
    WexilTypeEntry *te = wexil_get_type_by_index(db, type);
    WexilNode *min = wexil_min_node(te);
    const uint32_t cap = wexil_get_block_capacity(te);
    const uint32_t start = min ? (wexil_get_node_id(min) - 1) / cap * cap + 1 : 1;
    FUZZ_CHECK(dump_save_range_memory(db, te, start, UINT32_MAX, &out->hash, &out->bytes, &out->len) == 0);
}

void check_reload(WexilDb *db, uint16_t type) {
    static char log[512];
    Saved first, second;
    save_all(db, type, &first);
    WexilDb *again = dbs().again;
    memset(log, 0, sizeof log);
    int rc = dump_load_range_memory(again, first.bytes, first.len, log, sizeof log);
    if (rc) fprintf(stderr, "reload: %d\n%s", rc, log);
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(log[0] == '\0');
    save_all(again, type, &second);
    if (!saves_all(wexil_get_type_by_index(db, type))) second.hash = first.hash;
    FUZZ_CHECK(first == second);
    empty_db(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FuzzErrlog log;
    dump_seed::fix_revision();
    WexilDb *db = dbs().main;
    log.prepare(LOG_SIZES[size % (sizeof LOG_SIZES / sizeof LOG_SIZES[0])]);
    // Odd sizes go through the multi-range load (as its only range), which
    // must keep the same promises.
    const void *bodies[] = {data};
    const size_t lens[] = {size};
    int rc = size % 2 ? dump_load_ranges_memory(db, bodies, lens, 1, log.buf(), log.size())
                      : dump_load_range_memory(db, data, size, log.buf(), log.size());
    FUZZ_CHECK(rc <= 0);
    log.check();
    // A refused record ends the load with a line saying why; a load that
    // returns 0 has refused nothing, so it has said nothing.
    if (rc) {
        FUZZ_CHECK(rc == WEXIL_EINVAL || rc == WEXIL_ENOMEM);
        FUZZ_CHECK(log.size() == 0 || !log.empty());
    } else {
        FUZZ_CHECK(log.empty());
    }
    // A failed load is not rolled back, but what it applied went through the
    // reference operations and must be as sound as after a successful one.
    dump_seed::check_db(db, {1, 2});
    if (rc == 0 && size >= 6) check_reload(db, static_cast<uint16_t>(data[4] | data[5] << 8));
    empty_db(db);
    FUZZ_CHECK(wexil_alloc_live_blocks() == dbs().live + head_tables());
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    dump_seed::fix_revision();
    WexilDb *db = fresh_db();
    dump_seed::populate(db);
    WexilTypeEntry *p = wexil_get_type_by_index(db, 1), *g = wexil_get_type_by_index(db, 2);
    using dump_seed::CAP;
    const struct {
        const char *name;
        WexilTypeEntry *te;
        uint32_t start, end;
    } seeds[] = {
        {"person_1", p, 1, 1},           // one node with every field kind
        {"persons_2_3", p, 2, 3},
        {"persons_block2", p, CAP + 1, 2 * CAP},
        {"groups", g, 1, CAP},
        {"empty_range", g, CAP + 1, 2 * CAP},
    };
    for (const auto &s : seeds) {
        unsigned char *bytes = nullptr;
        size_t len = 0;
        FUZZ_CHECK(dump_save_range_memory(db, s.te, s.start, s.end, nullptr, &bytes, &len) == 0);
        sink.add(s.name, bytes, len);
        wexil_free(bytes);
    }
    wexil_db_destroy(db);
}
