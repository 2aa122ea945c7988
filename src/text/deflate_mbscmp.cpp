// Comparison of deflate-compressed text with plain text, character by
// character as wexil_mbscmp does, inflating only up to the first difference.
//
// A character may be split between two pieces of output: its first bytes are
// held in the conversion state and the comparison waits for the next piece,
// so the result never depends on where the pieces end.
#include <cstdint>

#include "base/common.hpp"
#include "deflate/deflate.hpp"
#include "text/mbstowc.hpp"

namespace {

struct deflate_mbscmp_ctx {
    wctrans_t trans;
    locale_t locale;
    mbstate_t ps1; // the decompressed text
    mbstate_t ps2; // s2
    const char *s2;
    size_t s2_len;
    int result;
    bool done;
};

int32_t char_diff(wchar_t c1, wchar_t c2) {
    return static_cast<int32_t>(static_cast<uint32_t>(c1) - static_cast<uint32_t>(c2));
}

// The decompressed text has ended: what is left is s2's next character.
int finish(deflate_mbscmp_ctx *ctx, wchar_t c1) {
    wchar_t c2 = 0;
    mbstowc_scoped(&c2, ctx->s2, ctx->s2_len, &ctx->ps2, ctx->trans, ctx->locale);
    ctx->result = char_diff(c1, c2);
    ctx->done = true;
    return 1;
}

int cb_mbscmp(void *vctx, const char *buf, size_t off, size_t len) {
    auto *ctx = static_cast<deflate_mbscmp_ctx *>(vctx);
    const char *p = buf + off;
    while (len > 0) {
        wchar_t c;
        size_t r = mbrtowc(&c, p, len, &ctx->ps1);
        // The rest of the piece began a character; the next piece ends it.
        if (r == static_cast<size_t>(-2)) return 0;
        if (r == 0 || r == static_cast<size_t>(-1)) return finish(ctx, 0);
        wchar_t c1 = ctx->trans ? static_cast<wchar_t>(towctrans_l(static_cast<wint_t>(c), ctx->trans, ctx->locale))
                                : c;
        if (c1 == 0) return finish(ctx, 0);
        wchar_t c2 = 0;
        size_t r2 = mbstowc_scoped(&c2, ctx->s2, ctx->s2_len, &ctx->ps2, ctx->trans, ctx->locale);
        if (c1 != c2) {
            ctx->result = char_diff(c1, c2);
            ctx->done = true;
            return 1;
        }
        p += r;
        len -= r;
        ctx->s2 += r2;
        ctx->s2_len -= r2;
    }
    return 0;
}

} // namespace

extern "C" WEXIL_EXPORT int wexil_deflate_mbscmp(libdeflate_decompressor *d, libdeflate_block_state *state,
                                                 const char *in, size_t in_len, const char *s2, size_t s2_len,
                                                 wctrans_t trans, locale_t loc) noexcept {
    deflate_mbscmp_ctx ctx{};
    ctx.trans = trans;
    ctx.locale = loc;
    ctx.s2 = s2;
    ctx.s2_len = s2_len;

    // One locale switch for the whole stream, not one per piece.
    LocaleScope scope(loc);
    for (;;) {
        int result = 0;
        libdeflate_result rc = libdeflate_decompress_stream(d, state, in, in_len, cb_mbscmp, &ctx, &result);
        if (rc == LIBDEFLATE_SUCCESS) break;
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && libdeflate_block_state_growbuf(state)) continue;
        return -1;
    }
    if (!ctx.done) finish(&ctx, 0); // the stream ended (a split last character is incomplete)
    return ctx.result;
}
