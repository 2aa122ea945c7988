// Substring search in deflate-compressed text, with the results of
// wexil_mbsstrstr on the inflated text, stopping at the first match.
//
// Decompressed bytes are collected in a carry buffer. A start position is
// settled only once the needle's window and the whole character at it are in
// the buffer, so a match or a character split between pieces is seen exactly
// as in the plain text; the unsettled tail is carried into the next piece and
// searched as plain text when the stream ends.
#include <climits>

#include "base/common.hpp"
#include "deflate/deflate.hpp"
#include "text/mbscmp.hpp"
#include "text/mbstowc.hpp"

namespace {

struct deflate_mbsstrstr_ctx {
    wctrans_t trans;
    locale_t locale;
    mbstate_t scan;     // steps from one start position to the next
    char *carry;        // decompressed bytes from the first unsettled position on
    size_t carry_len;
    const char *needle;
    size_t needle_len;
    size_t settle;      // bytes needed behind a position to settle it
    bool found;
    bool done;          // answer known: found, or the text ended at a NUL or bad sequence
    bool failed;        // the carry buffer could not grow
};

// One start position of the plain search: 1 match, 0 step on, -1 the text ends.
int try_position(deflate_mbsstrstr_ctx *ctx, const char *p, size_t avail, size_t *step) {
    size_t w = wexil_min(avail, ctx->needle_len);
    if (mbscmp_scoped(p, w, ctx->needle, ctx->needle_len, ctx->trans, ctx->locale) == 0) return 1;
    wchar_t c = 0;
    *step = mbstowc_scoped(&c, p, avail, &ctx->scan, ctx->trans, ctx->locale);
    return c == 0 ? -1 : 0;
}

int cb_mbsstrstr(void *vctx, const char *buf, size_t off, size_t len) {
    auto *ctx = static_cast<deflate_mbsstrstr_ctx *>(vctx);
    size_t need = ctx->carry_len + len;
    if (wexil_sallocx(ctx->carry, 0) < need) {
        auto *grown = static_cast<char *>(wexil_realloc(ctx->carry, need));
        if (!grown) {
            ctx->failed = true;
            return 1;
        }
        ctx->carry = grown;
    }
    memcpy(ctx->carry + ctx->carry_len, buf + off, len);
    ctx->carry_len = need;

    size_t pos = 0;
    while (ctx->carry_len - pos >= ctx->settle) {
        size_t step = 0;
        int r = try_position(ctx, ctx->carry + pos, ctx->carry_len - pos, &step);
        if (r != 0) {
            ctx->found = r > 0;
            ctx->done = true;
            return 1;
        }
        pos += step;
    }
    memmove(ctx->carry, ctx->carry + pos, ctx->carry_len - pos);
    ctx->carry_len -= pos;
    return 0;
}

// The stream has ended: the carried tail is the rest of the text.
bool search_tail(deflate_mbsstrstr_ctx *ctx) {
    size_t pos = 0;
    for (;;) {
        size_t step = 0;
        int r = try_position(ctx, ctx->carry + pos, ctx->carry_len - pos, &step);
        if (r != 0) return r > 0;
        pos += step;
    }
}

} // namespace

extern "C" WEXIL_EXPORT int wexil_deflate_mbsstrstr(libdeflate_decompressor *d, libdeflate_block_state *state,
                                                    const char *in, size_t in_len, const char *needle,
                                                    size_t needle_len, wctrans_t trans, locale_t loc) noexcept {
    if (in_len == 0 || needle_len == 0) return 0;
    deflate_mbsstrstr_ctx ctx{};
    ctx.trans = trans;
    ctx.locale = loc;
    ctx.needle = needle;
    ctx.needle_len = needle_len;
    // MB_LEN_MAX bounds every character, so a settled position never sees a
    // character cut off by the end of the buffer.
    ctx.settle = wexil_max<size_t>(needle_len, MB_LEN_MAX);
    ctx.carry = static_cast<char *>(wexil_malloc(needle_len));
    if (!ctx.carry) return 0;

    LocaleScope scope(loc);
    bool ok = false;
    for (;;) {
        int result = 0;
        libdeflate_result rc = libdeflate_decompress_stream(d, state, in, in_len, cb_mbsstrstr, &ctx, &result);
        if (rc == LIBDEFLATE_SUCCESS) {
            ok = !ctx.failed;
            break;
        }
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && libdeflate_block_state_growbuf(state)) continue;
        break;
    }
    bool found = ok && (ctx.done ? ctx.found : search_tail(&ctx));
    wexil_free(ctx.carry);
    return found ? 1 : 0;
}
