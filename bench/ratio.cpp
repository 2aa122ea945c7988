// The pair registry, the interleaved measurement and main() of wexil_bench.
#include "ratio.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace wbench {
namespace {

struct Options {
    bool quick = false;
    int reps = 9;
    double batch_ms = -1; // -1: the default of the mode
};

// Keeps its defaults until main() calls parse_options(). A WEXIL_RATIO_PAIR body runs before main
// and would still read quick as false, so the flag has meaning only from setup() on.
Options g_opt;

// Built on first use: add() runs from static initializers of other source files, whose order
// against this one is not fixed, so a plain global vector might not exist yet.
std::vector<Pair> &registry() {
    static std::vector<Pair> pairs;
    return pairs;
}

// Returns the time of the whole batch; measure() divides by k. Calling an empty std::function
// throws, hence the tests for unset hooks.
double batch_ns(Side &s, uint64_t k) {
    if (s.before) s.before();
    auto t0 = std::chrono::steady_clock::now();
    s.run(k);
    auto t1 = std::chrono::steady_clock::now();
    if (s.after) s.after();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

// Grows the batch until it takes at least min_ns; the batches run on the way
// are the side's warm-up.
uint64_t calibrate(Side &s, double min_ns) {
    uint64_t k = 1;
    for (;;) {
        double t = batch_ns(s, k);
        if (t >= min_ns) return k;
        // Aims 20 % past min_ns, but grows by 2 to 100 times per step, because very short batches
        // are timed poorly. At 100 ns per operation and 20 ms wanted, k goes 1, 101, 10101, then
        // about 240,000, which takes 24 ms and ends the loop.
        double f = t > 0 ? std::clamp(min_ns * 1.2 / t, 2.0, 100.0) : 100.0;
        k = static_cast<uint64_t>(static_cast<double>(k) * f) + 1;
    }
}

// Takes a copy because it sorts. v must not be empty, which holds as at least one repetition runs.
// An even count averages the middle two: {1, 2, 4, 8} gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(benchmark::State &st, const Pair &p, const Contest &c, int64_t size, double me, double mq,
            const std::vector<double> &r, uint64_t ke, bool bytes) {
    for (auto _ : st) st.SetIterationTime(bytes ? 0 : me * 1e-9);
    const int64_t tsize = g_opt.quick && p.quick_target_size ? p.quick_target_size : p.target_size;
    // With target_size 1,000,000 and quick_target_size 100,000, a normal run judges only the first
    // size and a quick run only the second. Goal::none is not judged at any size.
    const bool judged = p.target.goal != Goal::none && (tsize < 0 || tsize == size);
    st.counters["engine_ns"] = me;
    st.counters["peer_ns"] = mq;
    st.counters["ratio"] = median(r);
    st.counters["ratio_lo"] = *std::min_element(r.begin(), r.end());
    st.counters["ratio_hi"] = *std::max_element(r.begin(), r.end());
    st.counters["target"] = p.target.value;
    st.counters["goal"] = static_cast<double>(p.target.goal);
    st.counters["judged"] = judged ? 1 : 0;
    st.counters["id"] = p.id;
    st.counters["size"] = static_cast<double>(size);
    st.counters["growth"] = p.growth ? 1 : 0;
    st.counters["ops"] = static_cast<double>(ke);
    st.counters["unit"] = bytes ? 1 : 0;
    st.SetLabel("peer=" + c.peer.name + ";target=" + (judged ? p.target.text : std::string("-")));
}

void measure(benchmark::State &st, const Pair &p, int64_t size) {
    Contest c = p.setup(size);
    // Setting bytes on the engine side makes this a size pair, so the peer must set it too. One
    // ratio is reported, hence median, lowest and highest are equal.
    if (c.engine.bytes) {
        const double be = c.engine.bytes(), bp = c.peer.bytes();
        report(st, p, c, size, be, bp, {bp > 0 ? be / bp : 0}, 1, true);
        return;
    }
    const double min_ns = (g_opt.batch_ms > 0 ? g_opt.batch_ms : g_opt.quick ? 4.0 : 20.0) * 1e6;
    uint64_t ke, kp;
    // Fixed batches skip calibrate(), so one discarded batch per side does the warm-up. Calibrated
    // sides usually end with different counts, which is why each time below is divided by its own.
    if (c.batch_ops) {
        ke = kp = c.batch_ops;
        batch_ns(c.engine, ke);
        batch_ns(c.peer, kp);
    } else {
        ke = calibrate(c.engine, min_ns);
        kp = calibrate(c.peer, min_ns);
    }

    std::mt19937_64 rng(std::hash<std::string>{}(p.name + "/" + p.peer) ^ static_cast<uint64_t>(size));
    std::vector<double> e, q, r;
    const int reps = p.max_reps > 0 ? std::min(p.max_reps, g_opt.reps) : g_opt.reps;
    for (int i = 0; i < reps; i++) {
        double te, tp;
        if (rng() & 1) {
            te = batch_ns(c.engine, ke) / static_cast<double>(ke);
            tp = batch_ns(c.peer, kp) / static_cast<double>(kp);
        } else {
            tp = batch_ns(c.peer, kp) / static_cast<double>(kp);
            te = batch_ns(c.engine, ke) / static_cast<double>(ke);
        }
        e.push_back(te);
        q.push_back(tp);
        r.push_back(tp > 0 ? te / tp : 0);
    }

    report(st, p, c, size, median(e), median(q), r, ke, false);
}

void register_all() {
    for (const Pair &p : registry()) {
        for (int64_t size : p.sizes) {
            if (g_opt.quick && size > p.quick_max) continue;
            std::string name = p.name + "/" + p.peer + "/" + std::to_string(size);
            // The lambda keeps a reference into registry(), so no add() may follow: push_back
            // could move the pairs. measure() repeats the batches itself, hence the single
            // iteration.
            benchmark::RegisterBenchmark(name.c_str(), [&p, size](benchmark::State &st) { measure(st, p, size); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kNanosecond);
        }
    }
}

// Takes our own options out of argv; Google Benchmark refuses unknown ones.
void parse_options(int *argc, char **argv) {
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--quick")) {
            g_opt.quick = true;
        } else if (!strncmp(a, "--reps=", 7)) {
            // atoi gives 0 for text that is no number; raising it to 1 keeps the result vectors
            // non-empty for median() and report().
            g_opt.reps = std::max(1, atoi(a + 7));
        } else if (!strncmp(a, "--batch_ms=", 11)) {
            g_opt.batch_ms = atof(a + 11);
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    argv[out] = nullptr;
}

} // namespace

bool quick() { return g_opt.quick; }

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "wexil_bench: engine and peer disagree: %s\n", what);
    abort();
}

int add(Pair p) {
    registry().push_back(std::move(p));
    return 0;
}

} // namespace wbench

int main(int argc, char **argv) {
    wbench::parse_options(&argc, argv);
    // Plain benchmarks not yet turned into pairs run briefly under --quick.
    std::vector<char *> args(argv, argv + argc);
    static char min_time[] = "--benchmark_min_time=0.05";
    bool has_min_time = false;
    for (char *a : args) has_min_time |= !strncmp(a, "--benchmark_min_time", 20);
    if (wbench::g_opt.quick && !has_min_time) args.push_back(min_time);
    // argv ends with a null pointer by convention; n leaves it out of the count.
    args.push_back(nullptr);
    int n = static_cast<int>(args.size()) - 1;

    wbench::register_all();
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
