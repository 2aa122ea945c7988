// Ratio benchmarks: the engine and a peer measured in one run of one binary.
//
// A pair is measured as one Google Benchmark entry. Each side is first
// calibrated (which also warms it) to a batch of operations that takes at
// least the batch time; then, for each of 9 repetitions, the two batches run
// in random order and the repetition yields the time per operation of each
// side and their ratio, engine ÷ peer. The entry reports the medians as user
// counters, so the JSON output carries everything bench/run prints:
//
//   engine_ns, peer_ns   median time per operation of each side
//   ratio                median of the per-repetition ratios (< 1: engine faster)
//   ratio_lo, ratio_hi   smallest and largest per-repetition ratio
//   target, goal         the target value and what it bounds (Goal below)
//   judged               1 when the target applies at this size
//   id, size, growth     row of the target table, size, 1 for growth series
//   ops                  operations per engine batch
//   unit                 0: engine_ns and peer_ns are nanoseconds per operation;
//                        1: they are bytes per element (a size pair, below)
// and the label "peer=<peer>;target=<text>". The entry's own time is the
// engine's median time per operation (manual time), so the console shows it.
//
// Because each repetition times the two sides back to back, load from other
// processes on a shared machine mostly cancels out of the ratio; read
// ratio_lo..ratio_hi to see how much did not.
//
// Options of wexil_bench (taken out before Google Benchmark sees argv):
//   --quick        skip sizes above each pair's quick_max, shorter batches
//   --reps=N       repetitions per pair (default 9)
//   --batch_ms=X   minimum batch time in milliseconds (default 20, quick 4)
//
// Converting a plain Google Benchmark. A plain pair of benchmarks
//
//   void BM_find(benchmark::State &st) {
//       Fixture f(st.range(0));                        // setup per size
//       for (auto _ : st) benchmark::DoNotOptimize(f.find_next());
//   }
//   void BM_map_find(benchmark::State &st) { ... same with f.map_find_next() }
//   BENCHMARK(BM_find)->Arg(1000)->Arg(100000);
//   BENCHMARK(BM_map_find)->Arg(1000)->Arg(100000);
//
// becomes
//
//   WEXIL_RATIO_PAIR(find_pair) {
//       wbench::Pair p;
//       p.id = 2;                                       // target table row, 0 if none
//       p.name = "node_find/random";                    // engine case
//       p.peer = "std_map";                             // peer, one word
//       p.sizes = {1000, 100000};
//       p.target = wbench::ratio_at_most(0.4, "<= 0.4 x std::map");
//       p.setup = [](int64_t n) {
//           auto f = std::make_shared<Fixture>(n);      // shared by both sides
//           return wbench::Contest{
//               wbench::op("engine", [f] { benchmark::DoNotOptimize(f->find_next()); }),
//               wbench::op("std::map", [f] { benchmark::DoNotOptimize(f->map_find_next()); })};
//       };
//       wbench::add(std::move(p));
//   }
//
// that is: the setup before the loop goes into setup() (once per size, shared
// through a shared_ptr), the loop body of each benchmark becomes the op()
// lambda of its side, and the two BENCHMARK lines become one Pair. An op()
// lambda is one operation: it is inlined into the timed loop, so keep the
// result alive with benchmark::DoNotOptimize as before. Work that must not be
// timed but has to be redone for every batch (a fresh database before
// creating nodes into it, destroying it afterwards) goes into Side::before
// and Side::after; such a pair usually also fixes Contest::batch_ops, so
// that every batch is exactly one build of n elements. With several peers,
// add one Pair per peer over the same setup.
//
// Size pairs. A pair that compares memory rather than time makes both sides
// with size_side(): each side's bytes() is called once, after setup, and
// returns bytes per element; the ratio is engine ÷ peer as for time, with no
// repetitions (the count is exact).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wbench {

// What a target bounds.
enum class Goal : int {
    none = 0,              // information only: not counted in the met/total line
    ratio_at_most = 1,     // ratio engine ÷ peer <= value
    engine_ns_at_most = 2, // engine time per operation <= value nanoseconds
};

struct Target {
    Goal goal = Goal::none;
    double value = 0;
    std::string text; // as printed in the table, e.g. "<= 0.4 x std::map"
};

inline Target no_target(std::string text = "-") { return {Goal::none, 0, std::move(text)}; }
inline Target ratio_at_most(double v, std::string text) { return {Goal::ratio_at_most, v, std::move(text)}; }
inline Target engine_ns_at_most(double ns, std::string text) {
    return {Goal::engine_ns_at_most, ns, std::move(text)};
}

// One side of a pair. run(k) performs k operations and is the only timed
// part; before and after run untimed around every batch.
struct Side {
    std::string name;
    std::function<void(uint64_t)> run;
    std::function<void()> before;
    std::function<void()> after;
    std::function<double()> bytes; // size pairs only: bytes per element

    Side &with_before(std::function<void()> f) { before = std::move(f); return *this; }
    Side &with_after(std::function<void()> f) { after = std::move(f); return *this; }
};

// A side from a lambda that performs one operation; the loop around it is
// compiled per lambda, so the call is inlined and costs no indirect call.
template <class Op>
Side op(std::string name, Op f) {
    Side s;
    s.name = std::move(name);
    s.run = [f = std::move(f)](uint64_t k) mutable {
        for (uint64_t i = 0; i < k; i++) f();
    };
    return s;
}

// A side of a size pair: bytes() gives its bytes per element.
inline Side size_side(std::string name, std::function<double()> bytes) {
    Side s;
    s.name = std::move(name);
    s.bytes = std::move(bytes);
    return s;
}

// What a pair's setup returns for one size.
struct Contest {
    Side engine;
    Side peer;
    // 0: the batch length is calibrated to the batch time; otherwise every
    // batch of either side performs exactly this many operations (builds).
    uint64_t batch_ops = 0;
};

struct Pair {
    int id = 0;              // row of the target table; 0 for none
    std::string name;        // engine case, e.g. "node_create/ascending"
    std::string peer;        // peer in one word, e.g. "std_map_hint"
    std::vector<int64_t> sizes;
    int64_t quick_max = std::numeric_limits<int64_t>::max(); // --quick skips larger sizes
    int64_t target_size = -1; // the size at which the target applies; -1: every size
    int64_t quick_target_size = 0; // under --quick, the size judged instead (0: target_size)
    bool growth = false;      // part of a growth series (cost per op against size)
    int max_reps = 0;         // at most this many repetitions (0: the run's --reps); for batches of seconds
    Target target;
    std::function<Contest(int64_t size)> setup;
};

// Whether wexil_bench runs with --quick (for setups that size their data).
bool quick();

// Stops the run when a peer disagrees with the engine: a ratio against a
// peer that computes something else means nothing. For setup().
void check(bool ok, const char *what);

// Registers a pair; its benchmarks are created when wexil_bench starts,
// named "<name>/<peer>/<size>". Returns 0 so that it can seed a static.
int add(Pair p);

} // namespace wbench

// Runs the body once at start-up, before main.
#define WEXIL_RATIO_PAIR(tag)                                   \
    static void wbench_register_##tag();                        \
    [[maybe_unused]] static const int wbench_reg_##tag = (wbench_register_##tag(), 0); \
    static void wbench_register_##tag()
