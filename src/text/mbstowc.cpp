// The exported one-character reader.
#include "text/mbstowc.hpp"

#include "base/common.hpp"

extern "C" WEXIL_EXPORT size_t wexil_mbstowc(wchar_t *wc, const char *s, size_t n, mbstate_t *ps,
                                             wctrans_t trans, locale_t loc) noexcept {
    // Empty input returns before the locale switch, with *wc and *ps untouched; 0 otherwise means
    // NUL or unreadable bytes.
    if (n == 0) return 0;
    LocaleScope scope(loc);
    return mbstowc_scoped(wc, s, n, ps, trans, loc);
}
