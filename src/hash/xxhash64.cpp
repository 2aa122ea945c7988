// XXH64 with seed 0, from xxHash's header-inline build: the hash is compiled
// into this function instead of being one more call into the shared
// libxxhash, which on short inputs costs about as much as the hashing.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/common.hpp"
#include "wexil/wexil_bytes.h"

extern "C" WEXIL_EXPORT uint64_t xxHash64(const void *data, size_t len) noexcept {
    return XXH64(data, len, 0);
}
