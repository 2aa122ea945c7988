// The library's deflate codec layer. One-shot raw DEFLATE comes from the
// packaged libdeflate (thin inline wrappers below keep the short names the rest
// of the library uses); streaming decompression through a bounded output
// window and comparison against compressed text are ours, on zlib's raw
// inflate. Data compressed here is raw DEFLATE, so either side reads the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libdeflate.h>

// Routes libdeflate's own allocations through the library's heap. Must run
// before any compressor or decompressor exists (library load does it first).
void libdeflate_layer_init() noexcept;

// Compressed size written to out, or 0 when it does not fit in out_avail bytes.
static inline size_t libdeflate_compress(libdeflate_compressor *c, const void *in, size_t in_len,
                                         void *out, size_t out_avail) noexcept {
    return libdeflate_deflate_compress(c, in, in_len, out, out_avail);
}

// Largest compressed size for n input bytes with this compressor.
static inline size_t libdeflate_compress_bound(libdeflate_compressor *c, size_t n) noexcept {
    return libdeflate_deflate_compress_bound(c, n);
}

// 0 with *actual_out bytes written; with actual_out null, 0 only when the data
// inflates to exactly out_avail bytes.
static inline libdeflate_result libdeflate_decompress(libdeflate_decompressor *d, const void *in,
                                                      size_t in_len, void *out, size_t out_avail,
                                                      size_t *actual_out) noexcept {
    return libdeflate_deflate_decompress(d, in, in_len, out, out_avail, actual_out);
}

// As libdeflate_decompress, and *actual_in receives the input bytes the stream
// used, so data that follows it in `in` is left alone.
static inline libdeflate_result libdeflate_decompress_ex(libdeflate_decompressor *d, const void *in,
                                                         size_t in_len, void *out, size_t out_avail,
                                                         size_t *actual_in,
                                                         size_t *actual_out) noexcept {
    return libdeflate_deflate_decompress_ex(d, in, in_len, out, out_avail, actual_in, actual_out);
}

// Largest output window a block state grows to.
inline constexpr size_t LIBDEFLATE_BLOCK_STATE_MAX = size_t(16) << 20;

// Streaming state: the output window that pieces are inflated into, and the
// inflate stream in progress. Plain record; made by libdeflate_block_state_init,
// released by libdeflate_block_state_deinit, used by one thread at a time.
struct libdeflate_block_state {
    char *buf;           // output window, buf_size bytes (null when none could be had)
    size_t buf_size;
    size_t buf_off;      // where the next piece lands in buf
    void *zs;            // zlib inflate stream, made on first use and kept for reuse
    const void *in;      // input of a stream that was interrupted for a larger window
    size_t in_len;
    uint32_t active;     // 1 while such an interrupted stream can be resumed
    uint32_t reserved;
};

// A state whose window holds `window` bytes. Never fails: when the window
// cannot be allocated the state has none, and streaming asks for growth.
libdeflate_block_state libdeflate_block_state_init(size_t window) noexcept;
// True when the window was enlarged (doubled, up to LIBDEFLATE_BLOCK_STATE_MAX).
bool libdeflate_block_state_growbuf(libdeflate_block_state *state) noexcept;
void libdeflate_block_state_deinit(libdeflate_block_state *state) noexcept;

// Called for each inflated piece: the `len` new bytes at buf + off (the bytes
// before off in buf are earlier output still in the window). Non-zero stops.
typedef int (*libdeflate_stream_cb)(void *ctx, const char *buf, size_t off, size_t len);

// Inflates the raw DEFLATE data `in` piece by piece. Returns LIBDEFLATE_SUCCESS
// when the stream ended or the callback stopped it (*result then holds the
// callback's return, else 0), LIBDEFLATE_INSUFFICIENT_SPACE when the state has
// no window (grow it and call again with the same input: pieces already
// delivered are not delivered again), LIBDEFLATE_BAD_DATA on damaged or
// truncated data. The decompressor argument is accepted for symmetry with the
// one-shot calls; the stream itself lives in the state.
libdeflate_result libdeflate_decompress_stream(libdeflate_decompressor *d,
                                               libdeflate_block_state *state, const void *in,
                                               size_t in_len, libdeflate_stream_cb cb, void *ctx,
                                               int *result) noexcept;

// Compares, byte by byte as memcmp does with a shorter prefix sorting first,
// the text `in` inflates to with the s2_len bytes s2. Negative, 0 or positive;
// inflates only as far as the first difference. Damaged data compares below s2
// unless a difference was found before the damage.
int libdeflate_memcmp(libdeflate_decompressor *d, libdeflate_block_state *state, const void *in,
                      size_t in_len, const void *s2, size_t s2_len) noexcept;
