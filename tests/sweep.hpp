// Thinning of the exhaustive sweeps (every cut, every bit or byte changed)
// for runs where each case is slow.
//
// WEXIL_SWEEP_STRIDE=<n> keeps about one case in n of each sweep, and runs
// fewer model sequences and random crash trials. The memcheck tests set 16,
// scripts/test sets 2 for the sanitizer suite, and the plain suite sweeps
// everything. WEXIL_LONG_TESTS=1 overrides it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sweep {

inline unsigned stride() {
    const char *l = getenv("WEXIL_LONG_TESTS");
    if (l && *l && strcmp(l, "0") != 0) return 1;
    const char *v = getenv("WEXIL_SWEEP_STRIDE");
    const unsigned long n = v ? strtoul(v, nullptr, 10) : 1;
    return n > 1 ? static_cast<unsigned>(n) : 1;
}

// Whether case `i` of a sweep runs under the stride: a seeded pick rather
// than every n-th case, so that a stride of 8 or 16 still reaches every bit
// position of a byte and every mask of a byte.
inline bool keeps(uint64_t i) {
    const unsigned n = stride();
    if (n == 1) return true;
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return x % n == 0;
}

} // namespace sweep
