// XXH64 with seed 0 through libxxhash.
#include <xxhash.h>

#include "common.hpp"
#include "wexil/wexil_bytes.h"

extern "C" WEXIL_EXPORT uint64_t xxHash64(const void *data, size_t len) noexcept {
    return XXH64(data, len, 0);
}
