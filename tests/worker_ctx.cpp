// Per-thread codec pair: a worker thread gets its own pair, uses it, and gives
// it back; a second init on the same thread is a broken precondition.
#include <gtest/gtest.h>

#include <pthread.h>

#include "common.hpp"
#include "wexil/wexil_worker.h"
#include "worker_ctx.hpp"

namespace {

struct ThreadReport {
    bool empty_at_start = false;
    bool round_trip = false;
    bool distinct_from_parent = false;
    bool cleared = false;
    libdeflate_compressor *parent = nullptr;
};

void *worker(void *arg) {
    auto *r = static_cast<ThreadReport *>(arg);
    r->empty_at_start = !compressor && !decompressor;
    worker_ctx_init();
    r->distinct_from_parent = compressor && compressor != r->parent;
    char in[4000], z[4000], out[4000];
    for (size_t i = 0; i < sizeof in; i++) in[i] = "abcab"[i % 5];
    size_t n = libdeflate_compress(compressor, in, sizeof in, z, sizeof z);
    r->round_trip = n > 0 && n < sizeof in &&
                    libdeflate_decompress(decompressor, z, n, out, sizeof out, nullptr) == 0 &&
                    memcmp(in, out, sizeof in) == 0;
    worker_ctx_deinit();
    r->cleared = !compressor && !decompressor;
    worker_ctx_deinit(); // nothing left to free: harmless
    return nullptr;
}

} // namespace

TEST(WorkerCtx, EachThreadOwnsItsPair) {
    ThreadReport reports[2];
    pthread_t t[2];
    for (int i = 0; i < 2; i++) {
        reports[i].parent = compressor;
        ASSERT_EQ(pthread_create(&t[i], nullptr, worker, &reports[i]), 0);
    }
    for (auto &th : t) pthread_join(th, nullptr);
    for (const auto &r : reports) {
        EXPECT_TRUE(r.empty_at_start);
        EXPECT_TRUE(r.distinct_from_parent);
        EXPECT_TRUE(r.round_trip);
        EXPECT_TRUE(r.cleared);
    }
}

TEST(WorkerCtxDeathTest, SecondInitOnOneThreadStops) {
    EXPECT_DEATH(
        {
            if (!compressor) worker_ctx_init();
            worker_ctx_init();
        },
        "Assertion `!compressor && !decompressor' failed");
}
