// Block states for the host: the deflate text functions take the caller's
// state, and the host has no other way to make one.
#include "base/common.hpp"
#include "deflate/deflate.hpp"
#include "wexil/wexil_lang.h"

extern "C" WEXIL_EXPORT libdeflate_block_state *wexil_deflate_state_create(size_t window) noexcept {
    auto *state = static_cast<libdeflate_block_state *>(wexil_malloc(sizeof(libdeflate_block_state)));
    if (!state) return nullptr;
    *state = libdeflate_block_state_init(window);
    return state;
}

extern "C" WEXIL_EXPORT void wexil_deflate_state_destroy(libdeflate_block_state *state) noexcept {
    if (!state) return;
    libdeflate_block_state_deinit(state);
    wexil_free(state);
}
