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
    // Nibble tables of the vector decoder. A byte c is an alphabet character
    // exactly when (lut_lo[c & 15] & lut_hi[c >> 4]) == 0; its value is then
    // c + offset[c >> 4], except for the one character per alphabet whose
    // high nibble it shares with characters of another offset (special),
    // which takes offset[special_slot] instead.
    uint8_t lut_lo[16];
    uint8_t lut_hi[16];
    int8_t offset[16];
    uint8_t special;
    uint8_t special_slot;
};

extern const Base64Alphabet base64_std_alphabet;
extern const Base64Alphabet base64_url_alphabet;

size_t base64_engine_encode_s(const Base64Alphabet &abc, char *out, const void *src, size_t len,
                              size_t line_len) noexcept;
char *base64_engine_encode(const Base64Alphabet &abc, const void *src, size_t len, size_t *out_len) noexcept;
unsigned char *base64_engine_decode(const Base64Alphabet &abc, const char *src, size_t len,
                                    size_t *out_len) noexcept;
// The same with the vector kernels below switched off (vector = false) or
// taken where the processor has them: for tests comparing the two.
unsigned char *base64_engine_decode_with(const Base64Alphabet &abc, const char *src, size_t len, size_t *out_len,
                                         bool vector) noexcept;

// The two passes of the decoder that look at every byte, as twins: the
// number of bytes that are alphabet characters or '=', and the plain groups
// at the start of the text (four alphabet characters each), decoded into out
// until the first 32-byte block that holds another byte; the latter returns
// the characters consumed, a multiple of 32, having written 3/4 as many bytes.
size_t base64_count_valid_portable(const Base64Alphabet &abc, const uint8_t *in, size_t len) noexcept;
#if defined(__x86_64__)
bool base64_have_avx2() noexcept;
size_t base64_count_valid_avx2(const Base64Alphabet &abc, const uint8_t *in, size_t len) noexcept;
size_t base64_decode_plain_avx2(const Base64Alphabet &abc, const uint8_t *in, size_t len, uint8_t *out) noexcept;
#endif

// Characters base64_encode() writes for len bytes in lines of line_len
// (newlines included, the NUL not); SIZE_MAX when that does not fit a size_t.
size_t base64_encoded_size(size_t len, size_t line_len) noexcept;
