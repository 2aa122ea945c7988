// Transformed copies of multibyte text (the sort index builds its text keys
// from these).
#include <climits>
#include <cstdint>

#include "base/common.hpp"
#include "text/mbstowc.hpp"

extern "C" WEXIL_EXPORT char *wexil_mbstrans(locale_t loc, const char *src, size_t len,
                                             wctrans_t trans) noexcept {
    // Every character of len + 1 input bytes encodes in at most 4 bytes.
    if (len > (SIZE_MAX - 5) / 4) return nullptr;
    const size_t dst_len = 4 * (len + 1);
    char *dst = static_cast<char *>(wexil_malloc(dst_len + 1));
    if (!dst) return nullptr;

    LocaleScope scope(loc);
    mbstate_t in_state{}, out_state{};
    size_t src_i = 0, dst_i = 0;
    // The text ends at a NUL or after len bytes, whichever comes first: the byte
    // at src[len] is never read, so a text cut out of a longer buffer is fine.
    while (src_i < len) {
        wchar_t c;
        size_t r = mbrtowc(&c, src + src_i, len - src_i, &in_state);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            wexil_free(dst);
            return nullptr;
        }
        if (r == 0) break;
        wchar_t t = trans ? static_cast<wchar_t>(towctrans_l(static_cast<wint_t>(c), trans, loc)) : c;
        char enc[MB_LEN_MAX];
        size_t w = wcrtomb(enc, t, &out_state);
        if (w == static_cast<size_t>(-1)) {
            wexil_free(dst);
            return nullptr;
        }
        // Real text never reaches the limit (no character grows past 4 bytes per
        // input byte); text may come from files, so a locale that proved otherwise
        // fails the copy instead of stopping the process.
        if (dst_i + w >= dst_len) {
            wexil_free(dst);
            return nullptr;
        }
        memcpy(dst + dst_i, enc, w);
        dst_i += w;
        src_i += r;
    }
    dst[dst_i] = '\0';
    char *shrunk = static_cast<char *>(wexil_realloc(dst, dst_i + 1));
    return shrunk ? shrunk : dst;
}
