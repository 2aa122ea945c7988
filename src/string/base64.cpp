// base64 (RFC 4648 section 4): the shared encoder and decoder and the
// standard-alphabet entry points.
#include "string/base64.hpp"

#include <cstdint>

#include "common.hpp"
#include "wexil/wexil_bytes.h"

namespace {

constexpr uint8_t BASE64_SKIP = 0xff;
constexpr uint8_t BASE64_NOT_PLAIN = 0x80;
constexpr size_t BASE64_LINE_LEN = 72;

constexpr Base64Alphabet make_alphabet(const char (&chars)[65]) {
    Base64Alphabet a{};
    for (int i = 0; i < 256; i++) {
        a.dec[i] = BASE64_SKIP;
        a.strict[i] = BASE64_NOT_PLAIN;
    }
    for (int i = 0; i < 64; i++) {
        a.enc[i] = chars[i];
        a.dec[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
        a.strict[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
    }
    a.dec[static_cast<uint8_t>('=')] = 0;
    return a;
}

} // namespace

constinit const Base64Alphabet base64_std_alphabet =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constinit const Base64Alphabet base64_url_alphabet =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

size_t base64_engine_encode_s(const Base64Alphabet &abc, char *out, const void *src, size_t len,
                              size_t line_len) noexcept {
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const bool breaks = line_len != 0 && line_len != SIZE_MAX;
    char *o = out;
    size_t line = 0;
    size_t i = 0;
    for (; len - i >= 3; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
        *o++ = abc.enc[v >> 18];
        *o++ = abc.enc[(v >> 12) & 63];
        *o++ = abc.enc[(v >> 6) & 63];
        *o++ = abc.enc[v & 63];
        line += 4;
        if (breaks && line >= line_len) {
            *o++ = '\n';
            line = 0;
        }
    }
    if (len - i > 0) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (len - i == 2) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        *o++ = abc.enc[v >> 18];
        *o++ = abc.enc[(v >> 12) & 63];
        *o++ = len - i == 2 ? abc.enc[(v >> 6) & 63] : '=';
        *o++ = '=';
        line += 4;
    }
    if (breaks && line > 0) *o++ = '\n';
    *o = '\0';
    return static_cast<size_t>(o - out);
}

size_t base64_encoded_size(size_t len, size_t line_len) noexcept {
    size_t groups = len / 3 + (len % 3 != 0);
    if (groups > SIZE_MAX / 4) return SIZE_MAX;
    size_t chars = groups * 4;
    if (line_len == 0 || line_len == SIZE_MAX) return chars;
    // A newline follows every ceil(line_len / 4) full groups, and a last
    // non-empty line gets one too.
    size_t per_line = line_len / 4 + (line_len % 4 != 0);
    size_t newlines = groups / per_line + (groups % per_line != 0);
    if (chars > SIZE_MAX - 1 - newlines) return SIZE_MAX;
    return chars + newlines;
}

char *base64_engine_encode(const Base64Alphabet &abc, const void *src, size_t len, size_t *out_len) noexcept {
    size_t need = base64_encoded_size(len, BASE64_LINE_LEN);
    if (need == SIZE_MAX) return nullptr;
    char *out = static_cast<char *>(wexil_malloc(need + 1));
    if (out == nullptr) return nullptr;
    size_t n = base64_engine_encode_s(abc, out, src, len, BASE64_LINE_LEN);
    if (out_len != nullptr) *out_len = n;
    return out;
}

unsigned char *base64_engine_decode(const Base64Alphabet &abc, const char *src, size_t len,
                                    size_t *out_len) noexcept {
    if (len == 0) return nullptr;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
    // Four counters, so the count is not one chain of dependent adds.
    size_t v0 = 0, v1 = 0, v2 = 0, v3 = 0, i = 0;
    for (; len - i >= 4; i += 4) {
        v0 += abc.dec[in[i]] != BASE64_SKIP;
        v1 += abc.dec[in[i + 1]] != BASE64_SKIP;
        v2 += abc.dec[in[i + 2]] != BASE64_SKIP;
        v3 += abc.dec[in[i + 3]] != BASE64_SKIP;
    }
    for (; i < len; i++) v0 += abc.dec[in[i]] != BASE64_SKIP;
    const size_t valid = v0 + v1 + v2 + v3;
    if (valid == 0 || valid % 4 != 0) return nullptr;

    unsigned char *out = static_cast<unsigned char *>(wexil_malloc(valid / 4 * 3));
    if (out == nullptr) return nullptr;
    unsigned char *o = out;

    // Plain groups (four alphabet characters, no '=') at the start of the
    // text, the whole of it when nothing is skipped, decode four bytes at a
    // time. The first byte that is not plain hands over to the general walk
    // below at a group boundary, with no value collected and no '=' seen:
    // exactly where the general walk would stand there.
    // Each plain group is four of the counted bytes, so they fit the buffer.
    i = 0;
    for (; len - i >= 4; i += 4) {
        const uint32_t a = abc.strict[in[i]], b = abc.strict[in[i + 1]], c = abc.strict[in[i + 2]],
                       d = abc.strict[in[i + 3]];
        if ((a | b | c | d) & BASE64_NOT_PLAIN) break;
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }

    uint8_t group[4];
    int have = 0;
    int pads = 0;
    for (; i < len; i++) {
        uint8_t v = abc.dec[in[i]];
        if (v == BASE64_SKIP) continue;
        pads += in[i] == '=';
        group[have++] = v;
        if (have < 4) continue;
        have = 0;
        uint8_t b0 = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
        uint8_t b1 = static_cast<uint8_t>(group[1] << 4 | group[2] >> 2);
        uint8_t b2 = static_cast<uint8_t>(group[2] << 6 | group[3]);
        if (pads > 2) {
            wexil_free(out);
            return nullptr;
        }
        *o++ = b0;
        if (pads < 2) *o++ = b1;
        if (pads < 1) *o++ = b2;
        // A padded group ends the encoded text.
        if (pads > 0) break;
    }
    *out_len = static_cast<size_t>(o - out);
    return out;
}

extern "C" WEXIL_EXPORT size_t base64_encode_s(char *out, const void *src, size_t len, size_t line_len) noexcept {
    return base64_engine_encode_s(base64_std_alphabet, out, src, len, line_len);
}

extern "C" WEXIL_EXPORT char *base64_encode(const void *src, size_t len, size_t *out_len) noexcept {
    return base64_engine_encode(base64_std_alphabet, src, len, out_len);
}

extern "C" WEXIL_EXPORT unsigned char *base64_decode(const char *src, size_t len, size_t *out_len) noexcept {
    return base64_engine_decode(base64_std_alphabet, src, len, out_len);
}
