// Edit distances of short texts with a fixed two-row table on the stack, and
// the prepared wide-character needles they are measured against.
#include <cstdint>

#include "base/common.hpp"
#include "wexil/wexil_strsearch.h"
#include "text/mbstowc.hpp"

static_assert(sizeof(wchar_t) == 4);
static_assert(sizeof(strsearch_wneedle) == 168);
static_assert(offsetof(strsearch_wneedle, buf) == 0);
static_assert(offsetof(strsearch_wneedle, len) == 160);

namespace {

constexpr size_t ROW = STRSEARCH_WNEEDLE_CAP;
constexpr uint8_t NOT_COMPUTABLE = 255;

// One row of the edit-distance table: prev is the row of the previous
// character of s, next receives the row of character number i.
template <typename T>
inline void lev_row(const unsigned *prev, unsigned *next, unsigned i, T c, const T *t, size_t t_len) {
    next[0] = i;
    for (size_t k = 0; k < t_len; k++) {
        unsigned ins = next[k] + 1;
        unsigned del = prev[k + 1] + 1;
        unsigned sub = prev[k] + (c == t[k] ? 0 : 1);
        next[k + 1] = wexil_min(wexil_min(ins, del), sub);
    }
}

} // namespace

extern "C" WEXIL_EXPORT int strsearch_make_wneedle(strsearch_wneedle *wneedle, locale_t loc,
                                                   wctrans_t trans, const char *needle,
                                                   size_t needle_len) noexcept {
    if (needle_len == 0) return WEXIL_EINVAL;
    if (needle_len >= ROW) return WEXIL_ENOBUFS;
    LocaleScope scope(loc);
    mbstate_t st{};
    size_t count = 0, pos = 0;
    while (pos < needle_len) {
        wchar_t c = 0;
        size_t r = mbstowc_scoped(&c, needle + pos, needle_len - pos, &st, trans, loc);
        if (r == 0) break;
        wneedle->buf[count++] = c;
        pos += r;
    }
    wneedle->buf[count] = 0;
    wneedle->len = count;
    return 0;
}

extern "C" WEXIL_EXPORT uint8_t strsearch_levenshtein_u8(const char *s, size_t s_len, const char *t,
                                                         size_t t_len) noexcept {
    if (s_len == 0) return static_cast<uint8_t>(wexil_min<size_t>(t_len, NOT_COMPUTABLE));
    if (t_len == 0) return static_cast<uint8_t>(wexil_min<size_t>(s_len, NOT_COMPUTABLE));
    if (s_len >= ROW || t_len >= ROW) return NOT_COMPUTABLE;
    const uint8_t *su = reinterpret_cast<const uint8_t *>(s);
    const uint8_t *tu = reinterpret_cast<const uint8_t *>(t);
    unsigned rows[2][ROW];
    for (size_t k = 0; k <= t_len; k++) rows[0][k] = static_cast<unsigned>(k);
    for (size_t i = 1; i <= s_len; i++)
        lev_row(rows[(i - 1) & 1], rows[i & 1], static_cast<unsigned>(i), su[i - 1], tu, t_len);
    return static_cast<uint8_t>(rows[s_len & 1][t_len]);
}

extern "C" WEXIL_EXPORT uint8_t strsearch_levenshtein_mbs(locale_t loc, wctrans_t trans, const char *s,
                                                          size_t s_len,
                                                          const strsearch_wneedle *wneedle) noexcept {
    // The needle is the caller's record: a length no prepared needle can have
    // would index past the table, so it is refused like any other bad input.
    const size_t n_len = wneedle->len;
    if (n_len >= ROW) return NOT_COMPUTABLE;
    if (s_len == 0) return static_cast<uint8_t>(n_len);
    if (s_len >= ROW) return NOT_COMPUTABLE;
    LocaleScope scope(loc);
    mbstate_t st{};
    unsigned rows[2][ROW];
    for (size_t k = 0; k <= n_len; k++) rows[0][k] = static_cast<unsigned>(k);
    size_t pos = 0;
    unsigned i = 0;
    while (pos < s_len) {
        wchar_t c = 0;
        size_t r = mbstowc_scoped(&c, s + pos, s_len - pos, &st, trans, loc);
        if (r == 0) return NOT_COMPUTABLE;
        i++;
        lev_row(rows[(i - 1) & 1], rows[i & 1], i, c, wneedle->buf, n_len);
        pos += r;
    }
    return static_cast<uint8_t>(rows[i & 1][n_len]);
}
