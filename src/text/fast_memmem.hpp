// Internal view of the byte search and equality kernels, so tests can run
// every variant on the same input.
#pragma once

#include <cstddef>
#include <cstdint>

// The first byte equal to c in [p, end), or NULL: the first step of every search.
const uint8_t *memmem_find_byte_portable(const uint8_t *p, const uint8_t *end, uint8_t c) noexcept;
#if defined(__x86_64__)
const uint8_t *memmem_find_byte_avx2(const uint8_t *p, const uint8_t *end, uint8_t c) noexcept;
// The search for a 1-byte needle; needs bytes_have_avx512bw().
const uint8_t *memmem_find_byte_avx512(const uint8_t *p, const uint8_t *end, uint8_t c) noexcept;
#endif

// The whole search without the first-and-last-byte vector scan: the first
// byte, then a packed window (2..4 bytes) or Two-Way. fast_memmem runs it on
// what the vector scan leaves.
const uint8_t *fast_memmem_portable(const uint8_t *h, size_t hl, const uint8_t *n, size_t l) noexcept;
#if defined(__x86_64__)
// Scans the windows of a needle of l >= 2 bytes, 64 starts at a time; returns
// the first match it reaches, or NULL with *done set to the number of leading
// window starts known to hold no match.
const uint8_t *memmem_first_last_avx2(const uint8_t *h, size_t hl, const uint8_t *n, size_t l, size_t *done) noexcept;
#endif

// Equality of len >= 1 bytes, scanning them all. The portable twin works a
// word at a time; the vector kernels 64 bytes at a time.
bool fast_memcmp_portable(const void *a, const void *b, size_t len) noexcept;
#if defined(__x86_64__)
bool fast_memcmp_sse2(const void *a, const void *b, size_t len) noexcept;
bool fast_memcmp_avx2(const void *a, const void *b, size_t len) noexcept;
// Needs bytes_have_avx512().
bool fast_memcmp_avx512(const void *a, const void *b, size_t len) noexcept;
// Whether the processor (and OS) run the AVX2 and AVX-512F kernels; checked once.
bool bytes_have_avx2() noexcept;
bool bytes_have_avx512() noexcept;
bool bytes_have_avx512bw() noexcept;
#endif
