// Comparison and substring search inside deflate-compressed text, against the
// plain functions on the same texts, over output pieces of every size down to
// one byte (which splits every multibyte character), with early stops and
// damaged data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/common.hpp"
#include "deflate/deflate.hpp"
#include "wexil/wexil_lang.h"
#include "deflate/worker_ctx.hpp"

namespace {

std::string deflate(const std::string &text) {
    libdeflate_compressor *c = libdeflate_alloc_compressor(3);
    std::string out(libdeflate_compress_bound(c, text.size()), '\0');
    size_t n = libdeflate_compress(c, text.data(), text.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

struct State {
    libdeflate_block_state *p;
    explicit State(size_t window) : p(wexil_deflate_state_create(window)) {}
    ~State() { wexil_deflate_state_destroy(p); }
};

// Window sizes: single bytes and odd sizes split characters and needles
// everywhere; 0 starts without a window, so the functions must grow it.
const size_t kWindows[] = {1, 2, 3, 5, 7, 64, 4096, 65536, 0};

class WexilDeflateMbs : public ::testing::Test {
protected:
    void SetUp() override {
        de = wexil_lang_getlocale2(WEXIL_LANG_DE);
        lower = wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
        ASSERT_TRUE(de && lower);
    }
    int zcmp(const std::string &z, const std::string &s2, wctrans_t t, size_t window) {
        State st(window);
        return wexil_deflate_mbscmp(decompressor, st.p, z.data(), z.size(), s2.data(), s2.size(), t, de);
    }
    int zfind(const std::string &z, const std::string &needle, wctrans_t t, size_t window) {
        State st(window);
        return wexil_deflate_mbsstrstr(decompressor, st.p, z.data(), z.size(), needle.data(), needle.size(), t, de);
    }
    locale_t de{};
    wctrans_t lower{};
};

std::string umlauts(size_t n) {
    static const char *const words[] = {"Grüße ", "aus ", "Köln ", "und ", "Düsseldorf, ", "Straße ", "Ärger ",
                                        "Öl ",    "über ", "€uro ", "naïve "};
    std::string s;
    uint64_t x = 99;
    while (s.size() < n) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s += words[x % 11];
    }
    return s;
}

TEST_F(WexilDeflateMbs, CompareMatchesPlain) {
    std::string base = "Grüße aus Köln und Düsseldorf";
    std::string big = umlauts(300000);
    struct {
        std::string text, s2;
        bool fold;
    } cases[] = {
        {base, base, false},
        {base, base.substr(0, 7), false},            // s2 a prefix, ending inside nothing
        {base.substr(0, 7), base, false},            // the text a prefix
        {base, "Grüße aus Kö", false},
        {base, "Grüße aus Ko", false},               // differs at a two-byte character
        {"GRÜSSE AUS KÖLN", "grüsse aus köln", true},
        {"GRÜSSE AUS KÖLN", "grüsse aus köln", false},
        {std::string("abc\0xyz", 7), "abc", false}, // the NUL ends the text
        {"abc\xC3(rest", "abc", false},              // an invalid sequence ends it too
        {"abc\xE2\x82", "abc", false},                // and an incomplete last character
        {base, "", false},
        {"", "x", false},
        {big, big, false},
        {big, big.substr(0, big.size() - 1) + "x", false},
        {big, big.substr(0, 100000), false},
    };
    for (const auto &c : cases) {
        wctrans_t t = c.fold ? lower : nullptr;
        int want = wexil_mbscmp(c.text.data(), c.text.size(), c.s2.data(), c.s2.size(), t, de);
        std::string z = deflate(c.text);
        for (size_t w : kWindows) {
            if (c.text.size() > 10000 && w < 64) continue; // piece size 1 over 300 kB proves nothing new
            EXPECT_EQ(zcmp(z, c.s2, t, w), want) << c.text.substr(0, 20) << " vs " << c.s2.substr(0, 20)
                                                 << " window " << w;
        }
    }
}

TEST_F(WexilDeflateMbs, SearchMatchesPlain) {
    std::string text = "Grüße aus Köln und Düsseldorf für 5 € über die Straße";
    std::string big = umlauts(200000) + "Nadel im Heuhaufen";
    struct {
        std::string hay, needle;
        bool fold;
    } cases[] = {
        {text, "Grüße", false},
        {text, "Köln", false},
        {text, "Straße", false},                  // at the very end
        {text, "straße", false},
        {text, "STRASSE", true},                  // folding keeps ß apart from SS
        {text, "KÖLN", true},
        {text, "Kölner", false},                  // matches up to the last bytes only
        {text, text + "!", false},                // longer than the text
        {text, "ü", false},
        {text, "S", false},                       // one byte, found after characters split everywhere
        {text, "5 €", false},
        {"hello", "LL", true},
        {std::string("abc\0Köln", 9), "Köln", false}, // nothing after a NUL is found
        {"abc\xC3(Köln", "Köln", false},                // nor after an invalid sequence
        {"abcabcabd", "abcabd", false},           // the partial match restarts inside itself
        {big, "Nadel im Heuhaufen", false},
        {big, "Nadel im Heuhaufen!", false},
        {big, "Straße Öl", false},
    };
    for (const auto &c : cases) {
        wctrans_t t = c.fold ? lower : nullptr;
        bool want = wexil_mbsstrstr(c.hay.data(), c.hay.size(), c.needle.data(), c.needle.size(), t, de) != nullptr;
        std::string z = deflate(c.hay);
        for (size_t w : kWindows) {
            if (c.hay.size() > 10000 && w < 64) continue;
            EXPECT_EQ(zfind(z, c.needle, t, w), want ? 1 : 0)
                << c.hay.substr(0, 20) << " / " << c.needle << " window " << w;
        }
    }
    // Empty needle or empty input find nothing here, unlike the plain search.
    std::string z = deflate(text);
    EXPECT_EQ(zfind(z, "", nullptr, 4096), 0);
    EXPECT_EQ(zfind("", "Köln", nullptr, 4096), 0);
}

TEST_F(WexilDeflateMbs, StopsAtTheAnswer) {
    // The stream is cut off well before its end: a function that inflated
    // past its answer would run into the damage.
    std::string text = "Anfang Grüße " + umlauts(400000);
    std::string z = deflate(text);
    std::string cut = z.substr(0, z.size() / 2);
    for (size_t w : {size_t{1}, size_t{4096}}) {
        EXPECT_EQ(zcmp(cut, "Anfang Grüsse", nullptr, w), 0xDF - 's') << w;
        EXPECT_EQ(zfind(cut, "Grüße", nullptr, w), 1) << w;
        // Answers that need the whole text meet the damage.
        EXPECT_EQ(zcmp(cut, text, nullptr, w), -1) << w;
        EXPECT_EQ(zfind(cut, "nicht vorhanden", nullptr, w), 0) << w;
    }
    // A NUL decides the search as soon as it is reached.
    std::string nul = std::string("kurz\0", 5) + umlauts(400000) + "Ziel";
    std::string znul = deflate(nul);
    znul.resize(znul.size() / 2);
    EXPECT_EQ(zfind(znul, "Ziel", nullptr, 4096), 0);
    EXPECT_EQ(zcmp(znul, "kurz", nullptr, 4096), 0);
}

TEST_F(WexilDeflateMbs, DamagedData) {
    std::string text = umlauts(5000);
    std::string z = deflate(text);
    std::string flipped = z;
    for (size_t i = 3; i < flipped.size(); i += 11) flipped[i] = static_cast<char>(flipped[i] ^ 0xA5);
    std::string junk(300, '\xff');
    for (const std::string *bad : {&junk, &flipped}) {
        for (size_t w : {size_t{1}, size_t{4096}}) {
            // A comparison that is not decided before the damage reports it;
            // a search that found nothing before it says 0.
            EXPECT_NE(zcmp(*bad, text, nullptr, w), 0) << w;
            EXPECT_EQ(zfind(*bad, "nicht vorhanden", nullptr, w), 0) << w;
        }
    }
    EXPECT_EQ(zcmp(junk, text, nullptr, 4096), -1);
    EXPECT_EQ(zcmp("", "", nullptr, 4096), -1) << "an empty input is no stream";
}

TEST_F(WexilDeflateMbs, OneStateServesManyCalls) {
    State st(16);
    std::string a = deflate("Köln"), b = deflate(umlauts(70000));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(wexil_deflate_mbscmp(nullptr, st.p, a.data(), a.size(), "Köln", 5, nullptr, de), 0);
        EXPECT_EQ(wexil_deflate_mbsstrstr(nullptr, st.p, b.data(), b.size(), "Öl", 3, nullptr, de), 1);
    }
}

} // namespace
