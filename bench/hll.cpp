// HyperLogLog at p = 14 against a plain scalar implementation of the same
// algorithm (32-bit registers, the same index, rank, bias constant and linear
// counting), compiled without vectorisation: 5 x 10^7 adds (in batches and
// one by one), the count of a
// stale estimator, and the union of 100 dense estimators.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ratio.hpp"
#include "wexil/wexil_hll.h"
#include "wexil/wexil_string.h"

namespace {

// Times the engine's HyperLogLog adds, count and union against plain loops over one 32-bit
// register per index. Each pair's setup builds the state for both sides, keeps it alive in shared
// pointers captured by the timed lambdas, and returns the two sides as a contest. For count and
// union, both sides are first fed the same hashes, and registers and results must match before the
// contest is returned, so the ratio compares equal work. The add pairs make no such check.
constexpr int kP = 14;
constexpr size_t kM = size_t{1} << kP;

// A seed fixes the sequence, so runs repeat. Setting the lowest bit keeps a hash from being zero
// and holds the rank in scalar_add to 50 at most.
std::vector<uint64_t> hashes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v(n);
    for (auto &h : v) h = rng() | 1;
    return v;
}

// ---- The scalar peer --------------------------------------------------------------

#define SCALAR __attribute__((noinline, optimize("no-tree-vectorize")))

struct Scalar {
    std::vector<uint32_t> reg = std::vector<uint32_t>(kM, 0);
};

// The top 14 bits pick the register; the rank is one more than the leading zeros of the rest. For
// h = 2^50 + 1 the index is 1, w has bits 14 and 13 set, and the rank is 49 + 1 = 50. The bit at
// kP - 1 keeps w nonzero, since __builtin_clzll(0) is undefined, and caps the rank at 51.
SCALAR void scalar_add(Scalar &s, uint64_t h) {
    const size_t index = h >> (64 - kP);
    const uint64_t w = (h << kP) | (uint64_t{1} << (kP - 1));
    const uint32_t rank = static_cast<uint32_t>(__builtin_clzll(w)) + 1;
    if (rank > s.reg[index]) s.reg[index] = rank;
}

SCALAR uint32_t scalar_count(const Scalar &s) {
    const double m = static_cast<double>(kM);
    double sum = 0;
    size_t zeros = 0;
    for (size_t i = 0; i < kM; i++) {
        // An untouched register adds 1, one of rank 3 adds 1/8.
        sum += 1.0 / static_cast<double>(uint64_t{1} << s.reg[i]);
        zeros += s.reg[i] == 0;
    }
    double e = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    // Small estimates, up to 40960 here, use linear counting while a register is still zero. With
    // all registers zero the raw formula gives about 11800, but m * log(m / m) gives the right 0.
    if (e <= 2.5 * m && zeros) e = m * std::log(m / static_cast<double>(zeros));
    // Clamped first, because converting a double beyond the range of uint32_t is undefined.
    return e >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(e);
}

// Keeps the larger rank per register. The input must not be empty, and out needs room for kM
// registers.
SCALAR void scalar_union(uint32_t *out, const std::vector<Scalar> &in) {
    memcpy(out, in[0].reg.data(), kM * 4);
    for (size_t k = 1; k < in.size(); k++) {
        const uint32_t *r = in[k].reg.data();
        for (size_t i = 0; i < kM; i++)
            if (r[i] > out[i]) out[i] = r[i];
    }
}

// ---- The engine's estimators --------------------------------------------------------

wexil_string *dense() {
    wexil_string *s = wexil_string_create(nullptr, HLL_HEADER_SIZE, WEXIL_STRING_MUTABLE);
    if (!hll_init(s, kP, 0)) abort();
    return s;
}

// Points into the string's own buffer, so it must not be used after the string is freed.
const uint32_t *registers(wexil_string *s) {
    return reinterpret_cast<const uint32_t *>(wexil_string_to_mstr(s, nullptr) + HLL_HEADER_SIZE);
}

// Sets the flag in the first header byte and leaves its other bits alone.
void mark_stale(wexil_string *s) { wexil_string_to_mstr(s, nullptr)[0] |= static_cast<char>(HLL_FLAG_STALE); }

// Both sides filled with the same hashes; they must agree register by register.
struct Filled {
    wexil_string *e = dense();
    Scalar q;
    Filled(size_t n, uint64_t seed) {
        for (uint64_t h : hashes(n, seed)) {
            hll_add(e, h);
            scalar_add(q, h);
        }
        wbench::check(!memcmp(registers(e), q.reg.data(), kM * 4), "HyperLogLog registers against the scalar peer");
    }
    ~Filled() { wexil_string_free(e); }
    // The destructor frees e, so a copy would free the same string twice.
    Filled(const Filled &) = delete;
    Filled &operator=(const Filled &) = delete;
};

// Adds through hll_add_many in batches of kBatch hashes (judged), and one at a
// time through hll_add (shown, not judged); the peer adds one at a time.
constexpr size_t kHashes = size_t{1} << 20;
constexpr size_t kBatch = 256;

void add_hll_add(bool batch) {
    wbench::Pair p;
    p.id = 11;
    p.name = batch ? "hll/add_many_p14" : "hll/add_p14_single";
    p.peer = "scalar";
    p.sizes = {50'000'000};
    p.target = batch ? wbench::ratio_at_most(1.1, "<= 1.1 x scalar add") : wbench::no_target();
    p.setup = [batch](int64_t n) {
        // Hashes read in a loop from an array that stays in the caches' reach.
        auto hs = std::make_shared<const std::vector<uint64_t>>(hashes(kHashes, 42));
        struct E {
            wexil_string *s = dense();
            size_t i = 0;
            ~E() { wexil_string_free(s); }
        };
        auto e = std::make_shared<E>();
        auto q = std::make_shared<Scalar>();
        auto qi = std::make_shared<size_t>(0);
        // The quick mode does a tenth of the adds: 5 million instead of 50 million.
        const uint64_t ops = wbench::quick() ? static_cast<uint64_t>(n) / 10 : static_cast<uint64_t>(n);
        wbench::Side engine;
        if (batch) {
            // k adds per run, kBatch at a time, never across the array's end.
            engine.name = "wexil hll_add_many";
            engine.run = [e, hs](uint64_t k) {
                while (k) {
                    const size_t at = e->i & (kHashes - 1);
                    // With 100 hashes left before the array's end, a full batch shrinks to 100 and
                    // the next starts at index 0. The mask above works because kHashes is a power
                    // of two.
                    const size_t m = std::min<size_t>({k, kBatch, kHashes - at});
                    if (hll_add_many(e->s, hs->data() + at, m)) abort();
                    e->i += m;
                    k -= m;
                }
            };
        } else {
            // The hashes repeat after 2^20 adds; from then on no register can rise, so later
            // passes time adds that change nothing.
            engine = wbench::op("wexil hll_add", [e, hs] { hll_add(e->s, (*hs)[e->i++ & (kHashes - 1)]); });
        }
        return wbench::Contest{
            engine, wbench::op("scalar HyperLogLog", [q, hs, qi] { scalar_add(*q, (*hs)[(*qi)++ & (kHashes - 1)]); }),
            ops};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(hll_add) {
    add_hll_add(true);
    add_hll_add(false);
}

WEXIL_RATIO_PAIR(hll_count) {
    wbench::Pair p;
    p.id = 11;
    p.name = "hll/count_p14";
    p.peer = "scalar";
    p.sizes = {1'000'000};
    p.target = wbench::ratio_at_most(0.3, "<= 0.3 x scalar count");
    p.setup = [](int64_t n) {
        auto f = std::make_shared<Filled>(static_cast<size_t>(n), 7);
        mark_stale(f->e);
        // At a million hashes the estimate lies far above the linear counting limit, so this
        // compares the raw formula.
        wbench::check(*hll_count(f->e) == scalar_count(f->q), "HyperLogLog count against the scalar peer");
        return wbench::Contest{wbench::op("wexil", [f] {
                                   mark_stale(f->e); // every round computes
                                   benchmark::DoNotOptimize(*hll_count(f->e));
                               }),
                               wbench::op("scalar HyperLogLog", [f] { benchmark::DoNotOptimize(scalar_count(f->q)); })};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(hll_union) {
    wbench::Pair p;
    p.id = 11;
    p.name = "hll/union_100_p14";
    p.peer = "scalar";
    p.sizes = {100};
    p.target = wbench::ratio_at_most(0.3, "<= 0.3 x scalar union");
    p.setup = [](int64_t count) {
        struct St {
            std::vector<std::unique_ptr<Filled>> f;
            std::vector<wexil_string> recs;
            std::vector<Scalar> peers;
            std::vector<uint32_t> out = std::vector<uint32_t>(kM);
        };
        auto st = std::make_shared<St>();
        for (int64_t k = 0; k < count; k++) {
            // Seeds 100, 101 and so on give each estimator its own hashes, so the union has
            // differing registers to merge.
            st->f.push_back(std::make_unique<Filled>(20'000, 100 + static_cast<uint64_t>(k)));
            // The array union wants contiguous records, so they are copied by value. They are not
            // freed here: the Filled objects in f own the strings and must live as long as recs.
            st->recs.push_back(*st->f.back()->e);
            st->peers.push_back(st->f.back()->q);
        }
        {
            wexil_string u = hll_array_union(st->recs.data(), st->recs.size());
            scalar_union(st->out.data(), st->peers);
            wbench::check(!memcmp(registers(&u), st->out.data(), kM * 4), "HyperLogLog union against the scalar peer");
            wexil_string_free(&u);
        }
        return wbench::Contest{wbench::op("wexil", [st] {
                                   // Each round gets a new result, which must be released or
                                   // memory would grow with the rounds.
                                   wexil_string u = hll_array_union(st->recs.data(), st->recs.size());
                                   benchmark::DoNotOptimize(u.p);
                                   wexil_string_free(&u);
                               }),
                               wbench::op("scalar HyperLogLog", [st] {
                                   // The result's memory is part of the operation on both sides.
                                   auto *out = static_cast<uint32_t *>(malloc(HLL_HEADER_SIZE + kM * 4));
                                   // Skips 8 bytes in place of a header; the registers fit as long
                                   // as HLL_HEADER_SIZE is at least 8.
                                   scalar_union(out + 2, st->peers);
                                   benchmark::DoNotOptimize(out);
                                   free(out);
                               })};
    };
    wbench::add(std::move(p));
}

} // namespace
