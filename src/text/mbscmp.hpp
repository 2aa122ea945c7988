// Character-wise comparison of two multibyte texts after a transform.
#pragma once

#include <cstddef>

#include "wexil/wexil_lang.h"

// wexil_mbscmp inside a LocaleScope of loc (used by the search loops, which
// switch the locale once per search rather than once per window).
int mbscmp_scoped(const char *s1, size_t len1, const char *s2, size_t len2, wctrans_t trans,
                  locale_t loc) noexcept;
