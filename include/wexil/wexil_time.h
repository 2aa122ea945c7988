/*
 * Time helpers: struct timespec arithmetic, conversions, clock readings and
 * a randomised exponential back-off.
 *
 * Every division and remainder below truncates toward zero, the remainder
 * taking the dividend's sign. The helpers do not normalise their inputs; the
 * nanoseconds of a result stay within -999999999 .. 999999999 as stated per
 * function. The out argument may be the same record as an input.
 * Arithmetic that leaves the 64-bit range wraps around.
 *
 * Threads: everything except the back-off is pure or reads a clock and may be
 * called from any thread. The back-off draws from the process-wide random()
 * generator, see backoff_timeout_next().
 */
#ifndef WEXIL_TIME_H
#define WEXIL_TIME_H

#include <stdint.h>
#include <time.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/* out = ms / 1000 seconds and (ms % 1000) * 1000000 nanoseconds. */
WEXIL_EXPORT void msec2timespec(struct timespec *out, int64_t ms) WEXIL_NOEXCEPT;
/* out = ns / 10^9 seconds and ns % 10^9 nanoseconds. */
WEXIL_EXPORT void nsec2timespec(struct timespec *out, int64_t ns) WEXIL_NOEXCEPT;

/* n = a.ns + b.ns; out = (a.s + b.s + n / 10^9, n % 10^9). */
WEXIL_EXPORT void timespec_add(struct timespec *out, const struct timespec *a,
                               const struct timespec *b) WEXIL_NOEXCEPT;
/*
 * a - b. A negative nanosecond difference borrows a second only while the
 * seconds difference is positive, so 1.2 s - 1.5 s gives 0 s and
 * -300000000 ns.
 */
WEXIL_EXPORT void timespec_sub(struct timespec *out, const struct timespec *a,
                               const struct timespec *b) WEXIL_NOEXCEPT;
/* Component-wise: n = a.ns * b.ns; out = (a.s * b.s + n / 10^9, n % 10^9). */
WEXIL_EXPORT void timespec_mul(struct timespec *out, const struct timespec *a,
                               const struct timespec *b) WEXIL_NOEXCEPT;
/* Component-wise: out = (a.s / b.s, a.ns / b.ns); a zero divisor gives 0. */
WEXIL_EXPORT void timespec_div(struct timespec *out, const struct timespec *a,
                               const struct timespec *b) WEXIL_NOEXCEPT;

/* Reads CLOCK_MONOTONIC into out; returns clock_gettime()'s result (0 on success). */
WEXIL_EXPORT int ts_monotime(struct timespec *out) WEXIL_NOEXCEPT;
/* Reads CLOCK_REALTIME into out; returns clock_gettime()'s result (0 on success). */
WEXIL_EXPORT int ts_monorealtime(struct timespec *out) WEXIL_NOEXCEPT;
/* The wall clock in milliseconds, nanoseconds rounded to nearest (halves up). */
WEXIL_EXPORT int64_t ts_monorealtime_now(void) WEXIL_NOEXCEPT;

/*
 * Back-off state, kept by the host with its retry loop. Layout: t_min at 0,
 * t_max at 8, factor at 16, attempt at 24, rnd_state at 28; 64 bytes
 * (4 trailing bytes of padding). rnd_state is the random() state of this
 * back-off: the host never writes it, only copies the whole record.
 */
typedef struct backoff_timeout {
    double t_min;       /* base delay, milliseconds */
    double t_max;       /* delay ceiling, milliseconds */
    double factor;      /* growth per attempt */
    int32_t attempt;    /* delays handed out since the last init */
    char rnd_state[32]; /* random() state buffer, see initstate(3) */
} backoff_timeout;

/*
 * t_min 500 ms, t_max 3000 ms, factor 1.5, attempt 0, zero state. Copy it to
 * start a back-off.
 */
extern WEXIL_EXPORT const backoff_timeout backoff_timeout_defaults;

/*
 * Seeds the record's generator state with the current time in seconds and
 * sets attempt to 0. The process-wide random() state is left as it was.
 */
WEXIL_EXPORT void backoff_timeout_init(backoff_timeout *b) WEXIL_NOEXCEPT;

/*
 * The next delay into out: with k = 1 + (random() % 100) / 100 drawn from the
 * record's own state, min(t_min * k * factor^attempt, t_max / k) milliseconds
 * rounded to nearest; attempt grows by one. With the defaults the first delay
 * is 500..995 ms and no delay exceeds 3000 ms. The draw switches the
 * process-wide random() state to rnd_state and back, so back-offs used from
 * several threads at once must be serialised by the host.
 */
WEXIL_EXPORT void backoff_timeout_next(backoff_timeout *b, struct timespec *out) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_TIME_H */
