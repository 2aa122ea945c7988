// Internal view of the byte search and equality kernels, so tests can run
// every variant on the same input.
#pragma once

#include <cstddef>
#include <cstdint>

// The first byte equal to c in [p, end), or NULL: the first step of every search.
const uint8_t *memmem_find_byte_portable(const uint8_t *p, const uint8_t *end, uint8_t c) noexcept;
#if defined(__x86_64__)
const uint8_t *memmem_find_byte_avx2(const uint8_t *p, const uint8_t *end, uint8_t c) noexcept;
#endif

// Equality of len >= 1 bytes, scanning them all. The portable twin works a
// word at a time; the vector kernels 64 bytes at a time.
bool fast_memcmp_portable(const void *a, const void *b, size_t len) noexcept;
#if defined(__x86_64__)
bool fast_memcmp_sse2(const void *a, const void *b, size_t len) noexcept;
bool fast_memcmp_avx2(const void *a, const void *b, size_t len) noexcept;
// Whether the processor (and OS) run the AVX2 kernels; checked once.
bool bytes_have_avx2() noexcept;
#endif
