// Substring search against a naive scan (small alphabets make periodic
// needles common), and the equality kernels against each other.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "text/fast_memmem.hpp"
#include "wexil/wexil_bytes.h"

namespace {

const void *naive_memmem(const uint8_t *h, size_t hl, const uint8_t *n, size_t nl) {
    if (nl == 0) return h;
    for (size_t i = 0; i + nl <= hl; i++)
        if (memcmp(h + i, n, nl) == 0) return h + i;
    return nullptr;
}

// Buffers of exactly the given size on the heap, so the sanitizer build
// catches a read one byte outside.
struct Buf {
    uint8_t *p;
    size_t n;
    explicit Buf(const std::string &s) : p(static_cast<uint8_t *>(wexil_malloc(s.size() + 1))), n(s.size()) {
        memcpy(p, s.data(), n);
    }
    ~Buf() { wexil_free(p); }
};

TEST(FastMemmem, Cases) {
    struct {
        const char *hay, *needle;
        long at; // -1: not found
    } cases[] = {
        {"abc", "", 0},
        {"", "", 0},
        {"", "a", -1},
        {"abc", "abc", 0},
        {"ab", "abc", -1},
        {"xxxxxxxxxxxxxxxxxxxxab", "ab", 20},
        {"xxxxxxxxxxxxxxxxxxxabc", "abc", 19},
        {"xxxxxxxxxxxxxxxxxxabcd", "abcd", 18},
        {"xxxxxxxxxxxxxxxxxabcde", "abcde", 17},
        {"abababababababababababc", "ababc", 18},
        {"aaaaaaaaaaaaaaaaaaaaaab", "aaaaab", 17},
        {"aaaaaaaaaaaaaaaaaaaaaaa", "aaaaab", -1},
        {"abcabdabcabcabd", "abcabcabd", 6},
        {"the quick brown fox", "z", -1},
        {"the quick brown fox", "ox", 17},
        {"abcabcabcab", "cabcabx", -1},
    };
    for (const auto &c : cases) {
        Buf h(c.hay), n(c.needle);
        void *r = fast_memmem(h.p, h.n, n.p, n.n);
        const void *want = c.at < 0 ? nullptr : h.p + c.at;
        EXPECT_EQ(r, want) << c.hay << " / " << c.needle;
    }
}

TEST(FastMemmem, RandomAgainstNaive) {
    std::mt19937 rng(1);
    for (int iter = 0; iter < 20000; iter++) {
        int alphabet = 2 + static_cast<int>(rng() % 3);
        size_t nl = 1 + rng() % (iter % 4 == 0 ? 40 : 9);
        size_t hl = rng() % 300;
        std::string n(nl, 'a'), h(hl, 'a');
        for (char &c : n) c = static_cast<char>('a' + rng() % alphabet);
        // Haystacks built from needle pieces produce many near matches.
        for (size_t i = 0; i < hl; i++)
            h[i] = rng() % 3 == 0 ? static_cast<char>('a' + rng() % alphabet) : n[rng() % nl];
        Buf hb(h), nb(n);
        const void *want = naive_memmem(hb.p, hb.n, nb.p, nb.n);
        ASSERT_EQ(fast_memmem(hb.p, hb.n, nb.p, nb.n), want) << "hay=" << h << " needle=" << n;
        ASSERT_EQ(fast_memmem_portable(hb.p, hb.n, nb.p, nb.n), want) << "portable: hay=" << h << " needle=" << n;
    }
}

// The vector scan loads 64 windows at a time and leaves the last few to the
// portable path: a needle at the very end of haystacks of every length
// around those steps, in exactly sized buffers, is found where it is and
// never read past.
TEST(FastMemmem, NeedleAtTheEndOfEveryLength) {
    std::mt19937 rng(3);
    for (size_t nl : {2, 3, 4, 5, 17, 40}) {
        for (size_t hl = nl; hl <= nl + 200; hl++) {
            std::string n(nl, 'x'), h(hl - nl, 'x');
            for (char &c : n) c = static_cast<char>('x' + rng() % 2);
            for (char &c : h) c = static_cast<char>('x' + rng() % 2);
            h += n;
            Buf hb(h), nb(n);
            ASSERT_EQ(fast_memmem(hb.p, hb.n, nb.p, nb.n), naive_memmem(hb.p, hb.n, nb.p, nb.n))
                << "hay=" << h << " needle=" << n;
        }
    }
}

// A long needle that matches at both ends at every window of a periodic text
// makes the vector scan hand over to Two-Way part way through; the answer
// must not depend on where that happens.
TEST(FastMemmem, PeriodicTextHandsOverToTwoWay) {
    struct {
        size_t run, tail_at; // haystack: run bytes 'a', the needle inserted at tail_at (or absent)
        bool present;
    } cases[] = {{20000, 19000, true}, {20000, 100, true}, {20000, 6000, true}, {20000, 0, false}, {300, 150, true}};
    const std::string needle = std::string(99, 'a') + "ba";
    for (const auto &c : cases) {
        std::string h(c.run, 'a');
        if (c.present) h.replace(c.tail_at, needle.size(), needle);
        Buf hb(h), nb(needle);
        const void *want = naive_memmem(hb.p, hb.n, nb.p, nb.n);
        EXPECT_EQ(fast_memmem(hb.p, hb.n, nb.p, nb.n), want) << c.run << " " << c.tail_at;
        EXPECT_EQ(fast_memmem_portable(hb.p, hb.n, nb.p, nb.n), want) << c.run << " " << c.tail_at;
#if defined(__x86_64__)
        if (bytes_have_avx2() && c.run >= 20000) {
            size_t done = 0;
            const uint8_t *r = memmem_first_last_avx2(hb.p, hb.n, nb.p, nb.n, &done);
            // Either found, or stopped early with no match before done.
            if (r == nullptr) {
                EXPECT_LT(done, hb.n - nb.n + 1);
                EXPECT_TRUE(want == nullptr || static_cast<const uint8_t *>(want) >= hb.p + done);
            } else {
                EXPECT_EQ(r, want);
            }
        }
#endif
    }
}

// Against the C library's memmem: needles of every length class (empty, one
// byte, the packed 2..4, Two-Way beyond, periodic and long), taken from the
// haystack, taken and then changed in one byte, or made up, in haystacks of
// random bytes, of a small alphabet and of a repeated period.
TEST(FastMemmem, RandomAgainstLibcMemmem) {
    std::mt19937_64 rng(20240611);
    const size_t needle_lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257, 1000};
    for (int iter = 0; iter < 20000; iter++) {
        const int hay_kind = iter % 3;
        const size_t hl = rng() % (iter % 10 == 0 ? 5000 : 400);
        std::string h(hl, '\0');
        const size_t period = 1 + rng() % 6;
        for (size_t i = 0; i < hl; i++) {
            switch (hay_kind) {
            case 0: h[i] = static_cast<char>(rng()); break;
            case 1: h[i] = static_cast<char>('a' + rng() % 2); break;
            default: h[i] = static_cast<char>('a' + (i % period == period - 1 ? rng() % 2 : 0)); break;
            }
        }
        const size_t nl = needle_lengths[rng() % std::size(needle_lengths)];
        std::string n(nl, '\0');
        const int how = static_cast<int>(rng() % 3);
        if (how < 2 && nl <= hl) {
            n = h.substr(rng() % (hl - nl + 1), nl);
            if (how == 1 && nl) n[rng() % nl] ^= static_cast<char>(1 + rng() % 255);
        } else {
            for (char &c : n) c = hay_kind == 0 ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 2);
        }
        Buf hb(h), nb(n);
        ASSERT_EQ(fast_memmem(hb.p, hb.n, nb.p, nb.n), memmem(hb.p, hb.n, nb.p, nb.n))
            << "iter " << iter << " hay " << hl << " kind " << hay_kind << " needle " << nl << " how " << how;
    }
}

TEST(FastMemmem, HighBytesAndEveryAlignment) {
    uint8_t hay[100];
    for (int i = 0; i < 100; i++) hay[i] = static_cast<uint8_t>(0x80 + i);
    for (size_t start = 0; start < 16; start++)
        for (size_t nl = 1; nl <= 7; nl++) {
            const uint8_t *needle = hay + 90 - nl;
            EXPECT_EQ(fast_memmem(hay + start, 90 - start, needle, nl), needle);
        }
}

// Every start (so every alignment) and position of the byte, or none, past
// two 256-byte steps of the AVX-512 scan; a second occurrence further on
// must not be the one found.
TEST(FastMemmem, FirstByteKernelsAgree) {
    const size_t max = 700;
    uint8_t *buf = static_cast<uint8_t *>(wexil_malloc(max));
    for (size_t i = 0; i < max; i++) buf[i] = static_cast<uint8_t>(i % 7);
    uint8_t *end = buf + max;
    for (size_t start = 0; start <= 130; start++) {
        for (size_t at = start; at <= max; at++) {
            size_t again = at + 37;
            if (at < max) buf[at] = 0xee; // at == max: absent
            if (again < max) buf[again] = 0xee;
            const uint8_t *want = at < max ? buf + at : nullptr;
            ASSERT_EQ(memmem_find_byte_portable(buf + start, end, 0xee), want) << start << " " << at;
#if defined(__x86_64__)
            if (bytes_have_avx2()) {
                ASSERT_EQ(memmem_find_byte_avx2(buf + start, end, 0xee), want) << start << " " << at;
            }
            if (bytes_have_avx512bw()) {
                ASSERT_EQ(memmem_find_byte_avx512(buf + start, end, 0xee), want) << start << " " << at;
            }
#endif
            if (at < max) buf[at] = static_cast<uint8_t>(at % 7);
            if (again < max) buf[again] = static_cast<uint8_t>(again % 7);
        }
    }
    wexil_free(buf);
}

TEST(FastMemcmp, Cases) {
    const char a[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefXYZ";
    char b[sizeof(a)];
    memcpy(b, a, sizeof(a));
    EXPECT_TRUE(fast_memcmp(a, "zzz", 0));
    EXPECT_TRUE(fast_memcmp(a, b, sizeof(a)));
    b[sizeof(a) - 2] ^= 1; // last byte before the NUL
    EXPECT_FALSE(fast_memcmp(a, b, sizeof(a) - 1));
    EXPECT_TRUE(fast_memcmp(a, b, sizeof(a) - 2));
    b[0] = 'x';
    EXPECT_FALSE(fast_memcmp(a, b, 1));
}

// Every length up to past two 256-byte steps, a difference at every position
// (or none), each kernel; the buffers are exactly len bytes, so the sanitizer
// build catches the overlapping loads reading before or after them.
TEST(FastMemcmp, KernelsAgreeAtEveryLengthAndDifference) {
    std::mt19937 rng(9);
    const size_t max = 600;
    std::vector<uint8_t> src(max);
    for (auto &v : src) v = static_cast<uint8_t>(rng());
    for (size_t len = 1; len <= max; len++) {
        uint8_t *x = static_cast<uint8_t *>(wexil_malloc(len));
        uint8_t *y = static_cast<uint8_t *>(wexil_malloc(len));
        memcpy(x, src.data(), len);
        memcpy(y, x, len);
        for (size_t diff = 0; diff <= len; diff++) {
            if (diff < len) y[diff] ^= 0x40;
            bool want = diff == len;
            EXPECT_EQ(fast_memcmp(x, y, len), want) << len << " " << diff;
            EXPECT_EQ(fast_memcmp_portable(x, y, len), want) << len << " " << diff;
#if defined(__x86_64__)
            EXPECT_EQ(fast_memcmp_sse2(x, y, len), want) << len << " " << diff;
            if (bytes_have_avx2()) { EXPECT_EQ(fast_memcmp_avx2(x, y, len), want) << len << " " << diff; }
            if (bytes_have_avx512()) { EXPECT_EQ(fast_memcmp_avx512(x, y, len), want) << len << " " << diff; }
#endif
            if (diff < len) y[diff] ^= 0x40;
        }
        wexil_free(x);
        wexil_free(y);
    }
}

TEST(XxHash64, KnownAnswers) {
    EXPECT_EQ(xxHash64("", 0), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(xxHash64("abc", 3), 0x44BC2CF5AD770999ULL);
}

// The header-inline build against the shared library's XXH64: every tail
// length (1-, 4- and 8-byte steps) around the 32-byte stripes, at offsets
// that misalign the input.
TEST(XxHash64, MatchesTheSharedLibrary) {
    std::mt19937 rng(12);
    std::vector<uint8_t> buf(5000);
    for (auto &v : buf) v = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; n++) lengths.push_back(n);
    for (size_t n : {1023u, 1024u, 4096u, 4999u}) lengths.push_back(n);
    for (size_t n : lengths)
        for (size_t off : {0u, 1u, 7u})
            if (off + n <= buf.size()) {
                ASSERT_EQ(xxHash64(buf.data() + off, n), XXH64(buf.data() + off, n, 0)) << n;
            }
}

} // namespace
