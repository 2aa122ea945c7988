// CRC-32C (Castagnoli) kernels: a portable table-driven one and one built on
// the SSE4.2 CRC32 and PCLMULQDQ instructions; crc32c() picks the fast one
// when the processor has both. Both give bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_string.h"

// Raw kernels: they take and return the CRC register as is (already
// complemented), so crc32c() = ~kernel(~crc, buf, len).
uint32_t crc32c_sw_update(uint32_t reg, const uint8_t *p, size_t len) noexcept;
uint32_t crc32c_hw_update(uint32_t reg, const uint8_t *p, size_t len) noexcept;

// Whole-checksum forms with the same contract as crc32c(), for tests and
// benchmarks that must pin one kernel. crc32c_hw() needs crc32c_hw_available().
uint32_t crc32c_sw(uint32_t crc, const void *buf, size_t len) noexcept;
uint32_t crc32c_hw(uint32_t crc, const void *buf, size_t len) noexcept;
bool crc32c_hw_available() noexcept;
