/*
 * wexil_string: the library's byte string, and crc32c, the checksum it uses.
 *
 * Record layout (16 bytes, 8-aligned; the host may read it directly):
 *
 *   offset 0, uint64_t hdr: the header word, least significant bit first:
 *     bits 0-55   len: content length in bytes (CRC bytes not counted)
 *     bits 56-62  flags: WEXIL_STRING_CRC ... WEXIL_STRING_COMPRESS below,
 *                 flag value v is (hdr >> WEXIL_STRING_FLAGS_SHIFT) & v
 *     bit  63     parity: 1 when the number of one bits in len is odd
 *   offset 8: without WEXIL_STRING_MUTABLE the content starts here (emb) and
 *     runs past the end of the 16-byte record; with WEXIL_STRING_MUTABLE, p
 *     points to a separately allocated heap buffer holding the content.
 *
 * With WEXIL_STRING_CRC, 4 more bytes follow the content in the same buffer:
 * the CRC32C of the content (or a value the caller supplied), least
 * significant byte first, unaligned.
 *
 * Every reader checks the parity of len and stops the process on a mismatch:
 * a corrupted header is never read as a length. Prefer the accessor functions
 * to decoding hdr by hand.
 *
 * Ownership: a string from a wexil_string_create* function (and createf,
 * fread, dup) belongs to the caller, who releases it with wexil_string_free()
 * or hands it to a finalizer with wexil_string_auto_finalize(). A record built
 * in caller storage with wexil_string_init* belongs to that storage;
 * wexil_string_free() then releases only its heap buffer.
 *
 * Content pointers: for a WEXIL_STRING_MUTABLE string a content pointer stays
 * valid until the next wexil_string_replace*, _append or _truncate of that
 * string (any of which may move the buffer) or its free; for other strings it
 * stays valid as long as the record does.
 *
 * Strings are not synchronised: callers serialise access to one string.
 */
#ifndef WEXIL_STRING_H
#define WEXIL_STRING_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/* Flag values, as they appear in the flag byte (wexil_string_get_flags). */
#define WEXIL_STRING_CRC 0x01u           /* 4 CRC bytes follow the content */
#define WEXIL_STRING_FREEZE 0x02u        /* wexil_string_free leaves it alone */
#define WEXIL_STRING_MUTABLE 0x04u       /* content in heap buffer p, any length */
#define WEXIL_STRING_MUTABLE_FIXED 0x08u /* inline content, replaceable within len */
#define WEXIL_STRING_STATIC 0x10u        /* record in someone else's storage */
#define WEXIL_STRING_COMPRESS 0x20u      /* content is the compressed form */
#define WEXIL_STRING_PARITY 0x80u        /* not a flag: the length parity bit */

/* Header word fields. */
#define WEXIL_STRING_LEN_MASK UINT64_C(0x00FFFFFFFFFFFFFF)
#define WEXIL_STRING_LEN_BITS 56
#define WEXIL_STRING_FLAGS_SHIFT 56
#define WEXIL_STRING_FLAGS_MASK 0x7Fu /* after shifting by WEXIL_STRING_FLAGS_SHIFT */
#define WEXIL_STRING_PARITY_SHIFT 63
/* Largest content length a string can carry. */
#define WEXIL_STRING_MAX_LEN WEXIL_STRING_LEN_MASK

typedef struct wexil_string {
    uint64_t hdr;
    union {
        char emb[8];
        char *p;
    };
} wexil_string;

/* The finalizer that wexil_string_auto_finalize registers strings with. */
struct finalizer;

/* ---- Construction ------------------------------------------------------ */

/*
 * Builds a string in caller storage s (which needs 8 + len + 4 x CRC bytes
 * for inline content, 16 bytes with WEXIL_STRING_MUTABLE). src (len bytes) is
 * copied; null src zero-fills. Adds WEXIL_STRING_STATIC. Returns 0, or
 * WEXIL_EINVAL for flags containing WEXIL_STRING_COMPRESS or undefined bits,
 * for both mutable flags, for len > WEXIL_STRING_MAX_LEN, or for a null src
 * without either mutable flag; WEXIL_ENOMEM when the heap buffer cannot be
 * allocated. s is left unchanged on failure.
 */
WEXIL_EXPORT int wexil_string_init(wexil_string *s, const void *src, size_t len,
                                   unsigned flags) WEXIL_NOEXCEPT;
/* The same, adding WEXIL_STRING_CRC and storing crc as given. */
WEXIL_EXPORT int wexil_string_init_crc(wexil_string *s, const void *src, size_t len, uint32_t crc,
                                       unsigned flags) WEXIL_NOEXCEPT;

/*
 * New string with a copy of src (len bytes; null src zero-fills). Returns null
 * for flags containing WEXIL_STRING_STATIC or undefined bits, for
 * WEXIL_STRING_FREEZE with WEXIL_STRING_MUTABLE, for both mutable flags, for
 * len > WEXIL_STRING_MAX_LEN, or when memory runs out.
 * WEXIL_STRING_COMPRESS is accepted and only marks the content.
 */
WEXIL_EXPORT wexil_string *wexil_string_create(const void *src, size_t len, unsigned flags) WEXIL_NOEXCEPT;
/* The same, adding WEXIL_STRING_CRC and storing crc as given. */
WEXIL_EXPORT wexil_string *wexil_string_create_crc(const void *src, size_t len, unsigned flags,
                                                   uint32_t crc) WEXIL_NOEXCEPT;
/*
 * New inline string of the printf-style formatted text, its terminating NUL
 * included in the length. Null when formatting or allocation fails.
 */
WEXIL_EXPORT wexil_string *wexil_string_createf(const char *fmt, ...) WEXIL_NOEXCEPT WEXIL_PRINTF(1, 2);
/*
 * New inline string of at most size bytes read from stream; its length is the
 * number of bytes actually read (possibly 0). Of flags only WEXIL_STRING_CRC
 * (the CRC is computed over the bytes read) and WEXIL_STRING_COMPRESS are
 * kept. Memory grows with the bytes actually read, so a size taken from a
 * damaged file costs no more than the file holds. Null when size exceeds
 * WEXIL_STRING_MAX_LEN or memory runs out.
 */
WEXIL_EXPORT wexil_string *wexil_string_fread(FILE *stream, size_t size, unsigned flags) WEXIL_NOEXCEPT;
/*
 * New string with a copy of s's stored content (len bytes, not its CRC),
 * created with flags as wexil_string_create does; a CRC is recomputed.
 */
WEXIL_EXPORT wexil_string *wexil_string_dup(const wexil_string *s, unsigned flags) WEXIL_NOEXCEPT;

/* ---- Change ------------------------------------------------------------ */

/*
 * Shortens a WEXIL_STRING_MUTABLE string to new_len bytes (its CRC is
 * recomputed). WEXIL_ENOTSUP for other strings; WEXIL_EINVAL when new_len is
 * not below the current length.
 */
WEXIL_EXPORT int wexil_string_truncate(wexil_string *s, size_t new_len) WEXIL_NOEXCEPT;
/*
 * Appends n bytes (zeros for null src; src may lie in s's own content) to a
 * WEXIL_STRING_MUTABLE string and recomputes its CRC. WEXIL_ENOTSUP for other
 * strings, also when n is 0; WEXIL_EINVAL when the length would exceed
 * WEXIL_STRING_MAX_LEN; WEXIL_ENOMEM with s unchanged when memory runs out.
 */
WEXIL_EXPORT int wexil_string_append(wexil_string *s, const void *src, size_t n) WEXIL_NOEXCEPT;
/*
 * Replaces the content with len bytes of src (zeros for null src) and
 * recomputes the CRC. A WEXIL_STRING_MUTABLE string takes the new length; a
 * WEXIL_STRING_MUTABLE_FIXED string keeps its length and is zero-padded to it
 * (WEXIL_EINVAL when len exceeds it). WEXIL_ENOTSUP for other strings;
 * WEXIL_ENOMEM with s unchanged when memory runs out.
 */
WEXIL_EXPORT int wexil_string_replace(wexil_string *s, const void *src, size_t len) WEXIL_NOEXCEPT;
/*
 * The same, but stores crc as given behind the content (after the padding of
 * a fixed string). WEXIL_ENOTSUP for a string without WEXIL_STRING_CRC.
 */
WEXIL_EXPORT int wexil_string_replace_crc(wexil_string *s, const void *src, size_t len,
                                          uint32_t crc) WEXIL_NOEXCEPT;
/* Sets WEXIL_STRING_FREEZE: wexil_string_free ignores s from now on. */
WEXIL_EXPORT void wexil_string_freeze(wexil_string *s) WEXIL_NOEXCEPT;
/* Sets WEXIL_STRING_COMPRESS; marks the content only, converts nothing. */
WEXIL_EXPORT void wexil_string_set_compress(wexil_string *s) WEXIL_NOEXCEPT;
/* Stores crc behind the content when s has WEXIL_STRING_CRC, else nothing. */
WEXIL_EXPORT void wexil_string_set_crc(wexil_string *s, uint32_t crc) WEXIL_NOEXCEPT;
/*
 * Null or frozen: nothing. Otherwise frees the heap buffer of a mutable
 * string and then the record, unless it is WEXIL_STRING_STATIC: such a record
 * stays in its owner's storage with its header unchanged and its buffer
 * pointer null; the owner clears or rebuilds it before reading it again.
 * Freeing such a record twice is harmless.
 */
WEXIL_EXPORT void wexil_string_free(wexil_string *s) WEXIL_NOEXCEPT;
/* Registers s with fin, to be released by wexil_string_free when fin runs. */
WEXIL_EXPORT void wexil_string_auto_finalize(struct finalizer *fin, wexil_string *s) WEXIL_NOEXCEPT;

/* ---- Reading ----------------------------------------------------------- */

/* The whole flag byte, the parity bit included as WEXIL_STRING_PARITY. */
WEXIL_EXPORT unsigned wexil_string_get_flags(const wexil_string *s) WEXIL_NOEXCEPT;
/* The content length (CRC bytes not counted). */
WEXIL_EXPORT size_t wexil_string_get_len(const wexil_string *s) WEXIL_NOEXCEPT;
/*
 * Address of the content; *len_out (when not null) receives len + 4 for a
 * string with WEXIL_STRING_CRC (content and CRC together), else len.
 */
WEXIL_EXPORT const char *wexil_string_to_buf(const wexil_string *s, size_t *len_out) WEXIL_NOEXCEPT;
/* Address of the content; *len_out (required) receives len. */
WEXIL_EXPORT const char *wexil_string_to_str(const wexil_string *s, size_t *len_out) WEXIL_NOEXCEPT;
/*
 * Writable address of the content of a WEXIL_STRING_MUTABLE or
 * WEXIL_STRING_MUTABLE_FIXED string, *len_out (when not null) receiving len;
 * the CRC, if any, lies at the returned address + len. Null, with *len_out 0,
 * for other strings and for null s.
 */
WEXIL_EXPORT char *wexil_string_to_mstr(wexil_string *s, size_t *len_out) WEXIL_NOEXCEPT;

/*
 * Numeric conversions of the content (base 10 for the integers), up to the
 * first byte that ends the number; trailing bytes are ignored, and nothing
 * past len is read. *out is stored in every case. Returns 0, WEXIL_EINVAL
 * when the content does not begin with a number, WEXIL_ERANGE when the value
 * is out of range (*out then holds the clamped value of strtoll and kin).
 */
WEXIL_EXPORT int wexil_string_to_ll(const wexil_string *s, long long *out) WEXIL_NOEXCEPT;
WEXIL_EXPORT int wexil_string_to_ull(const wexil_string *s, unsigned long long *out) WEXIL_NOEXCEPT;
WEXIL_EXPORT int wexil_string_to_float(const wexil_string *s, float *out) WEXIL_NOEXCEPT;
WEXIL_EXPORT int wexil_string_to_double(const wexil_string *s, double *out) WEXIL_NOEXCEPT;
WEXIL_EXPORT int wexil_string_to_ldouble(const wexil_string *s, long double *out) WEXIL_NOEXCEPT;

/* The stored CRC, or 0 without WEXIL_STRING_CRC. */
WEXIL_EXPORT uint32_t wexil_string_get_crc(const wexil_string *s) WEXIL_NOEXCEPT;
/*
 * 1 when s has WEXIL_STRING_CRC and the stored CRC matches the content (a
 * compressed string with a CRC always gives 1), else 0.
 */
WEXIL_EXPORT int wexil_string_verify_crc(const wexil_string *s) WEXIL_NOEXCEPT;
/*
 * Negative, 0 or positive as a's text sorts before, equal to or after b's, in
 * unsigned byte order up to the first NUL or the end of the content,
 * whichever comes first. Compressed operands compare by their text.
 */
WEXIL_EXPORT int wexil_string_cmp(const wexil_string *a, const wexil_string *b) WEXIL_NOEXCEPT;
/* 1 when the content ends with the NUL-terminated suffix, else 0. */
WEXIL_EXPORT int wexil_string_endswith(const wexil_string *s, const char *suffix) WEXIL_NOEXCEPT;

/* ---- Compressed strings ------------------------------------------------ */

/*
 * The compressed form is the content of a string with WEXIL_STRING_COMPRESS:
 * bytes 0-3 hold the uncompressed length U (least significant byte first),
 * bytes 4 .. len - 1 the raw DEFLATE stream. With WEXIL_STRING_CRC the CRC
 * covers this whole stored form. A compressed string is "long" when
 * U > WEXIL_STRINGZ_LONG; a long operand is compared by streaming it through
 * a small window (never more than WEXIL_STRINGZ_LONG bytes of it at a time),
 * stopping at the first difference, instead of being decompressed whole.
 *
 * Every function here uses the calling thread's codec pair (wexil_worker.h)
 * and stops the process when the thread has none.
 *
 * Damaged content (a string marked compressed whose stream is broken, or
 * whose recorded U disagrees with its stream, as a corrupt file can make) is
 * never read out of bounds: wexil_string_decompress reports it, and the
 * comparison and suffix functions read such a string as the text the stream
 * yields before the damage, cut at U bytes.
 */
#define WEXIL_STRINGZ_LONG 65536u

/*
 * New inline string holding src (len bytes; null src is read as len zero
 * bytes) in the compressed form, or plain when the stream does not fit in len
 * bytes or len exceeds UINT32_MAX; wexil_string_get_flags tells which. Of
 * flags WEXIL_STRING_CRC and WEXIL_STRING_FREEZE are kept (and
 * WEXIL_STRING_COMPRESS is accepted); null for WEXIL_STRING_MUTABLE,
 * WEXIL_STRING_MUTABLE_FIXED, WEXIL_STRING_STATIC or undefined bits, and when
 * memory runs out. The result is immutable; release it with
 * wexil_string_free.
 */
WEXIL_EXPORT wexil_string *wexil_string_createz(const void *src, size_t len, unsigned flags) WEXIL_NOEXCEPT;
/*
 * Writes s's text to out, which holds wexil_string_getz_ulen(s) bytes: the
 * content of a plain string, the decompressed stream of a compressed one.
 * 0, or WEXIL_EINVAL when the stream is damaged or does not inflate to
 * exactly U bytes (out then holds unspecified bytes).
 */
WEXIL_EXPORT int wexil_string_decompress(const wexil_string *s, void *out) WEXIL_NOEXCEPT;
/* U for a compressed string (0 when its content is too short to hold U), else len. */
WEXIL_EXPORT size_t wexil_string_getz_ulen(const wexil_string *s) WEXIL_NOEXCEPT;
/*
 * U / (len - 4) for a compressed string (0.0 when it has no stream bytes),
 * else 1.0.
 */
WEXIL_EXPORT double wexil_string_getz_cratio(const wexil_string *s) WEXIL_NOEXCEPT;

/*
 * The comparison functions wexil_string_cmp dispatches to; each accepts any
 * pair of strings and has wexil_string_cmp's sense (the text of a compressed
 * operand is its decompressed text, up to the first NUL).
 *   _unz:    the stored contents as they are, compressed or not.
 *   _shortz: every compressed operand decompressed whole into a temporary.
 *   _alongz: a compressed a streamed against b, stopping at the first
 *            difference (b decompressed whole when compressed); as _shortz
 *            when a is not compressed.
 *   _blongz: the same with the roles swapped.
 */
WEXIL_EXPORT int wexil_string_cmp_unz(const wexil_string *a, const wexil_string *b) WEXIL_NOEXCEPT;
WEXIL_EXPORT int wexil_string_cmp_shortz(const wexil_string *a, const wexil_string *b) WEXIL_NOEXCEPT;
WEXIL_EXPORT int wexil_string_cmp_alongz(const wexil_string *a, const wexil_string *b) WEXIL_NOEXCEPT;
WEXIL_EXPORT int wexil_string_cmp_blongz(const wexil_string *a, const wexil_string *b) WEXIL_NOEXCEPT;

/* ---- Checksum ---------------------------------------------------------- */

/*
 * Standard CRC-32C (Castagnoli, reflected, as iSCSI): crc32c(0, buf, len) is
 * the checksum of buf; passing a result back as crc continues the
 * computation over following bytes. len 0 returns crc unchanged.
 */
WEXIL_EXPORT uint32_t crc32c(uint32_t crc, const void *buf, size_t len) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_STRING_H */
