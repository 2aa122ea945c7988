// Internal view of the back-off: the seeded init and the delay formula, split
// out so tests can run them with known seeds and draws.
#pragma once

#include "wexil/wexil_time.h"

// backoff_timeout_init() with a given seed instead of the current time.
void backoff_timeout_seed(backoff_timeout *b, unsigned seed) noexcept;

// The delay in milliseconds (before rounding) for a random() draw rnd at the
// record's current attempt: min(t_min * k * factor^attempt, t_max / k) with
// k = 1 + (rnd % 100) / 100.
double backoff_timeout_delay_ms(const backoff_timeout *b, long rnd) noexcept;
