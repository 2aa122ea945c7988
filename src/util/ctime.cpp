// timespec arithmetic and conversions. Values come from the host unchecked,
// so sums and products wrap in two's complement instead of overflowing.
#include <cstdint>
#include <ctime>

#include "base/common.hpp"
#include "wexil/wexil_time.h"

// Converts millisecond and nanosecond counts to timespecs and does arithmetic on timespec pairs,
// keeping no state. Everything but the quotient splits the nanosecond total by truncating
// division: whole seconds carry into tv_sec, and the remainder keeps the sign of the total. Both
// result fields are computed before set() stores them, so out may be one of the operands.
static_assert(sizeof(time_t) == 8 && sizeof(long) == 8, "timespec is two signed 64-bit words");

namespace {

constexpr int64_t NSEC_PER_SEC = 1000000000;

// Signed overflow is undefined, so the work is done in uint64_t, modulo 2^64: INT64_MAX + 1 gives
// INT64_MIN.
inline int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// INT64_MIN / -1 traps on x86-64; its wrapped quotient is INT64_MIN.
inline int64_t safe_div(int64_t a, int64_t b) {
    if (b == 0) return 0;
    if (b == -1) return wrap_sub(0, a);
    return a / b;
}

inline void set(struct timespec *out, int64_t s, int64_t ns) {
    out->tv_sec = s;
    out->tv_nsec = ns;
}

} // namespace

// Both fields take the sign of ms: -1500 gives -1 s and -500000000 ns.
extern "C" WEXIL_EXPORT void msec2timespec(struct timespec *out, int64_t ms) noexcept {
    set(out, ms / 1000, (ms % 1000) * 1000000);
}

extern "C" WEXIL_EXPORT void nsec2timespec(struct timespec *out, int64_t ns) noexcept {
    set(out, ns / NSEC_PER_SEC, ns % NSEC_PER_SEC);
}

extern "C" WEXIL_EXPORT void timespec_add(struct timespec *out, const struct timespec *a,
                                          const struct timespec *b) noexcept {
    int64_t n = wrap_add(a->tv_nsec, b->tv_nsec);
    set(out, wrap_add(wrap_add(a->tv_sec, b->tv_sec), n / NSEC_PER_SEC), n % NSEC_PER_SEC);
}

extern "C" WEXIL_EXPORT void timespec_sub(struct timespec *out, const struct timespec *a,
                                          const struct timespec *b) noexcept {
    int64_t n = wrap_sub(a->tv_nsec, b->tv_nsec);
    int64_t q = n / NSEC_PER_SEC;
    int64_t r = n % NSEC_PER_SEC;
    int64_t s = wrap_sub(a->tv_sec, b->tv_sec);
    // Borrows a second only while the seconds are positive: {5, 100} - {3, 200} starts as s = 2, r
    // = -100 and ends as {1, 999999900}. With s at zero or below, a negative r is stored as it is.
    if (r < 0 && s > 0) {
        r += NSEC_PER_SEC;
        s -= 1;
    }
    set(out, wrap_add(s, q), r);
}

extern "C" WEXIL_EXPORT void timespec_mul(struct timespec *out, const struct timespec *a,
                                          const struct timespec *b) noexcept {
    int64_t n = wrap_mul(a->tv_nsec, b->tv_nsec);
    set(out, wrap_add(wrap_mul(a->tv_sec, b->tv_sec), n / NSEC_PER_SEC), n % NSEC_PER_SEC);
}

// Fields are divided separately, and a zero divisor field gives 0 in that field.
extern "C" WEXIL_EXPORT void timespec_div(struct timespec *out, const struct timespec *a,
                                          const struct timespec *b) noexcept {
    set(out, safe_div(a->tv_sec, b->tv_sec), safe_div(a->tv_nsec, b->tv_nsec));
}
