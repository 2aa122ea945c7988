// The language table: lookups by code and id, the fallback, transform
// descriptors and failed locale loads.
#include <gtest/gtest.h>

#include <langinfo.h>

#include "base/common.hpp"
#include "text/lang.hpp"

namespace {

// The arguments of one error callback. lang is kept as a pointer, so a test can check by address
// which table entry was reported.
struct Report {
    const wexil_lang *lang;
    int err;
};
Report reports[16];
// Counts every report, even those past the 16 that fit in reports, and is the only thing reset
// between tests. Entries at or beyond it may be left over from an earlier test.
int report_count;

void record_report(const wexil_lang *lang, int err) {
    if (report_count < 16) reports[report_count] = {lang, err};
    report_count++;
}

// Swaps the table's error callback for record_report during each test and puts the previous one
// back afterwards. The table is global, so whatever a test changes in it stays changed for the
// next one.
class WexilLang : public ::testing::Test {
protected:
    void SetUp() override {
        load_langs();
        ASSERT_NE(wexil_langs.fallback, nullptr);
        saved_cb_ = wexil_langs.err_cb;
        wexil_langs.err_cb = record_report;
        report_count = 0;
    }
    void TearDown() override { wexil_langs.err_cb = saved_cb_; }

private:
    wexil_lang_err_cb saved_cb_ = nullptr;
};

// Asks the locale object itself for its LC_CTYPE name through a glibc extension, so the thread's
// current locale plays no part.
const char *ctype_name(locale_t loc) { return nl_langinfo_l(_NL_LOCALE_NAME(LC_CTYPE), loc); }

// The expected table. Ids are sparse and index wexil_langs.langs directly; locale leaves out the
// ".UTF-8" suffix that the loaded name carries.
const struct {
    uint32_t id;
    const char *code;
    const char *locale;
} all_langs[] = {
    {3, "af", "af_ZA"},   {6, "am", "am_ET"},   {9, "hy", "hy_AM"},   {15, "eu", "eu_ES"},
    {16, "be", "be_BY"},  {21, "bg", "bg_BG"},  {23, "ca", "ca_ES"},  {26, "zh", "zh_CN"},
    {30, "hr", "hr_HR"},  {31, "cs", "cs_CZ"},  {32, "da", "da_DK"},  {34, "nl", "nl_NL"},
    {36, "en", "en_GB"},  {37, "et", "et_EE"},  {39, "fi", "fi_FI"},  {40, "fr", "fr_FR"},
    {44, "de", "de_DE"},  {46, "el", "el_GR"},  {51, "he", "he_IL"},  {53, "hu", "hu_HU"},
    {54, "is", "is_IS"},  {61, "it", "it_IT"},  {62, "ja", "ja_JP"},  {65, "kk", "kk_KZ"},
    {67, "ko", "ko_KR"},  {76, "lt", "lt_LT"},  {84, "ro", "ro_RO"},  {98, "pl", "pl_PL"},
    {99, "pt", "pt_PT"},  {102, "ru", "ru_RU"}, {109, "sk", "sk_SK"}, {110, "sl", "sl_SI"},
    {114, "es", "es_ES"}, {117, "sv", "sv_SE"}, {129, "tr", "tr_TR"}, {132, "uk", "uk_UA"},
};

TEST_F(WexilLang, EnglishIsTheFallback) {
    locale_t en = wexil_lang_getlocale("en", 2);
    EXPECT_EQ(en, wexil_langs.fallback);
    EXPECT_EQ(wexil_lang_getlocale2(WEXIL_LANG_EN), en);
    EXPECT_EQ(wexil_lang_getlocale("en", 3), en); // with its NUL
    EXPECT_STREQ(ctype_name(en), "en_GB.UTF-8");
}

// The length decides what is looked up, not the terminator: "en" with length 0 finds nothing. Case
// matters too, and "eng" does not match on its first two letters.
TEST_F(WexilLang, NoLanguageGivesFallbackSilently) {
    const struct {
        const char *code;
        size_t len;
    } codes[] = {{"xx", 2}, {"EN", 2}, {"", 0}, {"en", 0}, {"eng", 3}, {"e", 1}, {"en_GB", 5}};
    for (const auto &c : codes)
        EXPECT_EQ(wexil_lang_getlocale(c.code, c.len), wexil_langs.fallback) << c.code << "/" << c.len;
    // Bytes after the fourth are not part of the key.
    EXPECT_EQ(wexil_lang_getlocale("de\0\0zz", 6), wexil_lang_getlocale2(WEXIL_LANG_DE));
    // Gaps beside used ids (35 before 36, 131 before 132), the first id past the last language
    // (133), and values far outside.
    for (uint32_t id : {0u, 1u, 2u, 35u, 131u, 133u, 255u, 0xFFFFFFFFu})
        EXPECT_EQ(wexil_lang_getlocale2(id), wexil_langs.fallback) << id;
    // An unknown language is not a load failure, so the callback must stay quiet.
    EXPECT_EQ(report_count, 0);
}

TEST_F(WexilLang, EveryLanguageByCodeAndId) {
    size_t n = 0;
    for (const auto &l : all_langs) {
        locale_t by_code = wexil_lang_getlocale(l.code, 2);
        ASSERT_NE(by_code, nullptr) << l.code;
        EXPECT_EQ(wexil_lang_getlocale2(l.id), by_code) << l.code;
        EXPECT_EQ(wexil_langs.langs[l.id].id, l.id);
        char want[40];
        snprintf(want, sizeof(want), "%s.UTF-8", l.locale);
        EXPECT_STREQ(ctype_name(by_code), want);
        // English is the fallback itself; for any other language an equal handle would mean that
        // its lookup fell back.
        if (l.id != WEXIL_LANG_EN) {
            EXPECT_NE(by_code, wexil_langs.fallback) << l.code;
        }
        n++;
    }
    EXPECT_EQ(n, wexil_langs.len);
    // Counts the occupied slots over the whole sparse array, so an entry absent from all_langs
    // cannot go unnoticed.
    size_t filled = 0;
    for (const auto &slot : wexil_langs.langs) filled += slot.code[0] != 0;
    EXPECT_EQ(filled, wexil_langs.len);
    // Holds only where every listed locale is installed.
    EXPECT_EQ(report_count, 0);
}

TEST_F(WexilLang, TransformDescriptors) {
    locale_t ja = wexil_lang_getlocale2(WEXIL_LANG_JA);
    wctrans_t hira = wexil_lang_wctrans(WEXIL_LANG_JA, WEXIL_LANGS_TRANS_TOJHIRA);
    EXPECT_EQ(hira, wctrans_l("tojhira", ja));
    ASSERT_NE(hira, nullptr);
    EXPECT_EQ(towctrans_l(L'\u30A2', hira, ja), wint_t(L'\u3042')); // katakana A to hiragana a
    wctrans_t kata = wexil_lang_wctrans(WEXIL_LANG_JA, WEXIL_LANGS_TRANS_TOJKATA);
    EXPECT_EQ(towctrans_l(L'\u3042', kata, ja), wint_t(L'\u30A2'));

    locale_t de = wexil_lang_getlocale2(WEXIL_LANG_DE);
    // The kana mappings belong to the Japanese locale; asking for one in German gives a null
    // descriptor and no report.
    EXPECT_EQ(wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOJHIRA), nullptr);
    EXPECT_EQ(wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOUPPER), wctrans_l("toupper", de));
    EXPECT_EQ(wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER), wctrans_l("tolower", de));
    // A transform number outside the known ones acts like NONE.
    EXPECT_EQ(wexil_lang_wctrans(WEXIL_LANG_DE, 7), wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_NONE));
    EXPECT_EQ(wexil_lang_wctrans(WEXIL_LANG_DE, 0xFFFFFFFFu), nullptr);
    // No language: identity, and nothing outside the table is read.
    for (uint32_t id : {0u, 1u, 133u, 4096u}) EXPECT_EQ(wexil_lang_wctrans(id, 1), nullptr) << id;
    EXPECT_EQ(report_count, 0);
}

TEST_F(WexilLang, FailedLoadReportsEveryTimeAndFallsBack) {
    wexil_lang *kk = &wexil_langs.langs[WEXIL_LANG_KK];
    // The copy also keeps the loaded handle, and writing it back at the end gives later tests a
    // working entry.
    wexil_lang saved = *kk;
    // Without a cached handle the next lookup has to load the locale, and the name set below makes
    // that load fail.
    kk->locale = nullptr;
    memset(kk->loc_name, 0, sizeof(kk->loc_name));
    memcpy(kk->loc_name, "zz_QQ", 5);

    EXPECT_EQ(wexil_lang_getlocale2(WEXIL_LANG_KK), wexil_langs.fallback);
    EXPECT_EQ(report_count, 1);
    EXPECT_EQ(wexil_lang_getlocale("kk", 2), wexil_langs.fallback);
    EXPECT_EQ(wexil_lang_wctrans(WEXIL_LANG_KK, WEXIL_LANGS_TRANS_TOUPPER), nullptr);
    // One report each from the lookups by id, by code and for the transform. It is fatal because
    // the loop reads three entries.
    ASSERT_EQ(report_count, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(reports[i].lang, kk);
        EXPECT_EQ(reports[i].err, WEXIL_ENOENT);
    }
    EXPECT_EQ(kk->locale, nullptr); // still unloaded: the next lookup tries again

    *kk = saved;
}

TEST_F(WexilLang, LogMessageHasNoNewline) {
    ::testing::internal::CaptureStderr();
    langs_log(&wexil_langs.langs[WEXIL_LANG_DE], WEXIL_ENOENT);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Loading locale de_DE for lang de failed. err: \"ERR_WEXIL ENOENT Not found\"");
}

// The first differing byte decides: "za" sorts after "az" because z > a, although a little-endian
// integer comparison would say the opposite.
TEST(WexilLangOrder, CodesCompareAsBigEndianBytes) {
    const struct {
        const char code_a[4], code_b[4];
        int want;
    } cases[] = {
        {{'e', 'n', 0, 0}, {'e', 'n', 0, 0}, 0},
        {{'E', 'N', 0, 0}, {'e', 'n', 0, 0}, -1},
        {{'e', 'n', 0, 0}, {'e', 's', 0, 0}, -1},
        {{'z', 'a', 0, 0}, {'a', 'z', 0, 0}, 1},
        {{'e', 'n', 1, 0}, {'e', 'n', 0, 0}, 1},
        {{'\xFF', 'a', 0, 0}, {'a', 'a', 0, 0}, 1}, // unsigned bytes
    };
    for (const auto &c : cases) {
        wexil_lang a{}, b{};
        memcpy(a.code, c.code_a, 4);
        memcpy(b.code, c.code_b, 4);
        EXPECT_EQ(wrap_lang_compare(&a, &b), c.want);
        // Swapping the arguments must flip the sign exactly, which a sort relies on.
        EXPECT_EQ(wrap_lang_compare(&b, &a), -c.want);
    }
}

} // namespace
