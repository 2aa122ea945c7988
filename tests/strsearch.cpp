// Approximate string search: Hamming kernels and projection, prepared
// needles, Levenshtein distances over bytes and over multibyte text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "base/common.hpp"
#include "text/strsearch_hamming.hpp"
#include "wexil/wexil_strsearch.h"
#include "text/lang.hpp"

namespace {

// The reference for the kernels: XOR leaves a 1 wherever the bytes differ, and each bit is counted
// separately. 'a' and 'c' are 0x61 and 0x63, so their XOR is 2 and the distance is 1.
uint64_t naive_hamming(const uint8_t *a, const uint8_t *b, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++)
        for (int k = 0; k < 8; k++) s += ((a[i] ^ b[i]) >> k) & 1;
    return s;
}

// A zero-filled heap block of exactly the requested size, with no terminator after it. Copying is
// disabled because the destructor frees p, and two owners would free it twice.
struct Buf {
    // Length 0 still allocates one byte, so p points to a real block while n stays 0.
    explicit Buf(size_t len) : p(static_cast<uint8_t *>(wexil_calloc(len ? len : 1, 1))), n(len) {}
    ~Buf() { wexil_free(p); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    char *c() const { return reinterpret_cast<char *>(p); }
    uint8_t *p;
    size_t n;
};

TEST(StrsearchHamming, Bytes) {
    EXPECT_EQ(strsearch_hamming("a", "c", 1), 1u);
    EXPECT_EQ(strsearch_hamming("\x00", "\xFF", 1), 8u);
    EXPECT_EQ(strsearch_hamming("abc", "xyz", 0), 0u);
    EXPECT_EQ(strsearch_hamming("same", "same", 4), 0u);
}

TEST(StrsearchHamming, KernelsAgree) {
    std::mt19937_64 rng(12345);
    const size_t max = 1100;
    // The 7 spare bytes keep the largest starting offset within bounds at the longest length.
    Buf a(max + 7), b(max + 7);
    for (size_t i = 0; i < a.n; i++) {
        a.p[i] = uint8_t(rng());
        b.p[i] = uint8_t(rng());
    }
    // The popcnt and AVX2 kernels may run only on a processor that has those instructions, so
    // their checks are conditional.
    const bool popcnt = hamming_have_popcnt(), avx2 = hamming_have_avx2();
    // Covers each length up to 140, where remainders after full blocks matter most, then moves in
    // steps of 61 to reach varied longer ones.
    for (size_t n = 0; n <= max; n += (n < 140 ? 1 : 61)) {
        for (size_t off : {0, 1, 7}) {
            // The offsets always add up to 7, so the two inputs are never equally aligned: 0 pairs
            // with 7, 1 with 6 and 7 with 0.
            const uint8_t *x = a.p + off, *y = b.p + (7 - off);
            uint64_t want = naive_hamming(x, y, n);
            ASSERT_EQ(hamming_portable(x, y, n), want) << n << "+" << off;
            if (popcnt) {
                ASSERT_EQ(hamming_popcnt(x, y, n), want) << n << "+" << off;
            }
            if (avx2) {
                ASSERT_EQ(hamming_avx2(x, y, n), want) << n << "+" << off;
            }
            // The public entry must agree too, whichever kernel it uses.
            ASSERT_EQ(strsearch_hamming(reinterpret_cast<const char *>(x),
                                        reinterpret_cast<const char *>(y), n),
                      want);
        }
    }
    // All bits differ: every lane saturates its per-byte count.
    Buf z(4096), o(4096);
    memset(o.p, 0xFF, o.n);
    EXPECT_EQ(hamming_portable(z.p, o.p, 4096), 4096u * 8);
    if (avx2) {
        EXPECT_EQ(hamming_avx2(z.p, o.p, 4096), 4096u * 8);
    }
}

// The projection built whole, to check the chunked one against.
uint64_t reference_mbs(const uint8_t *m, size_t m_len, const uint8_t *t, size_t n) {
    Buf proj(n);
    size_t got = 0;
    for (size_t i = 0; i < m_len && got < n;) {
        if (m[i] < 0x80) {
            proj.p[got++] = m[i++];
            continue;
        }
        // Counts the leading one bits of the byte. The bound of 8 ends the loop for 0xFF, which
        // has no zero bit.
        unsigned ones = 0;
        while (ones < 8 && (m[i] & (0x80u >> ones))) ones++;
        // 0xE2 is 1110 0010, with three leading ones, so two bytes follow and three are skipped. A
        // lone 0x80 has one and skips only itself. The skip may carry i past m_len, which simply
        // ends the loop.
        size_t follow = m[i] == 0xFF ? 31 : ones - 1;
        i += 1 + follow;
    }
    return naive_hamming(proj.p, t, n);
}

TEST(StrsearchHammingMbs, AsciiProjection) {
    const struct {
        const char *mbs;
        size_t mbs_len;
        const char *t;
        size_t n;
        unsigned want;
    } cases[] = {
        {"n\xC3\xA9" "e", 4, "ne", 2, 0},        // é contributes nothing
        {"n\xC3\xA9" "e", 4, "nf", 2, 2},        // 'e' ^ 'f' = 3
        {"ab", 2, "ab\0\0", 4, 0},               // zero padding
        {"ab", 2, "abcd", 4, 4 + 3},            // bits of c and d
        {"abcdef", 6, "ab", 2, 0},               // cut to n
        {"abc", 3, "xyz", 0, 0},
        {"\x80" "ab", 3, "ab", 2, 0},            // a lone continuation byte
        {"\xF0\x9F\x98\x80" "ab", 6, "ab", 2, 0},
        {"\xF8" "1234" "ab", 7, "ab", 2, 0},     // 5 leading ones: 4 follow
        {"\xFE" "123456" "ab", 9, "ab", 2, 0},   // 7 leading ones: 6 follow
        {"\xFF" "123456789012345678901234567890" "1" "ab", 34, "ab", 2, 0},
        {"\xFF" "12345678" "ab", 11, "\0\0", 2, 0}, // 0xFF swallows the rest
        {"ab\xE2", 3, "ab\0", 3, 0},             // a lead byte at the very end
    };
    for (const auto &c : cases) {
        // The inputs are copied into blocks of their exact length, so the literal's terminator is
        // not there to hide a read past the end.
        Buf m(c.mbs_len), t(c.n);
        memcpy(m.p, c.mbs, c.mbs_len);
        memcpy(t.p, c.t, c.n);
        EXPECT_EQ(strsearch_hamming_mbs(m.c(), m.n, t.c(), t.n), c.want) << c.mbs;
    }
}

TEST(StrsearchHammingMbs, ChunkBoundariesAndLargeN) {
    std::mt19937 rng(7);
    // Two ASCII letters, a two-byte and a three-byte character, and a lone continuation byte.
    const uint8_t pieces[][4] = {{'a'}, {'Z'}, {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0x80}};
    const size_t piece_len[] = {1, 1, 2, 3, 1};
    const size_t m_len = 3 * HAMMING_MBS_CHUNK + 5;
    Buf m(m_len), t(m_len);
    size_t k = 0;
    while (k < m_len) {
        size_t p = rng() % 5;
        // The last piece is cut off at m_len, so the text may end inside a character. Random
        // lengths also let characters straddle chunk boundaries.
        for (size_t j = 0; j < piece_len[p] && k < m_len; j++) m.p[k++] = pieces[p][j];
    }
    // Clearing the top bit keeps t pure ASCII.
    for (size_t i = 0; i < t.n; i++) t.p[i] = uint8_t(rng() & 0x7F);
    // The lengths fall just below, on and above one chunk, past two chunks, and at the full
    // length, where the projection is shorter than n and its tail must count as zeros.
    for (size_t n : {HAMMING_MBS_CHUNK - 1, HAMMING_MBS_CHUNK, HAMMING_MBS_CHUNK + 1,
                     2 * HAMMING_MBS_CHUNK + 3, m_len})
        EXPECT_EQ(strsearch_hamming_mbs(m.c(), m.n, t.c(), n), reference_mbs(m.p, m.n, t.p, n)) << n;

    // Far larger than any thread's stack: the projection must not live there whole.
    const size_t big = size_t(64) << 20;
    Buf tb(big);
    memset(tb.p, 0x01, big);
    // The first two bytes match. Each remaining 0x01 is compared with zero padding and adds one
    // bit, which gives 67108864 - 2 = 67108862.
    EXPECT_EQ(strsearch_hamming_mbs("\x01\x01", 2, tb.c(), big), unsigned(big - 2));
}

class StrsearchLev : public ::testing::Test {
protected:
    // The languages are loaded first, since the locale and the lowercase mapping are looked up by
    // language afterwards.
    void SetUp() override {
        load_langs();
        en = wexil_lang_getlocale2(WEXIL_LANG_EN);
        lower = wexil_lang_wctrans(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_TOLOWER);
    }
    locale_t en{};
    wctrans_t lower{};
};

TEST_F(StrsearchLev, MakeNeedle) {
    strsearch_wneedle w;
    // The fill pattern makes any write by a refused call visible in the check of buf[0] below.
    memset(&w, 0x5A, sizeof(w));
    EXPECT_EQ(strsearch_make_wneedle(&w, en, lower, "abc", 0), WEXIL_EINVAL);
    char long_needle[41];
    memset(long_needle, 'x', sizeof(long_needle));
    EXPECT_EQ(strsearch_make_wneedle(&w, en, lower, long_needle, 40), WEXIL_ENOBUFS);
    EXPECT_EQ(w.buf[0], 0x5A5A5A5A); // refused needles leave the record alone

    // 39 characters is the longest needle accepted, as index 39 is taken by the terminator.
    ASSERT_EQ(strsearch_make_wneedle(&w, en, lower, long_needle, 39), 0);
    EXPECT_EQ(w.len, 39u);
    EXPECT_EQ(w.buf[39], 0);

    // An embedded NUL or an undecodable byte is not an error: the call returns 0 and the needle
    // holds the lowercased characters before it.
    const struct {
        const char *s;
        size_t len;
        const wchar_t *want;
    } cases[] = {
        {"AbC", 3, L"abc"},
        {"\xC3\x89t\xC3\xA9", 5, L"\u00E9t\u00E9"},
        {"a\0bc", 4, L"a"}, // stops at a NUL
        {"\0abc", 4, L""},
        {"ab\xFF" "c", 4, L"ab"},
        {"ab\xC3", 3, L"ab"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(strsearch_make_wneedle(&w, en, lower, c.s, c.len), 0);
        EXPECT_EQ(w.len, wcslen(c.want)) << c.s;
        // Comparing one more than the length includes the terminator, which matters because the
        // same record still holds characters of earlier needles.
        EXPECT_EQ(wmemcmp(w.buf, c.want, w.len + 1), 0) << c.s;
    }
}

TEST(StrsearchLevU8, Distances) {
    char forty[40], forty2[40], three_hundred[300];
    memset(forty, 'a', 40);
    memset(forty2, 'b', 40);
    memset(three_hundred, 'c', 300);
    // Rows with 40 bytes in the first text expect 255, the answer for texts that are not measured,
    // while 39 against 1 still gives 39. Against an empty text the distance is the other length,
    // so 254 stays 254 and 300 becomes 255. "flaw" to "lawn" costs 2: drop the f, append an n.
    const struct {
        const char *s;
        size_t s_len;
        const char *t;
        size_t t_len;
        unsigned want;
    } cases[] = {
        {"flaw", 4, "lawn", 4, 2},
        {"kitten", 6, "sitting", 7, 3},
        {"abc", 3, "", 0, 3},
        {"", 0, "abc", 3, 3},
        {"same", 4, "same", 4, 0},
        {forty, 39, forty2, 39, 39},
        {forty, 39, forty2, 1, 39},
        {forty, 40, forty2, 40, 255},
        {forty, 40, "a", 1, 255},
        {"", 0, three_hundred, 300, 255},
        {three_hundred, 254, "", 0, 254},
        {"\xC3\xA9", 2, "e", 1, 2}, // bytes, not characters
    };
    for (const auto &c : cases)
        EXPECT_EQ(strsearch_levenshtein_u8(c.s, c.s_len, c.t, c.t_len), c.want)
            << c.s_len << "/" << c.t_len;
}

TEST_F(StrsearchLev, MultibyteDistances) {
    strsearch_wneedle abc, empty, hello;
    ASSERT_EQ(strsearch_make_wneedle(&abc, en, lower, "abc", 3), 0);
    // A length of 0 is refused, so an empty needle is made from a text that begins with a NUL.
    ASSERT_EQ(strsearch_make_wneedle(&empty, en, lower, "\0xyz", 4), 0);
    ASSERT_EQ(strsearch_make_wneedle(&hello, en, lower, "hello", 5), 0);
    char forty[40];
    memset(forty, 'a', sizeof(forty));
    // 39 times 'a' against "abc" costs 38: one 'a' is kept, two become 'b' and 'c', and 36 are
    // removed. Text that cannot be read to its end as characters gives 255 instead of a partial
    // distance.
    const struct {
        const char *s;
        size_t len;
        const strsearch_wneedle *w;
        unsigned want;
    } cases[] = {
        {"ABC", 3, &abc, 0},
        {"abd", 3, &abc, 1},
        {"", 0, &abc, 3},
        {"\xC3\xA9\xC3\xA9", 4, &empty, 2}, // characters, not bytes
        {"h\xC3\xA9llo", 6, &hello, 1},
        {"HELLO world", 11, &hello, 6},
        {forty, 39, &abc, 38},
        {forty, 40, &abc, 255},
        {"ab\xFF", 3, &abc, 255},  // unreadable character
        {"ab\0c", 4, &abc, 255},   // a NUL before the end
        {"ab\xC3", 3, &abc, 255},  // incomplete at the end
    };
    for (const auto &c : cases) {
        Buf s(c.len);
        memcpy(s.p, c.s, c.len);
        EXPECT_EQ(strsearch_levenshtein_mbs(en, lower, s.c(), s.n, c.w), c.want) << c.s;
    }
    strsearch_wneedle bogus = abc;
    // A length beyond what the record can hold must be turned away before the buffer is read.
    bogus.len = 1000;
    EXPECT_EQ(strsearch_levenshtein_mbs(en, lower, "abc", 3, &bogus), 255);
}

TEST_F(StrsearchLev, MultibyteMatchesBytesOnAscii) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        char s[39], t[39];
        // s may be empty, but t has at least one character because an empty needle is refused.
        // Both stay within the 39-byte arrays, at 38 characters or fewer.
        size_t sl = rng() % 39, tl = 1 + rng() % 38;
        // Three letters make chance matches frequent, so the distances are not just the longer
        // length.
        for (size_t i = 0; i < sl; i++) s[i] = char('a' + rng() % 3);
        for (size_t i = 0; i < tl; i++) t[i] = char('a' + rng() % 3);
        strsearch_wneedle w;
        ASSERT_EQ(strsearch_make_wneedle(&w, en, nullptr, t, tl), 0);
        // In ASCII text each character is one byte, so counting characters and counting bytes must
        // give the same distance.
        ASSERT_EQ(strsearch_levenshtein_mbs(en, nullptr, s, sl, &w), strsearch_levenshtein_u8(s, sl, t, tl))
            << std::string(s, sl) << " / " << std::string(t, tl);
    }
}

} // namespace
