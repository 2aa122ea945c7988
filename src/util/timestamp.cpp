// Clock readings for the host: monotonic and wall-clock timespecs and the
// wall clock in milliseconds.
#include <cstdint>
#include <ctime>

#include "base/common.hpp"
#include "wexil/wexil_time.h"

// Reads the monotonic or wall clock into a caller's timespec, passing on clock_gettime's return
// value, or returns wall time as rounded milliseconds.
extern "C" WEXIL_EXPORT int ts_monotime(struct timespec *out) noexcept {
    return clock_gettime(CLOCK_MONOTONIC, out);
}

extern "C" WEXIL_EXPORT int ts_monorealtime(struct timespec *out) noexcept {
    return clock_gettime(CLOCK_REALTIME, out);
}

int64_t timespec_to_msec_rounded(const struct timespec *ts) noexcept {
    int64_t ns = ts->tv_nsec;
    // Integer division truncates toward zero, so the half carries the sign: 1500000 ns gives 2,
    // -500000 gives -1.
    int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : (ns - 500000) / 1000000;
    // Unsigned multiplication wraps where signed would be undefined.
    return static_cast<int64_t>(static_cast<uint64_t>(ts->tv_sec) * 1000u) + ms;
}

extern "C" WEXIL_EXPORT int64_t ts_monorealtime_now(void) noexcept {
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_REALTIME, &ts);
    return timespec_to_msec_rounded(&ts);
}
