// Per-thread codec pair: a worker thread gets its own pair, uses it, and gives
// it back; a second init on the same thread is a broken precondition.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>

#include "base/common.hpp"
#include "wexil/wexil_string.h"
#include "wexil/wexil_worker.h"
#include "deflate/worker_ctx.hpp"

namespace {

// Filled by the thread and checked by the test after the join, so no assertion runs inside the
// worker.
struct ThreadReport {
    bool empty_at_start = false;
    bool round_trip = false;
    bool distinct_from_parent = false;
    bool cleared = false;
    // An input, unlike the flags: the test stores its own thread's compressor here before starting
    // the worker.
    libdeflate_compressor *parent = nullptr;
};

void *worker(void *arg) {
    auto *r = static_cast<ThreadReport *>(arg);
    // The pair is thread-local, so a new thread finds both pointers null even if its parent has a
    // pair.
    r->empty_at_start = !compressor && !decompressor;
    worker_ctx_init();
    r->distinct_from_parent = compressor && compressor != r->parent;
    char in[4000], z[4000], out[4000];
    for (size_t i = 0; i < sizeof in; i++) in[i] = "abcab"[i % 5];
    size_t n = libdeflate_compress(compressor, in, sizeof in, z, sizeof z);
    // libdeflate_compress returns 0 when the output does not fit. The null size pointer makes
    // decompression succeed only if it yields exactly 4000 bytes.
    r->round_trip = n > 0 && n < sizeof in &&
                    libdeflate_decompress(decompressor, z, n, out, sizeof out, nullptr) == 0 &&
                    memcmp(in, out, sizeof in) == 0;
    worker_ctx_deinit();
    r->cleared = !compressor && !decompressor;
    worker_ctx_deinit(); // nothing left to free: harmless
    return nullptr;
}

// Compressed strings on a host thread: built, read back and compared, short
// and long (streamed) alike, with the codec pair that worker_ctx_init gave it.
struct StringzReport {
    bool compressed = false;
    bool decompressed = false;
    // The starting values fail the checks, 99 for equality and 0 for the two orderings, so a
    // comparison that never ran cannot pass.
    int cmp_equal = 99, cmp_long_vs_short = 0, cmp_short_vs_long = 0;
};

void *stringz_worker(void *arg) {
    auto *r = static_cast<StringzReport *>(arg);
    worker_ctx_init();
    std::string text(2000, 'a'), big(100000, 'b');
    // The length includes the terminating zero, so it is part of the stored and compared content.
    wexil_string *z = wexil_string_createz(text.c_str(), text.size() + 1, 0);
    wexil_string *plain = wexil_string_create(text.c_str(), text.size() + 1, 0);
    wexil_string *zbig = wexil_string_createz(big.c_str(), big.size() + 1, 0);
    r->compressed = z && zbig && (wexil_string_get_flags(z) & WEXIL_STRING_COMPRESS) &&
                    (wexil_string_get_flags(zbig) & WEXIL_STRING_COMPRESS);
    if (r->compressed) {
        // Filled with 'x', which the text does not contain, so bytes the decompression left
        // unwritten would show up.
        std::string out(text.size() + 1, 'x');
        r->decompressed = wexil_string_decompress(z, out.data()) == 0 && memcmp(out.data(), text.c_str(), out.size()) == 0;
        r->cmp_equal = wexil_string_cmp(z, plain);
        r->cmp_long_vs_short = wexil_string_cmp(zbig, plain);
        r->cmp_short_vs_long = wexil_string_cmp(plain, zbig);
    }
    wexil_string_free(z);
    wexil_string_free(plain);
    wexil_string_free(zbig);
    // The pair goes last, after every string operation that may need it.
    worker_ctx_deinit();
    return nullptr;
}

} // namespace

TEST(WorkerCtx, ThreadUsesCompressedStrings) {
    StringzReport reports[2];
    pthread_t t[2];
    for (int i = 0; i < 2; i++) ASSERT_EQ(pthread_create(&t[i], nullptr, stringz_worker, &reports[i]), 0);
    // The reports live on this stack and are written by the threads, so both joins must finish
    // before they are read.
    for (auto &th : t) pthread_join(th, nullptr);
    for (const auto &r : reports) {
        EXPECT_TRUE(r.compressed);
        EXPECT_TRUE(r.decompressed);
        EXPECT_EQ(r.cmp_equal, 0);
        EXPECT_GT(r.cmp_long_vs_short, 0);
        EXPECT_LT(r.cmp_short_vs_long, 0);
    }
}

TEST(WorkerCtx, EachThreadOwnsItsPair) {
    ThreadReport reports[2];
    pthread_t t[2];
    for (int i = 0; i < 2; i++) {
        // Read on the test's thread, so it is that thread's pointer, possibly null. If it is null,
        // the distinctness check only asks that the worker got a compressor.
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

// The death test's statement runs in a child process, so a pair created there does not reach later
// tests. The first init is conditional because the thread may already own a pair; either way the
// second call meets one and must stop on the assertion.
TEST(WorkerCtxDeathTest, SecondInitOnOneThreadStops) {
    EXPECT_DEATH(
        {
            if (!compressor) worker_ctx_init();
            worker_ctx_init();
        },
        "Assertion `!compressor && !decompressor' failed");
}
