// timespec arithmetic, clocks and the randomised back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/common.hpp"
#include "util/backoff_timeout.hpp"
#include "util/timestamp.hpp"
#include "wexil/wexil_time.h"

namespace {

// Stores both parts as given, without normalising. The arithmetic cases depend on that to pass
// negative or oversized nanoseconds.
struct timespec ts(int64_t s, int64_t ns) {
    struct timespec t;
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

// The loop wrapper makes the two checks one statement. The first argument is evaluated twice, so
// pass a plain variable and not a call with effects.
#define EXPECT_TS(t, s, ns)                                                                        \
    do {                                                                                           \
        EXPECT_EQ((t).tv_sec, (s));                                                                \
        EXPECT_EQ((t).tv_nsec, (ns));                                                              \
    } while (0)

TEST(Time, Conversions) {
    // Division truncates towards zero, so both parts carry the sign of the input: -1500 ms gives
    // -1 s and -500000000 ns. INT64_MIN ms leaves a remainder of -808 ms.
    struct {
        int64_t in;
        bool nsec;
        int64_t s, ns;
    } cases[] = {
        {1500, false, 1, 500000000},
        {-1500, false, -1, -500000000},
        {999, false, 0, 999000000},
        {INT64_MIN, false, INT64_MIN / 1000, -808000000},
        {1500000000, true, 1, 500000000},
        {-1, true, 0, -1},
        {INT64_MAX, true, 9223372036, 854775807},
    };
    for (const auto &c : cases) {
        struct timespec t;
        if (c.nsec) nsec2timespec(&t, c.in);
        else msec2timespec(&t, c.in);
        SCOPED_TRACE(c.in);
        EXPECT_TS(t, c.s, c.ns);
    }
}

TEST(Time, Arithmetic) {
    enum Op { ADD, SUB, MUL, DIV };
    // Results are normalised. 2.2 s - 1.5 s is first 1 s and -300000000 ns, then borrows to 0 s
    // and 700000000 ns. MUL and DIV work on seconds and nanoseconds separately: 200000000 * 30 ns
    // carries 6 s onto 3 * 2, giving 12. Division by zero gives 0.
    struct {
        Op op;
        struct timespec a, b;
        int64_t s, ns;
    } cases[] = {
        {ADD, ts(0, 700000000), ts(0, 600000000), 1, 300000000},
        {ADD, ts(1, -700000000), ts(0, -600000000), 0, -300000000},
        {SUB, ts(2, 200000000), ts(1, 500000000), 0, 700000000},
        {SUB, ts(1, 200000000), ts(1, 500000000), 0, -300000000},
        {SUB, ts(0, 0), ts(3, 100), -3, -100},
        {SUB, ts(5, 0), ts(0, -1500000000), 6, 500000000},
        {MUL, ts(3, 200000), ts(2, 3000), 6, 600000000},
        {MUL, ts(1, 123456789), ts(1, 10), 2, 234567890},
        {MUL, ts(3, 200000000), ts(2, 30), 12, 0},
        {DIV, ts(7, 900), ts(2, 300), 3, 3},
        {DIV, ts(7, 900), ts(0, 0), 0, 0},
        {DIV, ts(-7, 900), ts(2, -4), -3, -225},
        // INT64_MIN / -1 traps in hardware; it wraps instead.
        {DIV, ts(INT64_MIN, INT64_MIN), ts(-1, -1), INT64_MIN, INT64_MIN},
        // Sums past the 64-bit range wrap.
        {ADD, ts(INT64_MAX, 0), ts(1, 0), INT64_MIN, 0},
    };
    for (const auto &c : cases) {
        struct timespec out;
        switch (c.op) {
        case ADD: timespec_add(&out, &c.a, &c.b); break;
        case SUB: timespec_sub(&out, &c.a, &c.b); break;
        case MUL: timespec_mul(&out, &c.a, &c.b); break;
        case DIV: timespec_div(&out, &c.a, &c.b); break;
        }
        SCOPED_TRACE(testing::Message() << "op " << c.op << " a=" << c.a.tv_sec << "." << c.a.tv_nsec);
        EXPECT_TS(out, c.s, c.ns);
    }
}

TEST(Time, OutMayAliasAnInput) {
    struct timespec a = ts(2, 200000000), b = ts(1, 500000000);
    // The output is also the first input, and in the add below it is the second. Both parts must
    // be read before they are overwritten.
    timespec_sub(&a, &a, &b);
    EXPECT_TS(a, 0, 700000000);
    timespec_add(&b, &a, &b);
    EXPECT_TS(b, 2, 200000000);
}

TEST(Time, Clocks) {
    struct timespec m1, m2, r;
    ASSERT_EQ(ts_monotime(&m1), 0);
    ASSERT_EQ(ts_monotime(&m2), 0);
    // Equal readings are allowed, since two calls may fall within the clock's resolution.
    EXPECT_TRUE(m2.tv_sec > m1.tv_sec || (m2.tv_sec == m1.tv_sec && m2.tv_nsec >= m1.tv_nsec));
    ASSERT_EQ(ts_monorealtime(&r), 0);
    int64_t now = ts_monorealtime_now();
    // Whole milliseconds, rounded down, so a later reading cannot fall below it through rounding.
    // The upper bound of a minute leaves room for a slow run.
    int64_t before = r.tv_sec * 1000 + r.tv_nsec / 1000000;
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 60000);

    // Half a millisecond rounds up. 999500000 ns becomes 1000 ms and carries into the next second,
    // giving 6000, while 499999 ns is dropped.
    struct {
        int64_t s, ns, ms;
    } rounding[] = {
        {5, 999500000, 6000}, {5, 999499999, 5999}, {5, 500000, 5001}, {5, 499999, 5000}, {0, 0, 0},
    };
    for (const auto &c : rounding) {
        struct timespec t = ts(c.s, c.ns);
        EXPECT_EQ(timespec_to_msec_rounded(&t), c.ms) << c.ns;
    }
}

TEST(Backoff, Defaults) {
    EXPECT_EQ(backoff_timeout_defaults.t_min, 500.0);
    EXPECT_EQ(backoff_timeout_defaults.t_max, 3000.0);
    EXPECT_EQ(backoff_timeout_defaults.factor, 1.5);
    EXPECT_EQ(backoff_timeout_defaults.attempt, 0);
    for (char c : backoff_timeout_defaults.rnd_state) EXPECT_EQ(c, 0);
}

TEST(Backoff, DelayFormula) {
    backoff_timeout b = backoff_timeout_defaults;
    // With k = 1 + (rnd % 100) / 100, the delay is the smaller of t_min * k * factor^attempt and
    // t_max / k. For attempt 1 and rnd 50, k is 1.5: 500 * 1.5 * 1.5 = 1125 stays below 3000 / 1.5
    // = 2000.
    struct {
        int attempt;
        long rnd;
        double ms;
    } cases[] = {
        {0, 0, 500.0},
        {0, 199, 995.0},               // only rnd % 100 counts
        {1, 50, 500.0 * 1.5 * 1.5},
        {10, 0, 3000.0},               // 500 * 1.5^10 ~ 28833 is capped by t_max / k
        {10, 99, 3000.0 / 1.99},
    };
    for (const auto &c : cases) {
        b.attempt = c.attempt;
        EXPECT_DOUBLE_EQ(backoff_timeout_delay_ms(&b, c.rnd), c.ms) << c.attempt << " " << c.rnd;
    }
}

TEST(Backoff, DelaysStayInRangeAndAttemptsCount) {
    backoff_timeout b = backoff_timeout_defaults;
    backoff_timeout_init(&b);
    struct timespec t;
    backoff_timeout_next(&b, &t);
    int64_t first = t.tv_sec * 1000 + t.tv_nsec / 1000000;
    // At attempt 0 the cap does not apply, so k alone sets the range: 500 * 1.00 to 500 * 1.99.
    EXPECT_GE(first, 500);
    EXPECT_LE(first, 995);
    for (int i = 1; i < 40; i++) {
        backoff_timeout_next(&b, &t);
        int64_t ms = t.tv_sec * 1000 + t.tv_nsec / 1000000;
        EXPECT_GT(ms, 0);
        EXPECT_LE(ms, 3000);
        // Delays are rounded to whole milliseconds before the conversion, so no smaller remainder
        // may appear.
        EXPECT_EQ(t.tv_nsec % 1000000, 0);
    }
    // One call before the loop and 39 inside it. Init then sets the count back to 0.
    EXPECT_EQ(b.attempt, 40);
    backoff_timeout_init(&b);
    EXPECT_EQ(b.attempt, 0);
}

// Many draws from the generator at each attempt: every delay lies within the
// jitter's range for that attempt, and both ends of the range occur.
TEST(Backoff, ManyDrawsCoverTheJitterRangeOfEachAttempt) {
    backoff_timeout b = backoff_timeout_defaults;
    backoff_timeout_init(&b);
    for (int attempt = 0; attempt <= 12; attempt++) {
        // The jitter factor k runs over 1.00 ... 1.99.
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        // All 100 values of k are tried because the extremes need not lie at its ends. At attempt
        // 2 the delay rises as 1125 * k until it meets 3000 / k, so the largest, about 1834 ms,
        // comes at k = 1.63.
        for (int j = 0; j < 100; j++) {
            const double k = 1.0 + j / 100.0;
            const double d = std::min(500.0 * k * std::pow(1.5, attempt), 3000.0 / k);
            lo = std::min(lo, static_cast<int64_t>(std::llround(d)));
            hi = std::max(hi, static_cast<int64_t>(std::llround(d)));
        }
        int64_t seen_lo = INT64_MAX, seen_hi = INT64_MIN;
        // With 100 jitter values, 3000 draws make it very unlikely that either extreme is missed.
        for (int i = 0; i < 3000; i++) {
            // Each call to next raises the attempt, so it is put back before every draw.
            b.attempt = attempt;
            struct timespec t;
            backoff_timeout_next(&b, &t);
            ASSERT_EQ(b.attempt, attempt + 1);
            ASSERT_EQ(t.tv_nsec % 1000000, 0);
            const int64_t ms = t.tv_sec * 1000 + t.tv_nsec / 1000000;
            ASSERT_GE(ms, lo) << "attempt " << attempt;
            ASSERT_LE(ms, hi) << "attempt " << attempt;
            seen_lo = std::min(seen_lo, ms);
            seen_hi = std::max(seen_hi, ms);
        }
        EXPECT_EQ(seen_lo, lo) << "attempt " << attempt;
        EXPECT_EQ(seen_hi, hi) << "attempt " << attempt;
        EXPECT_LE(hi, 3000);
    }
}

TEST(Backoff, EachRecordDrawsFromItsOwnStateAndLeavesTheProcessStateAlone) {
    // Records the process generator's sequence for seed 42. The generator is then reseeded, and
    // the same numbers must appear with back-off draws in between.
    srandom(42);
    long expect[3] = {random(), random(), random()};
    srandom(42);
    EXPECT_EQ(random(), expect[0]);

    // A record on the heap that dies after use: if the process state were
    // left inside it, the random() calls below would touch freed memory.
    auto *b = static_cast<backoff_timeout *>(wexil_malloc(sizeof(backoff_timeout)));
    *b = backoff_timeout_defaults;
    backoff_timeout_seed(b, 7);
    // Copied before the first draw, so the copy holds the same generator state and must produce
    // the same delay as the original.
    backoff_timeout copy = *b;
    struct timespec t1, t2;
    backoff_timeout_next(b, &t1);
    EXPECT_EQ(random(), expect[1]);
    backoff_timeout_next(&copy, &t2);
    EXPECT_TS(t2, t1.tv_sec, t1.tv_nsec);
    wexil_free(b);
    // Draws after the record is freed, continuing the process sequence at its third number.
    EXPECT_EQ(random(), expect[2]);

    // Same seed, same sequence.
    backoff_timeout x = backoff_timeout_defaults, y = backoff_timeout_defaults;
    backoff_timeout_seed(&x, 99);
    backoff_timeout_seed(&y, 99);
    for (int i = 0; i < 10; i++) {
        backoff_timeout_next(&x, &t1);
        backoff_timeout_next(&y, &t2);
        EXPECT_TS(t2, t1.tv_sec, t1.tv_nsec);
    }

    // The zero state of the defaults is usable without an init.
    backoff_timeout z = backoff_timeout_defaults;
    backoff_timeout_next(&z, &t1);
    EXPECT_GE(t1.tv_sec * 1000 + t1.tv_nsec / 1000000, 500);
}

TEST(Backoff, ExtremeParametersGiveDefinedDelays) {
    struct timespec t;
    backoff_timeout b = backoff_timeout_defaults;
    // An infinite delay must be clamped to INT64_MAX milliseconds, because converting infinity to
    // an integer is undefined. NaN, tried next, becomes a delay of zero.
    b.t_min = b.t_max = HUGE_VAL;
    backoff_timeout_next(&b, &t);
    EXPECT_EQ(t.tv_sec, INT64_MAX / 1000);
    b.t_min = b.t_max = NAN;
    backoff_timeout_next(&b, &t);
    EXPECT_TS(t, 0, 0);
    b = backoff_timeout_defaults;
    // The counter stays at its maximum, where an increment would overflow. The huge power is still
    // capped by t_max / k, so the delay is at most 3 s.
    b.attempt = INT32_MAX;
    backoff_timeout_next(&b, &t);
    EXPECT_EQ(b.attempt, INT32_MAX);
    EXPECT_LE(t.tv_sec, 3);
}

} // namespace
