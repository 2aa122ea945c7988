// base64 and base64url: RFC 4648 vectors, line breaking, the size of the
// allocating encoders, and the decoder's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/common.hpp"
#include "text/base64.hpp"
#include "wexil/wexil_bytes.h"

namespace {

std::string encode_s(const std::string &in, size_t line_len, bool url = false) {
    char out[512];
    size_t n = url ? base64url_encode_s(out, in.data(), in.size(), line_len)
                   : base64_encode_s(out, in.data(), in.size(), line_len);
    EXPECT_EQ(strlen(out), n);
    return std::string(out, n);
}

// Decoded bytes, or "<null>" when the decoder refused.
std::string decode(const std::string &in, bool url = false) {
    size_t n = 12345;
    unsigned char *p = url ? base64url_decode(in.data(), in.size(), &n) : base64_decode(in.data(), in.size(), &n);
    if (p == nullptr) {
        EXPECT_EQ(n, 12345u) << "out_len written on failure";
        return "<null>";
    }
    std::string s(reinterpret_cast<char *>(p), n);
    wexil_free(p);
    return s;
}

TEST(Base64, Rfc4648Vectors) {
    struct {
        const char *plain, *coded;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode_s(c.plain, 0), c.coded);
        if (*c.plain) { EXPECT_EQ(decode(c.coded), c.plain); }
    }
}

TEST(Base64, LineBreaking) {
    std::string six = "foobar";
    struct {
        size_t line_len;
        const char *coded;
    } cases[] = {
        {0, "Zm9vYmFy"},
        {SIZE_MAX, "Zm9vYmFy"},
        {4, "Zm9v\nYmFy\n"},
        {5, "Zm9vYmFy\n"}, // a group that passes the line length breaks after it
        {8, "Zm9vYmFy\n"},
        {1, "Zm9v\nYmFy\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(encode_s(six, c.line_len), c.coded) << c.line_len;
    // The padded last group never breaks by itself; the final newline ends it.
    EXPECT_EQ(encode_s("foob", 4), "Zm9v\nYg==\n");
}

TEST(Base64, AllocatingEncoderWrites72CharacterLines) {
    struct {
        size_t len;
        size_t out_len;
        size_t newline_at[2];
    } cases[] = {
        {0, 0, {0, 0}},
        {1, 5, {4, 0}},
        {54, 73, {72, 0}},
        {55, 78, {72, 77}},
    };
    for (const auto &c : cases) {
        std::string in(c.len, 'f');
        size_t n = 0;
        char *out = base64_encode(in.data(), in.size(), &n);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(n, c.out_len);
        EXPECT_EQ(strlen(out), n);
        for (size_t i = 0; i < n; i++) {
            bool want = i == c.newline_at[0] || (c.newline_at[1] && i == c.newline_at[1]);
            EXPECT_EQ(out[i] == '\n', want) << c.len << " at " << i;
        }
        wexil_free(out);
    }
    char *out = base64_encode("f", 1, nullptr);
    EXPECT_STREQ(out, "Zg==\n");
    wexil_free(out);
}

TEST(Base64, EncodedSizeIsExactForEveryLineLength) {
    std::string in(200, '\x5a');
    std::string buf(400, '\0');
    for (size_t line_len : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{72}, size_t{76}, SIZE_MAX})
        for (size_t len = 0; len <= in.size(); len++)
            ASSERT_EQ(base64_encoded_size(len, line_len), base64_encode_s(buf.data(), in.data(), len, line_len))
                << len << " " << line_len;
    EXPECT_EQ(base64_encoded_size(SIZE_MAX, 72), SIZE_MAX);
    EXPECT_EQ(base64_encode("x", SIZE_MAX, nullptr), nullptr);
}

TEST(Base64, DecoderRules) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"Zg==", "f"},
        {"Zg=", "<null>"},       // 3 valid characters
        {"Z g = =", "f"},        // spaces are skipped
        {"Zm9v\nYmFy\n", "foobar"},
        {"Zg==Zg==", "f"},       // decoding stops after the padded group
        {"Zm8=Zg==", "fo"},
        {"Z===", "<null>"},      // three pads in one group
        {"", "<null>"},
        {"!!\n*", "<null>"},     // nothing valid
        {"-_8=", "<null>"},      // base64url characters are skipped: 2 valid left
        // Plain groups first, then a byte that is not plain part way through.
        {"Zm9vYmFyZg==", "foobarf"},
        {"Zm9vYmFy\nZm8=", "foobarfo"},
        {"Zm9vYm\nFy", "foobar"},     // a skipped byte inside a group
        {"Zm9vY=Fy", "foo`\x01"},     // '=' inside a group still counts as a pad
        {"Zm9vZg==Zm9v", "foof"},
        {"Zm9v====", "<null>"},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(Base64, UrlAlphabet) {
    const std::string bytes = "\xfb\xff";
    EXPECT_EQ(encode_s(bytes, 0), "+/8=");
    EXPECT_EQ(encode_s(bytes, 0, true), "-_8=");
    EXPECT_EQ(decode("-_8=", true), bytes);
    EXPECT_EQ(decode("+/Zg==", true), "f"); // plus and slash are skipped
    EXPECT_EQ(decode("+/8=", true), "<null>");
}

// The decoding rules one byte at a time, as the reference for the decoder's
// plain-group path: texts of random alphabet characters with skipped bytes
// and '=' sprinkled in at random places must decode alike.
TEST(Base64, DecoderMatchesByteByByteRules) {
    auto reference = [](const std::string &in) -> std::string {
        const Base64Alphabet &abc = base64_std_alphabet;
        size_t valid = 0;
        for (unsigned char ch : in) valid += abc.dec[ch] != 0xff;
        if (in.empty() || valid == 0 || valid % 4) return "<null>";
        std::string out;
        uint8_t g[4];
        int have = 0, pads = 0;
        for (unsigned char ch : in) {
            if (abc.dec[ch] == 0xff) continue;
            pads += ch == '=';
            g[have++] = abc.dec[ch];
            if (have < 4) continue;
            have = 0;
            if (pads > 2) return "<null>";
            const char b[3] = {static_cast<char>(g[0] << 2 | g[1] >> 4), static_cast<char>(g[1] << 4 | g[2] >> 2),
                               static_cast<char>(g[2] << 6 | g[3])};
            out.append(b, static_cast<size_t>(3 - pads));
            if (pads) break;
        }
        return out;
    };
    std::mt19937 rng(5);
    for (int iter = 0; iter < 3000; iter++) {
        std::string in(rng() % 80, 'A');
        for (char &c : in) {
            unsigned r = rng() % 100;
            c = r < 3 ? '=' : r < 6 ? "\n -!"[rng() % 4] : base64_std_alphabet.enc[rng() % 64];
        }
        ASSERT_EQ(decode(in), reference(in)) << in;
    }
}

TEST(Base64, RandomRoundTripsThroughBothAlphabets) {
    std::mt19937 rng(11);
    for (size_t len = 1; len < 300; len += 7) {
        std::string in(len, '\0');
        for (char &c : in) c = static_cast<char>(rng());
        for (bool url : {false, true}) {
            size_t n = 0;
            char *text = url ? base64url_encode(in.data(), len, &n) : base64_encode(in.data(), len, &n);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(decode(std::string(text, n), url), in);
            wexil_free(text);
        }
    }
}

// The vector kernels against the scalar passes on the same texts: mostly
// plain runs of every length (so the 32-byte blocks stop at every kind of
// byte, at every offset), with line breaks, pads, other-alphabet characters
// and high bytes mixed in at varying rates.
TEST(Base64, VectorDecoderMatchesScalar) {
#if defined(__x86_64__)
    if (!base64_have_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(21);
    auto run = [](const Base64Alphabet &abc, const std::string &in) -> std::string {
        std::string r[2];
        for (int vec = 0; vec < 2; vec++) {
            size_t n = 0;
            // An exact-size copy: the sanitizer build sees any read past the text.
            char *copy = static_cast<char *>(wexil_malloc(in.size() + 1));
            memcpy(copy, in.data(), in.size());
            unsigned char *p = base64_engine_decode_with(abc, copy, in.size(), &n, vec == 1);
            r[vec] = p ? std::string(reinterpret_cast<char *>(p), n) : "<null>";
            wexil_free(p);
            wexil_free(copy);
        }
        EXPECT_EQ(r[1], r[0]) << in;
        return r[1];
    };
    for (const Base64Alphabet *abc : {&base64_std_alphabet, &base64_url_alphabet}) {
        const Base64Alphabet &other = abc == &base64_std_alphabet ? base64_url_alphabet : base64_std_alphabet;
        for (int iter = 0; iter < 2000; iter++) {
            const unsigned rate = iter % 4 == 0 ? 0 : 1 + rng() % 40; // per mille of bytes that are not plain
            std::string in(rng() % 300, 'A');
            for (char &c : in) {
                unsigned r = rng() % 1000;
                if (r >= rate)
                    c = abc->enc[rng() % 64];
                else
                    c = "=\n \x80\xff!"[rng() % 6];
                if (r < rate && rng() % 3 == 0) c = other.enc[62 + rng() % 2];
            }
            // Every fourth text is a whole encoding, so it decodes to the end.
            if (rate == 0) in.resize(in.size() / 4 * 4);
            run(*abc, in);
            const uint8_t *u = reinterpret_cast<const uint8_t *>(in.data());
            ASSERT_EQ(base64_count_valid_avx2(*abc, u, in.size()), base64_count_valid_portable(*abc, u, in.size()));
        }
        // Every byte value at every position of a plain block.
        std::string block(64, 'Q');
        for (size_t at = 0; at < 64; at++) {
            for (int b = 0; b < 256; b++) {
                std::string t = block;
                t[at] = static_cast<char>(b);
                run(*abc, t);
                const uint8_t *u = reinterpret_cast<const uint8_t *>(t.data());
                ASSERT_EQ(base64_count_valid_avx2(*abc, u, t.size()), base64_count_valid_portable(*abc, u, t.size()))
                    << at << " " << b;
            }
        }
    }
#else
    GTEST_SKIP() << "no vector kernels on this processor";
#endif
}

} // namespace
