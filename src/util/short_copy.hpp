// Copies and clears of at most 64 bytes done with a few word moves and no
// library call: the values a node's fields hold and the pieces a hash is fed
// are mostly a few bytes long, where a call to memcpy costs more than the copy.
// __builtin_memcpy with a constant size is one load or store; the hardened
// memcpy could make a checked call of it.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies n <= 64 bytes like memmove, without a library call: every branch
// loads all its bytes before it stores.
__attribute__((always_inline)) inline void short_copy(uint8_t *d, const uint8_t *s, size_t n) {
    if (n > 32) {
        uint64_t a0, a1, a2, a3, b0, b1, b2, b3;
        const uint8_t *t = s + n - 32;
        __builtin_memcpy(&a0, s, 8);
        __builtin_memcpy(&a1, s + 8, 8);
        __builtin_memcpy(&a2, s + 16, 8);
        __builtin_memcpy(&a3, s + 24, 8);
        __builtin_memcpy(&b0, t, 8);
        __builtin_memcpy(&b1, t + 8, 8);
        __builtin_memcpy(&b2, t + 16, 8);
        __builtin_memcpy(&b3, t + 24, 8);
        uint8_t *e = d + n - 32;
        __builtin_memcpy(d, &a0, 8);
        __builtin_memcpy(d + 8, &a1, 8);
        __builtin_memcpy(d + 16, &a2, 8);
        __builtin_memcpy(d + 24, &a3, 8);
        __builtin_memcpy(e, &b0, 8);
        __builtin_memcpy(e + 8, &b1, 8);
        __builtin_memcpy(e + 16, &b2, 8);
        __builtin_memcpy(e + 24, &b3, 8);
    } else if (n > 16) {
        uint64_t a0, a1, b0, b1;
        __builtin_memcpy(&a0, s, 8);
        __builtin_memcpy(&a1, s + 8, 8);
        __builtin_memcpy(&b0, s + n - 16, 8);
        __builtin_memcpy(&b1, s + n - 8, 8);
        __builtin_memcpy(d, &a0, 8);
        __builtin_memcpy(d + 8, &a1, 8);
        __builtin_memcpy(d + n - 16, &b0, 8);
        __builtin_memcpy(d + n - 8, &b1, 8);
    } else if (n >= 8) {
        uint64_t a, b;
        __builtin_memcpy(&a, s, 8);
        __builtin_memcpy(&b, s + n - 8, 8);
        __builtin_memcpy(d, &a, 8);
        __builtin_memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, s, 4);
        __builtin_memcpy(&b, s + n - 4, 4);
        __builtin_memcpy(d, &a, 4);
        __builtin_memcpy(d + n - 4, &b, 4);
    } else if (n) {
        uint8_t a = s[0], b = s[n / 2], c = s[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
    }
}

// Zeroes n <= 64 bytes without a library call.
__attribute__((always_inline)) inline void short_zero(uint8_t *d, size_t n) {
    const uint64_t z = 0;
    if (n > 16) {
        uint8_t *e = d + n - 16;
        __builtin_memcpy(d, &z, 8);
        __builtin_memcpy(d + 8, &z, 8);
        __builtin_memcpy(e, &z, 8);
        __builtin_memcpy(e + 8, &z, 8);
        if (n > 32) {
            __builtin_memcpy(d + 16, &z, 8);
            __builtin_memcpy(d + 24, &z, 8);
            __builtin_memcpy(e - 16, &z, 8);
            __builtin_memcpy(e - 8, &z, 8);
        }
    } else if (n >= 8) {
        __builtin_memcpy(d, &z, 8);
        __builtin_memcpy(d + n - 8, &z, 8);
    } else if (n >= 4) {
        __builtin_memcpy(d, &z, 4);
        __builtin_memcpy(d + n - 4, &z, 4);
    } else if (n) {
        d[0] = 0;
        d[n / 2] = 0;
        d[n - 1] = 0;
    }
}
