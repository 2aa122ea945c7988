// Comparison by transformed code point; the end of a text, a NUL and an
// unreadable sequence all read as "no character" and end that text.
#include "text/mbscmp.hpp"

#include <cstdint>

#include "base/common.hpp"
#include "text/mbstowc.hpp"

int mbscmp_scoped(const char *s1, size_t len1, const char *s2, size_t len2, wctrans_t trans,
                  locale_t loc) noexcept {
    mbstate_t st1{}, st2{};
    for (;;) {
        wchar_t c1 = 0, c2 = 0;
        size_t r1 = mbstowc_scoped(&c1, s1, len1, &st1, trans, loc);
        size_t r2 = mbstowc_scoped(&c2, s2, len2, &st2, trans, loc);
        if (c1 == 0 && c2 == 0) return 0;
        if (c1 != c2)
            return static_cast<int32_t>(static_cast<uint32_t>(c1) - static_cast<uint32_t>(c2));
        s1 += r1;
        len1 -= r1;
        s2 += r2;
        len2 -= r2;
    }
}

extern "C" WEXIL_EXPORT int wexil_mbscmp(const char *s1, size_t len1, const char *s2, size_t len2,
                                         wctrans_t trans, locale_t loc) noexcept {
    LocaleScope scope(loc);
    return mbscmp_scoped(s1, len1, s2, len2, trans, loc);
}
