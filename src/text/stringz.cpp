// Compressed strings: the compressing constructor, decompression, the length
// and ratio queries, the comparison table and its four comparisons, and the
// suffix test on compressed content. All of it runs on this thread's codec
// pair (worker_ctx).
//
// Compressed content may come from a dump, so nothing here trusts the stored
// U: a text is never taken to be longer than its stream can possibly inflate
// to, and a damaged stream reads as the text it yields before the damage.
#include "text/stringz.hpp"

#include "base/common.hpp"
#include "deflate/deflate.hpp"
#include "text/string.hpp"
#include "deflate/worker_ctx.hpp"

namespace {

constexpr size_t STRINGZ_HDR_SIZE = 4;
constexpr size_t STRINGZ_WINDOW = WEXIL_STRINGZ_LONG;
// Comparisons mostly end early, and the first piece is inflated whole before
// the first byte can be compared: small pieces make an early difference cheap
// (about 20 times faster than with 64 KiB pieces) for a few percent on texts
// that are read to the end.
constexpr size_t STRINGZ_CMP_WINDOW = 4096;
// Largest text decompressed whole into a buffer sized up front.
constexpr size_t INFLATE_ONESHOT_MAX = size_t{1} << 20;
// DEFLATE's densest code spends 2 bits on a 258-byte match (1-bit
// literal/length and distance codes), so no stream inflates to more than 1032
// bytes per stream byte.
constexpr size_t DEFLATE_MAX_RATIO = 1032;
constexpr unsigned CREATEZ_REFUSED =
    WEXIL_STRING_MUTABLE | WEXIL_STRING_MUTABLE_FIXED | WEXIL_STRING_STATIC | ~STRING_VALID_FLAGS;

static_assert(STRINGZ_IDX_A_Z == 1 && STRINGZ_IDX_B_GE_A == 16, "index bits as the table is written");

template <unsigned I = 0>
constexpr bool table_follows_rule() {
    if constexpr (I == 32) {
        return true;
    } else {
        return wexil_string_cmp_fn[I] == stringz_cmp_rule(I) && table_follows_rule<I + 1>();
    }
}
static_assert(table_follows_rule(), "wexil_string_cmp_fn disagrees with its rule");

inline void need_codec() {
    // A host thread that never called worker_ctx_init has no pair.
    wexil_assert(compressor && decompressor);
}

// The stored form of a compressed string, with its recorded U and the most
// text its stream could produce.
struct ZForm {
    const char *stream;
    size_t stream_len;
    size_t ulen; // as recorded
    size_t cap;  // bytes of text that are ever read from the stream
};

ZForm zform(const wexil_string *s, size_t len) {
    const char *c = string_content(s);
    if (len < STRINGZ_HDR_SIZE) return ZForm{c, 0, 0, 0};
    size_t z = len - STRINGZ_HDR_SIZE;
    size_t u = load_le32(c);
    size_t most = z > SIZE_MAX / DEFLATE_MAX_RATIO - 1 ? SIZE_MAX : (z + 1) * DEFLATE_MAX_RATIO;
    return ZForm{c + STRINGZ_HDR_SIZE, z, u, wexil_min(u, most)};
}

// The bytes an operand's text is read from. The text itself ends at the first
// NUL or at the end of the bytes; the comparisons apply that as they go, so
// that a long plain operand is never scanned further than the comparison
// needs.
struct Text {
    const char *p;
    size_t len;
    char *owned; // temporary to free, or null
};

Text plain_text(const wexil_string *s, size_t len) { return Text{string_content(s), len, nullptr}; }

// Whether a text continues at byte i, all bytes before it being part of it.
inline bool continues(const Text &t, size_t i) { return i < t.len && t.p[i] != 0; }

struct CopyCtx {
    char *out;
    size_t size; // bytes out holds, besides room for a terminating NUL
    size_t cap;
    size_t got;
};

int cb_copy(void *vctx, const char *buf, size_t off, size_t len) {
    auto *ctx = static_cast<CopyCtx *>(vctx);
    size_t n = wexil_min(len, ctx->cap - ctx->got);
    if (ctx->got + n > ctx->size) {
        size_t size = wexil_min(ctx->cap, wexil_max(ctx->size * 2, ctx->got + n));
        auto *grown = static_cast<char *>(wexil_realloc(ctx->out, size + 1));
        if (!grown) return 1; // the text is what fitted
        ctx->out = grown;
        ctx->size = size;
    }
    memcpy(ctx->out + ctx->got, buf + off, n);
    ctx->got += n;
    return ctx->got == ctx->cap ? 1 : 0;
}

// Runs a stream through cb, growing the window when it has none. The callers
// read every outcome the same way: the text ends where delivery stopped.
void stream_through(const ZForm &z, libdeflate_block_state *state, libdeflate_stream_cb cb, void *ctx) {
    for (;;) {
        int result = 0;
        libdeflate_result rc =
            libdeflate_decompress_stream(decompressor, state, z.stream, z.stream_len, cb, ctx, &result);
        if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && libdeflate_block_state_growbuf(state)) continue;
        return;
    }
}

// Whole decompression into a NUL-terminated temporary. Up to
// INFLATE_ONESHOT_MAX the buffer is sized from the (bounded) U and filled in
// one call; beyond it, and when the one-shot decoder fails (it cannot say how
// far damaged data got), the text is inflated piecewise into a buffer that
// grows with the bytes that actually arrive, so a large U from a damaged file
// costs no more memory than its stream really yields. When memory runs out
// the text reads as what fitted.
Text inflate_text(const ZForm &z) {
    Text t{"", 0, nullptr};
    if (z.cap == 0) return t;
    size_t first = wexil_min(z.cap, INFLATE_ONESHOT_MAX);
    char *buf = static_cast<char *>(wexil_malloc(first + 1));
    if (!buf) return t;
    size_t got = 0;
    if (z.cap > INFLATE_ONESHOT_MAX ||
        libdeflate_decompress(decompressor, z.stream, z.stream_len, buf, z.cap, &got) != LIBDEFLATE_SUCCESS) {
        CopyCtx ctx{buf, first, z.cap, 0};
        libdeflate_block_state state = libdeflate_block_state_init(STRINGZ_WINDOW);
        stream_through(z, &state, cb_copy, &ctx);
        libdeflate_block_state_deinit(&state);
        buf = ctx.out;
        got = ctx.got;
    }
    buf[got] = '\0';
    return Text{buf, got, buf};
}

Text operand_text(const wexil_string *s) {
    size_t len = string_checked_len(s);
    if (!string_has(s, WEXIL_STRING_COMPRESS)) return plain_text(s, len);
    return inflate_text(zform(s, len));
}

// strcmp over the two texts, reading no further than the shorter operand's
// bytes and one byte past them.
int text_cmp(const Text &a, const Text &b) {
    size_t m = wexil_min(a.len, b.len);
    size_t n = strnlen(a.p, m);
    int r = memcmp(a.p, b.p, n);
    if (r) return r < 0 ? -1 : 1;
    // Equal up to n, where a's text or the shorter operand ends.
    return int(continues(a, n)) - int(continues(b, n));
}

// Streaming comparison of a compressed text with a text held whole.
struct StreamCmpCtx {
    Text b;
    size_t pos;     // bytes of b matched so far
    size_t left;    // bytes a's text may still have (its cap)
    int result;
    bool done;
};

int cb_stream_cmp(void *vctx, const char *buf, size_t off, size_t len) {
    auto *ctx = static_cast<StreamCmpCtx *>(vctx);
    const char *piece = buf + off;
    size_t n = wexil_min(len, ctx->left);
    bool ends = n == ctx->left;
    if (const void *nul = memchr(piece, 0, n)) {
        n = static_cast<size_t>(static_cast<const char *>(nul) - piece);
        ends = true;
    }
    // A NUL in b meets a non-NUL byte of a there, so memcmp alone orders
    // b's text ending before a's.
    size_t m = wexil_min(n, ctx->b.len - ctx->pos);
    int r = m ? memcmp(piece, ctx->b.p + ctx->pos, m) : 0;
    ctx->pos += m;
    ctx->left -= n;
    if (r || m < n) {
        // A difference, or a's text runs on past the end of b's bytes.
        ctx->result = r < 0 ? -1 : 1;
        ctx->done = true;
        return 1;
    }
    if (ends) {
        ctx->done = true;
        ctx->result = continues(ctx->b, ctx->pos) ? -1 : 0;
        return 1;
    }
    return 0;
}

int cmp_streamed(const wexil_string *a, const wexil_string *b) {
    Text tb = operand_text(b);
    ZForm za = zform(a, string_checked_len(a));
    StreamCmpCtx ctx{tb, 0, za.cap, 0, false};
    if (za.cap > 0) {
        libdeflate_block_state state = libdeflate_block_state_init(STRINGZ_CMP_WINDOW);
        stream_through(za, &state, cb_stream_cmp, &ctx);
        libdeflate_block_state_deinit(&state);
    }
    // Not done: a's text ended with its stream, at damage, or when no window
    // could be had.
    int r = ctx.done ? ctx.result : (continues(tb, ctx.pos) ? -1 : 0);
    wexil_free(tb.owned);
    return r;
}

// Suffix test on a stream: keeps the last bytes of the text seen so far.
struct TailCtx {
    char *tail;
    size_t want;
    size_t have;
    size_t left;
};

int cb_tail(void *vctx, const char *buf, size_t off, size_t len) {
    auto *ctx = static_cast<TailCtx *>(vctx);
    size_t n = wexil_min(len, ctx->left);
    const char *piece = buf + off;
    if (n >= ctx->want) {
        memcpy(ctx->tail, piece + n - ctx->want, ctx->want);
        ctx->have = ctx->want;
    } else {
        size_t keep = wexil_min(ctx->have, ctx->want - n);
        memmove(ctx->tail, ctx->tail + ctx->have - keep, keep);
        memcpy(ctx->tail + keep, piece, n);
        ctx->have = keep + n;
    }
    ctx->left -= n;
    return ctx->left == 0 ? 1 : 0;
}

} // namespace

unsigned stringz_cmp_index(const wexil_string *a, const wexil_string *b) noexcept {
    unsigned idx = 0;
    size_t ua = wexil_string_getz_ulen(a), ub = wexil_string_getz_ulen(b);
    if (string_has(a, WEXIL_STRING_COMPRESS)) idx |= STRINGZ_IDX_A_Z;
    if (string_has(b, WEXIL_STRING_COMPRESS)) idx |= STRINGZ_IDX_B_Z;
    if (ua > WEXIL_STRINGZ_LONG) idx |= STRINGZ_IDX_A_LONG;
    if (ub > WEXIL_STRINGZ_LONG) idx |= STRINGZ_IDX_B_LONG;
    if (ub >= ua) idx |= STRINGZ_IDX_B_GE_A;
    return idx;
}

// The plug-ins the string object calls for compressed operands.
int stringz_cmp(const wexil_string *a, const wexil_string *b) noexcept {
    return wexil_string_cmp_fn[stringz_cmp_index(a, b)](a, b);
}

int stringz_endswith(const wexil_string *s, const char *suffix, size_t suffix_len) noexcept {
    ZForm z = zform(s, string_checked_len(s));
    if (suffix_len > z.ulen) return 0;
    if (suffix_len == 0) return 1;
    // A text cut short by damage may not reach the suffix length at all.
    if (suffix_len > z.cap) return 0;
    need_codec();
    char *tail = static_cast<char *>(wexil_malloc(suffix_len));
    if (!tail) return 0;
    TailCtx ctx{tail, suffix_len, 0, z.cap};
    libdeflate_block_state state = libdeflate_block_state_init(STRINGZ_WINDOW);
    stream_through(z, &state, cb_tail, &ctx);
    libdeflate_block_state_deinit(&state);
    int r = ctx.have == suffix_len && memcmp(tail, suffix, suffix_len) == 0 ? 1 : 0;
    wexil_free(tail);
    return r;
}

extern "C" WEXIL_EXPORT wexil_string *wexil_string_createz(const void *src, size_t len, unsigned flags) noexcept {
    if (flags & CREATEZ_REFUSED) return nullptr;
    if (len > WEXIL_STRING_MAX_LEN - STRINGZ_HDR_SIZE) return nullptr;
    need_codec();
    flags &= ~WEXIL_STRING_COMPRESS;

    // The deflate side needs real bytes; a null source stands for zeros, as
    // it does for wexil_string_create.
    void *zeros = nullptr;
    if (!src && len > 0) {
        zeros = wexil_calloc(1, len);
        if (!zeros) return nullptr;
        src = zeros;
    }

    auto *s = static_cast<wexil_string *>(wexil_malloc(string_inline_alloc_size(STRINGZ_HDR_SIZE + len, flags)));
    if (!s) {
        wexil_free(zeros);
        return nullptr;
    }
    memset(s, 0, sizeof(*s));
    char *c = string_content(s);

    // Room for exactly len bytes: an incompressible input costs one attempt
    // and no extra buffer. U is 32 bits, so longer inputs stay plain.
    size_t z = 0;
    if (len > 0 && len <= UINT32_MAX) z = libdeflate_compress(compressor, src, len, c + STRINGZ_HDR_SIZE, len);
    size_t stored;
    if (z > 0) {
        stored = z + STRINGZ_HDR_SIZE;
        flags |= WEXIL_STRING_COMPRESS;
        s->hdr = string_make_hdr(stored, flags);
        store_le32(c, static_cast<uint32_t>(len));
        // The CRC covers the stored form, U included.
        if (flags & WEXIL_STRING_CRC) store_le32(c + stored, crc32c(0, c, stored));
    } else {
        stored = len;
        set_string(s, src, len, flags);
    }
    wexil_free(zeros);

    // A failed shrink keeps the larger block, which is still a valid string.
    if (auto *ns = static_cast<wexil_string *>(wexil_realloc(s, string_inline_alloc_size(stored, flags)))) s = ns;
    return s;
}

extern "C" WEXIL_EXPORT int wexil_string_decompress(const wexil_string *s, void *out) noexcept {
    size_t len = string_checked_len(s);
    if (!string_has(s, WEXIL_STRING_COMPRESS)) {
        if (len) memcpy(out, string_content(s), len);
        return 0;
    }
    if (len < STRINGZ_HDR_SIZE) return WEXIL_EINVAL;
    need_codec();
    ZForm z = zform(s, len);
    // Without actual_out the decoder succeeds only on exactly ulen bytes.
    if (libdeflate_decompress(decompressor, z.stream, z.stream_len, out, z.ulen, nullptr) != LIBDEFLATE_SUCCESS)
        return WEXIL_EINVAL;
    return 0;
}

extern "C" WEXIL_EXPORT size_t wexil_string_getz_ulen(const wexil_string *s) noexcept {
    size_t len = string_checked_len(s);
    if (!string_has(s, WEXIL_STRING_COMPRESS)) return len;
    return zform(s, len).ulen;
}

extern "C" WEXIL_EXPORT double wexil_string_getz_cratio(const wexil_string *s) noexcept {
    size_t len = string_checked_len(s);
    if (!string_has(s, WEXIL_STRING_COMPRESS)) return 1.0;
    ZForm z = zform(s, len);
    if (z.stream_len == 0) return 0.0;
    return static_cast<double>(z.ulen) / static_cast<double>(z.stream_len);
}

extern "C" WEXIL_EXPORT int wexil_string_cmp_unz(const wexil_string *a, const wexil_string *b) noexcept {
    Text ta = plain_text(a, string_checked_len(a));
    Text tb = plain_text(b, string_checked_len(b));
    return text_cmp(ta, tb);
}

extern "C" WEXIL_EXPORT int wexil_string_cmp_shortz(const wexil_string *a, const wexil_string *b) noexcept {
    string_checked_len(a);
    string_checked_len(b);
    if (string_has(a, WEXIL_STRING_COMPRESS) || string_has(b, WEXIL_STRING_COMPRESS)) need_codec();
    Text ta = operand_text(a);
    Text tb = operand_text(b);
    int r = text_cmp(ta, tb);
    wexil_free(ta.owned);
    wexil_free(tb.owned);
    return r;
}

extern "C" WEXIL_EXPORT int wexil_string_cmp_alongz(const wexil_string *a, const wexil_string *b) noexcept {
    string_checked_len(a);
    string_checked_len(b);
    if (!string_has(a, WEXIL_STRING_COMPRESS)) return wexil_string_cmp_shortz(a, b);
    need_codec();
    return cmp_streamed(a, b);
}

extern "C" WEXIL_EXPORT int wexil_string_cmp_blongz(const wexil_string *a, const wexil_string *b) noexcept {
    // Results are -1, 0 or 1, so the negation cannot overflow.
    return -wexil_string_cmp_alongz(b, a);
}
