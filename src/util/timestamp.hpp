// Internal view of the clock helpers.
#pragma once

#include <cstdint>
#include <ctime>

// seconds * 1000 + nanoseconds / 10^6 rounded to nearest, halves away from zero.
int64_t timespec_to_msec_rounded(const struct timespec *ts) noexcept;
