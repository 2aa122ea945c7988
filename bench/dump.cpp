// Hashes and dumps next to their raw peers over the same bytes:
// - the node hash and the range hash against plain XXH3 streaming over the
//   same node input (one state per node, its digest fed to a range state),
//   without the walk and the field lookups;
// - saving a database of n nodes and 10 n references block by block against
//   libdeflate level 1 in 1 MiB blocks plus fwrite of the same logical bodies,
//   and against a zlib level-1 writer of them;
// - loading it into a fresh database (the common dump, then all ranges in
//   one multi-range call, as a snapshot restart does; and beside it, without
//   a target, each range by its own call) against reading and decompressing
//   the libdeflate files plus creating the n nodes (the cost of the node
//   creation pair), so that what remains is what a load adds to the two;
// - loading nodes with two aliases each against the same plus inserting the
//   names into a std::map.
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/io.hpp"
#include "io/wdb.hpp"
#include "ratio.hpp"
#include "wexil/wexil.h"

namespace {

// Each size gets its own pair, so that pairs sharing a fixture can be registered next to each
// other.
const std::vector<int64_t> kSizes = {100'000, 1'000'000};
// Serves as both quick_max and quick_target_size, so a quick run has its target at the largest
// size it allows.
constexpr int64_t kQuickMax = 100'000;
constexpr int64_t kTargetSize = 1'000'000;

// mkdtemp writes the unique name over the six X characters in place, so the string returned is the
// directory that was really created.
std::string temp_dir(const char *what) {
    std::string t = std::string("/tmp/wexil_bench_") + what + "_XXXXXX";
    if (!mkdtemp(t.data())) abort();
    return t;
}

// The list must name every file in the directory, because rmdir removes only an empty one. Names
// that were never written are fine: a failed unlink is ignored.
void remove_dir(const std::string &dir, const std::vector<std::string> &files) {
    for (const std::string &f : files) unlink(f.c_str());
    rmdir(dir.c_str());
}

// The logical body of a container file: everything the stream wrote between
// its header and its footer, read back through the stream.
std::string read_body(const std::string &path) {
    // Opened as a plain file first, because the size of the body has to be known before the stream
    // can be asked for it.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) abort();
    // The 8 bytes that start 16 before the end hold a byte count, read in the machine's own byte
    // order.
    fseek(f, -16, SEEK_END);
    uint64_t count = 0;
    if (fread(&count, 8, 1, f) != 1) abort();
    fclose(f);
    wexil_io io;
    if (wexil_io_init_file(&io, path.c_str(), WEXIL_IO_FLAGS_READ | WEXIL_IO_FLAGS_COMPRESSED) != 0) abort();
    // The count is 104 larger than the body. The file has to be complete: a count below 104 would
    // wrap around to a huge size.
    std::string b(count - 104, '\0');
    // One call must deliver the whole body; a short read would give the peers less data than the
    // engine wrote, so it ends the run.
    if (io.wdb_read(b.data(), 1, b.size(), &io) != b.size()) abort();
    wexil_io_end(&io, nullptr);
    return b;
}

// The order matters: fflush hands the buffered bytes to the kernel, fsync waits until they are
// stored, and fclose alone would do only the first.
void durable_close(FILE *f) {
    fflush(f);
    fsync(fileno(f));
    fclose(f);
}

// ---- Hashes ---------------------------------------------------------------------

// Type 1: a fixed 8-byte micro buffer, a string, a weak reference and an
// alias set. The same node input is laid out by hand for the peer.
const uint8_t kHashSchema[] = {0, 0, 1, 0, 4, 1, 1, 8, 0, 2, 0, 6, 0, 1, 0, 0, 0, 0, 0, 0, 8};

// A database of n nodes and, beside it, the exact bytes each node's hash is made of. Ids start at
// 1, so slot 0 of nodes and offset is not used for a node.
struct HashFixture {
    uint32_t n;
    WexilDb *db;
    WexilTypeEntry *te;
    std::string input;          // per node: id, micro buffer, CRC, weak id, a zero byte, alias name
    std::vector<size_t> offset; // where node id's input starts; offset[n + 1] is the end
    std::vector<WexilNode *> nodes;

    // Each round sets the four fields of one node and appends the matching input. The order and
    // widths of the appends must follow the hash's own, or the checks in add_hash fail.
    explicit HashFixture(uint32_t count) : n(count) {
        db = wexil_db_create();
        wexil_db_create_type(db, 1, kHashSchema, sizeof kHashSchema);
        te = wexil_get_type_by_index(db, 1);
        // n + 2 slots: ids 1 to n, the unused 0, and the end mark at n + 1.
        offset.assign(n + 2, 0);
        nodes.assign(n + 1, nullptr);
        for (uint32_t id = 1; id <= n; id++) {
            WexilNode *node = nodes[id] = wexil_upsert_node(te, id);
            // The product wraps modulo 2^64, which spreads consecutive ids over all eight bytes.
            uint64_t mb = id * 0x9E3779B97F4A7C15ull;
            wexil_fields_set(db, node, wexil_get_fs_by_te_field(te, 0), &mb, 8);
            // A string value is passed with two leading zero bytes and the CRC-32C of everything
            // before it as its last four bytes.
            std::string s = std::string(2, '\0') + "value of node " + std::to_string(id);
            uint32_t crc = crc32c(0, s.data(), s.size());
            s.append(reinterpret_cast<const char *>(&crc), 4);
            wexil_fields_set(db, node, wexil_get_fs_by_te_field(te, 1), s.data(), s.size());
            // Node 1 gets 0 here, the others the id of a node that already exists.
            uint32_t w = id / 2;
            wexil_fields_set(db, node, wexil_get_fs_by_te_field(te, 2), &w, 4);
            std::string name = "node-" + std::to_string(id);
            wexil_set_alias(wexil_get_aliases(te, 3), id, name.data(), name.size());

            // Taken before the appends, so a node's input ends where the next one's starts.
            offset[id] = input.size();
            input.append(reinterpret_cast<const char *>(&id), 4);
            input.append(reinterpret_cast<const char *>(&mb), 8);
            // The string enters the hash input as its four CRC bytes alone; its text is not hashed
            // again.
            input.append(reinterpret_cast<const char *>(&crc), 4);
            input.append(reinterpret_cast<const char *>(&w), 4);
            input.push_back('\0'); // the alias field has no storage
            input += name;
        }
        // Closes the last node, so that peer_node can take offset[id + 1] for id = n as well.
        offset[n + 1] = input.size();
    }
    // te and the nodes belong to the database and go with it. A copy of the fixture would destroy
    // the same database twice, so copying is deleted.
    ~HashFixture() { wexil_db_destroy(db); }
    HashFixture(const HashFixture &) = delete;
    HashFixture &operator=(const HashFixture &) = delete;

    // The peer: XXH3 over one node's bytes, as the never-zero digest.
    static XXH128_hash_t never_zero(XXH3_state_t *s) {
        // Taking a digest leaves the state as it was, so the loop can go on feeding it. An
        // all-zero digest gets the word 1 appended until it changes.
        XXH128_hash_t h = XXH3_128bits_digest(s);
        while (h.low64 == 0 && h.high64 == 0) {
            const uint64_t one = 1;
            XXH3_128bits_update(s, &one, 8);
            h = XXH3_128bits_digest(s);
        }
        return h;
    }
    // Node 1 takes 4 + 8 + 4 + 4 + 1 bytes and the 6 of "node-1", so its input is the 27 bytes
    // from offset[1] = 0 to offset[2] = 27.
    XXH128_hash_t peer_node(XXH3_state_t *s, uint32_t id) const {
        XXH3_128bits_reset(s);
        XXH3_128bits_update(s, input.data() + offset[id], offset[id + 1] - offset[id]);
        return never_zero(s);
    }
    // Needs two separate states: the node state is reset for each id while the range state keeps
    // collecting digests.
    XXH128_hash_t peer_range(XXH3_state_t *range, XXH3_state_t *node) const {
        XXH3_128bits_reset(range);
        for (uint32_t id = 1; id <= n; id++) {
            const XXH128_hash_t h = peer_node(node, id);
            // Low half first; the other order would give a different range hash.
            const uint64_t words[2] = {h.low64, h.high64};
            XXH3_128bits_update(range, words, sizeof words);
        }
        return never_zero(range);
    }
};

// Keeps one fixture, that of the last size asked for, so the node pair and the range pair of a
// size can share it.
std::shared_ptr<HashFixture> hash_fixture(uint32_t n) {
    static std::shared_ptr<HashFixture> f;
    if (!f || f->n != n) {
        // Lets go of the old fixture before building the new one, so that two large databases need
        // not be in memory together.
        f.reset();
        f = std::make_shared<HashFixture>(n);
    }
    return f;
}

// Two XXH3 states with one owner. It is held through a shared_ptr, so they live as long as the
// operations using them and are freed once.
struct States {
    XXH3_state_t *a = XXH3_createState(), *b = XXH3_createState();
    ~States() {
        XXH3_freeState(a);
        XXH3_freeState(b);
    }
};

// Registers either the hash of one node per operation or the hash of the whole range per
// operation; both run the same checks first.
void add_hash(bool range, int64_t n) {
    wbench::Pair p;
    p.id = 6;
    p.name = range ? "hash/range" : "hash/node";
    p.peer = "xxh3_streaming";
    p.sizes = {n};
    p.quick_max = kQuickMax;
    p.target_size = kTargetSize;
    p.quick_target_size = kQuickMax;
    p.target = wbench::ratio_at_most(2.0, "<= 2 x XXH3 streaming");
    p.setup = [range](int64_t size) {
        auto f = hash_fixture(static_cast<uint32_t>(size));
        // The engine and the peer each get their own states. The peer uses a for single nodes, but
        // in peer_range a collects the range and b hashes the nodes.
        auto es = std::make_shared<States>(), ps = std::make_shared<States>();
        // A sample of ids including both ends; n must be at least 2. The range hash below then
        // covers the rest.
        for (uint32_t id : {1u, 2u, f->n / 2, f->n}) {
            const WexilHash128 e = wexil_node_hash_update(f->db, f->te, f->nodes[id], es->a);
            const XXH128_hash_t q = f->peer_node(ps->a, id);
            wbench::check(e.low == q.low64 && e.high == q.high64, "node hash against XXH3 over the same bytes");
        }
        // The end may lie past the last node, so UINT32_MAX stands for all of them.
        const WexilHash128 er = wexil_node_hash_range(f->db, f->te, 1, UINT32_MAX);
        const XXH128_hash_t qr = f->peer_range(ps->a, ps->b);
        wbench::check(er.low == qr.low64 && er.high == qr.high64, "range hash against XXH3 over the same bytes");
        if (range)
            return wbench::Contest{
                wbench::op("wexil", [f] { benchmark::DoNotOptimize(wexil_node_hash_range(f->db, f->te, 1, UINT32_MAX)); }),
                wbench::op("XXH3 streaming", [f, ps] { benchmark::DoNotOptimize(f->peer_range(ps->a, ps->b)); })};
        // Each side has its own cursor, so both visit the same ids in the same order however their
        // batches alternate.
        auto ei = std::make_shared<uint32_t>(0), pi = std::make_shared<uint32_t>(0);
        return wbench::Contest{
            wbench::op("wexil", [f, es, ei] {
                // Runs through 1 to n and starts over: with n = 100,000 a cursor of 99,999 gives
                // id 100,000 and the next gives 1.
                const uint32_t id = 1 + (*ei)++ % f->n;
                benchmark::DoNotOptimize(wexil_node_hash_update(f->db, f->te, f->nodes[id], es->a));
            }),
            wbench::op("XXH3 streaming", [f, ps, pi] {
                const uint32_t id = 1 + (*pi)++ % f->n;
                benchmark::DoNotOptimize(f->peer_node(ps->a, id));
            })};
    };
    wbench::add(std::move(p));
}

// ---- Dumps ------------------------------------------------------------------------

// Blocks of 65536 ids; a fixed 8-byte micro buffer, a mutable string, a weak
// reference, references out (inverse 4) and references in (inverse 3).
const uint8_t kDumpSchema[] = {0x00, 0x00, 0x01, 0x00, 5, 1,
                               WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0,
                               WEXIL_FIELD_TYPE_STRING, 0,
                               WEXIL_FIELD_TYPE_WEAK_REFERENCE, 0, 1, 0, 0, 0, 0, 0, 0,
                               WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 4, 0, 0, 0, 0,
                               WEXIL_FIELD_TYPE_REFERENCES, 0, 1, 0, 3, 0, 0, 0, 0};
// Must agree with the block size in kDumpSchema and kAliasSchema, since the fixtures save one file
// per block of this many ids.
constexpr uint32_t kCapacity = 65536;
constexpr unsigned kOutDegree = 10;

// One filled database with everything the dump pairs need from it. files, bodies, peer_files and
// peer_blocks run in parallel: index 0 is the common dump, index 1 + k is block k.
struct DumpFixture {
    uint32_t n;
    uint32_t blocks;
    WexilDb *db;
    WexilTypeEntry *te;
    std::string dir;
    std::vector<std::string> files;      // the engine's: common, then one per block
    std::vector<std::string> bodies;     // their logical bodies
    std::vector<std::string> peer_files; // the libdeflate peer's, one per engine file
    // Empty until DeflateWriter::write has run. The peer's files hold no block lengths, so they
    // cannot be read back without these.
    std::vector<std::vector<size_t>> peer_blocks; // compressed sizes of each peer file's blocks

    // Rounds up to whole blocks: 100,000 nodes need 2, and 1,000,000 need 16.
    explicit DumpFixture(uint32_t count) : n(count), blocks((count + kCapacity - 1) / kCapacity) {
        db = wexil_db_create();
        wexil_db_create_type(db, 1, kDumpSchema, sizeof kDumpSchema);
        te = wexil_get_type_by_index(db, 1);
        // All nodes are created before any field is set, so each target drawn below already
        // exists.
        for (uint32_t id = 1; id <= n; id++) wexil_upsert_node(te, id);
        std::mt19937 rng(11);
        const WexilFieldSchema *fs[4] = {wexil_get_fs_by_te_field(te, 0), wexil_get_fs_by_te_field(te, 1),
                                         wexil_get_fs_by_te_field(te, 2), wexil_get_fs_by_te_field(te, 3)};
        for (uint32_t id = 1; id <= n; id++) {
            WexilNode *node = wexil_find_node(te, id);
            const uint64_t mb = id * 0x9E3779B97F4A7C15ull;
            wexil_fields_set(db, node, fs[0], &mb, 8);
            std::string s = std::string(2, '\0') + "a string value of node " + std::to_string(id);
            const uint32_t crc = crc32c(0, s.data(), s.size());
            s.append(reinterpret_cast<const char *>(&crc), 4);
            wexil_fields_set(db, node, fs[1], s.data(), s.size());
            // The modulo gives 0 to n - 1 and adding 1 makes it a valid id, never 0.
            const uint32_t w = 1 + rng() % n;
            wexil_fields_set(db, node, fs[2], &w, 4);
            uint32_t out[kOutDegree];
            // The targets are drawn independently, so a list may name one node twice or the node
            // itself.
            for (unsigned k = 0; k < kOutDegree; k++) out[k] = 1 + rng() % n;
            wexil_fields_references_insert_tail_wupsert(db, node, fs[3], te, out, kOutDegree);
        }
        dir = temp_dir("dump");
        files.push_back(dir + "/common");
        for (uint32_t k = 0; k < blocks; k++) files.push_back(dir + "/range" + std::to_string(k));
        // Has to come before read_body, which takes the logical bodies from the files just saved.
        if (save() != 0) abort();
        for (const std::string &f : files) bodies.push_back(read_body(f));
        for (size_t i = 0; i < files.size(); i++) peer_files.push_back(files[i] + ".peer");
        // One empty list per file; the writer indexes into them and does not add any.
        peer_blocks.resize(files.size());
    }
    ~DumpFixture() {
        wexil_db_destroy(db);
        std::vector<std::string> all = files;
        all.insert(all.end(), peer_files.begin(), peer_files.end());
        // The names ZlibWriter builds are kept in no member, so they are rebuilt here; they have
        // to match for the directory to become empty.
        for (const std::string &f : files) all.push_back(f + ".zlib");
        remove_dir(dir, all);
    }
    DumpFixture(const DumpFixture &) = delete;
    DumpFixture &operator=(const DumpFixture &) = delete;

    // Writes the same paths each time, so it can be repeated as an operation. The return codes are
    // ORed: the result is 0 only if every part was saved.
    int save() const {
        int rc = wexil_dump_save_common(db, files[0].c_str());
        for (uint32_t k = 0; k < blocks; k++) {
            WexilHash128 h;
            // Both ends are inclusive: block 0 is 1 to 65536, block 1 is 65537 to 131072. The last
            // block may reach past n.
            rc |= wexil_dump_save_range(db, te, files[1 + k].c_str(), 1 + k * kCapacity, (k + 1) * kCapacity, &h);
        }
        return rc;
    }
    // A restart: the common dump, then every range in one call (the
    // snapshot load's path), or each range by its own call.
    int load(WexilDb *into, bool together) const {
        int rc = wexil_dump_load_common(into, files[0].c_str(), nullptr, 0);
        if (together) {
            // Borrows the character pointers of files, which stay valid through the call.
            std::vector<const char *> names;
            for (uint32_t k = 0; k < blocks; k++) names.push_back(files[1 + k].c_str());
            return rc | wexil_dump_load_ranges(into, names.data(), names.size(), nullptr, 0);
        }
        for (uint32_t k = 0; k < blocks; k++) rc |= wexil_dump_load_range(into, files[1 + k].c_str(), nullptr, 0);
        return rc;
    }
};

// Like hash_fixture, keeps only the last size, so the save and load pairs of one size work on the
// same database and directory.
std::shared_ptr<DumpFixture> dump_fixture(uint32_t n) {
    static std::shared_ptr<DumpFixture> f;
    if (!f || f->n != n) {
        f.reset();
        f = std::make_shared<DumpFixture>(n);
    }
    return f;
}

// libdeflate level 1 over 1 MiB blocks of each body (the last one padded, as
// the stream compresses whole blocks), written with fwrite and synced.
struct DeflateWriter {
    // Declared before out, because members are initialised in this order and the size of out is
    // asked of this compressor.
    libdeflate_compressor *c = libdeflate_alloc_compressor(1);
    std::vector<uint8_t> block, out;
    DeflateWriter() : block(ZBLOCK_BUF_SIZE), out(libdeflate_compress_bound(c, ZBLOCK_BUF_SIZE)) {}
    ~DeflateWriter() { libdeflate_free_compressor(c); }
    // Fills peer_files and peer_blocks of the fixture, which is what the load peer reads, so it
    // must run before that peer does.
    void write(DumpFixture &f) {
        for (size_t i = 0; i < f.bodies.size(); i++) {
            const std::string &body = f.bodies[i];
            FILE *w = fopen(f.peer_files[i].c_str(), "wb");
            std::vector<size_t> &sizes = f.peer_blocks[i];
            // The file is rewritten from the start on each run. Without clearing, old sizes would
            // remain and the reader would look for more blocks than there are.
            sizes.clear();
            for (size_t off = 0; off < body.size(); off += ZBLOCK_BUF_SIZE) {
                // A full block except at the end of the body. The zeros after it replace what the
                // previous block left in the buffer.
                const size_t len = std::min(ZBLOCK_BUF_SIZE, body.size() - off);
                memcpy(block.data(), body.data() + off, len);
                memset(block.data() + len, 0, ZBLOCK_BUF_SIZE - len);
                // out has the size libdeflate gives as its worst case, so a block always fits and
                // z is not 0.
                const size_t z = libdeflate_compress(c, block.data(), ZBLOCK_BUF_SIZE, out.data(), out.size());
                fwrite(out.data(), 1, z, w);
                sizes.push_back(z);
            }
            // Synced like a finished dump, so the cost of reaching the disk is part of the peer's
            // time too.
            durable_close(w);
        }
    }
};

// zlib's deflate at level 1 over each body, streamed to the file.
struct ZlibWriter {
    // Output goes to the file in pieces of 256 KiB, so memory use does not grow with the body.
    std::vector<uint8_t> out = std::vector<uint8_t>(256 << 10);
    void write(const DumpFixture &f) {
        for (size_t i = 0; i < f.bodies.size(); i++) {
            const std::string &body = f.bodies[i];
            FILE *w = fopen((f.files[i] + ".zlib").c_str(), "wb");
            // The zeroed allocator fields tell zlib to use its own default allocation functions.
            z_stream z{};
            // Negative window bits give raw deflate without the zlib header and checksum.
            if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
            // next_in may be declared without const, but deflate only reads from it.
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
            // The whole body is given at once, so it must fit zlib's 32-bit count.
            z.avail_in = static_cast<uInt>(body.size());
            int rc;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                // With Z_FINISH, Z_OK means the output buffer filled up and more is to come; the
                // end is reported as Z_STREAM_END, which leaves the loop.
                rc = deflate(&z, Z_FINISH);
                // avail_out is what deflate left unused, so the difference is what this round
                // produced.
                fwrite(out.data(), 1, out.size() - z.avail_out, w);
            } while (rc == Z_OK);
            deflateEnd(&z);
            durable_close(w);
        }
    }
};

// The engine side is the same for both peers: one full save of all blocks, with its return code
// checked in the operation.
void add_save(const char *peer, wbench::Target target, int64_t n) {
    wbench::Pair p;
    p.id = 7;
    p.name = "dump/save_by_block";
    p.peer = peer;
    p.sizes = {n};
    p.quick_max = kQuickMax;
    p.target_size = kTargetSize;
    p.quick_target_size = kQuickMax;
    p.target = std::move(target);
    // The peer's name also picks the writer: exactly "zlib_level1" selects zlib, any other name
    // libdeflate.
    const bool zlib = !strcmp(peer, "zlib_level1");
    p.setup = [zlib](int64_t size) {
        auto f = dump_fixture(static_cast<uint32_t>(size));
        wbench::Side engine = wbench::op("wexil", [f] { wbench::check(f->save() == 0, "dump save"); });
        if (zlib) {
            auto z = std::make_shared<ZlibWriter>();
            return wbench::Contest{std::move(engine), wbench::op("zlib level 1 writer", [f, z] { z->write(*f); }), 1};
        }
        auto d = std::make_shared<DeflateWriter>();
        return wbench::Contest{std::move(engine), wbench::op("libdeflate 1 + fwrite", [f, d] { d->write(*f); }), 1};
    };
    wbench::add(std::move(p));
}

// Row 8 is a restart through the multi-range load; the same ranges loaded
// one call each are shown beside it, without a target.
void add_load(int64_t n, bool together) {
    wbench::Pair p;
    p.id = 8;
    p.name = together ? "dump/load" : "dump/load_one_by_one";
    p.peer = "inflate_plus_create";
    p.sizes = {n};
    p.quick_max = kQuickMax;
    p.target_size = kTargetSize;
    p.quick_target_size = kQuickMax;
    // Cost per node (10 references each) against size: <= 1.3 x per decade.
    p.growth = together;
    p.target = together ? wbench::ratio_at_most(3.0, "<= 3 x (inflate + create)") : wbench::no_target();
    p.max_reps = 5;
    p.setup = [together](int64_t size) {
        auto f = dump_fixture(static_cast<uint32_t>(size));
        // Run here once, since the peer reads these files and needs the block sizes that writing
        // them records.
        DeflateWriter().write(*f); // the peer's compressed files
        // Holds the database of the current load: the before hook puts it in, the after hook takes
        // it out.
        struct E {
            WexilDb *db = nullptr;
        };
        auto e = std::make_shared<E>();
        wbench::Side engine =
            wbench::op("wexil", [f, e, together] { wbench::check(f->load(e->db, together) == 0, "dump load"); });
        // Each load needs an empty database. Creating it in the hook keeps the operation down to
        // the load itself.
        engine.with_before([e] { e->db = wexil_db_create(); })
            .with_after([e, f] {
                WexilTypeEntry *te = wexil_get_type_by_index(e->db, 1);
                // The type must have come from the dump, as nothing else creates it in this
                // database; te is tested before the nodes are counted.
                wbench::check(te && wexil_node_count(te) == f->n, "dump load: node count");
                wexil_db_destroy(e->db);
                e->db = nullptr;
            });
        struct P {
            libdeflate_decompressor *d = libdeflate_alloc_decompressor();
            // A compressed block can be slightly larger than its input, hence the doubled input
            // buffer. One block is enough for the output, since the writer padded each to that
            // size.
            std::vector<uint8_t> in = std::vector<uint8_t>(2 * ZBLOCK_BUF_SIZE), out = std::vector<uint8_t>(ZBLOCK_BUF_SIZE);
            WexilDb *db = nullptr;
            // Points into db, so it is only good until the after hook destroys that database; the
            // before hook sets it again.
            WexilTypeEntry *te = nullptr;
            ~P() { libdeflate_free_decompressor(d); }
        };
        auto q = std::make_shared<P>();
        wbench::Side peer = wbench::op("libdeflate inflate + node creation", [f, q] {
            for (size_t i = 0; i < f->peer_files.size(); i++) {
                FILE *r = fopen(f->peer_files[i].c_str(), "rb");
                // The recorded sizes show where one block ends and the next begins; they must be
                // used in the order they were written.
                for (size_t z : f->peer_blocks[i]) {
                    if (fread(q->in.data(), 1, z, r) != z) abort();
                    size_t got = 0;
                    if (libdeflate_decompress(q->d, q->in.data(), z, q->out.data(), ZBLOCK_BUF_SIZE, &got) != LIBDEFLATE_SUCCESS)
                        abort();
                    benchmark::DoNotOptimize(q->out.data());
                }
                fclose(r);
            }
            // The inflated bytes are not interpreted: the nodes are simply created in order of id,
            // with no field set.
            for (uint32_t id = 1; id <= f->n; id++) benchmark::DoNotOptimize(wexil_upsert_node(q->te, id));
        });
        // The schema is created here and not in the operation, so the peer pays for reading,
        // inflating and creating nodes only.
        peer.with_before([q] {
                q->db = wexil_db_create();
                wexil_db_create_type(q->db, 1, kDumpSchema, sizeof kDumpSchema);
                q->te = wexil_get_type_by_index(q->db, 1);
            })
            .with_after([q] {
                wexil_db_destroy(q->db);
                q->db = nullptr;
            });
        return wbench::Contest{std::move(engine), std::move(peer), 1};
    };
    wbench::add(std::move(p));
}

// ---- Loading aliases (row 8b) ------------------------------------------------------

// Blocks of 65536 ids, one aliases field; every node has two names of 16 to
// 40 random letters. The peer inflates the same bodies, creates the nodes and
// inserts every name into a std::map, which keeps them sorted.
const uint8_t kAliasSchema[] = {0x00, 0x00, 0x01, 0x00, 1, 1, WEXIL_FIELD_TYPE_ALIASES};

// The files of an alias dump, the peer's version of them, and the names. Unlike DumpFixture it
// keeps no database, and each setup builds its own.
struct AliasFixture {
    uint32_t n;
    uint32_t blocks;
    std::string dir;
    std::vector<std::string> files, peer_files;
    std::vector<std::vector<size_t>> peer_blocks;
    // The names of node id are at 2 * (id - 1) and the slot after it.
    std::vector<std::string> names; // 2 per node, in the order of the dumps

    explicit AliasFixture(uint32_t count) : n(count), blocks((count + kCapacity - 1) / kCapacity) {
        WexilDb *db = wexil_db_create();
        wexil_db_create_type(db, 1, kAliasSchema, sizeof kAliasSchema);
        WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
        WexilAliases *set = wexil_get_aliases(te, 0);
        std::mt19937 rng(5);
        for (uint32_t id = 1; id <= n; id++) {
            wexil_upsert_node(te, id);
            for (int k = 0; k < 2; k++) {
                // The length is 16 plus 0 to 24. With at least 26^16 possible names a repeat is
                // next to impossible, and both the indexing of names and the count check rely on
                // that.
                std::string name(16 + rng() % 25, 'a');
                for (char &c : name) c = static_cast<char>('a' + rng() % 26);
                wexil_set_alias(set, id, name.data(), name.size());
            }
        }
        // The chains' order is the dumps' order.
        for (uint32_t id = 1; id <= n; id++)
            for (WexilAlias *a = wexil_get_alias_by_dest(set, id); a; a = wexil_get_next_alias(a))
                names.emplace_back(wexil_get_alias_name(a, nullptr));
        dir = temp_dir("alias");
        files.push_back(dir + "/common");
        for (uint32_t k = 0; k < blocks; k++) files.push_back(dir + "/range" + std::to_string(k));
        int rc = wexil_dump_save_common(db, files[0].c_str());
        for (uint32_t k = 0; k < blocks; k++)
            rc |= wexil_dump_save_range(db, te, files[1 + k].c_str(), 1 + k * kCapacity, (k + 1) * kCapacity, nullptr);
        if (rc) abort();
        // Possible only now: the names were copied into strings and the ranges are on disk.
        wexil_db_destroy(db);
        // The peer's files: the same bodies in libdeflate level-1 blocks.
        libdeflate_compressor *c = libdeflate_alloc_compressor(1);
        std::vector<uint8_t> block(ZBLOCK_BUF_SIZE), out(libdeflate_compress_bound(c, ZBLOCK_BUF_SIZE));
        peer_blocks.resize(files.size());
        for (size_t i = 0; i < files.size(); i++) {
            const std::string body = read_body(files[i]);
            peer_files.push_back(files[i] + ".peer");
            FILE *w = fopen(peer_files[i].c_str(), "wb");
            for (size_t off = 0; off < body.size(); off += ZBLOCK_BUF_SIZE) {
                const size_t len = std::min(ZBLOCK_BUF_SIZE, body.size() - off);
                memcpy(block.data(), body.data() + off, len);
                memset(block.data() + len, 0, ZBLOCK_BUF_SIZE - len);
                const size_t z = libdeflate_compress(c, block.data(), ZBLOCK_BUF_SIZE, out.data(), out.size());
                fwrite(out.data(), 1, z, w);
                // peer_blocks starts out empty and is filled only here, so unlike in DeflateWriter
                // there is nothing to clear.
                peer_blocks[i].push_back(z);
            }
            // A plain close is enough, as this is preparation and not a measured write.
            fclose(w);
        }
        libdeflate_free_compressor(c);
    }
    // There is no zlib peer for aliases, so these two lists name all the files in the directory.
    ~AliasFixture() {
        std::vector<std::string> all = files;
        all.insert(all.end(), peer_files.begin(), peer_files.end());
        remove_dir(dir, all);
    }
    AliasFixture(const AliasFixture &) = delete;
    AliasFixture &operator=(const AliasFixture &) = delete;
};

void add_load_aliases(int64_t n) {
    wbench::Pair p;
    p.id = 8;
    p.name = "dump/load_aliases (8b)";
    p.peer = "inflate_create_map_insert";
    p.sizes = {n};
    p.quick_max = kQuickMax;
    p.target_size = kTargetSize;
    p.quick_target_size = kQuickMax;
    p.target = wbench::ratio_at_most(3.0, "<= 3 x (inflate + create + std::map)");
    p.max_reps = 5;
    p.setup = [](int64_t size) {
        // Not cached: only one pair per size uses it, and it goes away with the operations that
        // hold it.
        auto f = std::make_shared<AliasFixture>(static_cast<uint32_t>(size));
        struct E {
            WexilDb *db = nullptr;
        };
        auto e = std::make_shared<E>();
        wbench::Side engine = wbench::op("wexil", [f, e] {
            int rc = wexil_dump_load_common(e->db, f->files[0].c_str(), nullptr, 0);
            // Starts at 1 because files[0] is the common dump, loaded just before. Each range has
            // its own call here.
            for (size_t i = 1; i < f->files.size(); i++) rc |= wexil_dump_load_range(e->db, f->files[i].c_str(), nullptr, 0);
            wbench::check(rc == 0, "alias dump load");
        });
        engine.with_before([e] { e->db = wexil_db_create(); })
            .with_after([e, f] {
                WexilTypeEntry *te = wexil_get_type_by_index(e->db, 1);
                // Each node has two names, so 100,000 nodes must come back with 200,000 aliases.
                wbench::check(te && wexil_alias_count(wexil_get_aliases(te, 0)) == f->names.size(),
                              "alias dump load: alias count");
                wexil_db_destroy(e->db);
                e->db = nullptr;
            });
        struct P {
            libdeflate_decompressor *d = libdeflate_alloc_decompressor();
            std::vector<uint8_t> in = std::vector<uint8_t>(2 * ZBLOCK_BUF_SIZE), out = std::vector<uint8_t>(ZBLOCK_BUF_SIZE);
            WexilDb *db = nullptr;
            WexilTypeEntry *te = nullptr;
            // Stands in for the engine's alias set: a sorted tree with one entry per name and the
            // node's id as its value.
            std::map<std::string, uint32_t> map;
            ~P() { libdeflate_free_decompressor(d); }
        };
        auto q = std::make_shared<P>();
        wbench::Side peer = wbench::op("libdeflate inflate + node creation + std::map", [f, q] {
            for (size_t i = 0; i < f->peer_files.size(); i++) {
                FILE *r = fopen(f->peer_files[i].c_str(), "rb");
                for (size_t z : f->peer_blocks[i]) {
                    if (fread(q->in.data(), 1, z, r) != z) abort();
                    size_t got = 0;
                    if (libdeflate_decompress(q->d, q->in.data(), z, q->out.data(), ZBLOCK_BUF_SIZE, &got) != LIBDEFLATE_SUCCESS)
                        abort();
                    benchmark::DoNotOptimize(q->out.data());
                }
                fclose(r);
            }
            for (uint32_t id = 1; id <= f->n; id++) {
                benchmark::DoNotOptimize(wexil_upsert_node(q->te, id));
                // Both names of a node, so id 3 uses slots 4 and 5. emplace makes its own copy of
                // each string, as f->names is needed again by the next run.
                q->map.emplace(f->names[2 * (id - 1)], id);
                q->map.emplace(f->names[2 * (id - 1) + 1], id);
            }
        });
        peer.with_before([q] {
                q->db = wexil_db_create();
                wexil_db_create_type(q->db, 1, kAliasSchema, sizeof kAliasSchema);
                q->te = wexil_get_type_by_index(q->db, 1);
            })
            .with_after([q] {
                wexil_db_destroy(q->db);
                q->db = nullptr;
                // Without this the next run would find all its keys present and insert nothing.
                q->map.clear();
            });
        return wbench::Contest{std::move(engine), std::move(peer), 1};
    };
    wbench::add(std::move(p));
}

// Size by size, so that each fixture is built once.
WEXIL_RATIO_PAIR(hash) {
    // Both pairs of a size stay next to each other: hash_fixture remembers one size only, and
    // mixing sizes would rebuild the database each time.
    for (int64_t n : kSizes) {
        add_hash(false, n);
        add_hash(true, n);
    }
}

WEXIL_RATIO_PAIR(dump) {
    // A size a decade below kSizes, which gives the growth of the load three points: 10,000,
    // 100,000 and 1,000,000.
    add_load(10'000, true);
    add_load(10'000, false);
    for (int64_t n : kSizes) {
        add_save("libdeflate1_fwrite", wbench::ratio_at_most(1.8, "<= 1.8 x libdeflate 1 + fwrite"), n);
        // The ratio is our time over the peer's, so being 1.5 times faster means at most 1 / 1.5,
        // about 0.67.
        add_save("zlib_level1", wbench::ratio_at_most(1 / 1.5, ">= 1.5 x faster than zlib 1"), n);
        add_load(n, true);
        add_load(n, false);
    }
    // Kept out of the loop above because these pairs build their own fixture and share nothing
    // with dump_fixture.
    for (int64_t n : kSizes) add_load_aliases(n);
}

} // namespace
