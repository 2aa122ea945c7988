// CRC-32C: the portable slicing-by-8 kernel, the SSE4.2 + PCLMULQDQ kernel,
// and the run-time choice between them behind crc32c().
#include "util/crc32c.hpp"

#include <array>

#include <immintrin.h>

#include "base/common.hpp"

namespace {

// Castagnoli polynomial 0x1EDC6F41, bit-reflected.
constexpr uint32_t kPoly = 0x82F63B78u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; k++)
        for (size_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = make_tables();

// x^n mod P in the reflected representation (bit 31 is x^0). Multiplying by
// x is a right shift with the bit that leaves x^31 folded back as P.
constexpr uint32_t xpow_mod(unsigned n) {
    uint32_t v = 0x80000000u;
    for (unsigned i = 0; i < n; i++) v = (v >> 1) ^ ((v & 1) ? kPoly : 0);
    return v;
}

// One round of the hardware kernel: four lanes of 256 bytes run side by side
// (the CRC32 instruction has a latency of three cycles and a throughput of
// one, so independent lanes keep it busy), then 8 more bytes through which the
// first three lanes are folded into the fourth.
constexpr size_t kLane = 256;
constexpr size_t kRound = 4 * kLane + 8;

// A lane's register has to move past every byte that follows it in the
// round. Its carry-less product with K is a 64-bit value R = x * A * K (the
// reflected product loses one degree), which the final CRC32 of 8 bytes
// multiplies by x^32; so K = x^(bits - 33) leaves A * x^bits, as needed.
constexpr uint32_t lane_shift_const(size_t bytes_after) {
    return xpow_mod(static_cast<unsigned>(bytes_after * 8 - 33));
}
constexpr uint32_t kK0 = lane_shift_const(kRound - 1 * kLane);
constexpr uint32_t kK1 = lane_shift_const(kRound - 2 * kLane);
constexpr uint32_t kK2 = lane_shift_const(kRound - 3 * kLane);

__attribute__((target("sse4.2,pclmul"))) inline uint64_t clmul32(uint64_t a, uint32_t k) {
    __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                     _mm_cvtsi32_si128(static_cast<int>(k)), 0x00);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

bool detect_hw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
}

// Decided once at load time, before any other initialiser can checksum
// anything; until then (never, in practice) the portable kernel is used.
bool g_crc32c_hw = false;

__attribute__((constructor(101))) void crc32c_select() { g_crc32c_hw = detect_hw(); }

} // namespace

uint32_t crc32c_sw_update(uint32_t reg, const uint8_t *p, size_t len) noexcept {
    const auto &t = kTables;
    while (len >= 8) {
        uint64_t w = load_le64(p) ^ reg;
        reg = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
              t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
        p += 8;
        len -= 8;
    }
    while (len--) reg = t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    return reg;
}

namespace {

// The hardware kernel body, inlined into both of its entries so that neither
// pays a second call: short records, the common case for field values, are
// done in the 8-byte loop before the round loop is even looked at.
__attribute__((target("sse4.2,pclmul"), always_inline)) inline uint32_t hw_kernel(uint32_t reg, const uint8_t *p,
                                                                                size_t len) {
    uint64_t c0 = reg;
    if (__builtin_expect(len >= kRound, 0)) {
        do {
            uint64_t c1 = 0, c2 = 0, c3 = 0;
            for (size_t i = 0; i < kLane; i += 8) {
                c0 = _mm_crc32_u64(c0, load_le64(p + i));
                c1 = _mm_crc32_u64(c1, load_le64(p + kLane + i));
                c2 = _mm_crc32_u64(c2, load_le64(p + 2 * kLane + i));
                c3 = _mm_crc32_u64(c3, load_le64(p + 3 * kLane + i));
            }
            uint64_t tail = load_le64(p + 4 * kLane) ^ clmul32(c0, kK0) ^ clmul32(c1, kK1) ^ clmul32(c2, kK2);
            c0 = _mm_crc32_u64(c3, tail);
            p += kRound;
            len -= kRound;
        } while (len >= kRound);
    }
    // Short records and what is left of a long buffer: 32 bytes per step,
    // then one fixed step each for 16 and 8, so that a record's length picks
    // a straight run of instructions instead of a loop exit to predict.
    while (len >= 32) {
        c0 = _mm_crc32_u64(c0, load_le64(p));
        c0 = _mm_crc32_u64(c0, load_le64(p + 8));
        c0 = _mm_crc32_u64(c0, load_le64(p + 16));
        c0 = _mm_crc32_u64(c0, load_le64(p + 24));
        p += 32;
        len -= 32;
    }
    if (len & 16) {
        c0 = _mm_crc32_u64(c0, load_le64(p));
        c0 = _mm_crc32_u64(c0, load_le64(p + 8));
        p += 16;
    }
    if (len & 8) {
        c0 = _mm_crc32_u64(c0, load_le64(p));
        p += 8;
    }
    uint32_t c = static_cast<uint32_t>(c0);
    // Records are mostly whole words: one test skips the three tail steps.
    if (len & 7) [[unlikely]] {
        if (len & 4) {
            c = _mm_crc32_u32(c, load_le32(p));
            p += 4;
        }
        if (len & 2) {
            c = _mm_crc32_u16(c, load_le16(p));
            p += 2;
        }
        if (len & 1) c = _mm_crc32_u8(c, *p);
    }
    return c;
}

} // namespace

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_hw_update(uint32_t reg, const uint8_t *p,
                                                                   size_t len) noexcept {
    return hw_kernel(reg, p, len);
}

bool crc32c_hw_available() noexcept { return detect_hw(); }

uint32_t crc32c_sw(uint32_t crc, const void *buf, size_t len) noexcept {
    if (len == 0) return crc;
    return ~crc32c_sw_update(~crc, static_cast<const uint8_t *>(buf), len);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_hw(uint32_t crc, const void *buf, size_t len) noexcept {
    if (len == 0) return crc;
    return ~hw_kernel(~crc, static_cast<const uint8_t *>(buf), len);
}

// The choice made at load is one predictable branch, and both arms are tail
// jumps into whole-checksum entries, so a short record costs one call.
extern "C" WEXIL_EXPORT uint32_t crc32c(uint32_t crc, const void *buf, size_t len) noexcept {
    if (g_crc32c_hw) [[likely]]
        return crc32c_hw(crc, buf, len);
    return crc32c_sw(crc, buf, len);
}
