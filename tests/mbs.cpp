// Locale-aware character reading, comparison, substring search and transformed
// copies of multibyte text.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/common.hpp"
#include "text/lang.hpp"

namespace {

// A copy of exactly n bytes on the heap, so that reading past a length is an
// error the address sanitizer reports.
class Exact {
public:
    Exact(const char *s, size_t n) : p_(static_cast<char *>(wexil_malloc(n ? n : 1))), n_(n) {
        memcpy(p_, s, n);
    }
    explicit Exact(const char *s) : Exact(s, strlen(s)) {}
    ~Exact() { wexil_free(p_); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    const char *p() const { return p_; }
    size_t n() const { return n_; }

private:
    char *p_;
    size_t n_;
};

class WexilMbs : public ::testing::Test {
protected:
    void SetUp() override {
        load_langs();
        en = wexil_lang_getlocale2(WEXIL_LANG_EN);
        de = wexil_lang_getlocale2(WEXIL_LANG_DE);
        tr = wexil_lang_getlocale2(WEXIL_LANG_TR);
        en_lower = wexil_lang_wctrans(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_TOLOWER);
        en_upper = wexil_lang_wctrans(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_TOUPPER);
        de_upper = wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOUPPER);
        tr_upper = wexil_lang_wctrans(WEXIL_LANG_TR, WEXIL_LANGS_TRANS_TOUPPER);
        ASSERT_TRUE(en_lower && en_upper && de_upper && tr_upper);
    }
    locale_t en{}, de{}, tr{};
    wctrans_t en_lower{}, en_upper{}, de_upper{}, tr_upper{};
};

TEST_F(WexilMbs, ReadsOneCharacter) {
    mbstate_t st{};
    wchar_t wc = 0;
    EXPECT_EQ(wexil_mbstowc(&wc, "\xC3\x89t\xC3\xA9", 5, &st, en_lower, en), 2u);
    EXPECT_EQ(wc, L'\u00E9'); // É lowered

    const struct {
        const char *s;
        size_t n;
    } none[] = {{"abc", 0}, {"\0a", 2}, {"\xFF" "a", 2}, {"\x80" "a", 2}, {"\xE2\x82", 2}};
    for (const auto &c : none) {
        mbstate_t z{};
        wchar_t keep = L'?';
        EXPECT_EQ(wexil_mbstowc(&keep, c.s, c.n, &z, nullptr, en), 0u);
        EXPECT_EQ(keep, L'?');
    }
}

TEST_F(WexilMbs, SplitCharacterContinuesWithItsState) {
    // The first read is incomplete (no character); the walk's own state keeps
    // the partial sequence and the next read completes it.
    mbstate_t st{};
    wchar_t wc = 0;
    EXPECT_EQ(wexil_mbstowc(&wc, "\xE2\x82", 2, &st, nullptr, en), 0u);
    EXPECT_EQ(wexil_mbstowc(&wc, "\xAC", 1, &st, nullptr, en), 1u);
    EXPECT_EQ(wc, L'\u20AC');
}

TEST_F(WexilMbs, Compare) {
    const struct {
        const char *s1;
        size_t len1;
        const char *s2;
        size_t len2;
        int which; // 0 none, 1 en lower, 2 en upper, 3 tr upper
        int want;
    } cases[] = {
        {"abc", 3, "abd", 3, 0, 'c' - 'd'},
        {"ABC", 3, "abc", 3, 1, 0},
        {"ab", 2, "abc", 3, 0, -'c'},
        {"abc", 3, "ab", 2, 0, 'c'},
        {"", 0, "", 0, 0, 0},
        {"abcdef", 3, "abcxyz", 3, 0, 0},       // only the given lengths
        {"\xFFzz", 3, "\xFF" "aa", 3, 0, 0},    // both start unreadable
        {"a\0b", 3, "a\0c", 3, 0, 0},           // NUL ends both
        {"ab\xC3", 3, "ab", 2, 0, 0},           // incomplete tail ends the text
        {"\xC3\xA9", 2, "e", 1, 0, 0xE9 - 'e'}, // by code point
        {"i", 1, "\xC4\xB0", 2, 3, 0},          // Turkish: i uppers to dotted I
        {"i", 1, "\xC4\xB0", 2, 2, 'I' - 0x130},
    };
    wctrans_t tt[] = {nullptr, en_lower, en_upper, tr_upper};
    locale_t ll[] = {en, en, en, tr};
    for (const auto &c : cases) {
        Exact a(c.s1, c.len1), b(c.s2, c.len2);
        EXPECT_EQ(wexil_mbscmp(a.p(), a.n(), b.p(), b.n(), tt[c.which], ll[c.which]), c.want)
            << c.s1 << " vs " << c.s2;
    }
}

TEST_F(WexilMbs, Search) {
    const struct {
        const char *hay;
        size_t hay_len;
        const char *needle;
        size_t needle_len;
        bool lower;
        long want; // offset, -1 for not found
    } cases[] = {
        {"hello", 5, "LL", 2, true, 2},
        {"hello", 5, "LL", 2, false, -1},
        {"hello", 5, "lo", 2, false, 3},
        {"hello", 5, "lox", 3, false, -1},     // longer than the rest
        {"hello", 5, "hello!", 6, false, -1},  // longer than the text
        {"hello", 5, "", 0, false, 0},
        {"", 0, "", 0, false, 0},
        {"", 0, "a", 1, false, -1},
        {"ab\0ll", 5, "ll", 2, false, -1},     // nothing after a NUL
        {"he\xFFll", 5, "ll", 2, false, -1},   // nor after an invalid byte
        {"h\xC3\xA9llo", 6, "LL", 2, true, 3}, // steps over whole characters
        {"x\xC3\x89t\xC3\xA9", 6, "\xC3\xA9T", 3, true, 1},
        {"hello", 3, "lo", 2, false, -1},      // the match lies past hay_len
    };
    for (const auto &c : cases) {
        Exact h(c.hay, c.hay_len), n(c.needle, c.needle_len);
        const char *r = wexil_mbsstrstr(h.p(), h.n(), n.p(), n.n(), c.lower ? en_lower : nullptr, en);
        if (c.want < 0)
            EXPECT_EQ(r, nullptr) << c.hay << " / " << c.needle;
        else
            EXPECT_EQ(r, h.p() + c.want) << c.hay << " / " << c.needle;
    }
}

// Case folding under the German locale: umlauts fold with their capitals, ß
// stays itself (its capital form is not SS), and differences are reported by
// the folded code points.
TEST_F(WexilMbs, GermanTolower) {
    wctrans_t de_lower = wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
    ASSERT_NE(de_lower, nullptr);
    const struct {
        const char *s1, *s2;
        int want;
    } cmp[] = {
        {"GR\xC3\x9CN", "gr\xC3\xBCn", 0},
        {"\xC3\x84PFEL \xC3\x96L", "\xC3\xA4pfel \xC3\xB6l", 0},
        {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e", 0},
        {"STRASSE", "stra\xC3\x9F" "e", 's' - 0xDF},
        {"\xC3\x9C" "ber", "uber", 0xFC - 'u'},
        {"K\xC3\x96LN", "k\xC3\xB6ln und", -' '},
    };
    for (const auto &c : cmp) {
        Exact a(c.s1), b(c.s2);
        EXPECT_EQ(wexil_mbscmp(a.p(), a.n(), b.p(), b.n(), de_lower, de), c.want) << c.s1 << " vs " << c.s2;
        EXPECT_EQ(wexil_mbscmp(b.p(), b.n(), a.p(), a.n(), de_lower, de), -c.want) << c.s2 << " vs " << c.s1;
    }
    Exact hay("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xC3\xBC" "ber die STRASSE");
    const struct {
        const char *needle;
        long at;
    } find[] = {{"K\xC3\x96LN", 12}, {"GR\xC3\x9C\xC3\x9F" "E", 0}, {"GRUSSE", -1},
                {"\xC3\x9C" "BER DIE", 18}, {"stra\xC3\x9F" "e", -1}, {"strasse", 28}};
    for (const auto &f : find) {
        Exact n(f.needle);
        const char *r = wexil_mbsstrstr(hay.p(), hay.n(), n.p(), n.n(), de_lower, de);
        EXPECT_EQ(r, f.at < 0 ? nullptr : hay.p() + f.at) << f.needle;
    }
}

TEST_F(WexilMbs, TransformedCopy) {
    const struct {
        const char *src;
        size_t len;
        int which; // 0 none, 1 de upper, 2 tr upper, 3 en upper
        const char *want; // NULL: the copy fails
    } cases[] = {
        {"gr\xC3\xBCn", 5, 1, "GR\xC3\x9CN"},
        {"", 0, 1, ""},
        {"istanbul", 8, 2, "\xC4\xB0STANBUL"}, // grows: i becomes 2 bytes
        {"istanbul", 8, 3, "ISTANBUL"},
        {"MiXeD", 5, 0, "MiXeD"},
        {"ab\0cd", 5, 1, "AB"},               // an earlier NUL ends the text
        {"abcdef", 3, 1, "ABC"},              // a prefix of a longer buffer
        {"ab\xFF" "cd", 5, 1, nullptr},
        {"ab\xC3", 3, 1, nullptr},            // incomplete at the end
    };
    wctrans_t tt[] = {nullptr, de_upper, tr_upper, en_upper};
    locale_t ll[] = {de, de, tr, en};
    for (const auto &c : cases) {
        Exact src(c.src, c.len); // exactly len bytes: src[len] is never read
        char *out = wexil_mbstrans(ll[c.which], src.p(), src.n(), tt[c.which]);
        if (!c.want) {
            EXPECT_EQ(out, nullptr) << c.src;
            continue;
        }
        ASSERT_NE(out, nullptr) << c.src;
        EXPECT_STREQ(out, c.want);
        EXPECT_GE(wexil_sallocx(out, 0), strlen(c.want) + 1);
        wexil_free(out);
    }
}

TEST_F(WexilMbs, TransformedCopyOfLongText) {
    // Every 1-byte 'i' becomes the 2-byte dotted capital I in Turkish.
    const size_t n = 10000;
    char *src = static_cast<char *>(wexil_malloc(n));
    memset(src, 'i', n);
    char *out = wexil_mbstrans(tr, src, n, tr_upper);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(strlen(out), 2 * n);
    for (size_t i = 0; i < 2 * n; i += 2) ASSERT_EQ(memcmp(out + i, "\xC4\xB0", 2), 0) << i;
    wexil_free(out);
    wexil_free(src);
}

TEST_F(WexilMbs, LeavesThreadLocaleAlone) {
    locale_t before = uselocale(nullptr);
    EXPECT_EQ(wexil_mbscmp("A", 1, "a", 1, en_lower, en), 0);
    EXPECT_EQ(uselocale(nullptr), before);
    char *out = wexil_mbstrans(de, "x", 1, de_upper);
    wexil_free(out);
    EXPECT_EQ(uselocale(nullptr), before);
}

} // namespace
