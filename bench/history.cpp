// History logs: buffered appends against plain fwrite of the same bytes, and
// the binary-searched range read against a scan of the whole file, up to logs
// of a million records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wexil/wexil_history.h"

namespace {

constexpr size_t BSIZE = 48;
constexpr size_t REC = WEXIL_HISTORY_RECORD_HEADER_SIZE + BSIZE;

std::string bench_path() { return "/tmp/wexil_bench_history_" + std::to_string(getpid()); }

void BM_HistoryAppend(benchmark::State &state) {
    std::string path = bench_path();
    unlink(path.c_str());
    WexilHistory *h = nullptr;
    wexil_history_create(path.c_str(), BSIZE, &h);
    uint8_t data[BSIZE] = {1};
    int64_t t = 0;
    for (auto _ : state) wexil_history_append(h, t++, 7, data);
    wexil_history_destroy(h);
    unlink(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HistoryAppend);

// Peer: the same record bytes through a plain stdio stream, no CRC.
void BM_PlainFwrite(benchmark::State &state) {
    std::string path = bench_path();
    FILE *f = fopen(path.c_str(), "w");
    uint8_t rec[REC] = {1};
    for (auto _ : state) fwrite(rec, 1, REC, f);
    fclose(f);
    unlink(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PlainFwrite);

// A whole log of range(0) records written and synced, against the same
// record bytes through plain stdio.
void BM_HistoryAppendLog(benchmark::State &state) {
    const int64_t n = state.range(0);
    std::string path = bench_path();
    uint8_t data[BSIZE] = {1};
    for (auto _ : state) {
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
        WexilHistory *h = nullptr;
        wexil_history_create(path.c_str(), BSIZE, &h);
        for (int64_t t = 0; t < n; t++) wexil_history_append(h, t, uint32_t(t % 16), data);
        wexil_history_fsync(h);
        wexil_history_destroy(h);
    }
    unlink(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_HistoryAppendLog)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_PlainFwriteLog(benchmark::State &state) {
    const int64_t n = state.range(0);
    std::string path = bench_path();
    uint8_t rec[REC] = {1};
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "w");
        for (int64_t t = 0; t < n; t++) {
            memcpy(rec, &t, 8);
            fwrite(rec, 1, REC, f);
        }
        fflush(f);
        fsync(fileno(f));
        fclose(f);
    }
    unlink(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_PlainFwriteLog)->Arg(1000000)->Unit(benchmark::kMillisecond);

struct Log {
    std::string path = bench_path() + "_r";
    WexilHistory *h = nullptr;
    int64_t n;
    explicit Log(int64_t records) : n(records) {
        unlink(path.c_str());
        wexil_history_create(path.c_str(), BSIZE, &h);
        uint8_t data[BSIZE] = {2};
        for (int64_t i = 0; i < n; i++) wexil_history_append(h, i, uint32_t(i % 16), data);
        wexil_history_fsync(h);
    }
    ~Log() {
        wexil_history_destroy(h);
        unlink(path.c_str());
    }
};

// 100 records from the middle of a log of range(0) records.
void BM_HistoryFindRange(benchmark::State &state) {
    Log log(state.range(0));
    for (auto _ : state) {
        size_t size;
        void *b = wexil_history_find_range(log.h, log.n / 2, log.n / 2 + 99, &size);
        benchmark::DoNotOptimize(b);
        wexil_history_free_range(b);
    }
}
BENCHMARK(BM_HistoryFindRange)->Arg(1 << 10)->Arg(1 << 17)->Arg(1000000);

// Peer: read the whole file and pick the records in range.
void BM_HistoryScanPeer(benchmark::State &state) {
    Log log(state.range(0));
    std::vector<uint8_t> file(size_t(WEXIL_HISTORY_HEADER_SIZE) + size_t(log.n) * REC), out;
    FILE *f = fopen(log.path.c_str(), "rb");
    for (auto _ : state) {
        fseek(f, 0, SEEK_SET);
        size_t got = fread(file.data(), 1, file.size(), f);
        out.clear();
        for (size_t off = WEXIL_HISTORY_HEADER_SIZE; off + REC <= got; off += REC) {
            int64_t t;
            memcpy(&t, &file[off], 8);
            if (t >= log.n / 2 && t <= log.n / 2 + 99) out.insert(out.end(), &file[off], &file[off] + REC);
        }
        benchmark::DoNotOptimize(out.data());
    }
    fclose(f);
}
BENCHMARK(BM_HistoryScanPeer)->Arg(1 << 10)->Arg(1 << 17)->Arg(1000000);

// Every record of a log of a million: the range read returns the whole body,
// the peer reads the whole file.
void BM_HistoryFindRangeAll(benchmark::State &state) {
    Log log(state.range(0));
    for (auto _ : state) {
        size_t size;
        void *b = wexil_history_find_range(log.h, 0, log.n - 1, &size);
        benchmark::DoNotOptimize(b);
        wexil_history_free_range(b);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * log.n);
}
BENCHMARK(BM_HistoryFindRangeAll)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_FreadAllPeer(benchmark::State &state) {
    Log log(state.range(0));
    std::vector<uint8_t> file(size_t(WEXIL_HISTORY_HEADER_SIZE) + size_t(log.n) * REC);
    FILE *f = fopen(log.path.c_str(), "rb");
    for (auto _ : state) {
        fseek(f, 0, SEEK_SET);
        benchmark::DoNotOptimize(fread(file.data(), 1, file.size(), f));
    }
    fclose(f);
    state.SetItemsProcessed(int64_t(state.iterations()) * log.n);
}
BENCHMARK(BM_FreadAllPeer)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
