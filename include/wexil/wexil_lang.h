/*
 * Languages and locale-aware text functions of libwexil.
 *
 * Every text value starts with a one-byte language id (WEXIL_LANG_*). The
 * library keeps one process-wide table that maps ids and two-letter codes to
 * platform locales ("<name>.UTF-8") and to character transform descriptors.
 * Every locale of the table is loaded when the library is loaded; English is
 * the fallback for every lookup that finds no usable language. A locale that
 * fails to load is reported on standard error and lookups of it return the
 * fallback; each lookup of it tries (and reports) again.
 *
 * Lifetimes: a locale_t or wctrans_t returned here is owned by the library and
 * stays valid until the process ends; never free it.
 *
 * Text functions: lengths are byte counts, texts need not be NUL-terminated
 * and are never read past their length. Text is read one multibyte character
 * at a time under the given locale and every character is passed through the
 * given descriptor (descriptor 0 leaves characters unchanged). A NUL byte, an
 * invalid or an incomplete sequence ends a text. None of these functions read
 * the process or thread locale; all are reentrant.
 *
 * Threads: the table takes no locks. Once loaded at library load it is only
 * read, so lookups from several threads are safe; only the retry of a locale
 * that failed to load writes to it.
 */
#ifndef WEXIL_LANG_H
#define WEXIL_LANG_H

#include <stddef.h>
#include <stdint.h>
#include <locale.h>
#include <wchar.h>
#include <wctype.h>
#if defined(__GLIBC__)
/* locale_t is POSIX 2008; glibc hides it from <locale.h> in strict C modes. */
#include <bits/types/locale_t.h>
#endif

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/* Language ids (enum wexil_lang_code); functions take them as uint32_t. */
enum wexil_lang_code {
    WEXIL_LANG_NONE = 0,
    WEXIL_LANG_AF = 3,
    WEXIL_LANG_AM = 6,
    WEXIL_LANG_HY = 9,
    WEXIL_LANG_EU = 15,
    WEXIL_LANG_BE = 16,
    WEXIL_LANG_BG = 21,
    WEXIL_LANG_CA = 23,
    WEXIL_LANG_ZH = 26,
    WEXIL_LANG_HR = 30,
    WEXIL_LANG_CS = 31,
    WEXIL_LANG_DA = 32,
    WEXIL_LANG_NL = 34,
    WEXIL_LANG_EN = 36,
    WEXIL_LANG_ET = 37,
    WEXIL_LANG_FI = 39,
    WEXIL_LANG_FR = 40,
    WEXIL_LANG_DE = 44,
    WEXIL_LANG_EL = 46,
    WEXIL_LANG_HE = 51,
    WEXIL_LANG_HU = 53,
    WEXIL_LANG_IS = 54,
    WEXIL_LANG_IT = 61,
    WEXIL_LANG_JA = 62,
    WEXIL_LANG_KK = 65,
    WEXIL_LANG_KO = 67,
    WEXIL_LANG_LT = 76,
    WEXIL_LANG_RO = 84,
    WEXIL_LANG_PL = 98,
    WEXIL_LANG_PT = 99,
    WEXIL_LANG_RU = 102,
    WEXIL_LANG_SK = 109,
    WEXIL_LANG_SL = 110,
    WEXIL_LANG_ES = 114,
    WEXIL_LANG_SV = 117,
    WEXIL_LANG_TR = 129,
    WEXIL_LANG_UK = 132
};

/* Transform kinds (enum wexil_langs_trans); functions take them as uint32_t. */
enum wexil_langs_trans {
    WEXIL_LANGS_TRANS_NONE = 0,    /* identity (descriptor 0) */
    WEXIL_LANGS_TRANS_TOUPPER = 1, /* "toupper" */
    WEXIL_LANGS_TRANS_TOLOWER = 2, /* "tolower" */
    WEXIL_LANGS_TRANS_TOJHIRA = 3, /* "tojhira" for Japanese, identity otherwise */
    WEXIL_LANGS_TRANS_TOJKATA = 4  /* "tojkata" for Japanese, identity otherwise */
};

/*
 * Locale of a two-letter language code ("en"). code need not be
 * NUL-terminated; only its first min(len, 4) bytes are looked at, so "en" with
 * a trailing NUL (len 3) is found too. Codes are case-sensitive. Unknown or
 * empty codes give the English fallback. Never NULL once the library is loaded.
 */
WEXIL_EXPORT locale_t wexil_lang_getlocale(const char *code, size_t len) WEXIL_NOEXCEPT;

/* Locale of a language id; an id without a language gives the English fallback. */
WEXIL_EXPORT locale_t wexil_lang_getlocale2(uint32_t id) WEXIL_NOEXCEPT;

/*
 * Transform descriptor of a language and kind (WEXIL_LANGS_TRANS_*), loading
 * the language's locale first if needed. Kinds above 4 give the kind-0
 * descriptor. An id without a language, or a language whose locale cannot be
 * loaded, gives descriptor 0 (the identity).
 */
WEXIL_EXPORT wctrans_t wexil_lang_wctrans(uint32_t id, uint32_t kind) WEXIL_NOEXCEPT;

/*
 * Reads one character from at most n bytes of s, continuing the conversion
 * state *ps (zero it before the first call of a walk). Returns the bytes
 * consumed (at least 1) and stores the transformed character in *wc; returns
 * 0 and leaves *wc untouched at the end of the text (n is 0), at a NUL
 * character, and at an invalid or incomplete sequence.
 */
WEXIL_EXPORT size_t wexil_mbstowc(wchar_t *wc, const char *s, size_t n, mbstate_t *ps,
                                  wctrans_t trans, locale_t loc) WEXIL_NOEXCEPT;

/*
 * Compares two texts character by character after the transform: 0 when
 * equal, else the difference of the first differing pair of characters (the
 * one of s1 minus the one of s2). A text that ends first compares less. The
 * order is that of transformed code points, not the locale's collation.
 */
WEXIL_EXPORT int wexil_mbscmp(const char *s1, size_t len1, const char *s2, size_t len2,
                              wctrans_t trans, locale_t loc) WEXIL_NOEXCEPT;

/*
 * First position in hay where needle matches (compared as wexil_mbscmp does,
 * over a window of needle_len bytes of hay), or NULL. An empty needle matches
 * at hay. The search ends at a NUL byte or an invalid sequence of hay. The
 * result points into hay and is valid as long as hay is.
 */
WEXIL_EXPORT const char *wexil_mbsstrstr(const char *hay, size_t hay_len, const char *needle,
                                         size_t needle_len, wctrans_t trans,
                                         locale_t loc) WEXIL_NOEXCEPT;

/*
 * New NUL-terminated copy of the first len bytes of src (or of the text up to
 * an earlier NUL) with every character transformed. The caller owns the copy
 * and releases it with wexil_free(). NULL on an invalid or incomplete
 * sequence, on a character the locale cannot encode, or when out of memory.
 * Note that the locale is the first argument here.
 */
WEXIL_EXPORT char *wexil_mbstrans(locale_t loc, const char *src, size_t len,
                                  wctrans_t trans) WEXIL_NOEXCEPT;

/* ---- Compressed text ---------------------------------------------------- */

/*
 * The deflate variants work on a raw DEFLATE stream, such as the content of a
 * compressed wexil_string after its 4-byte length (wexil_string.h). They
 * inflate it piece by piece through a block state and stop as soon as the
 * answer is known, so the text is never held whole. d is a libdeflate
 * decompressor; the streaming inflate keeps its own state in `state`, so d may
 * be NULL. A block state is used by one thread at a time and may be reused
 * for any number of calls. The results equal those of wexil_mbscmp and
 * wexil_mbsstrstr on the inflated text, whatever the piece size.
 */
struct libdeflate_decompressor;
struct libdeflate_block_state;

/*
 * New block state whose output window holds window bytes (it grows when a
 * stream needs more); NULL when out of memory. Release it with
 * wexil_deflate_state_destroy.
 */
WEXIL_EXPORT struct libdeflate_block_state *wexil_deflate_state_create(size_t window) WEXIL_NOEXCEPT;
/* Releases a block state; NULL does nothing. */
WEXIL_EXPORT void wexil_deflate_state_destroy(struct libdeflate_block_state *state) WEXIL_NOEXCEPT;

/*
 * Compares the text that the DEFLATE data in (in_len bytes) inflates to with
 * the plain text s2, as wexil_mbscmp(text, s2) does. -1 when the data is
 * damaged before the first difference or the state cannot grow, which cannot
 * be told apart from a text that compares less.
 */
WEXIL_EXPORT int wexil_deflate_mbscmp(struct libdeflate_decompressor *d, struct libdeflate_block_state *state,
                                      const char *in, size_t in_len, const char *s2, size_t s2_len,
                                      wctrans_t trans, locale_t loc) WEXIL_NOEXCEPT;

/*
 * 1 when needle occurs in the text that the DEFLATE data in inflates to, as
 * wexil_mbsstrstr would find it, else 0. 0 also for an empty needle or empty
 * input (unlike wexil_mbsstrstr), for data damaged before the match, and when
 * memory runs out.
 */
WEXIL_EXPORT int wexil_deflate_mbsstrstr(struct libdeflate_decompressor *d, struct libdeflate_block_state *state,
                                         const char *in, size_t in_len, const char *needle, size_t needle_len,
                                         wctrans_t trans, locale_t loc) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_LANG_H */
