// HyperLogLog: the same cases run against dense and sparse estimators, the two
// compared on random input, the batch add against single adds, damaged estimators as they could come from a dump,
// the union and its AVX2 kernel against the portable one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analytics/hll.hpp"
#include "wexil/wexil_error.h"
#include "wexil/wexil_hll.h"
#include "wexil/wexil_string.h"

namespace {

struct StrFree {
    void operator()(wexil_string *s) const { wexil_string_free(s); }
};
using Str = std::unique_ptr<wexil_string, StrFree>;

// The string the host makes: mutable, 8 zero header bytes.
Str host_string() { return Str(wexil_string_create(nullptr, HLL_HEADER_SIZE, WEXIL_STRING_MUTABLE)); }

Str make_hll(int p, bool sparse) {
    Str s = host_string();
    EXPECT_NE(hll_init(s.get(), p, sparse), nullptr);
    return s;
}

char *content(wexil_string *s, size_t *len = nullptr) {
    size_t n;
    char *c = wexil_string_to_mstr(s, &n);
    if (len) *len = n;
    return c;
}
WexilHllHeader *header(wexil_string *s) { return reinterpret_cast<WexilHllHeader *>(content(s)); }
uint32_t reg(wexil_string *s, size_t i) {
    uint32_t v;
    memcpy(&v, content(s) + HLL_HEADER_SIZE + 4 * i, 4);
    return v;
}
size_t present(wexil_string *s) {
    HllView v;
    size_t len;
    char *c = content(s, &len);
    EXPECT_EQ(hll_view(c, len, &v), 0);
    return v.n;
}
std::vector<uint8_t> bytes(wexil_string *s) {
    size_t len;
    char *c = content(s, &len);
    return {c, c + len};
}

// A hash with the given register index and exactly `zeros` zero bits after it.
uint64_t hash_for(int p, uint64_t index, int zeros) {
    uint64_t h = index << (64 - p);
    int bit = 63 - p - zeros;
    if (bit >= 0) h |= uint64_t{1} << bit;
    return h ? h : 1;
}

class HllEncoding : public ::testing::TestWithParam<bool> {
protected:
    bool sparse() const { return GetParam(); }
};

TEST_P(HllEncoding, FreshEstimatorCountsZeroCachedAndComputed) {
    for (int p : {4, 14, 16}) {
        Str s = make_hll(p, sparse());
        WexilHllHeader *h = header(s.get());
        EXPECT_EQ(h->flags >> HLL_PRECISION_SHIFT, p);
        EXPECT_EQ((h->flags & HLL_FLAG_SPARSE) != 0, sparse());
        EXPECT_EQ(h->flags & HLL_FLAG_STALE, 0);
        EXPECT_EQ(wexil_string_get_len(s.get()), sparse() ? 8u : 8u + (size_t{4} << p));
        EXPECT_EQ(present(s.get()), sparse() ? 0u : size_t{1} << p);
        uint32_t *c = hll_count(s.get());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(*c, 0u);
        h->flags |= HLL_FLAG_STALE; // force the computation
        EXPECT_EQ(*hll_count(s.get()), 0u) << p;
        EXPECT_EQ(h->flags & HLL_FLAG_STALE, 0);
    }
}

TEST_P(HllEncoding, InitKeepsStaleBit) {
    Str s = host_string();
    content(s.get())[0] = HLL_FLAG_STALE;
    WexilHllHeader *h = hll_init(s.get(), 6, sparse());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->flags, (6 << HLL_PRECISION_SHIFT) | HLL_FLAG_STALE | (sparse() ? HLL_FLAG_SPARSE : 0));
}

TEST_P(HllEncoding, IndexAndRank) {
    struct Case {
        int p;
        uint64_t index;
        int zeros;
        uint32_t rank;
    };
    const Case cases[] = {
        {4, 0, 0, 1},     {4, 15, 3, 4},      {4, 7, 59, 60},     {4, 3, 60, 61}, // 65 - p
        {14, 10, 0, 1},   {14, 16383, 49, 50}, {14, 5, 50, 51},   {16, 65535, 47, 48},
        {16, 1, 100, 49}, {5, 31, 200, 60},
    };
    for (const Case &c : cases) {
        Str s = make_hll(c.p, sparse());
        ASSERT_EQ(hll_add(s.get(), hash_for(c.p, c.index, c.zeros)), 0);
        EXPECT_EQ(reg(s.get(), c.index), c.rank) << c.p << "/" << c.index << "/" << c.zeros;
        EXPECT_NE(header(s.get())->flags & HLL_FLAG_STALE, 0);
        if (sparse()) {
            EXPECT_EQ(present(s.get()), c.index + 1);
        }
    }
}

TEST_P(HllEncoding, SameHashTwiceChangesOnlyTheStaleBit) {
    Str s = make_hll(10, sparse());
    uint64_t h = hash_for(10, 300, 7);
    ASSERT_EQ(hll_add(s.get(), h), 0);
    uint32_t first = *hll_count(s.get());
    EXPECT_GT(first, 0u);
    std::vector<uint8_t> before = bytes(s.get());
    ASSERT_EQ(hll_add(s.get(), h), 0);
    std::vector<uint8_t> after = bytes(s.get());
    EXPECT_EQ(after[0], before[0] | HLL_FLAG_STALE);
    after[0] = before[0];
    EXPECT_EQ(after, before);
    EXPECT_EQ(*hll_count(s.get()), first);
    // A lower rank at the same index leaves the register alone.
    ASSERT_EQ(hll_add(s.get(), hash_for(10, 300, 2)), 0);
    EXPECT_EQ(reg(s.get(), 300), 8u);
}

TEST_P(HllEncoding, CountIsCachedUntilTheNextAdd) {
    Str s = make_hll(12, sparse());
    std::mt19937_64 rng(7);
    for (int i = 0; i < 5000; i++) ASSERT_EQ(hll_add(s.get(), rng() | 1), 0);
    uint32_t *c1 = hll_count(s.get());
    uint32_t v = *c1;
    *c1 = 12345; // no recomputation happens while the cache is valid
    uint32_t *c2 = hll_count(s.get());
    EXPECT_EQ(c2, c1);
    EXPECT_EQ(*c2, 12345u);
    ASSERT_EQ(hll_add(s.get(), rng() | 1), 0);
    EXPECT_NEAR(*hll_count(s.get()), v, 3.0);
}

TEST_P(HllEncoding, EstimatesWithinTheExpectedError) {
    // Standard error at p = 14 is about 0.8%; 4% leaves room for bias.
    for (size_t n : {1000u, 20000u, 200000u}) {
        Str s = make_hll(14, sparse());
        std::mt19937_64 rng(n);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(hll_add(s.get(), rng() | 1), 0);
        double est = *hll_count(s.get());
        if (!sparse() || present(s.get()) == 16384)
            EXPECT_NEAR(est, double(n), 0.04 * double(n)) << n;
        else
            EXPECT_GT(est, 0.0);
    }
}

TEST_P(HllEncoding, MillionDistinctHashesWithinTwoPercent) {
    // Distinct by construction: the splitmix64 finalizer is a bijection on
    // 64-bit values.
    const size_t n = 1000000;
    Str s = make_hll(14, sparse());
    for (uint64_t i = 1; i <= n; i++) {
        uint64_t z = i;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        ASSERT_EQ(hll_add(s.get(), z), 0);
    }
    EXPECT_EQ(present(s.get()), size_t{16384});
    EXPECT_NEAR(double(*hll_count(s.get())), double(n), 0.02 * double(n));
}

INSTANTIATE_TEST_SUITE_P(, HllEncoding, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Sparse" : "Dense"; });

TEST(Hll, DenseAndSparseAgreeOnRandomInput) {
    for (int p : {4, 8, 14, 16}) {
        std::mt19937_64 rng(p);
        Str d = make_hll(p, false), s = make_hll(p, true);
        size_t full = size_t{1} << p;
        for (size_t i = 0; i < full * 8; i++) {
            // Mostly low indices first, so the sparse one grows over time.
            uint64_t h = rng();
            if (i < full) h >>= (rng() % 8);
            h |= 1;
            ASSERT_EQ(hll_add(d.get(), h), 0);
            ASSERT_EQ(hll_add(s.get(), h), 0);
            if (i % (full / 2) == 0 || i == full * 8 - 1) {
                size_t n = present(s.get());
                ASSERT_EQ(wexil_string_get_len(s.get()), 8 + 4 * n);
                for (size_t k = 0; k < full; k++)
                    ASSERT_EQ(reg(d.get(), k), k < n ? reg(s.get(), k) : 0u) << p << " " << k;
                if (n == full) {
                    ASSERT_EQ(*hll_count(d.get()), *hll_count(s.get())) << p;
                }
            }
        }
        EXPECT_EQ(present(s.get()), full);
    }
}

// The batch add against the same hashes added one by one: identical bytes
// (header, n, stale bit, registers and the string's length) after every
// batch, dense and sparse, for batches of many sizes, repeated hashes and
// hashes of the highest rank.
TEST(Hll, BatchAddEqualsSingleAdds) {
    for (int p : {4, 9, 14, 16})
        for (bool sparse : {false, true}) {
            SCOPED_TRACE(std::to_string(p) + (sparse ? " sparse" : " dense"));
            std::mt19937_64 rng(static_cast<uint64_t>(p) * 2 + sparse);
            Str one = make_hll(p, sparse), many = make_hll(p, sparse);
            // A count first, so that the stale bit is clear when the batches begin.
            ASSERT_NE(hll_count(one.get()), nullptr);
            ASSERT_NE(hll_count(many.get()), nullptr);
            ASSERT_EQ(hll_add_many(many.get(), nullptr, 0), 0);
            ASSERT_EQ(bytes(one.get()), bytes(many.get())) << "an empty batch changes nothing";
            std::vector<uint64_t> batch;
            for (size_t len : {1, 2, 3, 7, 64, 1000, 5, 20000, 1}) {
                batch.clear();
                for (size_t i = 0; i < len; i++) {
                    uint64_t h = rng() >> (rng() % 16); // low indices more often: sparse ones grow by steps
                    if (i % 11 == 3) h = hash_for(p, h >> (64 - p), 64); // the highest rank
                    if (i % 13 == 5 && i) h = batch[i - 1];
                    batch.push_back(h | 1);
                }
                for (uint64_t h : batch) ASSERT_EQ(hll_add(one.get(), h), 0);
                ASSERT_EQ(hll_add_many(many.get(), batch.data(), batch.size()), 0);
                ASSERT_EQ(bytes(one.get()), bytes(many.get())) << "after a batch of " << len;
                EXPECT_EQ(*hll_count(one.get()), *hll_count(many.get()));
            }
        }
}

TEST(Hll, SparseGrowsOnlyToTheHighestIndex) {
    Str s = make_hll(14, true);
    ASSERT_EQ(hll_add(s.get(), hash_for(14, 0, 3)), 0);
    EXPECT_EQ(present(s.get()), 1u);
    EXPECT_EQ(header(s.get())->n, 1u);
    Str t = make_hll(14, true);
    ASSERT_EQ(hll_add(t.get(), hash_for(14, 10, 3)), 0);
    EXPECT_EQ(present(t.get()), 11u);
    EXPECT_EQ(wexil_string_get_len(t.get()), 8u + 44);
    for (size_t i = 0; i < 10; i++) EXPECT_EQ(reg(t.get(), i), 0u);
    EXPECT_EQ(reg(t.get(), 10), 4u);
    ASSERT_EQ(hll_add(t.get(), hash_for(14, 3, 0)), 0); // below n: no growth
    EXPECT_EQ(present(t.get()), 11u);
    // One register counts with m = 1: a single set register, no zero ones.
    Str one = make_hll(4, true);
    ASSERT_EQ(hll_add(one.get(), hash_for(4, 0, 0)), 0);
    EXPECT_EQ(*hll_count(one.get()), uint32_t(hll_alpha(1) * 1 / 0.5));
}

TEST(Hll, SparseGrowthZeroesBytesThatWereNotRegisters) {
    // A host string longer than the header: the bytes past it are not
    // registers until the estimator grows over them.
    Str s(wexil_string_create("\0\0\0\0\0\0\0\0garbage!", 16, WEXIL_STRING_MUTABLE));
    ASSERT_NE(hll_init(s.get(), 8, true), nullptr);
    ASSERT_EQ(hll_add(s.get(), hash_for(8, 4, 0)), 0);
    EXPECT_EQ(present(s.get()), 5u);
    EXPECT_EQ(reg(s.get(), 0), 0u);
    EXPECT_EQ(reg(s.get(), 1), 0u);
    EXPECT_EQ(reg(s.get(), 4), 1u);
}

TEST(Hll, DenseInitStartsFromZeroRegisters) {
    Str s(wexil_string_create("\0\0\0\0\0\0\0\0garbage!", 16, WEXIL_STRING_MUTABLE));
    ASSERT_NE(hll_init(s.get(), 4, false), nullptr);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(reg(s.get(), i), 0u);
    content(s.get())[0] |= HLL_FLAG_STALE;
    EXPECT_EQ(*hll_count(s.get()), 0u);
}

TEST(Hll, BiasConstants) {
    EXPECT_EQ(hll_alpha(16), 0.673);
    EXPECT_EQ(hll_alpha(32), 0.697);
    EXPECT_EQ(hll_alpha(64), 0.709);
    EXPECT_EQ(hll_alpha(16384), 0.7213 / (1 + 1.079 / 16384));
}

TEST(Hll, EstimateFormulas) {
    // 16 registers, 8 of them 0: linear counting, 16 ln 2.
    std::vector<uint32_t> r(16, 0);
    for (int i = 0; i < 8; i++) r[i] = 1;
    EXPECT_EQ(hll_estimate(reinterpret_cast<uint8_t *>(r.data()), 16), uint32_t(16 * std::log(2.0)));
    // No zero register: the raw estimate alpha m^2 / S.
    std::fill(r.begin(), r.end(), 10);
    EXPECT_EQ(hll_estimate(reinterpret_cast<uint8_t *>(r.data()), 16), uint32_t(0.673 * 16 * 1024));
    // Ranks no hash can give (damaged registers) saturate instead of misbehaving.
    std::fill(r.begin(), r.end(), 0xFFFFFFFFu);
    EXPECT_EQ(hll_estimate(reinterpret_cast<uint8_t *>(r.data()), 16), UINT32_MAX);
    EXPECT_EQ(hll_estimate(nullptr, 0), 0u);
}

TEST(Hll, Precision16KeepsAllRegisters) {
    // 65536 registers do not fit the u16 n: it is stored as 0 and the
    // estimator still counts over all of them.
    Str d = make_hll(16, false);
    EXPECT_EQ(header(d.get())->n, 0u);
    EXPECT_EQ(present(d.get()), 65536u);
    Str s = make_hll(16, true);
    ASSERT_EQ(hll_add(s.get(), hash_for(16, 65535, 0)), 0);
    EXPECT_EQ(header(s.get())->n, 0u);
    EXPECT_EQ(present(s.get()), 65536u);
    ASSERT_EQ(hll_add(d.get(), hash_for(16, 65535, 0)), 0);
    EXPECT_EQ(*hll_count(d.get()), *hll_count(s.get()));
    EXPECT_EQ(*hll_count(d.get()), uint32_t(65536 * std::log(65536.0 / 65535)));
    wexil_string u = hll_array_union(d.get(), 1);
    EXPECT_EQ(wexil_string_get_len(&u), 8u + 4 * 65536);
    EXPECT_EQ(reg(&u, 65535), 1u);
    wexil_string_free(&u);
}

// ---- Caller errors stop the process --------------------------------------

using HllDeathTest = ::testing::Test;

TEST_F(HllDeathTest, InitErrorsPrintOnStdoutAndExit) {
    // Standard output is sent to standard error so the death test sees it.
    for (int p : {3, 17, -1}) {
        EXPECT_EXIT(
            {
                Str s = host_string();
                dup2(2, 1);
                hll_init(s.get(), p, 0);
            },
            ::testing::ExitedWithCode(1), "^Precision must be between 4 and 16$");
    }
    EXPECT_EXIT(
        {
            dup2(2, 1);
            hll_init(nullptr, 14, 0);
        },
        ::testing::ExitedWithCode(1), "Error: Getting NULL wexil string during HLL initialization.\n");
}

TEST_F(HllDeathTest, AddWithoutValueStops) {
    Str s = make_hll(8, false);
    EXPECT_DEATH(hll_add(s.get(), 0), "Error: Unable to read stored value.");
    EXPECT_DEATH(hll_add(nullptr, 5), "Error: Unable to read stored value.");
    Str fixed(wexil_string_create(nullptr, 8, 0));
    EXPECT_DEATH(hll_add(fixed.get(), 5), "Failed to convert wexil_string to HyperLogLogPlusPlus");
    // The batch add stops on the same inputs, a zero hash anywhere in it.
    const uint64_t with_zero[] = {5, 7, 0, 9};
    EXPECT_DEATH(hll_add_many(s.get(), with_zero, 4), "Error: Unable to read stored value.");
    EXPECT_DEATH(hll_add_many(nullptr, with_zero, 2), "Error: Unable to read stored value.");
    EXPECT_DEATH(hll_add_many(s.get(), nullptr, 2), "Error: Unable to read stored value.");
    EXPECT_DEATH(hll_add_many(fixed.get(), with_zero, 2), "Failed to convert wexil_string to HyperLogLogPlusPlus");
}

// ---- The remembered checks of hll_add -------------------------------------
//
// After a dense add the next adds with the same header words skip the
// checks; these cases change what the checks depend on between adds.

TEST(Hll, RememberedPathGivesTheSameRanks) {
    // Every precision, the edge ranks included, once the checks are skipped:
    // two warm-up adds at another index set the stale bit and the memo.
    for (int p = HLL_PRECISION_MIN; p <= HLL_PRECISION_MAX; p++) {
        for (int zeros : {0, 1, 30, 63 - p, 64 - p, 80}) {
            Str s = make_hll(p, false);
            ASSERT_EQ(hll_add(s.get(), hash_for(p, 1, 0)), 0);
            ASSERT_EQ(hll_add(s.get(), hash_for(p, 1, 0)), 0);
            uint64_t index = (uint64_t{1} << p) - 1;
            ASSERT_EQ(hll_add(s.get(), hash_for(p, index, zeros)), 0);
            uint32_t want = static_cast<uint32_t>(std::min(zeros, 64 - p)) + 1;
            EXPECT_EQ(reg(s.get(), index), want) << p << "/" << zeros;
        }
    }
}

TEST(Hll, RememberedChecksFollowTheString) {
    std::mt19937_64 rng(5);
    // Two estimators with identical header words: each add lands in its own.
    Str a = make_hll(10, false), b = make_hll(10, false);
    std::vector<uint32_t> ma(1024), mb(1024);
    for (int i = 0; i < 4000; i++) {
        uint64_t h = rng() | 1;
        std::vector<uint32_t> &m = i % 2 ? mb : ma;
        ASSERT_EQ(hll_add(i % 2 ? b.get() : a.get(), h), 0);
        uint32_t rank = uint32_t(__builtin_clzll((h << 10) | (1u << 9))) + 1;
        m[h >> 54] = std::max(m[h >> 54], rank);
    }
    for (size_t k = 0; k < 1024; k++) {
        ASSERT_EQ(reg(a.get(), k), ma[k]) << k;
        ASSERT_EQ(reg(b.get(), k), mb[k]) << k;
    }
    // A header damaged in place after the checks were remembered is refused,
    // and nothing is written; repaired, it is taken again.
    const std::vector<std::pair<size_t, uint8_t>> damage = {{2, 0xFF}, {3, 0x01}, {0, 11 << 2 | HLL_FLAG_STALE},
                                                            {0, 3 << 2 | HLL_FLAG_STALE}};
    for (auto [at, value] : damage) {
        ASSERT_EQ(hll_add(a.get(), 7), 0);
        char *c = content(a.get());
        char saved = c[at];
        c[at] = static_cast<char>(value);
        std::vector<uint8_t> before = bytes(a.get());
        EXPECT_EQ(hll_add(a.get(), hash_for(10, 5, 40)), WEXIL_EINVAL) << at;
        EXPECT_EQ(bytes(a.get()), before);
        c[at] = saved;
        EXPECT_EQ(hll_add(a.get(), hash_for(10, 5, 40)), 0);
        EXPECT_EQ(reg(a.get(), 5), 41u);
    }
    // A shorter string with the same header bytes differs in its length, so
    // the remembered checks do not cover it.
    ASSERT_EQ(hll_add(b.get(), 7), 0);
    std::vector<uint8_t> cut = bytes(b.get());
    cut.resize(cut.size() - 4);
    Str s(wexil_string_create(cut.data(), cut.size(), WEXIL_STRING_MUTABLE));
    EXPECT_EQ(hll_add(s.get(), hash_for(10, 1023, 3)), WEXIL_EINVAL);
    // A fixed-size string keeps its content inline, not behind p.
    std::vector<uint8_t> est = bytes(b.get());
    Str fixed(wexil_string_create(est.data(), est.size(), WEXIL_STRING_MUTABLE_FIXED));
    for (int i = 0; i < 3; i++) ASSERT_EQ(hll_add(fixed.get(), hash_for(10, 1023, 20)), 0);
    EXPECT_EQ(reg(fixed.get(), 1023), 21u);
    EXPECT_EQ(reg(b.get(), 1023), mb[1023]);
}

// ---- Counting kernels ----------------------------------------------------

TEST(Hll, SumKernelsAgree) {
    if (!hll_have_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(11);
    for (size_t m : {0u, 1u, 15u, 16u, 17u, 100u, 4096u, 16384u, 65536u}) {
        for (uint32_t top : {1u, 20u, HLL_EXACT_RANK}) {
            std::vector<uint32_t> r(m + 1);
            // Mostly small ranks and many zeros, so that the sum mixes very
            // different magnitudes; one register at the top rank.
            for (auto &x : r) x = rng() % 3 == 0 ? 0 : uint32_t(rng() % (top + 1));
            if (m) r[rng() % m] = top;
            for (size_t off : {0u, 1u}) {
                std::vector<uint8_t> raw(4 * m + 4);
                memcpy(raw.data() + off, r.data(), 4 * m);
                const uint8_t *regs = raw.data() + off;
                HllSums want = hll_sums_portable(regs, m), got{-1, 0};
                ASSERT_TRUE(hll_sums_avx2(regs, m, &got)) << m;
                EXPECT_EQ(got.sum, want.sum) << m << " " << top;
                EXPECT_EQ(got.zeros, want.zeros) << m << " " << top;
            }
        }
        // Above the exact range the kernel declines, wherever the register is,
        // and the estimate falls back to the portable sum.
        for (uint32_t big : {HLL_EXACT_RANK + 1, 61u, 65u, 2000u, 0xFFFFFFFFu}) {
            if (m == 0) break;
            std::vector<uint32_t> r(m, 3);
            for (size_t at : {size_t{0}, m / 2, m - 1}) {
                r[at] = big;
                HllSums got{-1, 0};
                EXPECT_FALSE(hll_sums_avx2(reinterpret_cast<uint8_t *>(r.data()), m, &got)) << m << " " << at;
                EXPECT_EQ(got.sum, -1);
                HllSums s = hll_sums(reinterpret_cast<uint8_t *>(r.data()), m);
                EXPECT_EQ(s.sum, hll_sums_portable(reinterpret_cast<uint8_t *>(r.data()), m).sum);
                r[at] = 3;
            }
        }
    }
}

TEST(Hll, LargeRanksStillCountInOrder) {
    // 2^-50 terms on top of a large sum round differently in another order;
    // the count must be the one of the left-to-right sum.
    std::vector<uint32_t> r(16384);
    for (size_t i = 0; i < r.size(); i++) r[i] = i % 7 == 0 ? 50 : 1 + uint32_t(i % 5);
    const auto *regs = reinterpret_cast<const uint8_t *>(r.data());
    HllSums s = hll_sums_portable(regs, r.size());
    double md = 16384;
    double e = hll_alpha(16384) * md * md / s.sum;
    EXPECT_EQ(hll_estimate(regs, r.size()), uint32_t(e));
}

// ---- Damaged estimators (outside bytes) ----------------------------------

TEST(Hll, DamagedEstimatorsAreRefused) {
    struct Case {
        const char *what;
        int p;
        bool sparse;
        void (*damage)(std::vector<uint8_t> &);
    };
    const Case cases[] = {
        {"precision 0", 8, false, [](auto &b) { b[0] &= 0x03; }},
        {"precision 3", 8, false, [](auto &b) { b[0] = (3 << 2) | (b[0] & 3); }},
        {"precision 17", 8, true, [](auto &b) { b[0] = (17 << 2) | (b[0] & 3); }},
        {"precision 63", 8, false, [](auto &b) { b[0] |= 0xFC; }},
        {"dense n off by one", 8, false, [](auto &b) { b[2] = 255; }},
        {"dense marked sparse beyond 2^p", 6, false, [](auto &b) { b[0] |= 1; b[2] = 65; }},
        {"dense cut short", 8, false, [](auto &b) { b.resize(b.size() - 4); }},
        {"sparse n past the string", 8, true, [](auto &b) { b[2] = uint8_t((b.size() - 8) / 4 + 1); }},
        {"sparse n beyond 2^p", 4, true, [](auto &b) { b[2] = 17; b.resize(8 + 4 * 17); }},
        {"dense p16 n nonzero", 16, false, [](auto &b) { b[3] = 1; }},
        {"shorter than the header", 8, true, [](auto &b) { b.resize(5); }},
        {"empty", 8, true, [](auto &b) { b.clear(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Str good = make_hll(c.p, c.sparse);
        for (uint64_t i = 1; i < 40; i++) ASSERT_EQ(hll_add(good.get(), i * 0x9E3779B97F4A7C15ull), 0);
        std::vector<uint8_t> b = bytes(good.get());
        b[0] |= HLL_FLAG_STALE;
        c.damage(b);
        Str s(wexil_string_create(b.data(), b.size(), WEXIL_STRING_MUTABLE));
        EXPECT_EQ(hll_add(s.get(), 0x123456789ull), WEXIL_EINVAL);
        const uint64_t batch[] = {0x123456789ull, ~0ull};
        EXPECT_EQ(hll_add_many(s.get(), batch, 2), WEXIL_EINVAL);
        EXPECT_EQ(bytes(s.get()), b);
        EXPECT_EQ(hll_count(s.get()), nullptr);
        wexil_string u = hll_array_union(s.get(), 1);
        EXPECT_EQ(wexil_string_get_len(&u), 0u);
        wexil_string_free(&u);
        wexil_string pair[2] = {*good, *s};
        u = hll_array_union(pair, 2);
        EXPECT_EQ(wexil_string_get_len(&u), 0u);
        wexil_string_free(&u);
    }
    // A compressed string's content is not an estimator.
    Str z = make_hll(4, false);
    wexil_string_set_compress(z.get());
    EXPECT_EQ(hll_count(z.get()), nullptr);
    EXPECT_EQ(hll_add(z.get(), 5), WEXIL_EINVAL);
    const uint64_t five = 5;
    EXPECT_EQ(hll_add_many(z.get(), &five, 1), WEXIL_EINVAL);
    // hll_init refuses what it cannot prepare instead of writing past it.
    Str small(wexil_string_create(nullptr, 4, WEXIL_STRING_MUTABLE));
    EXPECT_EQ(hll_init(small.get(), 8, 1), nullptr);
    Str imm(wexil_string_create(nullptr, 8, 0));
    EXPECT_EQ(hll_init(imm.get(), 8, 0), nullptr);
    EXPECT_EQ(hll_count(nullptr), nullptr);
}

// ---- Union ---------------------------------------------------------------

TEST(Hll, UnionIsTheRegisterWiseMaximum) {
    std::mt19937_64 rng(99);
    std::vector<uint64_t> hashes(30000);
    for (auto &h : hashes) h = rng() | 1;
    Str all = make_hll(12, false);
    std::vector<Str> parts;
    for (int k = 0; k < 3; k++) parts.push_back(make_hll(12, false));
    for (size_t i = 0; i < hashes.size(); i++) {
        ASSERT_EQ(hll_add(all.get(), hashes[i]), 0);
        ASSERT_EQ(hll_add(parts[i % 3].get(), hashes[i]), 0);
    }
    std::vector<wexil_string> recs;
    for (auto &p : parts) recs.push_back(*p);
    wexil_string u = hll_array_union(recs.data(), recs.size());
    ASSERT_EQ(wexil_string_get_len(&u), 8u + 4 * 4096);
    EXPECT_EQ(wexil_string_get_flags(&u) & (WEXIL_STRING_MUTABLE | WEXIL_STRING_STATIC),
              WEXIL_STRING_MUTABLE | WEXIL_STRING_STATIC);
    WexilHllHeader *h = header(&u);
    EXPECT_EQ(h->flags, (12 << HLL_PRECISION_SHIFT) | HLL_FLAG_STALE);
    EXPECT_EQ(h->n, 4096u);
    for (size_t k = 0; k < 4096; k++) ASSERT_EQ(reg(&u, k), reg(all.get(), k)) << k;
    EXPECT_EQ(*hll_count(&u), *hll_count(all.get()));
    // The inputs are left as they were.
    EXPECT_EQ(reg(parts[0].get(), 0) <= reg(&u, 0), true);
    wexil_string_free(&u);
    wexil_string_free(&u); // a freed result keeps a harmless header
}

TEST(Hll, UnionTakesSparseRegistersAsPresent) {
    Str a = make_hll(8, true), b = make_hll(8, false), c = make_hll(8, true);
    ASSERT_EQ(hll_add(a.get(), hash_for(8, 3, 4)), 0);   // a holds 4 registers
    ASSERT_EQ(hll_add(b.get(), hash_for(8, 2, 1)), 0);
    ASSERT_EQ(hll_add(c.get(), hash_for(8, 200, 9)), 0); // beyond a's registers
    wexil_string in[3] = {*a, *b, *c};
    wexil_string u = hll_array_union(in, 3);
    ASSERT_EQ(wexil_string_get_len(&u), 8u + 4 * 256);
    EXPECT_EQ(reg(&u, 3), 5u);
    EXPECT_EQ(reg(&u, 2), 2u);
    EXPECT_EQ(reg(&u, 200), 10u);
    EXPECT_EQ(header(&u)->flags & HLL_FLAG_SPARSE, 0);
    wexil_string_free(&u);
}

TEST(Hll, UnionRefusesWhatItCannotCombine) {
    Str a = make_hll(10, false), b = make_hll(11, false);
    wexil_string in[2] = {*a, *b};
    wexil_string u = hll_array_union(in, 2);
    EXPECT_EQ(wexil_string_get_len(&u), 0u);
    wexil_string_free(&u);
    u = hll_array_union(nullptr, 0);
    EXPECT_EQ(wexil_string_get_len(&u), 0u);
    wexil_string_free(&u);
}

TEST(Hll, MaxKernelsAgree) {
    if (!hll_have_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937_64 rng(3);
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u, 4096u}) {
        for (size_t off : {0u, 1u, 3u}) {
            std::vector<uint8_t> a(4 * n + off), b(4 * n + off);
            for (auto &x : a) x = uint8_t(rng());
            for (auto &x : b) x = uint8_t(rng());
            // Values with the top bit set catch a signed comparison.
            if (n) {
                memcpy(a.data() + off, "\x00\x00\x00\x80", 4);
                memcpy(b.data() + off, "\xff\xff\xff\x7f", 4);
            }
            std::vector<uint8_t> p = a, v = a;
            hll_max_portable(p.data() + off, b.data() + off, n);
            hll_max_avx2(v.data() + off, b.data() + off, n);
            ASSERT_EQ(p, v) << n << "+" << off;
            hll_max(a.data() + off, b.data() + off, n);
            ASSERT_EQ(a, p);
            if (n) {
                uint32_t first;
                memcpy(&first, p.data() + off, 4);
                EXPECT_EQ(first, 0x80000000u);
            }
        }
    }
}

} // namespace
