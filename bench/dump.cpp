// Dumps and hashes next to their raw peers over the same bytes:
// - saving and loading a range dump against the bare pipeline underneath it,
//   libdeflate level 1 over 1 MiB blocks of the same logical body, written to
//   and read back from a file;
// - the range hash against plain XXH3 streaming over the same node input
//   (one state per node, its digest fed to a range state), without the walk.
#include <benchmark/benchmark.h>

#include <libdeflate.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common.hpp"
#include "io/wdb.hpp"
#include "wexil/wexil.h"

namespace {

constexpr uint32_t NODES = 50000;

// Type 1: a fixed 8-byte micro buffer, a string, a weak reference; and an
// alias set. The same node input is rebuilt by hand for the hash peer.
struct Fixture {
    WexilDb *db;
    WexilTypeEntry *te;
    std::string dir, file;
    std::string body;       // the logical body of the range dump
    std::string hash_input; // per node: id, micro buffer, CRC, weak id, alias name

    Fixture() {
        db = wexil_db_create();
        const uint8_t schema[] = {0, 0, 1, 0, 4, 1, 1, 8, 0, 2, 0, 6, 0, 1, 0, 0, 0, 0, 0, 0, 8};
        wexil_db_create_type(db, 1, schema, sizeof schema);
        te = wexil_get_type_by_index(db, 1);
        for (uint32_t id = 1; id <= NODES; id++) {
            WexilNode *n = wexil_upsert_node(te, id);
            uint64_t mb = id * 0x9E3779B97F4A7C15ull;
            wexil_fields_set(db, n, wexil_get_fs_by_te_field(te, 0), &mb, 8);
            std::string s = std::string(2, '\0') + "value of node " + std::to_string(id);
            uint32_t crc = crc32c(0, s.data(), s.size());
            s.append(reinterpret_cast<const char *>(&crc), 4);
            wexil_fields_set(db, n, wexil_get_fs_by_te_field(te, 1), s.data(), s.size());
            uint32_t w = id / 2;
            wexil_fields_set(db, n, wexil_get_fs_by_te_field(te, 2), &w, 4);
            std::string name = "node-" + std::to_string(id);
            wexil_set_alias(wexil_get_aliases(te, 3), id, name.data(), name.size());

            hash_input.append(reinterpret_cast<const char *>(&id), 4);
            hash_input.append(reinterpret_cast<const char *>(&mb), 8);
            hash_input.append(reinterpret_cast<const char *>(&crc), 4);
            hash_input.append(reinterpret_cast<const char *>(&w), 4);
            hash_input.push_back('\0'); // the alias field has no storage
            hash_input += name;
        }
        char tmpl[] = "/tmp/wexil_bench_dump_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/range";
        wexil_dump_save_range(db, te, file.c_str(), 1, UINT32_MAX, nullptr);
        body = read_body(file);
    }
    ~Fixture() {
        wexil_db_destroy(db);
        unlink(file.c_str());
        unlink((dir + "/raw").c_str());
        rmdir(dir.c_str());
    }

    static std::string read_body(const std::string &path) {
        FILE *f = fopen(path.c_str(), "rb");
        fseek(f, -16, SEEK_END);
        uint64_t count = 0;
        if (fread(&count, 8, 1, f) != 1) count = 104;
        fclose(f);
        wexil_io io;
        wexil_io_init_file(&io, path.c_str(), WEXIL_IO_FLAGS_READ | WEXIL_IO_FLAGS_COMPRESSED);
        std::string b(count - 104, '\0');
        io.wdb_read(b.data(), 1, b.size(), &io);
        wexil_io_end(&io, nullptr);
        return b;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_DumpSaveRange(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        WexilHash128 h;
        benchmark::DoNotOptimize(wexil_dump_save_range(f.db, f.te, f.file.c_str(), 1, UINT32_MAX, &h));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_DumpSaveRange)->Unit(benchmark::kMillisecond);

void BM_DumpLoadRange(benchmark::State &state) {
    Fixture &f = fixture();
    const uint8_t schema[] = {0, 0, 1, 0, 4, 1, 1, 8, 0, 2, 0, 6, 0, 1, 0, 0, 0, 0, 0, 0, 8};
    for (auto _ : state) {
        state.PauseTiming();
        WexilDb *db = wexil_db_create();
        wexil_db_create_type(db, 1, schema, sizeof schema);
        state.ResumeTiming();
        benchmark::DoNotOptimize(wexil_dump_load_range(db, f.file.c_str(), nullptr, 0));
        state.PauseTiming();
        wexil_db_destroy(db);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_DumpLoadRange)->Unit(benchmark::kMillisecond);

// The peer: the same logical bytes through libdeflate level 1 in 1 MiB
// blocks (the last padded), to a file and back, with no records.
void BM_RawDeflatePipeline(benchmark::State &state) {
    Fixture &f = fixture();
    std::string raw = f.dir + "/raw";
    libdeflate_compressor *c = libdeflate_alloc_compressor(1);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    size_t cap = libdeflate_compress_bound(c, ZBLOCK_BUF_SIZE);
    std::vector<uint8_t> block(ZBLOCK_BUF_SIZE), out(cap), back(ZBLOCK_BUF_SIZE);
    for (auto _ : state) {
        FILE *w = fopen(raw.c_str(), "wb");
        std::vector<size_t> sizes;
        for (size_t off = 0; off < f.body.size(); off += ZBLOCK_BUF_SIZE) {
            size_t n = wexil_min(ZBLOCK_BUF_SIZE, f.body.size() - off);
            memcpy(block.data(), f.body.data() + off, n);
            memset(block.data() + n, 0, ZBLOCK_BUF_SIZE - n);
            size_t z = libdeflate_compress(c, block.data(), ZBLOCK_BUF_SIZE, out.data(), cap);
            fwrite(out.data(), 1, z, w);
            sizes.push_back(z);
        }
        fflush(w);
        fsync(fileno(w));
        fclose(w);
        FILE *r = fopen(raw.c_str(), "rb");
        for (size_t z : sizes) {
            if (fread(out.data(), 1, z, r) != z) break;
            size_t got = 0;
            libdeflate_decompress(d, out.data(), z, back.data(), ZBLOCK_BUF_SIZE, &got);
            benchmark::DoNotOptimize(back.data());
        }
        fclose(r);
    }
    libdeflate_free_compressor(c);
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_RawDeflatePipeline)->Unit(benchmark::kMillisecond);

void BM_NodeHashRange(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(wexil_node_hash_range(f.db, f.te, 1, UINT32_MAX));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.hash_input.size()));
}
BENCHMARK(BM_NodeHashRange)->Unit(benchmark::kMillisecond);

// The peer: the same node input from one buffer, a state per node and its
// digest into the range state, with no walk and no field lookups.
void BM_XXH3StreamingSameBytes(benchmark::State &state) {
    Fixture &f = fixture();
    XXH3_state_t *range = XXH3_createState(), *node = XXH3_createState();
    const char *p = f.hash_input.data();
    for (auto _ : state) {
        XXH3_128bits_reset(range);
        size_t off = 0;
        for (uint32_t id = 1; id <= NODES; id++) {
            // id, micro buffer, CRC, weak id, the zero byte, then "node-<id>"
            size_t len = 21 + 5 + std::to_string(id).size();
            XXH3_128bits_reset(node);
            XXH3_128bits_update(node, p + off, len);
            XXH128_hash_t h = XXH3_128bits_digest(node);
            XXH3_128bits_update(range, &h, sizeof h);
            off += len;
        }
        benchmark::DoNotOptimize(XXH3_128bits_digest(range));
    }
    XXH3_freeState(range);
    XXH3_freeState(node);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.hash_input.size()));
}
BENCHMARK(BM_XXH3StreamingSameBytes)->Unit(benchmark::kMillisecond);

} // namespace
