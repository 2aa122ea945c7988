/*
 * Approximate string search: bitwise Hamming distances and Levenshtein edit
 * distances of short texts.
 *
 * The Levenshtein functions work on texts shorter than 40 bytes and return 255
 * when a distance cannot be computed (a text of 40 bytes or more, or one with
 * an unreadable character); 255 is also a real distance in principle, so the
 * two cannot be told apart. Nothing here allocates or keeps a pointer to its
 * arguments; every function is reentrant.
 */
#ifndef WEXIL_STRSEARCH_H
#define WEXIL_STRSEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_export.h"
#include "wexil_lang.h"

WEXIL_BEGIN_DECLS

#define STRSEARCH_WNEEDLE_CAP 40

/*
 * A needle prepared once as transformed wide characters (168 bytes: buf at 0,
 * len at 160). Filled by strsearch_make_wneedle(); the caller owns it.
 */
struct strsearch_wneedle {
    wchar_t buf[STRSEARCH_WNEEDLE_CAP]; /* the characters, then a 0 */
    size_t len;                         /* characters in buf, at most 39 */
};

/* Number of differing bits between the first n bytes of a and of b. */
WEXIL_EXPORT unsigned int strsearch_hamming(const char *a, const char *b, size_t n) WEXIL_NOEXCEPT;

/*
 * Number of differing bits between the ASCII bytes of the first mbs_len bytes
 * of mbs (multibyte characters are skipped), cut or zero-padded to n bytes,
 * and the first n bytes of t. Any n is fine; no memory is allocated.
 */
WEXIL_EXPORT unsigned int strsearch_hamming_mbs(const char *mbs, size_t mbs_len, const char *t,
                                                size_t n) WEXIL_NOEXCEPT;

/*
 * Prepares *wneedle from the first needle_len bytes of needle, each character
 * passed through trans under loc; reading stops early at a NUL, an invalid or
 * an incomplete sequence. Returns 0, WEXIL_EINVAL when needle_len is 0, or
 * WEXIL_ENOBUFS when needle_len is 40 or more (*wneedle is then untouched).
 */
WEXIL_EXPORT int strsearch_make_wneedle(struct strsearch_wneedle *wneedle, locale_t loc,
                                        wctrans_t trans, const char *needle,
                                        size_t needle_len) WEXIL_NOEXCEPT;

/* Edit distance of two byte strings; 255 when either is 40 bytes or longer. */
WEXIL_EXPORT uint8_t strsearch_levenshtein_u8(const char *s, size_t s_len, const char *t,
                                              size_t t_len) WEXIL_NOEXCEPT;

/*
 * Edit distance in characters between the multibyte text s (each character
 * passed through trans under loc) and a needle prepared with the same loc and
 * trans. 255 when s is 40 bytes or longer, holds an unreadable character, or
 * the needle record is not one strsearch_make_wneedle() could have made.
 */
WEXIL_EXPORT uint8_t strsearch_levenshtein_mbs(locale_t loc, wctrans_t trans, const char *s,
                                               size_t s_len,
                                               const struct strsearch_wneedle *wneedle) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_STRSEARCH_H */
