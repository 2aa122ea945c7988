// Reading one transformed character from multibyte text. The platform has no
// per-call locale form of mbrtowc, so a walk switches the thread's locale for
// its duration (LocaleScope) and reads with the plain functions inside it.
#pragma once

#include <cstddef>

#include "wexil/wexil_lang.h"

// Makes loc the calling thread's locale until the scope ends, then restores the
// previous one. A NULL loc leaves the thread's locale as it is.
class LocaleScope {
public:
    explicit LocaleScope(locale_t loc) noexcept : old_(loc ? uselocale(loc) : nullptr) {}
    ~LocaleScope() {
        if (old_) uselocale(old_);
    }
    LocaleScope(const LocaleScope &) = delete;
    LocaleScope &operator=(const LocaleScope &) = delete;

private:
    locale_t old_;
};

// wexil_mbstowc under the thread's current locale (inside a LocaleScope of loc).
static inline size_t mbstowc_scoped(wchar_t *wc, const char *s, size_t n, mbstate_t *ps,
                                    wctrans_t trans, locale_t loc) {
    if (n == 0) return 0;
    wchar_t c;
    size_t r = mbrtowc(&c, s, n, ps);
    if (r == 0 || r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) return 0;
    *wc = trans ? static_cast<wchar_t>(towctrans_l(static_cast<wint_t>(c), trans, loc)) : c;
    return r;
}
