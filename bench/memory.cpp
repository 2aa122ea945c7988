// Memory per node: n nodes with four values (an 8-byte micro buffer, a
// 16-byte fixed string, a 20-byte mutable string, a weak reference) and two
// random two-way references out of each, against a std::map + std::vector
// model of the same data and against SQLite's pages for it.
//
// The engine's bytes are the database's own statistics (wexil_db_stats: heap
// blocks by usable size, pool slabs whole), grown while the database was
// built; each row prints their split by holder beside the allocator's figure
// (jemalloc's stats.allocated grown meanwhile, plus the pools' slabs, mapped
// outside jemalloc), which the statistics must match. The model
// counts what its containers hold through an allocator that rounds every
// request to jemalloc's size class, as stats.allocated does. SQLite's are its
// page count times its page size, in memory.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "peers.hpp"
#include "ratio.hpp"
#include "wexil/wexil.h"

namespace {

WexilDbStats db_stats(const WexilDb *db) {
    WexilDbStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    wbench::check(wexil_db_stats(db, &s) == 0, "memory: wexil_db_stats");
    return s;
}

// The bytes the statistics grew by from `before` to `after`, per element,
// with the split by holder and the allocator's figure printed beside them
// (on stderr: stdout carries the benchmark table).
double stats_per_element(const char *row, int64_t n, const WexilDbStats &before, const WexilDbStats &after,
                         size_t allocator_bytes) {
    const double per = static_cast<double>(after.total_bytes - before.total_bytes) / static_cast<double>(n);
    fprintf(stderr, "%s/%lld: stats %.1f B, allocator %.1f B per element; by holder:", row,
            static_cast<long long>(n), per, static_cast<double>(allocator_bytes) / static_cast<double>(n));
    for (unsigned h = 0; h < after.nr_holders && h < WEXIL_STATS_MAX_HOLDERS; h++) {
        const double b = static_cast<double>(after.bytes[h] - before.bytes[h]) / static_cast<double>(n);
        if (b != 0) fprintf(stderr, " %s %.1f", wexil_stats_holder_name(h), b);
    }
    fprintf(stderr, "\n");
    return per;
}

// Blocks of 65536 ids; the four values fixed; references out (inverse 5) and in (inverse 4).
const uint8_t kSchema[] = {0x00, 0x00, 0x01, 0x00, 6, 4,
                           WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0,
                           WEXIL_FIELD_TYPE_STRING, 16,
                           WEXIL_FIELD_TYPE_STRING, 0,
                           WEXIL_FIELD_TYPE_WEAK_REFERENCE, 0, 1, 0, 0, 0, 0, 0, 0,
                           WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 5, 0, 0, 0, 0,
                           WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 4, 0, 0, 0, 0};
constexpr unsigned kOut = 2;

// The data of node id, the same for every side.
struct NodeData {
    uint64_t mb;
    uint8_t fixed[16]; // wire form: 2 marker bytes, 10 payload, CRC
    uint8_t mut[24];   // wire form: 2 marker bytes, 18 payload, CRC
    uint32_t weak;
    uint32_t out[kOut];
};

struct Data {
    uint32_t n;
    std::vector<NodeData> nodes;
    explicit Data(uint32_t count) : n(count), nodes(count + 1) {
        std::mt19937_64 rng(8);
        for (uint32_t id = 1; id <= n; id++) {
            NodeData &d = nodes[id];
            d.mb = rng();
            wire(d.fixed, 16, rng);
            wire(d.mut, 24, rng);
            d.weak = static_cast<uint32_t>(1 + rng() % n);
            for (unsigned k = 0; k < kOut; k++) {
                uint32_t t;
                do t = static_cast<uint32_t>(1 + rng() % n);
                while (t == id || (k && t == d.out[0]));
                d.out[k] = t;
            }
        }
    }
    static void wire(uint8_t *w, size_t len, std::mt19937_64 &rng) {
        w[0] = w[1] = 0;
        for (size_t k = 2; k < len - 4; k++) w[k] = static_cast<uint8_t>('a' + rng() % 26);
        const uint32_t crc = crc32c(0, w, len - 4);
        memcpy(w + len - 4, &crc, 4);
    }
};

// Bytes per node of the engine, and of the public records the same data
// needs at the least: the node pool's chunk (its 24-byte header and the node
// record), the data block's storage slices as the layout places them, the
// mutable string's content with its CRC, and 20 bytes per reference slot (the
// 16-byte slot and its id in the index), with nothing rounded. (A node that
// nobody references has no storage for its inverse list.)
struct EngineBytes {
    double total;
    double floor;
};

EngineBytes engine_bytes_per_node(const Data &d) {
    const size_t before = wbench::jemalloc_allocated();
    WexilDb *db = wexil_db_create();
    WexilDbStats empty{};
    empty.nr_holders = WEXIL_STATS_NR_HOLDERS;
    wexil_db_create_type(db, 1, kSchema, sizeof kSchema);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    const WexilFieldSchema *fs[5];
    for (uint8_t f = 0; f < 5; f++) fs[f] = wexil_get_fs_by_te_field(te, f);
    for (uint32_t id = 1; id <= d.n; id++) wexil_upsert_node(te, id);
    int rc = 0;
    for (uint32_t id = 1; id <= d.n; id++) {
        const NodeData &v = d.nodes[id];
        WexilNode *node = wexil_find_node(te, id);
        rc |= wexil_fields_set(db, node, fs[0], &v.mb, 8);
        rc |= wexil_fields_set(db, node, fs[1], v.fixed, 16);
        rc |= wexil_fields_set(db, node, fs[2], v.mut, 24);
        rc |= wexil_fields_set(db, node, fs[3], &v.weak, 4);
        rc |= wexil_fields_references_insert_tail_wupsert(db, node, fs[4], te, v.out, kOut);
    }
    wbench::check(rc == 0, "memory: building the engine's nodes");
    size_t slabs = 0;
    for (mempool_slab *s = te->nodepool.slabs; s; s = s->next) slabs += size_t{te->nodepool.slab_size_kb} * 1024;
    const size_t heap = wbench::jemalloc_allocated() - before;
    const double per = stats_per_element("memory/node_4_values_2_refs", d.n, empty, db_stats(db), heap + slabs);
    size_t records = 0;
    const size_t chunk = mempool_slab_info(&te->nodepool).chunk_size;
    for (WexilNode *node = wexil_min_node(te); node; node = wexil_next_node(te, node)) {
        records += chunk + wexil_fields_get_data_len(wexil_get_node_fields(node));
        records += wexil_string_get_len(wexil_fields_get_wexil_string(node, fs[2])) + 4;
        for (uint8_t f = 4; f < 6; f++) {
            const WexilNodeReferences *r = wexil_fields_get_references(db, node, wexil_get_fs_by_te_field(te, f));
            records += r ? r->nr_refs * (sizeof(WexilNodeReference) + sizeof(uint32_t)) : 0;
        }
    }
    wexil_db_destroy(db);
    return {per, static_cast<double>(records) / d.n};
}

double model_bytes_per_node(const Data &d) {
    const size_t before = wbench::counted_bytes;
    using Str = std::basic_string<char, std::char_traits<char>, wbench::CountingAlloc<char>>;
    struct Node {
        uint64_t mb;
        uint8_t fixed[16];
        Str mut;
        uint32_t weak;
        std::vector<Node *, wbench::CountingAlloc<Node *>> out, in;
    };
    using Map = std::map<uint32_t, Node, std::less<uint32_t>, wbench::CountingAlloc<std::pair<const uint32_t, Node>>>;
    auto m = std::make_unique<Map>();
    std::vector<Node *> by_id(d.n + 1);
    for (uint32_t id = 1; id <= d.n; id++) {
        const NodeData &v = d.nodes[id];
        Node node{v.mb, {}, Str(reinterpret_cast<const char *>(v.mut), 20), v.weak, {}, {}};
        memcpy(node.fixed, v.fixed, 16);
        by_id[id] = &m->emplace_hint(m->end(), id, std::move(node))->second;
    }
    for (uint32_t id = 1; id <= d.n; id++)
        for (uint32_t t : d.nodes[id].out) {
            by_id[id]->out.push_back(by_id[t]);
            by_id[t]->in.push_back(by_id[id]);
        }
    const size_t bytes = wbench::counted_bytes - before;
    m.reset();
    return static_cast<double>(bytes) / d.n;
}

double sqlite_bytes_per_node(const Data &d) {
    wbench::Sqlite q;
    q.exec("CREATE TABLE node(id INTEGER PRIMARY KEY, mb BLOB, fs BLOB, ms BLOB, wr INTEGER)");
    q.exec("CREATE TABLE edge(src INTEGER NOT NULL, dst INTEGER NOT NULL, PRIMARY KEY(src, dst)) WITHOUT ROWID");
    q.exec("CREATE INDEX edge_dst ON edge(dst, src)");
    q.exec("BEGIN");
    sqlite3_stmt *ins = q.prepare("INSERT INTO node VALUES(?1, ?2, ?3, ?4, ?5)");
    sqlite3_stmt *edge = q.prepare("INSERT INTO edge VALUES(?1, ?2)");
    for (uint32_t id = 1; id <= d.n; id++) {
        const NodeData &v = d.nodes[id];
        sqlite3_bind_int64(ins, 1, id);
        sqlite3_bind_blob(ins, 2, &v.mb, 8, SQLITE_STATIC);
        sqlite3_bind_blob(ins, 3, v.fixed, 16, SQLITE_STATIC);
        sqlite3_bind_blob(ins, 4, v.mut, 24, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 5, v.weak);
        wbench::Sqlite::run(ins);
        for (uint32_t t : v.out) {
            sqlite3_bind_int64(edge, 1, id);
            sqlite3_bind_int64(edge, 2, t);
            wbench::Sqlite::run(edge);
        }
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(edge);
    q.exec("COMMIT");
    return static_cast<double>(q.scalar("PRAGMA page_count") * q.scalar("PRAGMA page_size")) / d.n;
}

// Row 14 against the std::map + std::vector model and SQLite's pages (for
// information), against the public records of the workload (the floor,
// printed as the peer), and against the budget of 290 B per node.
enum class Peer14 { model, sqlite, records, budget };

void add(Peer14 peer) {
    static const char *const peers[] = {"std_map_vector", "sqlite_pages", "public_records", "budget_290B"};
    wbench::Pair p;
    p.id = 14;
    p.name = "memory/node_4_values_2_refs";
    p.peer = peers[static_cast<int>(peer)];
    p.sizes = {100'000, 1'000'000};
    p.quick_max = 100'000;
    p.target_size = 1'000'000;
    p.quick_target_size = 100'000;
    p.target = peer == Peer14::records  ? wbench::ratio_at_most(1.08, "14: <= 1.08 x the public records")
               : peer == Peer14::budget ? wbench::ratio_at_most(1.0, "14: <= 290 B per node")
                                        : wbench::no_target();
    p.setup = [peer](int64_t n) {
        const Data d(static_cast<uint32_t>(n));
        const EngineBytes e = engine_bytes_per_node(d);
        double q;
        const char *name;
        switch (peer) {
        case Peer14::model: q = model_bytes_per_node(d), name = "std::map + std::vector"; break;
        case Peer14::sqlite: q = sqlite_bytes_per_node(d), name = "SQLite pages"; break;
        case Peer14::records: q = e.floor, name = "public records"; break;
        default: q = 290, name = "290 B"; break;
        }
        return wbench::Contest{wbench::size_side("wexil", [t = e.total] { return t; }),
                               wbench::size_side(name, [q] { return q; })};
    };
    wbench::add(std::move(p));
}

// Row 14b, aliases: one name of name_len letters on each of n nodes (ids
// 1..n), in one ALIASES set. Bytes per alias are the heap grown by the
// names (records, trees, the set's head table and pools), against the budget
// of 2 x the name length + 40 B.
const uint8_t kAliasSchema[] = {0x00, 0x00, 0x01, 0x00, 1, 0, WEXIL_FIELD_TYPE_ALIASES};

double alias_bytes(uint32_t n, size_t name_len) {
    WexilDb *db = wexil_db_create();
    wexil_db_create_type(db, 1, kAliasSchema, sizeof kAliasSchema);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    for (uint32_t id = 1; id <= n; id++) wexil_upsert_node(te, id);
    WexilAliases *set = wexil_get_aliases(te, 0);
    std::mt19937_64 rng(14);
    std::string name(name_len, 'a');
    const WexilDbStats s0 = db_stats(db);
    const size_t before = wbench::jemalloc_allocated();
    for (uint32_t id = 1; id <= n; id++) {
        for (char &c : name) c = static_cast<char>('a' + rng() % 26);
        wexil_set_alias(set, id, name.data(), name.size());
    }
    const size_t heap = wbench::jemalloc_allocated() - before;
    wbench::check(wexil_alias_count(set) == n, "memory: aliases set");
    const std::string row = "memory/alias_name_" + std::to_string(name_len);
    const double per = stats_per_element(row.c_str(), n, s0, db_stats(db), heap);
    wexil_db_destroy(db);
    return per;
}

void add_alias(size_t name_len) {
    wbench::Pair p;
    p.id = 14;
    p.name = "memory/alias_name_" + std::to_string(name_len);
    p.peer = "budget_2name_40";
    p.sizes = {100'000, 1'000'000};
    p.quick_max = 100'000;
    p.target_size = 1'000'000;
    p.quick_target_size = 100'000;
    p.target = wbench::ratio_at_most(1.0, "14b: <= 2 x name + 40 B per alias");
    p.setup = [name_len](int64_t n) {
        const double e = alias_bytes(static_cast<uint32_t>(n), name_len);
        const double budget = 2.0 * static_cast<double>(name_len) + 40.0;
        return wbench::Contest{wbench::size_side("wexil", [e] { return e; }),
                               wbench::size_side("2 x name + 40 B", [budget] { return budget; })};
    };
    wbench::add(std::move(p));
}

// Row 14b, edges: n/4 nodes with 4 two-way references out of each to other
// random nodes, every edge with a 2-byte micro buffer of metadata. Bytes per
// edge are the heap grown by the edges (both list blocks, their id indexes,
// the metadata containers and their data), against the public records one
// edge needs: two 16-byte slots, two u32 index entries, and the container's
// 12-byte header, one 2-byte map entry and the 2-byte value.
const uint8_t kEdgeSchema[] = {0x00, 0x00, 0x01, 0x00, 2, 0,
                               WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 1, 9, 0, 0, 0,
                               0, 0, 0, 0, 1, 0, WEXIL_FIELD_TYPE_MICRO_BUFFER, 2, 0,
                               WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr unsigned kEdgesOut = 4;
constexpr double kEdgeRecords = 2 * 16 + 2 * 4;
constexpr double kMetaRecords = 12 + 2 + 2;

double edge_bytes(uint32_t n_edges, bool meta) {
    const uint32_t nodes = n_edges / kEdgesOut;
    WexilDb *db = wexil_db_create();
    wexil_db_create_type(db, 1, kEdgeSchema, sizeof kEdgeSchema);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    const WexilFieldSchema *out = wexil_get_fs_by_te_field(te, 0);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(const_cast<WexilFieldSchema *>(out));
    for (uint32_t id = 1; id <= nodes; id++) wexil_upsert_node(te, id);
    std::mt19937_64 rng(15);
    const WexilDbStats s0 = db_stats(db);
    const size_t before = wbench::jemalloc_allocated();
    int rc = 0;
    for (uint32_t id = 1; id <= nodes; id++) {
        uint32_t dst[kEdgesOut];
        for (unsigned k = 0; k < kEdgesOut; k++) {
            bool again;
            do {
                dst[k] = static_cast<uint32_t>(1 + rng() % nodes);
                again = dst[k] == id;
                for (unsigned j = 0; j < k; j++) again |= dst[j] == dst[k];
            } while (again);
        }
        WexilNode *node = wexil_find_node(te, id);
        rc |= wexil_fields_references_insert_tail_wupsert(db, node, out, te, dst, kEdgesOut);
        if (!meta) continue;
        WexilNodeReferences *refs = wexil_fields_get_references(db, node, out);
        for (uint32_t i = 0; i < refs->nr_refs; i++) {
            const uint16_t v = static_cast<uint16_t>(id + i);
            rc |= wexil_fields_set_reference_meta(db, node, &refs->refs[i], efc, 0, &v, 2);
        }
    }
    const size_t heap = wbench::jemalloc_allocated() - before;
    wbench::check(rc == 0, "memory: building the edges");
    const double per = stats_per_element(meta ? "memory/edge_2b_meta" : "memory/edge_no_meta",
                                         int64_t{kEdgesOut} * nodes, s0, db_stats(db), heap);
    wexil_db_destroy(db);
    return per;
}

void add_edge(bool meta) {
    wbench::Pair p;
    p.id = meta ? 14 : 0;
    p.name = meta ? "memory/edge_2b_meta" : "memory/edge_no_meta";
    p.peer = "public_records";
    p.sizes = {100'000, 1'000'000};
    p.quick_max = 100'000;
    p.target_size = 1'000'000;
    p.quick_target_size = 100'000;
    p.target = meta ? wbench::ratio_at_most(1.3, "14b: <= 1.3 x the public records of the edge")
                    : wbench::no_target();
    p.setup = [meta](int64_t n) {
        const double e = edge_bytes(static_cast<uint32_t>(n), meta);
        const double floor = kEdgeRecords + (meta ? kMetaRecords : 0);
        return wbench::Contest{wbench::size_side("wexil", [e] { return e; }),
                               wbench::size_side("public records", [floor] { return floor; })};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(memory) {
    for (Peer14 peer : {Peer14::model, Peer14::sqlite, Peer14::records, Peer14::budget}) add(peer);
    for (size_t len : {16, 20, 24, 28, 32, 40}) add_alias(len);
    add_edge(true);
    add_edge(false);
}

} // namespace
