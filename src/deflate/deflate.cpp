// Streaming side of the codec layer: block states with their output window,
// piecewise inflation through a callback, and comparison against compressed
// text. Built on zlib's raw inflate, which keeps its own 32 KiB history, so the
// window here only bounds how much output is handed out at a time.
#include "deflate/deflate.hpp"

#include <climits>

#include <zlib.h>

#include "base/common.hpp"

namespace {

voidpf z_alloc(voidpf, uInt items, uInt size) {
    // Both factors are 32-bit, so the product cannot overflow size_t.
    return wexil_malloc(static_cast<size_t>(items) * size);
}

void z_free(voidpf, voidpf p) { wexil_free(p); }

// Gives the state a reset inflate stream over `in`; false when zlib cannot get
// its memory.
bool stream_start(libdeflate_block_state *state, const void *in, size_t in_len) {
    auto *zs = static_cast<z_stream *>(state->zs);
    if (!zs) {
        zs = static_cast<z_stream *>(wexil_calloc(1, sizeof(z_stream)));
        if (!zs) return false;
        zs->zalloc = z_alloc;
        zs->zfree = z_free;
        if (inflateInit2(zs, -MAX_WBITS) != Z_OK) {
            wexil_free(zs);
            return false;
        }
        state->zs = zs;
    } else if (inflateReset(zs) != Z_OK) {
        return false;
    }
    // zlib only reads through next_in; the cast drops const for its interface.
    zs->next_in = static_cast<Bytef *>(const_cast<void *>(in));
    zs->avail_in = 0;
    state->in = in;
    state->in_len = in_len;
    state->active = 1;
    return true;
}

void stream_finish(libdeflate_block_state *state) {
    state->active = 0;
    state->in = nullptr;
    state->in_len = 0;
}

struct memcmp_ctx {
    const unsigned char *s2;
    size_t s2_len;
    size_t pos;
};

int cb_memcmp(void *vctx, const char *buf, size_t off, size_t len) {
    auto *ctx = static_cast<memcmp_ctx *>(vctx);
    size_t n = wexil_min(len, ctx->s2_len - ctx->pos);
    int c = n ? memcmp(buf + off, ctx->s2 + ctx->pos, n) : 0;
    if (c) return c < 0 ? -1 : 1;
    ctx->pos += n;
    return n < len ? 1 : 0; // the text goes on past s2
}

} // namespace

void libdeflate_layer_init() noexcept {
    libdeflate_set_memory_allocator(wexil_malloc, wexil_free);
}

libdeflate_block_state libdeflate_block_state_init(size_t window) noexcept {
    libdeflate_block_state state{};
    if (window) {
        state.buf = static_cast<char *>(wexil_malloc(window));
        if (state.buf) state.buf_size = window;
    }
    return state;
}

bool libdeflate_block_state_growbuf(libdeflate_block_state *state) noexcept {
    if (state->buf_size >= LIBDEFLATE_BLOCK_STATE_MAX) return false;
    size_t size = state->buf_size ? wexil_min(state->buf_size * 2, LIBDEFLATE_BLOCK_STATE_MAX) : 4096;
    auto *buf = static_cast<char *>(wexil_realloc(state->buf, size));
    if (!buf) return false;
    state->buf = buf;
    state->buf_size = size;
    return true;
}

void libdeflate_block_state_deinit(libdeflate_block_state *state) noexcept {
    if (state->zs) {
        inflateEnd(static_cast<z_stream *>(state->zs));
        wexil_free(state->zs);
    }
    wexil_free(state->buf);
    *state = libdeflate_block_state{};
}

libdeflate_result libdeflate_decompress_stream(libdeflate_decompressor *, libdeflate_block_state *state,
                                               const void *in, size_t in_len,
                                               libdeflate_stream_cb cb, void *ctx,
                                               int *result) noexcept {
    *result = 0;
    // Resume only the very stream that was interrupted; anything else starts over.
    if (!state->active || state->in != in || state->in_len != in_len) {
        if (!stream_start(state, in, in_len)) {
            stream_finish(state);
            return LIBDEFLATE_BAD_DATA;
        }
    }
    if (!state->buf || !state->buf_size) return LIBDEFLATE_INSUFFICIENT_SPACE;

    auto *zs = static_cast<z_stream *>(state->zs);
    const auto *base = static_cast<const Bytef *>(in);
    for (;;) {
        if (state->buf_off >= state->buf_size) state->buf_off = 0;
        size_t remaining = in_len - static_cast<size_t>(zs->next_in - base);
        zs->avail_in = static_cast<uInt>(wexil_min<size_t>(remaining, UINT_MAX));
        size_t room = wexil_min<size_t>(state->buf_size - state->buf_off, UINT_MAX);
        zs->next_out = reinterpret_cast<Bytef *>(state->buf + state->buf_off);
        zs->avail_out = static_cast<uInt>(room);

        int rc = inflate(zs, Z_NO_FLUSH);
        size_t produced = room - zs->avail_out;
        if (produced) {
            size_t off = state->buf_off;
            state->buf_off += produced;
            int r = cb(ctx, state->buf, off, produced);
            if (r) {
                *result = r;
                stream_finish(state);
                return LIBDEFLATE_SUCCESS;
            }
        }
        if (rc == Z_STREAM_END) {
            stream_finish(state);
            return LIBDEFLATE_SUCCESS;
        }
        // Z_BUF_ERROR without output means the input ran out before the end.
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && !produced)) {
            stream_finish(state);
            return LIBDEFLATE_BAD_DATA;
        }
    }
}

int libdeflate_memcmp(libdeflate_decompressor *d, libdeflate_block_state *state, const void *in,
                      size_t in_len, const void *s2, size_t s2_len) noexcept {
    memcmp_ctx ctx{static_cast<const unsigned char *>(s2), s2_len, 0};
    int result = 0;
    for (;;) {
        libdeflate_result rc = libdeflate_decompress_stream(d, state, in, in_len, cb_memcmp, &ctx, &result);
        if (rc == LIBDEFLATE_SUCCESS) break;
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && libdeflate_block_state_growbuf(state)) continue;
        stream_finish(state);
        return -1;
    }
    if (result) return result;
    return ctx.pos < s2_len ? -1 : 0;
}
