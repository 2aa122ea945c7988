// Per-thread codec pair for compressed strings, and the host entry points that
// give a worker thread its pair and take it back.
#include "deflate/worker_ctx.hpp"

#include <cstdlib>

#include "base/common.hpp"
#include "wexil/wexil_worker.h"

constinit thread_local libdeflate_compressor *compressor = nullptr;
constinit thread_local libdeflate_decompressor *decompressor = nullptr;

void wexil_string_init_tls() noexcept {
    wexil_assert(!compressor && !decompressor);
    compressor = libdeflate_alloc_compressor(WEXIL_STRING_COMPRESSION_LEVEL);
    if (!compressor) DB_PANIC("Failed to allocate a compressor");
    decompressor = libdeflate_alloc_decompressor();
    if (!decompressor) DB_PANIC("Failed to allocate a decompressor");
}

void wexil_string_deinit_tls() noexcept {
    if (compressor) libdeflate_free_compressor(compressor);
    if (decompressor) libdeflate_free_decompressor(decompressor);
    compressor = nullptr;
    decompressor = nullptr;
}

static void release_loading_thread_codec() { wexil_string_deinit_tls(); }

void worker_ctx_load_init() noexcept {
    libdeflate_layer_init();
    wexil_string_init_tls();
}

void worker_ctx_register_exit() noexcept {
    // A failed registration only leaks the pair at exit, which the process
    // reclaims anyway.
    (void)atexit(release_loading_thread_codec);
}

extern "C" WEXIL_EXPORT void worker_ctx_init(void) noexcept { wexil_string_init_tls(); }

extern "C" WEXIL_EXPORT void worker_ctx_deinit(void) noexcept { wexil_string_deinit_tls(); }
