// base64 and base64url decoding of arbitrary text, and the round trip of
// arbitrary bytes through both encoders and both decoders.
#include <cstring>
#include <string>

#include "base/common.hpp"
#include "fuzz_common.hpp"
#include "text/base64.hpp"
#include "wexil/wexil_bytes.h"

namespace {

struct Codec {
    size_t (*encode_s)(char *, const void *, size_t, size_t);
    char *(*encode)(const void *, size_t, size_t *);
    unsigned char *(*decode)(const char *, size_t, size_t *);
    const Base64Alphabet *alphabet;
};

const Codec CODECS[] = {
    {base64_encode_s, base64_encode, base64_decode, &base64_std_alphabet},
    {base64url_encode_s, base64url_encode, base64url_decode, &base64_url_alphabet},
};

size_t counted(const Codec &c, const uint8_t *data, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < size; i++) n += c.alphabet->dec[data[i]] != 0xff;
    return n;
}

void round_trip(const Codec &c, const uint8_t *data, size_t size, const char *text, size_t text_len) {
    size_t out_len = SIZE_MAX;
    unsigned char *back = c.decode(text, text_len, &out_len);
    if (size == 0) {
        // Nothing encodes to nothing, which does not decode.
        FUZZ_CHECK(back == nullptr && out_len == SIZE_MAX);
        return;
    }
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(out_len == size && memcmp(back, data, size) == 0);
    wexil_free(back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    for (const Codec &c : CODECS) {
        // Decoding outside text: at most three bytes per four counted characters,
        // and what comes out encodes and decodes back to itself.
        size_t out_len = SIZE_MAX;
        unsigned char *out = c.decode(text, size, &out_len);
        if (out) {
            FUZZ_CHECK(out_len <= counted(c, data, size) / 4 * 3);
            size_t enc_len = 0;
            char *enc = c.encode(out, out_len, &enc_len);
            FUZZ_CHECK(enc != nullptr);
            round_trip(c, out, out_len, enc, enc_len);
            wexil_free(enc);
            wexil_free(out);
        } else {
            FUZZ_CHECK(out_len == SIZE_MAX);
        }

        // Arbitrary bytes through the allocating encoder (72-character lines)
        // and through the caller-buffer one with a line length from the input.
        size_t enc_len = SIZE_MAX;
        char *enc = c.encode(data, size, &enc_len);
        FUZZ_CHECK(enc != nullptr);
        FUZZ_CHECK(enc_len == base64_encoded_size(size, 72) && strlen(enc) == enc_len);
        round_trip(c, data, size, enc, enc_len);
        wexil_free(enc);

        size_t line_len = size ? data[0] : 0;
        size_t room = base64_encoded_size(size, line_len) + 1;
        std::string buf(room + 16, '\x5a');
        size_t n = c.encode_s(buf.data(), data, size, line_len);
        FUZZ_CHECK(n + 1 == room && buf[n] == '\0' && buf[n + 1] == '\x5a');
        round_trip(c, data, size, buf.data(), n);
    }
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    const std::string inputs[] = {
        "f", "fo", "foo", "foob", "fooba", "foobar",
        std::string("\xfb\xff\xfe\x00\x3e\x3f", 6),
        std::string(54, 'x'),
        std::string(55, 'y'),
    };
    int k = 0;
    for (const std::string &in : inputs) {
        for (const Codec &c : CODECS) {
            size_t len = 0;
            char *enc = c.encode(in.data(), in.size(), &len);
            FUZZ_CHECK(enc != nullptr);
            sink.add(("encoded_" + std::to_string(k++)).c_str(), enc, len);
            wexil_free(enc);
        }
    }
    // Text a decoder must skip or refuse.
    sink.add("spaced", "Z g = =\n");
    sink.add("padded_twice", "Zg==Zg==");
    sink.add("three_pads", "Z===");
}
