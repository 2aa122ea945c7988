// Internal engine shared by the base64 and base64url families: one encoder
// and one decoder driven by an alphabet.
#pragma once

#include <cstddef>
#include <cstdint>

struct Base64Alphabet {
    char enc[64];
    // Value of every byte: 0..63 for alphabet characters, 0 for '=', 0xff for
    // bytes the decoder skips.
    uint8_t dec[256];
    // The same with '=' marked like the skipped bytes (0x80): a group of four
    // bytes that are all below 64 here is a plain group of the text.
    uint8_t strict[256];
};

extern const Base64Alphabet base64_std_alphabet;
extern const Base64Alphabet base64_url_alphabet;

size_t base64_engine_encode_s(const Base64Alphabet &abc, char *out, const void *src, size_t len,
                              size_t line_len) noexcept;
char *base64_engine_encode(const Base64Alphabet &abc, const void *src, size_t len, size_t *out_len) noexcept;
unsigned char *base64_engine_decode(const Base64Alphabet &abc, const char *src, size_t len,
                                    size_t *out_len) noexcept;

// Characters base64_encode() writes for len bytes in lines of line_len
// (newlines included, the NUL not); SIZE_MAX when that does not fit a size_t.
size_t base64_encoded_size(size_t len, size_t line_len) noexcept;
