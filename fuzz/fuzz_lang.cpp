// The locale-aware text functions over text values as they come from fields
// and dumps: any bytes, any language id, any transform. Input: a language id
// byte, a transform byte, a split byte, then the two texts.
#include <cstring>
#include <string>

#include "base/common.hpp"
#include "fuzz_common.hpp"
#include "wexil/wexil_lang.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint32_t lang = data[0];
    const uint32_t kind = data[1];
    const size_t rest = size - 3;
    const size_t split = rest ? data[2] % (rest + 1) : 0;
    // Copies of exactly the texts' lengths, so that any read past them is seen.
    std::string a(reinterpret_cast<const char *>(data + 3), split);
    std::string b(reinterpret_cast<const char *>(data + 3 + split), rest - split);

    locale_t loc = wexil_lang_getlocale2(lang);
    FUZZ_CHECK(loc != static_cast<locale_t>(nullptr));
    wctrans_t trans = wexil_lang_wctrans(lang, kind);

    FUZZ_CHECK(wexil_mbscmp(a.data(), a.size(), a.data(), a.size(), trans, loc) == 0);
    int ab = wexil_mbscmp(a.data(), a.size(), b.data(), b.size(), trans, loc);
    int ba = wexil_mbscmp(b.data(), b.size(), a.data(), a.size(), trans, loc);
    FUZZ_CHECK(sign(ab) == -sign(ba));

    const char *hit = wexil_mbsstrstr(a.data(), a.size(), b.data(), b.size(), trans, loc);
    if (hit) {
        FUZZ_CHECK(hit >= a.data() && hit <= a.data() + a.size());
        size_t left = a.size() - static_cast<size_t>(hit - a.data());
        FUZZ_CHECK(wexil_mbscmp(hit, wexil_min(left, b.size()), b.data(), b.size(), trans, loc) == 0);
    }
    if (b.empty()) FUZZ_CHECK(hit == a.data());

    // The transformed copy compares equal to its source under the same
    // transform only when the transform is the identity; it always reads back.
    char *copy = wexil_mbstrans(loc, a.data(), a.size(), trans);
    if (copy) {
        size_t n = strlen(copy);
        mbstate_t st{};
        size_t off = 0;
        wchar_t wc;
        while (size_t r = wexil_mbstowc(&wc, copy + off, n - off, &st, nullptr, loc)) off += r;
        FUZZ_CHECK(off == n);
        if (!trans) FUZZ_CHECK(wexil_mbscmp(copy, n, a.data(), a.size(), nullptr, loc) == 0);
        wexil_free(copy);
    }
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    using namespace std::string_literals;
    const struct {
        const char *name;
        uint8_t lang, kind;
        std::string a, b;
    } seeds[] = {
        {"en_plain", WEXIL_LANG_EN, WEXIL_LANGS_TRANS_NONE, "graph database", "data"},
        {"de_upper", WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOUPPER, "Straße", "SSE"},
        {"tr_lower", WEXIL_LANG_TR, WEXIL_LANGS_TRANS_TOLOWER, "İSTANBUL", "istanbul"},
        {"ja_kata", WEXIL_LANG_JA, WEXIL_LANGS_TRANS_TOJKATA, "ひらがなカタカナ", "カナ"},
        {"ru_upper", WEXIL_LANG_RU, WEXIL_LANGS_TRANS_TOUPPER, "привет мир", "МИР"},
        {"bad_utf8", WEXIL_LANG_EN, WEXIL_LANGS_TRANS_NONE, "ab\xc3", "\xff\xfe"},
        {"nul_inside", WEXIL_LANG_FR, WEXIL_LANGS_TRANS_TOLOWER, "é\0x"s, "É"},
    };
    for (const auto &s : seeds) {
        std::string in;
        in += static_cast<char>(s.lang);
        in += static_cast<char>(s.kind);
        in += static_cast<char>(s.a.size());
        in += s.a + s.b;
        sink.add(s.name, in);
    }
}
