// Substring search over multibyte text, stepping one character at a time and
// comparing a window of the needle's byte length at each start.
#include "base/common.hpp"
#include "text/mbscmp.hpp"
#include "text/mbstowc.hpp"

extern "C" WEXIL_EXPORT const char *wexil_mbsstrstr(const char *hay, size_t hay_len,
                                                    const char *needle, size_t needle_len,
                                                    wctrans_t trans, locale_t loc) noexcept {
    LocaleScope scope(loc);
    mbstate_t step{};
    for (;;) {
        size_t w = wexil_min(hay_len, needle_len);
        if (mbscmp_scoped(hay, w, needle, needle_len, trans, loc) == 0) return hay;
        wchar_t c = 0;
        size_t r = mbstowc_scoped(&c, hay, hay_len, &step, trans, loc);
        if (c == 0) return nullptr;
        hay += r;
        hay_len -= r;
    }
}
