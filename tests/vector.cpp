// Vector similarity: known values, every accumulation stage against a
// double-precision reference, and the fast kernels against their twins.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/common.hpp"
#include "analytics/vdot.hpp"
#include "analytics/vector_common.hpp"
#include "analytics/vl1.hpp"
#include "analytics/vl2s.hpp"
#include "analytics/vsc.hpp"
#include "wexil/wexil_vector.h"

namespace {

using Kernel = float (*)(const float *, const float *, size_t) noexcept;

struct Named {
    // Printed with each failure, since one loop runs several kernels over the same input.
    const char *name;
    Kernel fn;
};

// Every way each function can be computed on this machine.
std::vector<Named> dot_kernels() {
    std::vector<Named> k = {{"public", vector_dot}, {"portable", vector_dot_portable}};
#if defined(__x86_64__)
    // The compile-time guard only says the kernel exists; the CPU must also support its
    // instructions, or calling it would trap. A machine without them still tests the first two
    // entries.
    if (vector_have_avx2_fma()) k.push_back({"fma", vector_dot_fma});
#endif
    return k;
}
std::vector<Named> l1_kernels() {
    std::vector<Named> k = {{"public", vector_l1}, {"portable", vector_l1_portable}};
#if defined(__x86_64__)
    // Needs no run-time check because SSE and SSE2 belong to the x86-64 baseline, unlike AVX2
    // below.
    k.push_back({"sse", vector_l1_sse});
    if (vector_have_avx2()) k.push_back({"avx2", vector_l1_avx2});
#endif
    return k;
}
std::vector<Named> l2s_kernels() {
    std::vector<Named> k = {{"public", vector_l2s}, {"portable", vector_l2s_portable}};
#if defined(__x86_64__)
    if (vector_have_avx2_fma()) k.push_back({"fma", vector_l2s_fma});
#endif
    return k;
}
std::vector<Named> sc_kernels() {
    std::vector<Named> k = {{"public", vector_sc}, {"portable", vector_sc_portable}};
#if defined(__x86_64__)
    if (vector_have_avx2_fma()) k.push_back({"fma", vector_sc_fma});
    // Checked apart from FMA, so the two entries come and go independently.
    if (vector_have_avx512()) k.push_back({"avx512", vector_sc_avx512});
#endif
    return k;
}

// Exact-size heap copies, so the sanitizer build sees any read past n.
struct Vec {
    // Owned by this object and released in its destructor; kernels only borrow it.
    float *p;
    explicit Vec(std::initializer_list<float> v) : Vec(v.begin(), v.size()) {}
    // An empty vector still gets a one-byte block, too small for even one float, so a kernel that
    // reads an element at n = 0 is caught as well.
    Vec(const float *v, size_t n) : p(static_cast<float *>(wexil_malloc(n ? n * sizeof(float) : 1))) {
        // The source pointer of an empty list may be null, which memcpy does not allow even for
        // zero bytes.
        if (n) memcpy(p, v, n * sizeof(float));
    }
    ~Vec() { wexil_free(p); }
};

// By hand: 4 + 10 + 18 = 32 for the dot product, 3 + 3 + 3 = 9 for L1 and 9 + 9 + 9 = 27 for
// squared L2. Small integers are exact in float, so the comparison needs no tolerance.
TEST(Vector, KnownValues) {
    Vec a{1, 2, 3}, b{4, 5, 6};
    for (auto k : dot_kernels()) EXPECT_EQ(k.fn(a.p, b.p, 3), 32.0f) << k.name;
    for (auto k : l1_kernels()) EXPECT_EQ(k.fn(a.p, b.p, 3), 9.0f) << k.name;
    for (auto k : l2s_kernels()) EXPECT_EQ(k.fn(a.p, b.p, 3), 27.0f) << k.name;
    // An empty sum is 0. The cosine kernels are left out because they answer NaN for length 0.
    for (auto ks : {dot_kernels(), l1_kernels(), l2s_kernels()})
        for (auto k : ks) EXPECT_EQ(k.fn(a.p, b.p, 0), 0.0f) << k.name;
}

TEST(Vector, EveryLengthMatchesALeftToRightSum) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 33; n++) lengths.push_back(n); // n = 0: KnownValues and CosineSimilarity
    // Longer lengths on and around multiples of 8: 39 is 32 + 7, 40 is five whole blocks, 71 is 64
    // + 7 and 1001 leaves a single element.
    for (size_t n : {39, 40, 47, 63, 64, 71, 100, 1001}) lengths.push_back(n);
    for (size_t n : lengths) {
        std::vector<float> av(n), bv(n);
        for (size_t i = 0; i < n; i++) {
            av[i] = dist(rng);
            bv[i] = dist(rng);
        }
        Vec a(av.data(), n), b(bv.data(), n);
        double dot = 0, l1 = 0, l2 = 0, na = 0, nb = 0, mag = 0;
        for (size_t i = 0; i < n; i++) {
            double x = av[i], y = bv[i];
            dot += x * y;
            // Terms of the dot product can cancel, leaving a result near 0 whose rounding error
            // still scales with the size of the terms. This sum of magnitudes is what the
            // tolerance is measured against.
            mag += std::fabs(x * y);
            l1 += std::fabs(x - y);
            l2 += (x - y) * (x - y);
            na += x * x;
            nb += y * y;
        }
        // Float accumulation in any order stays within a few ulps of the
        // sum of magnitudes per element.
        const double tol = 1e-6 * static_cast<double>(n);
        for (auto k : dot_kernels()) EXPECT_NEAR(k.fn(a.p, b.p, n), dot, tol * mag + 1e-6) << k.name << " n=" << n;
        // L1 and squared L2 add no negative terms, so the result is its own sum of magnitudes and
        // a purely relative bound is enough.
        for (auto k : l1_kernels()) EXPECT_NEAR(k.fn(a.p, b.p, n), l1, tol * l1) << k.name << " n=" << n;
        for (auto k : l2s_kernels()) EXPECT_NEAR(k.fn(a.p, b.p, n), l2, tol * l2) << k.name << " n=" << n;
        double cos = dot / std::sqrt(na) / std::sqrt(nb);
        // The dot product's allowed error is divided by the same norms as the dot product itself;
        // 1e-5 covers the rounding of the norms and the division.
        const double cos_tol = 1e-5 + tol * mag / std::sqrt(na * nb);
        for (auto k : sc_kernels()) EXPECT_NEAR(k.fn(a.p, b.p, n), cos, cos_tol) << k.name << " n=" << n;

#if defined(__x86_64__)
        // No products in L1: the vector kernel gives the portable twin's bits.
        EXPECT_EQ(vector_l1_sse(a.p, b.p, n), vector_l1_portable(a.p, b.p, n)) << n;
#endif
    }
}

// A NaN element at any position, in either vector, reaches every result:
// no lane or tail of any kernel drops it.
TEST(Vector, NanElementReachesEveryResult) {
    // Lengths below, at and just past multiples of 4, 8, 16 and 32, so the NaN lands both in whole
    // blocks and in leftovers.
    for (size_t n : {1, 3, 4, 7, 8, 9, 17, 33}) {
        for (size_t at = 0; at < n; at++) {
            for (int side = 0; side < 2; side++) {
                // The fill values are nonzero on purpose: a zero vector makes the cosine NaN by
                // itself, which would hide a dropped element.
                std::vector<float> av(n, 0.5f), bv(n, -0.25f);
                (side ? bv : av)[at] = std::nanf("");
                Vec a(av.data(), n), b(bv.data(), n);
                for (auto ks : {dot_kernels(), l1_kernels(), l2s_kernels(), sc_kernels()})
                    for (auto k : ks)
                        ASSERT_TRUE(std::isnan(k.fn(a.p, b.p, n))) << k.name << " n=" << n << " at " << at;
            }
        }
    }
}

// Every kernel gives the same bits from any start, unaligned ones included,
// on whole blocks of 8 and 16 and on lengths with every kind of tail.
TEST(Vector, UnalignedStartsGiveTheSameBits) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    // 13, 31 and 771 leave 5, 7 and 3 elements after blocks of 8; the others divide evenly.
    for (size_t n : {8, 13, 16, 24, 31, 128, 136, 771}) {
        std::vector<float> av(n), bv(n);
        for (size_t i = 0; i < n; i++) {
            av[i] = dist(rng);
            bv[i] = dist(rng);
        }
        Vec a(av.data(), n), b(bv.data(), n);
        // The second copy starts at n + 4 + off and off is at most 3, so it ends by 2n + 7, inside
        // the buffer. The first ends by n + off, before the second begins.
        std::vector<float> buf(2 * n + 8);
        // Shifts of 4, 8 and 12 bytes: if the buffer starts on a 16-byte boundary, the first copy
        // never does.
        for (size_t off = 1; off < 4; off++) {
            float *ua = buf.data() + off, *ub = buf.data() + n + 4 + off;
            memcpy(ua, av.data(), n * sizeof(float));
            memcpy(ub, bv.data(), n * sizeof(float));
            // Each kernel is compared with itself on the exact-size copies, not with another
            // kernel, so exact equality is fair even where kernels round differently.
            for (auto ks : {dot_kernels(), l1_kernels(), l2s_kernels(), sc_kernels()})
                for (auto k : ks)
                    EXPECT_EQ(k.fn(ua, ub, n), k.fn(a.p, b.p, n)) << k.name << " n=" << n << " off " << off;
        }
    }
}

TEST(Vector, CosineSimilarity) {
    const float nan = std::nanf("");
    struct {
        // Both lists of a row must have the same length, because only the size of the first is
        // passed to the kernel.
        std::initializer_list<float> a, b;
        float want;
    } cases[] = {
        {{1, 0}, {0, 1}, 0.0f},
        {{1, 2}, {2, 4}, 1.0f},
        {{1, -2, 3, 0.5f, 7, 1, 1, 2, 9}, {-1, 2, -3, -0.5f, -7, -1, -1, -2, -9}, -1.0f},
        {{3, 4}, {4, 3}, 24.0f / 25.0f},
        {{0, 0, 0}, {1, 2, 3}, nan},
        {{1, 2, 3}, {0, 0, 0}, nan},
        // Whole blocks of 8: the three sums are reduced together.
        {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, nan},
        {{1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nan},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {2, 4, 6, 8, 10, 12, 14, 16}, 1.0f},
    };
    // For {3, 4} and {4, 3} the dot product is 24 and both norms are 5, hence 24/25. A zero vector
    // has norm 0, and the expected answer is NaN, not 0.
    for (const auto &c : cases) {
        Vec a(c.a), b(c.b);
        for (auto k : sc_kernels()) {
            float r = k.fn(a.p, b.p, c.a.size());
            // NaN compares unequal to everything, itself included, so it needs its own check
            // instead of EXPECT_NEAR.
            if (std::isnan(c.want)) {
                EXPECT_TRUE(std::isnan(r)) << k.name << " " << r;
            } else {
                EXPECT_NEAR(r, c.want, 1e-5) << k.name;
            }
        }
    }
    // Empty braces pick the list constructor with no elements. Length 0 must give NaN, like a zero
    // vector.
    Vec e{};
    for (auto k : sc_kernels()) EXPECT_TRUE(std::isnan(k.fn(e.p, e.p, 0))) << k.name;
}

} // namespace
