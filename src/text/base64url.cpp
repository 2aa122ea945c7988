// base64url (RFC 4648 section 5): the URL- and filename-safe alphabet over the
// shared base64 engine.
#include "base/common.hpp"
#include "text/base64.hpp"
#include "wexil/wexil_bytes.h"

// Binds one alphabet to three C entry points that pass arguments and results through unchanged, so
// buffer sizes, failures and ownership follow the engine's rules.
extern "C" WEXIL_EXPORT size_t base64url_encode_s(char *out, const void *src, size_t len,
                                                  size_t line_len) noexcept {
    return base64_engine_encode_s(base64_url_alphabet, out, src, len, line_len);
}

extern "C" WEXIL_EXPORT char *base64url_encode(const void *src, size_t len, size_t *out_len) noexcept {
    return base64_engine_encode(base64_url_alphabet, src, len, out_len);
}

// Has to name the same alphabet as both encoders, or their output would not decode to the original
// bytes.
extern "C" WEXIL_EXPORT unsigned char *base64url_decode(const char *src, size_t len, size_t *out_len) noexcept {
    return base64_engine_decode(base64_url_alphabet, src, len, out_len);
}
