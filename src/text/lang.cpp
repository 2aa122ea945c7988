// The language table and its lookups: locales are created on first use and
// kept for the life of the process.
#include "text/lang.hpp"

#include <cerrno>
#include <cstdio>

#include "base/common.hpp"
#include "base/log.hpp"

namespace {

struct LangRow {
    uint8_t id;
    char code[3];
    char loc_name[11];
};

constexpr LangRow lang_rows[WEXIL_LANGS_COUNT] = {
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

constexpr uint32_t code_key(const char *c) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

constexpr wexil_lang_registry make_registry() {
    wexil_lang_registry r{};
    r.len = WEXIL_LANGS_COUNT;
    r.fallback = nullptr;
    r.err_cb = langs_log;
    for (const LangRow &row : lang_rows) {
        wexil_lang &l = r.langs[row.id];
        l.id = row.id;
        for (int i = 0; i < 2; i++) l.code[i] = row.code[i];
        for (int i = 0; i < 11; i++) l.loc_name[i] = row.loc_name[i];
    }
    return r;
}

// The by-code order is fixed with the table, so it is computed at build time and
// is usable even before the load-time step has run.
struct ByCode {
    uint8_t ids[WEXIL_LANGS_COUNT];
    uint32_t keys[WEXIL_LANGS_COUNT];
};

constexpr ByCode make_by_code() {
    ByCode b{};
    for (size_t i = 0; i < WEXIL_LANGS_COUNT; i++) {
        char c[4] = {lang_rows[i].code[0], lang_rows[i].code[1], 0, 0};
        uint32_t k = code_key(c);
        size_t j = i;
        for (; j > 0 && b.keys[j - 1] > k; j--) {
            b.keys[j] = b.keys[j - 1];
            b.ids[j] = b.ids[j - 1];
        }
        b.keys[j] = k;
        b.ids[j] = lang_rows[i].id;
    }
    return b;
}

constexpr ByCode by_code = make_by_code();

constexpr bool by_code_is_strict() {
    for (size_t i = 1; i < WEXIL_LANGS_COUNT; i++)
        if (by_code.keys[i - 1] >= by_code.keys[i]) return false;
    return true;
}
static_assert(by_code_is_strict(), "language codes must be unique");

constexpr uint8_t WEXIL_LANG_ID_JA = 62;

locale_t fallback_locale() {
    wexil_assert(wexil_langs.fallback);
    return wexil_langs.fallback;
}

// A loaded locale, or the fallback after telling err_cb why the load failed.
locale_t lang_locale_or_fallback(wexil_lang *lang) {
    if (lang->locale) return lang->locale;
    int err = load_lang(lang);
    if (err == 0) return lang->locale;
    wexil_langs.err_cb(lang, err);
    return fallback_locale();
}

} // namespace

constinit wexil_lang_registry wexil_langs = make_registry();

int wrap_lang_compare(const wexil_lang *a, const wexil_lang *b) noexcept {
    uint32_t ka = code_key(a->code), kb = code_key(b->code);
    return ka > kb ? 1 : (ka < kb ? -1 : 0);
}

wexil_lang *lang_find_by_code(const char *code, size_t len) noexcept {
    if (len == 0) return nullptr;
    char key[4] = {0, 0, 0, 0};
    memcpy(key, code, wexil_min<size_t>(len, 4));
    uint32_t k = code_key(key);
    size_t lo = 0, hi = WEXIL_LANGS_COUNT;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (by_code.keys[mid] < k)
            lo = mid + 1;
        else if (by_code.keys[mid] > k)
            hi = mid;
        else
            return &wexil_langs.langs[by_code.ids[mid]];
    }
    return nullptr;
}

int load_lang(wexil_lang *lang) noexcept {
    wexil_assert(!lang->locale);
    char name[40];
    snprintf(name, sizeof(name), "%.*s.UTF-8", int(sizeof(lang->loc_name)), lang->loc_name);
    locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (!loc) {
        switch (errno) {
        case EINVAL: return WEXIL_EINVAL;
        case ENOENT: return WEXIL_ENOENT;
        case ENOMEM: return WEXIL_ENOMEM;
        default: return WEXIL_EGENERAL;
        }
    }
    bool ja = lang->id == WEXIL_LANG_ID_JA;
    const char *names[WEXIL_LANGS_TRANS_COUNT] = {"", "toupper", "tolower", ja ? "tojhira" : "",
                                                  ja ? "tojkata" : ""};
    // The descriptors are in place before the locale is published: a reader on
    // another thread that sees the locale never sees half-filled descriptors.
    for (size_t k = 0; k < WEXIL_LANGS_TRANS_COUNT; k++) lang->trans[k] = wctrans_l(names[k], loc);
    lang->locale = loc;
    return 0;
}

void langs_log(const wexil_lang *lang, int err) noexcept {
    wexil_log_stderr("Loading locale %.*s for lang %.*s failed. err: \"%s\"",
                     int(sizeof(lang->loc_name)), lang->loc_name, int(sizeof(lang->code)), lang->code,
                     wexil_strerror(err));
}

void load_langs() noexcept {
    if (wexil_langs.fallback) return;
    wexil_lang *en = lang_find_by_code("en", 2);
    wexil_assert(en);
    if (!en->locale && load_lang(en) != 0) return;
    wexil_langs.fallback = en->locale;
    // Every language is loaded here, once, while the library is being loaded:
    // a lookup then only reads the table, so threads of different databases can
    // use text functions at the same time. A locale that fails here is reported
    // and tried again (and reported again) on use.
    for (wexil_lang &lang : wexil_langs.langs) {
        if (!lang.code[0] || lang.locale) continue;
        int err = load_lang(&lang);
        if (err) wexil_langs.err_cb(&lang, err);
    }
}

extern "C" WEXIL_EXPORT locale_t wexil_lang_getlocale(const char *code, size_t len) noexcept {
    wexil_lang *lang = lang_find_by_code(code, len);
    if (!lang) return fallback_locale();
    return lang_locale_or_fallback(lang);
}

extern "C" WEXIL_EXPORT locale_t wexil_lang_getlocale2(uint32_t id) noexcept {
    if (id >= WEXIL_LANGS_SLOTS || !wexil_langs.langs[id].code[0]) return fallback_locale();
    return lang_locale_or_fallback(&wexil_langs.langs[id]);
}

extern "C" WEXIL_EXPORT wctrans_t wexil_lang_wctrans(uint32_t id, uint32_t kind) noexcept {
    // There is no fallback descriptor: a transform of one locale is meaningless
    // under another, so anything without a loaded language is the identity.
    if (id >= WEXIL_LANGS_SLOTS || !wexil_langs.langs[id].code[0]) return nullptr;
    wexil_lang *lang = &wexil_langs.langs[id];
    if (!lang->locale) {
        int err = load_lang(lang);
        if (err != 0) {
            wexil_langs.err_cb(lang, err);
            return nullptr;
        }
    }
    if (kind >= WEXIL_LANGS_TRANS_COUNT) kind = WEXIL_LANGS_TRANS_NONE;
    return lang->trans[kind];
}
