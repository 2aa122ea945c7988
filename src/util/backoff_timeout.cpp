// Randomised exponential back-off over the platform's random() generator.
//
// initstate() and setstate() make a buffer the generator state of the whole
// process. A back-off record usually lives on the stack of a retry loop, so
// the library never leaves the process state pointing into one: each draw
// installs the record's own state, takes one value and puts the previous
// state back. The record's buffer is self-contained (glibc keeps the read
// position inside it), so records may be copied freely.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "util/backoff_timeout.hpp"
#include "base/common.hpp"
#include "wexil/wexil_time.h"

static_assert(sizeof(backoff_timeout) == 64);
static_assert(offsetof(backoff_timeout, t_min) == 0);
static_assert(offsetof(backoff_timeout, t_max) == 8);
static_assert(offsetof(backoff_timeout, factor) == 16);
static_assert(offsetof(backoff_timeout, attempt) == 24);
static_assert(offsetof(backoff_timeout, rnd_state) == 28);
static_assert(sizeof(backoff_timeout{}.rnd_state) == 32);
// glibc reads the state buffer as 32-bit words.
static_assert(offsetof(backoff_timeout, rnd_state) % alignof(int32_t) == 0);

extern "C" WEXIL_EXPORT const backoff_timeout backoff_timeout_defaults = {500.0, 3000.0, 1.5, 0, {0}};

void backoff_timeout_seed(backoff_timeout *b, unsigned seed) noexcept {
    char *prev = initstate(seed, b->rnd_state, sizeof(b->rnd_state));
    if (prev != nullptr) setstate(prev);
    b->attempt = 0;
}

double backoff_timeout_delay_ms(const backoff_timeout *b, long rnd) noexcept {
    double k = static_cast<double>(rnd % 100) / 100.0 + 1.0;
    double up = b->t_min * k * std::pow(b->factor, b->attempt);
    double cap = b->t_max * (1.0 / k);
    return std::fmin(up, cap);
}

extern "C" WEXIL_EXPORT void backoff_timeout_init(backoff_timeout *b) noexcept {
    backoff_timeout_seed(b, static_cast<unsigned>(time(nullptr)));
}

extern "C" WEXIL_EXPORT void backoff_timeout_next(backoff_timeout *b, struct timespec *out) noexcept {
    char *prev = setstate(b->rnd_state);
    long rnd = random();
    if (prev != nullptr) setstate(prev);

    double d = backoff_timeout_delay_ms(b, rnd);
    // Saturate rather than overflow after 2^31 retries.
    if (b->attempt < INT32_MAX) b->attempt++;

    // Host-chosen t_min, t_max or factor may make d infinite or NaN, which
    // has no integer value; clamp it into the millisecond range.
    double r = std::round(d);
    int64_t ms;
    if (!(r == r)) ms = 0;
    else if (r >= 9.2e18) ms = INT64_MAX;
    else if (r <= -9.2e18) ms = INT64_MIN;
    else ms = static_cast<int64_t>(r);
    msec2timespec(out, ms);
}
