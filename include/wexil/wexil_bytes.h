/*
 * Byte helpers: base64 and base64url (RFC 4648 alphabets, "=" padding),
 * substring search, byte equality and XXH64. None keeps state; all are
 * reentrant.
 *
 * Encoded text is written in lines: a newline (0x0A) after each 4-character
 * group that brings the line to line_len characters or more, and a final
 * newline after a non-empty last line. line_len 0 or SIZE_MAX writes no
 * newline at all. Decoders skip every byte outside their alphabet and "="
 * (newlines, spaces, the other alphabet's characters).
 */
#ifndef WEXIL_BYTES_H
#define WEXIL_BYTES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/*
 * Encodes len bytes of src into out and NUL-terminates it; returns the number
 * of characters written before the NUL. out has room for 4 * ceil(len / 3)
 * characters, their newlines and the NUL.
 */
WEXIL_EXPORT size_t base64_encode_s(char *out, const void *src, size_t len, size_t line_len) WEXIL_NOEXCEPT;
WEXIL_EXPORT size_t base64url_encode_s(char *out, const void *src, size_t len, size_t line_len) WEXIL_NOEXCEPT;

/*
 * Encodes src in lines of 72 characters into a new NUL-terminated text that
 * the caller frees with wexil_free(); its length without the NUL goes to
 * *out_len when out_len is not NULL. NULL when memory runs out.
 */
WEXIL_EXPORT char *base64_encode(const void *src, size_t len, size_t *out_len) WEXIL_NOEXCEPT;
WEXIL_EXPORT char *base64url_encode(const void *src, size_t len, size_t *out_len) WEXIL_NOEXCEPT;

/*
 * Decodes len characters of src into a new buffer (not NUL-terminated) that
 * the caller frees with wexil_free(), its length in *out_len (out_len must not
 * be NULL). Decoding stops after the first group that holds "=". NULL, with
 * *out_len untouched, when src is empty, when the number of alphabet
 * characters and "=" is 0 or not a multiple of 4, when a group holds more
 * than two "=", or when memory runs out.
 */
WEXIL_EXPORT unsigned char *base64_decode(const char *src, size_t len, size_t *out_len) WEXIL_NOEXCEPT;
WEXIL_EXPORT unsigned char *base64url_decode(const char *src, size_t len, size_t *out_len) WEXIL_NOEXCEPT;

/*
 * The first occurrence of needle in hay (as memmem(3)): a pointer into hay,
 * or NULL. An empty needle matches at hay. Reads no byte outside either buffer.
 */
WEXIL_EXPORT void *fast_memmem(const void *hay, size_t hay_len, const void *needle,
                               size_t needle_len) WEXIL_NOEXCEPT;

/*
 * Whether the len bytes at a and b are EQUAL (true) -- the opposite sense of
 * memcmp(3). True for len 0. Past the first byte the time taken does not
 * depend on where the buffers differ.
 */
WEXIL_EXPORT bool fast_memcmp(const void *a, const void *b, size_t len) WEXIL_NOEXCEPT;

/* XXH64 of the len bytes at data with seed 0. */
WEXIL_EXPORT uint64_t xxHash64(const void *data, size_t len) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_BYTES_H */
