// CRC-32C: known answers through the public entry and every kernel, and the
// hardware kernels against the portable one on random lengths and alignments.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "util/crc32c.hpp"

namespace {

using CrcFn = uint32_t (*)(uint32_t, const void *, size_t);

struct Kernel {
    const char *name;
    CrcFn fn;
};

std::vector<Kernel> kernels() {
    std::vector<Kernel> k = {{"public", crc32c}, {"portable", crc32c_sw}};
    if (crc32c_hw_available()) {
        k.push_back({"crc32 lanes", crc32c_hw});
        k.push_back({"pclmul folding", crc32c_fold});
        k.push_back({"hybrid", crc32c_hybrid});
    }
    if (crc32c_vfold_available()) k.push_back({"vpclmulqdq folding", crc32c_vfold});
    return k;
}

TEST(Crc32c, KnownAnswers) {
    uint8_t zeros[32] = {}, ones[32], ascending[32], descending[32];
    memset(ones, 0xFF, sizeof(ones));
    for (int i = 0; i < 32; i++) {
        ascending[i] = static_cast<uint8_t>(i);
        descending[i] = static_cast<uint8_t>(31 - i);
    }
    struct {
        const void *buf;
        size_t len;
        uint32_t want;
    } cases[] = {
        {"123456789", 9, 0xE3069283u}, {zeros, 32, 0x8A9136AAu},      {ones, 32, 0x62A8AB43u},
        {ascending, 32, 0x46DD794Eu},  {descending, 32, 0x113FDB5Cu}, {"a", 1, 0xC1D04330u},
    };
    for (const auto &k : kernels())
        for (const auto &c : cases) EXPECT_EQ(k.fn(0, c.buf, c.len), c.want) << k.name << " len " << c.len;
}

TEST(Crc32c, EmptyInputKeepsCrcAndChaining) {
    for (const auto &k : kernels()) {
        EXPECT_EQ(k.fn(0, "", 0), 0u) << k.name;
        EXPECT_EQ(k.fn(0x12345678u, nullptr, 0), 0x12345678u) << k.name;
        EXPECT_EQ(k.fn(k.fn(0, "1234", 4), "56789", 5), 0xE3069283u) << k.name;
    }
}

// The lanes kernel splits rounds of 1032 bytes into four lanes and folds
// them; the folding kernels take strides of 128 bytes (eight 16-byte lanes,
// two to a 256-bit register in the VPCLMULQDQ one), then 16-byte blocks,
// from 1032 bytes on; the hybrid one rounds of 4360 bytes, then lanes rounds.
// Every length up to two rounds and a bit, lengths around the third and
// fourth round, the stride multiples and the hybrid rounds, random ones up
// to 64 KiB and a few around 1 MiB must agree with the portable kernel from
// any starting alignment and any seed, bit for bit.
TEST(Crc32c, HardwareKernelsMatchPortable) {
    if (!crc32c_hw_available()) GTEST_SKIP() << "no SSE4.2/PCLMUL on this processor";
    const bool vfold = crc32c_vfold_available();
    std::mt19937_64 rng(20240611);
    std::vector<uint8_t> buf((1 << 20) + 256);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());

    std::vector<size_t> lengths;
    for (size_t r : {3, 4})
        for (int d = -9; d <= 9; d++) lengths.push_back(r * 1032 + d);
    for (size_t s : {9, 16, 17, 64})
        for (int d = -17; d <= 17; d++) lengths.push_back(s * 128 + d);
    for (size_t r : {1, 2, 3})
        for (int d = -9; d <= 9; d++) lengths.push_back(r * 4360 + d);
    for (int d = -9; d <= 9; d++) lengths.push_back(4360 + 1032 + d);
    for (size_t l = 0; l <= 2100; l++) lengths.push_back(l);
    for (int i = 0; i < 400; i++) lengths.push_back(rng() % 4097);
    for (int i = 0; i < 100; i++) lengths.push_back(rng() % (64 << 10));
    for (int d : {-129, -17, -1, 0, 15, 127, 191})
        lengths.push_back(static_cast<size_t>((1 << 20) + d));

    for (size_t len : lengths) {
        size_t align = rng() % 64;
        uint32_t seed = static_cast<uint32_t>(rng());
        const uint8_t *p = buf.data() + align;
        const uint32_t want = crc32c_sw(seed, p, len);
        ASSERT_EQ(crc32c_hw(seed, p, len), want) << "lanes, len " << len << " align " << align;
        ASSERT_EQ(crc32c_fold(seed, p, len), want) << "folding, len " << len << " align " << align;
        ASSERT_EQ(crc32c_hybrid(seed, p, len), want) << "hybrid, len " << len << " align " << align;
        if (vfold) {
            ASSERT_EQ(crc32c_vfold(seed, p, len), want) << "vpclmulqdq, len " << len << " align " << align;
        }
        ASSERT_EQ(crc32c(seed, p, len), want) << "public, len " << len << " align " << align;
    }
}

// Records up to 64 bytes and just past the 32-byte steps take the public
// entry's straight line: every such length from every start offset within a
// cache line, through every entry, against the portable kernel.
TEST(Crc32c, ShortRecordsAtEveryOffset) {
    std::mt19937_64 rng(16);
    std::vector<uint8_t> buf(64 + 80);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    const std::vector<Kernel> ks = kernels();
    for (size_t off = 0; off < 64; off++)
        for (size_t len = 0; len <= 80; len++) {
            const uint8_t *p = buf.data() + off;
            const uint32_t seed = static_cast<uint32_t>(rng());
            const uint32_t want = crc32c_sw(seed, p, len);
            for (const auto &k : ks) ASSERT_EQ(k.fn(seed, p, len), want) << k.name << " len " << len << " off " << off;
        }
}

// The raw kernels take the register as is: any value, zero and all ones
// included, over a buffer long enough for the long-buffer paths.
TEST(Crc32c, RawKernelsAgreeOnAnyRegister) {
    if (!crc32c_hw_available()) GTEST_SKIP() << "no SSE4.2/PCLMUL on this processor";
    std::vector<uint8_t> buf(9800);
    std::mt19937 rng(3);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    for (uint32_t reg : {0u, 0xFFFFFFFFu, 0x80000000u, 1u, 0xDEADBEEFu})
        for (size_t len : {size_t{1032}, size_t{1160}, size_t{4360}, buf.size()}) {
            const uint32_t want = crc32c_sw_update(reg, buf.data(), len);
            EXPECT_EQ(crc32c_hw_update(reg, buf.data(), len), want) << std::hex << reg << " len " << std::dec << len;
            EXPECT_EQ(crc32c_fold_update(reg, buf.data(), len), want) << std::hex << reg << " len " << std::dec << len;
            EXPECT_EQ(crc32c_hybrid_update(reg, buf.data(), len), want) << std::hex << reg << " len " << std::dec << len;
            if (crc32c_vfold_available()) {
                EXPECT_EQ(crc32c_vfold_update(reg, buf.data(), len), want)
                    << std::hex << reg << " len " << std::dec << len;
            }
        }
}

// The choice made at load names a kernel this processor can run, and a new
// calibration picks one of the hardware kernels whenever the instructions
// are there.
TEST(Crc32c, CalibrationPicksARunnableKernel) {
    const Crc32cLong k = crc32c_calibrate();
    EXPECT_EQ(k == CRC32C_LONG_PORTABLE, !crc32c_hw_available());
    EXPECT_EQ(crc32c_long_kernel() == CRC32C_LONG_PORTABLE, !crc32c_hw_available());
    if (!crc32c_vfold_available()) {
        EXPECT_NE(k, CRC32C_LONG_VFOLD);
        EXPECT_NE(crc32c_long_kernel(), CRC32C_LONG_VFOLD);
    }
    EXPECT_STRNE(crc32c_long_kernel_name(crc32c_long_kernel()), "");
}

// Splitting a message anywhere must give the checksum of the whole, which
// exercises chaining across the lane boundaries of both kernels.
TEST(Crc32c, SplitAnywhereEqualsWhole) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> buf(9000);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    for (const auto &k : kernels()) {
        uint32_t whole = k.fn(0, buf.data(), buf.size());
        for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{128}, size_t{1031}, size_t{1032}, size_t{1033},
                           size_t{1967}, size_t{2999}, size_t{4360}, size_t{4641}, size_t{8999}})
            EXPECT_EQ(k.fn(k.fn(0, buf.data(), cut), buf.data() + cut, buf.size() - cut), whole)
                << k.name << " cut " << cut;
    }
}

} // namespace
