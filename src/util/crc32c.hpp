// CRC-32C (Castagnoli) kernels: a portable table-driven one and hardware
// ones built on the SSE4.2 CRC32 and PCLMULQDQ instructions, which differ in
// how they take long buffers: four interleaved lanes of the CRC32
// instruction, folding 128-bit blocks with carry-less multiplication, both
// side by side, or the folding two blocks at a time with 256-bit VPCLMULQDQ
// (AVX2 processors that have it). crc32c() uses the hardware kernels when the
// processor has SSE4.2 and PCLMULQDQ, and for long buffers the one that a
// short calibration at load found fastest. All give bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_string.h"

// Raw kernels: they take and return the CRC register as is (already
// complemented), so crc32c() = ~kernel(~crc, buf, len).
uint32_t crc32c_sw_update(uint32_t reg, const uint8_t *p, size_t len) noexcept;
uint32_t crc32c_hw_update(uint32_t reg, const uint8_t *p, size_t len) noexcept;
uint32_t crc32c_fold_update(uint32_t reg, const uint8_t *p, size_t len) noexcept;
uint32_t crc32c_hybrid_update(uint32_t reg, const uint8_t *p, size_t len) noexcept;
uint32_t crc32c_vfold_update(uint32_t reg, const uint8_t *p, size_t len) noexcept;

// Whole-checksum forms with the same contract as crc32c(), for tests and
// benchmarks that must pin one kernel. crc32c_hw() (the lanes),
// crc32c_fold() and crc32c_hybrid() need crc32c_hw_available();
// crc32c_vfold() (the folding with 256-bit VPCLMULQDQ) needs
// crc32c_vfold_available().
uint32_t crc32c_sw(uint32_t crc, const void *buf, size_t len) noexcept;
uint32_t crc32c_hw(uint32_t crc, const void *buf, size_t len) noexcept;
uint32_t crc32c_fold(uint32_t crc, const void *buf, size_t len) noexcept;
uint32_t crc32c_hybrid(uint32_t crc, const void *buf, size_t len) noexcept;
uint32_t crc32c_vfold(uint32_t crc, const void *buf, size_t len) noexcept;
bool crc32c_hw_available() noexcept;
bool crc32c_vfold_available() noexcept;

// How crc32c() takes buffers of CRC32C_LONG_MIN bytes and more.
enum Crc32cLong { CRC32C_LONG_PORTABLE, CRC32C_LONG_LANES, CRC32C_LONG_FOLD, CRC32C_LONG_HYBRID, CRC32C_LONG_VFOLD };
inline constexpr size_t CRC32C_LONG_MIN = 1032;
Crc32cLong crc32c_long_kernel() noexcept;
const char *crc32c_long_kernel_name(Crc32cLong k) noexcept;
// Times the hardware kernels on a few kilobytes and returns the fastest (the
// portable one without the instructions). Run once at load.
Crc32cLong crc32c_calibrate() noexcept;
