// Internals of the string object shared with the modules built on it (the
// compressed forms, fields, dumps): header word helpers, the checked length,
// the content address and the unexported building blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_string.h"

constexpr uint64_t STRING_LEN_MASK = WEXIL_STRING_LEN_MASK;
constexpr uint64_t STRING_PARITY_BIT = uint64_t{1} << WEXIL_STRING_PARITY_SHIFT;
// Every flag a string can carry; anything else in a flags argument is refused.
constexpr unsigned STRING_VALID_FLAGS = WEXIL_STRING_CRC | WEXIL_STRING_FREEZE | WEXIL_STRING_MUTABLE |
                                        WEXIL_STRING_MUTABLE_FIXED | WEXIL_STRING_STATIC |
                                        WEXIL_STRING_COMPRESS;
constexpr size_t STRING_CRC_SIZE = 4;

static inline unsigned string_hdr_flags(uint64_t hdr) {
    return static_cast<unsigned>(hdr >> WEXIL_STRING_FLAGS_SHIFT) & WEXIL_STRING_FLAGS_MASK;
}
static inline unsigned string_flags(const wexil_string *s) { return string_hdr_flags(s->hdr); }
static inline bool string_has(const wexil_string *s, unsigned flag) { return (string_flags(s) & flag) != 0; }
static inline size_t string_crc_size(unsigned flags) { return (flags & WEXIL_STRING_CRC) ? STRING_CRC_SIZE : 0; }

// Header word for len (< 2^56) and flags, with the parity of len.
static inline uint64_t string_make_hdr(uint64_t len, unsigned flags) {
    return len | (uint64_t{flags & WEXIL_STRING_FLAGS_MASK} << WEXIL_STRING_FLAGS_SHIFT) |
           (uint64_t(__builtin_parityll(len)) << WEXIL_STRING_PARITY_SHIFT);
}

[[noreturn]] void string_parity_panic(const wexil_string *s) noexcept;

// The content length after the parity check: a corrupted header stops the
// process instead of being used as a length.
static inline size_t string_checked_len(const wexil_string *s) {
    uint64_t h = s->hdr;
    if (__builtin_expect(__builtin_parityll(h & (STRING_LEN_MASK | STRING_PARITY_BIT)), 0))
        string_parity_panic(s);
    return static_cast<size_t>(h & STRING_LEN_MASK);
}

// Inline content starts at emb and runs past the record, so it is addressed
// from the record rather than through the 8-byte array.
static inline char *string_content(const wexil_string *s) {
    if (string_has(s, WEXIL_STRING_MUTABLE)) return s->p;
    return reinterpret_cast<char *>(const_cast<wexil_string *>(s)) + offsetof(wexil_string, emb);
}

// Bytes a library-allocated inline string of this content size occupies.
static inline size_t string_inline_alloc_size(size_t len, unsigned flags) {
    size_t body = len + string_crc_size(flags);
    return offsetof(wexil_string, emb) + (body < 8 ? 8 : body);
}

// Writes the header and the content (zeros for null src) into a record whose
// content storage already exists (p allocated for a mutable string), then the
// CRC of the content when flags has WEXIL_STRING_CRC.
void set_string(wexil_string *s, const void *src, size_t len, unsigned flags) noexcept;
// The same, storing crc as given instead of computing it.
void set_string_crc(wexil_string *s, const void *src, size_t len, uint32_t crc, unsigned flags) noexcept;
// Replaces the content of a mutable or fixed string without touching the CRC
// bytes: 0, WEXIL_ENOTSUP, WEXIL_EINVAL or WEXIL_ENOMEM.
int replace_str(wexil_string *s, const void *src, size_t len) noexcept;

// Comparison of two uncompressed contents: unsigned bytes up to the first NUL
// or the end of the content. The compressed-string module uses it for the
// plain entry of its dispatch table.
int string_cmp_plain(const wexil_string *a, const wexil_string *b) noexcept;

// Compressed operands. The compressed-string module defines these; the weak
// definitions in string.cpp stand in until it is linked and treat the
// stored bytes as opaque (a byte-order compare; no suffix is ever found).
// Both are called after the parity checks.
int stringz_cmp(const wexil_string *a, const wexil_string *b) noexcept;
int stringz_endswith(const wexil_string *s, const char *suffix, size_t suffix_len) noexcept;
