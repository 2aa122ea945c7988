// CRC-32C: the portable slicing-by-8 kernel, the SSE4.2 + PCLMULQDQ kernels
// (CRC32 lanes, carry-less folding in 128 or 256 bits, both side by side),
// and the run-time choice behind crc32c().
#include "util/crc32c.hpp"

#include <array>
#include <x86intrin.h>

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

// libgcc reports AVX2 and VPCLMULQDQ only where the operating system saves
// the 256-bit registers, so the two flags are the whole test.
bool detect_vfold() {
    return detect_hw() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}

// Folding: long buffers as eight lanes of 16-byte blocks. A block X standing
// D bits before the block it is folded into is carried there as X * x^D mod
// P with two carry-less products, one per 64-bit half, so the lanes never
// wait for the CRC32 instruction: on cores where it is not pipelined the
// multiplier still takes one product per cycle or two.
//
// In the reflected representation a 128-bit block is L * x^64 + H (L the
// low quadword, H the high one), and the carry-less product of two 64-bit
// values is x * A * B. With k(n) = (x^n mod P) as the high half of a
// quadword (x^0 in bit 63), the products of L with k(D + 63) and of H with
// k(D - 1) give L * x^(D + 64) and H * x^D: each is at most 95 bits long, so
// the sum fits the 128-bit block it is folded into.
constexpr uint64_t fold_k(unsigned n) { return static_cast<uint64_t>(xpow_mod(n)) << 32; }
struct FoldK {
    uint64_t lo, hi; // for L, for H
};
constexpr FoldK fold_by(unsigned bits) { return {fold_k(bits + 63), fold_k(bits - 1)}; }
constexpr size_t kFoldLanes = 8;
constexpr size_t kFoldStride = kFoldLanes * 16;
constexpr FoldK kFoldStrideK = fold_by(kFoldStride * 8);
constexpr FoldK kFold16K = fold_by(128);
// Lane i of the last stride to the last lane: (7 - i) blocks.
constexpr std::array<FoldK, kFoldLanes - 1> make_merge_k() {
    std::array<FoldK, kFoldLanes - 1> k{};
    for (size_t i = 0; i + 1 < kFoldLanes; i++) k[i] = fold_by(static_cast<unsigned>((kFoldLanes - 1 - i) * 128));
    return k;
}
constexpr std::array<FoldK, kFoldLanes - 1> kMergeK = make_merge_k();

__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i fold_block(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}
__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i fold_k_vec(FoldK k) {
    return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}
__attribute__((target("sse4.2,pclmul"), always_inline)) inline __m128i load128(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Takes whole 16-byte blocks off the front of a buffer of at least
// kFoldStride bytes and returns the register after them.
__attribute__((target("sse4.2,pclmul"), noinline)) uint32_t fold_bulk(uint32_t reg, const uint8_t **pp,
                                                                     size_t *plen) {
    const uint8_t *p = *pp;
    size_t len = *plen;
    // Eight named lanes rather than an array: at -O2 an array stays in
    // memory and every fold would wait for a store to be forwarded.
    static_assert(kFoldLanes == 8);
    __m128i x0 = load128(p), x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
    __m128i x4 = load128(p + 64), x5 = load128(p + 80), x6 = load128(p + 96), x7 = load128(p + 112);
    // The register is the CRC of what came before: it enters as the first 32
    // bits of the message.
    x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128(static_cast<int>(reg)));
    p += kFoldStride;
    len -= kFoldStride;
    const __m128i ks = fold_k_vec(kFoldStrideK);
    while (len >= kFoldStride) {
        x0 = _mm_xor_si128(fold_block(x0, ks), load128(p));
        x1 = _mm_xor_si128(fold_block(x1, ks), load128(p + 16));
        x2 = _mm_xor_si128(fold_block(x2, ks), load128(p + 32));
        x3 = _mm_xor_si128(fold_block(x3, ks), load128(p + 48));
        x4 = _mm_xor_si128(fold_block(x4, ks), load128(p + 64));
        x5 = _mm_xor_si128(fold_block(x5, ks), load128(p + 80));
        x6 = _mm_xor_si128(fold_block(x6, ks), load128(p + 96));
        x7 = _mm_xor_si128(fold_block(x7, ks), load128(p + 112));
        p += kFoldStride;
        len -= kFoldStride;
    }
    __m128i acc = _mm_xor_si128(x7, fold_block(x0, fold_k_vec(kMergeK[0])));
    acc = _mm_xor_si128(acc, fold_block(x1, fold_k_vec(kMergeK[1])));
    acc = _mm_xor_si128(acc, fold_block(x2, fold_k_vec(kMergeK[2])));
    acc = _mm_xor_si128(acc, fold_block(x3, fold_k_vec(kMergeK[3])));
    acc = _mm_xor_si128(acc, fold_block(x4, fold_k_vec(kMergeK[4])));
    acc = _mm_xor_si128(acc, fold_block(x5, fold_k_vec(kMergeK[5])));
    acc = _mm_xor_si128(acc, fold_block(x6, fold_k_vec(kMergeK[6])));
    const __m128i k1 = fold_k_vec(kFold16K);
    while (len >= 16) {
        acc = _mm_xor_si128(fold_block(acc, k1), load128(p));
        p += 16;
        len -= 16;
    }
    // What is left is one block standing last: its CRC from a zero register
    // is the CRC of everything folded into it.
    uint64_t c = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(acc)));
    c = _mm_crc32_u64(c, static_cast<uint64_t>(_mm_extract_epi64(acc, 1)));
    *pp = p;
    *plen = len;
    return static_cast<uint32_t>(c);
}

// The same folding with VPCLMULQDQ: a 256-bit register holds two of the
// eight 16-byte lanes (y0 = lanes 0 and 1, ..., y3 = lanes 6 and 7), and one
// instruction makes the products of both, so a stride of 128 bytes takes
// eight multiplications instead of sixteen. The constants are those of the
// 128-bit kernel, the same in both halves; the result is the same register.
// For cores whose multiplier takes a 256-bit product as fast as a 128-bit
// one, where the folding then keeps pace with the CRC32 lanes.
#define WEXIL_VFOLD_TARGET target("sse4.2,pclmul,avx2,vpclmulqdq")

__attribute__((WEXIL_VFOLD_TARGET, always_inline)) inline __m256i vfold_block(__m256i x, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}
__attribute__((WEXIL_VFOLD_TARGET, always_inline)) inline __m256i vfold_k_vec(FoldK k) {
    return _mm256_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo),
                             static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}
__attribute__((WEXIL_VFOLD_TARGET, always_inline)) inline __m256i load256(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// As fold_bulk: whole 16-byte blocks off the front of a buffer of at least
// kFoldStride bytes.
__attribute__((WEXIL_VFOLD_TARGET, noinline)) uint32_t vfold_bulk(uint32_t reg, const uint8_t **pp,
                                                                  size_t *plen) {
    const uint8_t *p = *pp;
    size_t len = *plen;
    static_assert(kFoldStride == 4 * 32);
    __m256i y0 = load256(p), y1 = load256(p + 32), y2 = load256(p + 64), y3 = load256(p + 96);
    y0 = _mm256_xor_si256(y0, _mm256_castsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg))));
    p += kFoldStride;
    len -= kFoldStride;
    const __m256i ks = vfold_k_vec(kFoldStrideK);
    while (len >= kFoldStride) {
        y0 = _mm256_xor_si256(vfold_block(y0, ks), load256(p));
        y1 = _mm256_xor_si256(vfold_block(y1, ks), load256(p + 32));
        y2 = _mm256_xor_si256(vfold_block(y2, ks), load256(p + 64));
        y3 = _mm256_xor_si256(vfold_block(y3, ks), load256(p + 96));
        p += kFoldStride;
        len -= kFoldStride;
    }
    // Each register to the place of y3: both of its lanes move by the same
    // distance, 3, 2 or 1 times 256 bits; then lane 6 onto lane 7.
    __m256i acc = _mm256_xor_si256(y3, vfold_block(y0, vfold_k_vec(fold_by(768))));
    acc = _mm256_xor_si256(acc, vfold_block(y1, vfold_k_vec(fold_by(512))));
    acc = _mm256_xor_si256(acc, vfold_block(y2, vfold_k_vec(fold_by(256))));
    __m128i a = _mm_xor_si128(_mm256_extracti128_si256(acc, 1),
                              fold_block(_mm256_castsi256_si128(acc), fold_k_vec(kFold16K)));
    const __m128i k1 = fold_k_vec(kFold16K);
    while (len >= 16) {
        a = _mm_xor_si128(fold_block(a, k1), load128(p));
        p += 16;
        len -= 16;
    }
    uint64_t c = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(a)));
    c = _mm_crc32_u64(c, static_cast<uint64_t>(_mm_extract_epi64(a, 1)));
    *pp = p;
    *plen = len;
    return static_cast<uint32_t>(c);
}

// The lanes of the CRC32 instruction over whole rounds.
__attribute__((target("sse4.2,pclmul"), noinline)) uint64_t lanes_bulk(uint64_t c0, const uint8_t **pp,
                                                                      size_t *plen) {
    const uint8_t *p = *pp;
    size_t len = *plen;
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
    *pp = p;
    *plen = len;
    return c0;
}

static_assert(kRound == CRC32C_LONG_MIN && kRound >= kFoldStride);

// Both at once: where the CRC32 instruction and the carry-less multiplier
// run on different ports, each takes part of every round. A round is the
// lanes kernel's with its first lane folded instead: kHybFold bytes folded
// (its register enters the first block), three lanes of kHybLane bytes
// through the CRC32 instruction, and 8 bytes through which the three
// registers before the last lane are moved to the end, as in lanes_bulk.
// Per 128-byte fold stride (16 products) the lanes take 48 bytes each (18
// CRC32 instructions), about what each unit does in the same time.
constexpr size_t kHybStrides = 16;
constexpr size_t kHybStep = 48;
constexpr size_t kHybFold = kFoldStride * kHybStrides;
constexpr size_t kHybLane = kHybStep * kHybStrides;
constexpr size_t kHybRound = kHybFold + 3 * kHybLane + 8;
constexpr uint32_t kH0 = lane_shift_const(kHybRound - kHybFold);
constexpr uint32_t kH1 = lane_shift_const(kHybRound - kHybFold - kHybLane);
constexpr uint32_t kH2 = lane_shift_const(kHybRound - kHybFold - 2 * kHybLane);

__attribute__((target("sse4.2,pclmul"), noinline)) uint64_t hybrid_bulk(uint64_t c0, const uint8_t **pp,
                                                                       size_t *plen) {
    const uint8_t *p = *pp;
    size_t len = *plen;
    const __m128i ks = fold_k_vec(kFoldStrideK);
    do {
        const uint8_t *l1 = p + kHybFold, *l2 = l1 + kHybLane, *l3 = l2 + kHybLane;
        __m128i x0 = load128(p), x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
        __m128i x4 = load128(p + 64), x5 = load128(p + 80), x6 = load128(p + 96), x7 = load128(p + 112);
        x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128(static_cast<int>(c0)));
        uint64_t c1 = 0, c2 = 0, c3 = 0;
        for (size_t st = 0; st < kHybStrides; st++) {
            const size_t o = st * kHybStep;
            for (size_t i = 0; i < kHybStep; i += 8) {
                c1 = _mm_crc32_u64(c1, load_le64(l1 + o + i));
                c2 = _mm_crc32_u64(c2, load_le64(l2 + o + i));
                c3 = _mm_crc32_u64(c3, load_le64(l3 + o + i));
            }
            if (st + 1 < kHybStrides) {
                const uint8_t *f = p + (st + 1) * kFoldStride;
                x0 = _mm_xor_si128(fold_block(x0, ks), load128(f));
                x1 = _mm_xor_si128(fold_block(x1, ks), load128(f + 16));
                x2 = _mm_xor_si128(fold_block(x2, ks), load128(f + 32));
                x3 = _mm_xor_si128(fold_block(x3, ks), load128(f + 48));
                x4 = _mm_xor_si128(fold_block(x4, ks), load128(f + 64));
                x5 = _mm_xor_si128(fold_block(x5, ks), load128(f + 80));
                x6 = _mm_xor_si128(fold_block(x6, ks), load128(f + 96));
                x7 = _mm_xor_si128(fold_block(x7, ks), load128(f + 112));
            }
        }
        __m128i acc = _mm_xor_si128(x7, fold_block(x0, fold_k_vec(kMergeK[0])));
        acc = _mm_xor_si128(acc, fold_block(x1, fold_k_vec(kMergeK[1])));
        acc = _mm_xor_si128(acc, fold_block(x2, fold_k_vec(kMergeK[2])));
        acc = _mm_xor_si128(acc, fold_block(x3, fold_k_vec(kMergeK[3])));
        acc = _mm_xor_si128(acc, fold_block(x4, fold_k_vec(kMergeK[4])));
        acc = _mm_xor_si128(acc, fold_block(x5, fold_k_vec(kMergeK[5])));
        acc = _mm_xor_si128(acc, fold_block(x6, fold_k_vec(kMergeK[6])));
        uint64_t cf = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(acc)));
        cf = _mm_crc32_u64(cf, static_cast<uint64_t>(_mm_extract_epi64(acc, 1)));
        const uint64_t tail =
            load_le64(l3 + kHybLane) ^ clmul32(cf, kH0) ^ clmul32(c1, kH1) ^ clmul32(c2, kH2);
        c0 = _mm_crc32_u64(c3, tail);
        p += kHybRound;
        len -= kHybRound;
    } while (len >= kHybRound);
    *pp = p;
    *plen = len;
    return c0;
}

// Decided once at load time, before any other initialiser can checksum
// anything; until then (never, in practice) the portable kernel is used.
Crc32cLong g_crc32c_long = CRC32C_LONG_PORTABLE;

__attribute__((constructor(101))) void crc32c_select() { g_crc32c_long = crc32c_calibrate(); }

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

enum { HW_AUTO, HW_LANES, HW_FOLD, HW_HYBRID, HW_VFOLD };

// Short records, the common case for field values, and what is left of a
// long buffer (under CRC32C_LONG_MIN bytes): 32 bytes per step, then one
// fixed step each for 16 and 8, so that a record's length picks a straight
// run of instructions instead of a loop exit to predict. Everything stays in
// registers: nothing here takes an address, so a 16-byte record is a few
// compares and two CRC32 instructions.
__attribute__((target("sse4.2"), always_inline)) inline uint32_t hw_short(uint64_t c0, const uint8_t *p, size_t len) {
    // Out of the straight line, so that a record under 32 bytes runs
    // through without a taken branch.
    if (len >= 32) [[unlikely]] {
        do {
            c0 = _mm_crc32_u64(c0, load_le64(p));
            c0 = _mm_crc32_u64(c0, load_le64(p + 8));
            c0 = _mm_crc32_u64(c0, load_le64(p + 16));
            c0 = _mm_crc32_u64(c0, load_le64(p + 24));
            p += 32;
            len -= 32;
        } while (len >= 32);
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

// Buffers of CRC32C_LONG_MIN bytes and more: the long-buffer kernel of the
// mode (for HW_AUTO the one chosen at load), then the short steps. Kept out
// of line, so that the short path above needs no stack frame.
template <int kMode>
__attribute__((target("sse4.2,pclmul"), noinline)) uint32_t hw_long(uint32_t reg, const uint8_t *p, size_t len) {
    uint64_t c0 = reg;
    const int mode = kMode != HW_AUTO                      ? kMode
                     : g_crc32c_long == CRC32C_LONG_FOLD   ? HW_FOLD
                     : g_crc32c_long == CRC32C_LONG_HYBRID ? HW_HYBRID
                     : g_crc32c_long == CRC32C_LONG_VFOLD  ? HW_VFOLD
                                                           : HW_LANES;
    if (mode == HW_FOLD) {
        c0 = fold_bulk(static_cast<uint32_t>(c0), &p, &len);
    } else if (mode == HW_VFOLD) {
        // Reached only where detect_vfold() holds: the choice at load, or a
        // caller of crc32c_vfold() that checked crc32c_vfold_available().
        c0 = vfold_bulk(static_cast<uint32_t>(c0), &p, &len);
    } else {
        // A hybrid round is four times a lanes round; what is left of it
        // goes through the lanes.
        if (mode == HW_HYBRID && len >= kHybRound) c0 = hybrid_bulk(c0, &p, &len);
        if (len >= kRound) c0 = lanes_bulk(c0, &p, &len);
    }
    return hw_short(c0, p, len);
}

template <int kMode>
__attribute__((target("sse4.2,pclmul"), always_inline)) inline uint32_t hw_kernel(uint32_t reg, const uint8_t *p,
                                                                                  size_t len) {
    if (__builtin_expect(len >= kRound, 0)) return hw_long<kMode>(reg, p, len);
    return hw_short(reg, p, len);
}

} // namespace

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_hw_update(uint32_t reg, const uint8_t *p,
                                                                   size_t len) noexcept {
    return hw_kernel<HW_LANES>(reg, p, len);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_fold_update(uint32_t reg, const uint8_t *p,
                                                                     size_t len) noexcept {
    return hw_kernel<HW_FOLD>(reg, p, len);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_hybrid_update(uint32_t reg, const uint8_t *p,
                                                                       size_t len) noexcept {
    return hw_kernel<HW_HYBRID>(reg, p, len);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_vfold_update(uint32_t reg, const uint8_t *p,
                                                                      size_t len) noexcept {
    return hw_kernel<HW_VFOLD>(reg, p, len);
}

bool crc32c_hw_available() noexcept { return detect_hw(); }
bool crc32c_vfold_available() noexcept { return detect_vfold(); }

// Not inlined, so that the public entry reaches it by a jump as well.
__attribute__((noinline)) uint32_t crc32c_sw(uint32_t crc, const void *buf, size_t len) noexcept {
    if (len == 0) return crc;
    return ~crc32c_sw_update(~crc, static_cast<const uint8_t *>(buf), len);
}

// No test for an empty buffer: the kernels leave the register as it is
// then, and ~~crc is crc.
__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_hw(uint32_t crc, const void *buf, size_t len) noexcept {
    return ~hw_kernel<HW_LANES>(~crc, static_cast<const uint8_t *>(buf), len);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_fold(uint32_t crc, const void *buf, size_t len) noexcept {
    return ~hw_kernel<HW_FOLD>(~crc, static_cast<const uint8_t *>(buf), len);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_hybrid(uint32_t crc, const void *buf, size_t len) noexcept {
    return ~hw_kernel<HW_HYBRID>(~crc, static_cast<const uint8_t *>(buf), len);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_vfold(uint32_t crc, const void *buf, size_t len) noexcept {
    return ~hw_kernel<HW_VFOLD>(~crc, static_cast<const uint8_t *>(buf), len);
}

namespace {

// The public entry's long buffers, a whole checksum so that the entry
// reaches it by a jump and needs no stack frame of its own.
__attribute__((target("sse4.2,pclmul"), noinline)) uint32_t crc32c_long_auto(uint32_t crc, const uint8_t *p,
                                                                             size_t len) noexcept {
    return ~hw_long<HW_AUTO>(~crc, p, len);
}

// Cycles one kernel takes over buf, the best of a few tries.
uint64_t time_kernel(uint32_t (*fn)(uint32_t, const void *, size_t), const uint8_t *buf, size_t len) {
    uint64_t best = UINT64_MAX;
    uint32_t sink = 0;
    for (int i = 0; i < 5; i++) {
        const uint64_t t0 = __rdtsc();
        sink ^= fn(sink, buf, len);
        const uint64_t t = __rdtsc() - t0;
        if (t < best) best = t;
    }
    asm volatile("" : : "r"(sink));
    return best;
}

} // namespace

Crc32cLong crc32c_calibrate() noexcept {
    if (!detect_hw()) return CRC32C_LONG_PORTABLE;
    const bool vfold = detect_vfold();
    // 16 KiB: long enough for three hybrid rounds and for the folding loop
    // to reach its pace, short enough to stay in the first-level cache and
    // cost some microseconds.
    alignas(64) static uint8_t buf[16384];
    for (size_t i = 0; i < sizeof buf; i++) buf[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    // Interleaved, so that a burst of noise falls on every kernel alike.
    enum { LANES, FOLD, HYBRID, VFOLD, KINDS };
    uint64_t t[KINDS] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    for (int round = 0; round < 3; round++) {
        t[LANES] = wexil_min(t[LANES], time_kernel(crc32c_hw, buf, sizeof buf));
        t[FOLD] = wexil_min(t[FOLD], time_kernel(crc32c_fold, buf, sizeof buf));
        t[HYBRID] = wexil_min(t[HYBRID], time_kernel(crc32c_hybrid, buf, sizeof buf));
        if (vfold) t[VFOLD] = wexil_min(t[VFOLD], time_kernel(crc32c_vfold, buf, sizeof buf));
    }
    const Crc32cLong kinds[KINDS] = {CRC32C_LONG_LANES, CRC32C_LONG_FOLD, CRC32C_LONG_HYBRID, CRC32C_LONG_VFOLD};
    size_t best = LANES;
    for (size_t i = 1; i < KINDS; i++)
        if (t[i] < t[best]) best = i;
    // Within a tenth of the lanes the timing says little on a busy machine;
    // then the family decides between the lanes and the faster folding
    // kernel. On AMD cores the folding is as fast or faster on long buffers
    // (on Zen 3 the CRC32 instruction and the 256-bit multiplier both take 8
    // bytes a cycle, and the folding has no lane merge every 1032 bytes); on
    // Intel ones the lanes.
    const size_t fold = t[VFOLD] < t[FOLD] ? size_t{VFOLD} : size_t{FOLD};
    if (best != HYBRID && 10 * wexil_max(t[LANES], t[fold]) < 11 * wexil_min(t[LANES], t[fold]))
        return kinds[__builtin_cpu_is("amd") ? fold : size_t{LANES}];
    return kinds[best];
}

Crc32cLong crc32c_long_kernel() noexcept { return g_crc32c_long; }

const char *crc32c_long_kernel_name(Crc32cLong k) noexcept {
    switch (k) {
    case CRC32C_LONG_LANES: return "crc32 lanes";
    case CRC32C_LONG_FOLD: return "pclmul folding";
    case CRC32C_LONG_HYBRID: return "crc32 lanes with pclmul folding";
    case CRC32C_LONG_VFOLD: return "vpclmulqdq folding";
    default: return "portable";
    }
}

// The public entry is the hardware kernel itself: a record is checksummed
// in this function's straight line after one test of the choice made at
// load (never taken where the instructions exist), with no further call.
// The test comes first and the hardware path touches the buffer only after
// it, so a processor without SSE4.2 never meets a CRC32 instruction.
// Aligned to a cache line, so that where the linker puts it does not change
// how the record path (the first 80 bytes or so) falls into cache lines and
// fetch blocks: on a Zen 3 core the 16-byte records moved between 2.8 and
// 3.4 ns with the layout of the rest of the program alone.
extern "C" WEXIL_EXPORT __attribute__((target("sse4.2,pclmul"), aligned(64))) uint32_t crc32c(uint32_t crc, const void *buf,
                                                                                 size_t len) noexcept {
    if (g_crc32c_long == CRC32C_LONG_PORTABLE) [[unlikely]]
        return crc32c_sw(crc, buf, len);
    const auto *p = static_cast<const uint8_t *>(buf);
    if (len >= kRound) [[unlikely]]
        return crc32c_long_auto(crc, p, len);
    return ~hw_short(~crc, p, len);
}
