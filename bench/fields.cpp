// Setting four fields of every node (an 8-byte micro buffer, a 16-byte fixed
// string, a mutable string, a weak reference) against appending the same
// bytes to a std::vector<uint8_t> per node, and against an SQLite UPDATE of a
// row per node, at 10^4 to 10^7 nodes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "peers.hpp"
#include "ratio.hpp"
#include "wexil/wexil_db.h"
#include "wexil/wexil_fields.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_string.h"

namespace {

// Blocks of 65536 ids; all four fields fixed (storage from creation):
// micro buffer of 8, string fixed at 16, mutable string, weak reference.
const uint8_t kSchema[] = {0x00, 0x00, 0x01, 0x00, 4, 4,
                           WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0,
                           WEXIL_FIELD_TYPE_STRING, 16,
                           WEXIL_FIELD_TYPE_STRING, 0,
                           WEXIL_FIELD_TYPE_WEAK_REFERENCE, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr size_t kFixedWire = 16;   // 2 marker bytes, 10 payload, CRC
constexpr size_t kMutableWire = 24; // 2 marker bytes, 18 payload, CRC
constexpr size_t kVariants = 1024;  // distinct values, taken in turn

// The values both sides write: wire forms with their CRCs, computed once.
struct Values {
    uint64_t mb[kVariants];
    uint8_t fixed[kVariants][kFixedWire];
    uint8_t mut[kVariants][kMutableWire];
    uint32_t weak[kVariants];

    Values() {
        std::mt19937_64 rng(5);
        for (size_t i = 0; i < kVariants; i++) {
            mb[i] = rng();
            wire(fixed[i], kFixedWire, rng);
            wire(mut[i], kMutableWire, rng);
            weak[i] = static_cast<uint32_t>(1 + rng() % 1000000);
        }
    }
    static void wire(uint8_t *w, size_t len, std::mt19937_64 &rng) {
        w[0] = 0;
        w[1] = 0;
        for (size_t k = 2; k < len - 4; k++) w[k] = static_cast<uint8_t>('a' + rng() % 26);
        const uint32_t crc = crc32c(0, w, len - 4);
        memcpy(w + len - 4, &crc, 4);
    }
};

const Values &values() {
    static const Values v;
    return v;
}

struct Engine {
    WexilDb *db = nullptr;
    WexilTypeEntry *te = nullptr;
    const WexilFieldSchema *fs[4] = {};
    std::vector<WexilNode *> nodes;
    size_t i = 0;
    int rc = 0;

    void open(uint32_t n) {
        db = wexil_db_create();
        if (!db || wexil_db_create_type(db, 1, kSchema, sizeof kSchema) != 0) abort();
        te = wexil_get_type_by_index(db, 1);
        for (uint8_t f = 0; f < 4; f++) fs[f] = wexil_get_fs_by_te_field(te, f);
        nodes.resize(n);
        for (uint32_t id = 1; id <= n; id++) nodes[id - 1] = wexil_upsert_node(te, id);
        i = 0;
    }
    void close() {
        wbench::check(rc == 0, "a field set failed");
        wexil_db_destroy(db);
        db = nullptr;
    }
    void set_next() {
        const Values &v = values();
        const size_t k = i & (kVariants - 1);
        WexilNode *node = nodes[i++];
        rc |= wexil_fields_set(db, node, fs[0], &v.mb[k], 8);
        rc |= wexil_fields_set(db, node, fs[1], v.fixed[k], kFixedWire);
        rc |= wexil_fields_set(db, node, fs[2], v.mut[k], kMutableWire);
        rc |= wexil_fields_set(db, node, fs[3], &v.weak[k], 4);
    }
    ~Engine() {
        if (db) wexil_db_destroy(db);
    }
};

wbench::Side engine_side(uint32_t n) {
    auto e = std::make_shared<Engine>();
    wbench::Side s = wbench::op("wexil", [e] { e->set_next(); });
    s.with_before([e, n] { e->open(n); }).with_after([e] { e->close(); });
    return s;
}

// The side against SQLite. The SQLite rows are made once and every batch
// after the first replaces the values that the one before wrote, so the engine
// likewise keeps one database: its first batch gives the nodes their values,
// every later one replaces them.
wbench::Side engine_replace_side(uint32_t n) {
    auto e = std::make_shared<Engine>();
    e->open(n);
    wbench::Side s = wbench::op("wexil", [e] { e->set_next(); });
    s.with_before([e] { e->i = 0; }).with_after([e] { wbench::check(e->rc == 0, "a field set failed"); });
    return s;
}

// A fresh empty vector per node; the four values appended one by one.
wbench::Side vector_side(uint32_t n) {
    struct St {
        std::vector<std::vector<uint8_t>> nodes;
        size_t i = 0;
    };
    auto st = std::make_shared<St>();
    wbench::Side s = wbench::op("std::vector<uint8_t> append", [st] {
        const Values &v = values();
        const size_t k = st->i & (kVariants - 1);
        std::vector<uint8_t> &b = st->nodes[st->i++];
        const auto *mb = reinterpret_cast<const uint8_t *>(&v.mb[k]);
        const auto *weak = reinterpret_cast<const uint8_t *>(&v.weak[k]);
        b.insert(b.end(), mb, mb + 8);
        b.insert(b.end(), v.fixed[k], v.fixed[k] + kFixedWire);
        b.insert(b.end(), v.mut[k], v.mut[k] + kMutableWire);
        b.insert(b.end(), weak, weak + 4);
        benchmark::DoNotOptimize(b.data());
    });
    s.with_before([st, n] {
         st->nodes.clear();
         st->nodes.resize(n);
         st->i = 0;
     }).with_after([st] { st->nodes = {}; });
    return s;
}

// One row per node, made once; every batch updates all rows in one
// transaction with a prepared statement.
wbench::Side sqlite_side(uint32_t n) {
    struct St {
        wbench::Sqlite q;
        sqlite3_stmt *update = nullptr, *begin = nullptr, *commit = nullptr;
        uint32_t n = 0, i = 0;
        ~St() {
            sqlite3_finalize(update);
            sqlite3_finalize(begin);
            sqlite3_finalize(commit);
        }
    };
    auto st = std::make_shared<St>();
    st->n = n;
    st->q.exec("CREATE TABLE node(id INTEGER PRIMARY KEY, mb BLOB, fs BLOB, ms BLOB, wr INTEGER)");
    st->q.exec("BEGIN");
    sqlite3_stmt *ins = st->q.prepare("INSERT INTO node(id) VALUES(?1)");
    for (uint32_t id = 1; id <= n; id++) {
        sqlite3_bind_int64(ins, 1, id);
        wbench::Sqlite::run(ins);
    }
    sqlite3_finalize(ins);
    st->q.exec("COMMIT");
    st->update = st->q.prepare("UPDATE node SET mb = ?1, fs = ?2, ms = ?3, wr = ?4 WHERE id = ?5");
    st->begin = st->q.prepare("BEGIN");
    st->commit = st->q.prepare("COMMIT");
    wbench::Side s = wbench::op("SQLite UPDATE", [st] {
        const Values &v = values();
        if (st->i == 0) wbench::Sqlite::run(st->begin);
        const size_t k = st->i & (kVariants - 1);
        sqlite3_bind_blob(st->update, 1, &v.mb[k], 8, SQLITE_STATIC);
        sqlite3_bind_blob(st->update, 2, v.fixed[k], kFixedWire, SQLITE_STATIC);
        sqlite3_bind_blob(st->update, 3, v.mut[k], kMutableWire, SQLITE_STATIC);
        sqlite3_bind_int64(st->update, 4, v.weak[k]);
        sqlite3_bind_int64(st->update, 5, ++st->i);
        wbench::Sqlite::run(st->update);
        if (st->i == st->n) {
            wbench::Sqlite::run(st->commit);
            st->i = 0;
        }
    });
    return s;
}

void add(const char *peer, wbench::Target target, std::vector<int64_t> sizes,
         wbench::Side (*make_engine)(uint32_t), wbench::Side (*make_peer)(uint32_t)) {
    wbench::Pair p;
    p.id = 3;
    p.name = "fields_set/4_fields";
    p.peer = peer;
    p.sizes = std::move(sizes);
    p.quick_max = 100'000;
    p.target_size = 1'000'000;
    p.quick_target_size = 100'000;
    p.growth = true;
    p.target = std::move(target);
    p.setup = [make_engine, make_peer](int64_t size) {
        const auto n = static_cast<uint32_t>(size);
        values();
        return wbench::Contest{make_engine(n), make_peer(n), n};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(fields_set) {
    add("vector_append", wbench::ratio_at_most(1.0, "<= 1.0 x vector append"),
        {10'000, 100'000, 1'000'000, 10'000'000}, engine_side, vector_side);
    // 10^7 rows: 11 batches of tens of seconds each; the growth stops at 10^6.
    add("sqlite_update", wbench::ratio_at_most(1 / 35.0, ">= 35 x faster than SQLite"),
        {10'000, 100'000, 1'000'000}, engine_replace_side, sqlite_side);
}

} // namespace
