// The build revision and the version block.
#include "base/version.hpp"

#include <cstring>

#include "base/common.hpp"
#include "wexil/wexil_version.h"

#ifndef WEXIL_REVISION
#define WEXIL_REVISION "0000000000000000000000000000000000000000"
#endif
static_assert(sizeof(WEXIL_REVISION) == WEXIL_VERSION_LEN + 1, "the build revision must be 40 characters");

// Declared extern "C" with default visibility in the public header.
const char *const wexil_version = WEXIL_REVISION;

wexil_db_version_info_t wexil_db_version_info;

// The header's macros are compiled in here, so the number is that of the
// headers the library itself was built from.
extern "C" WEXIL_EXPORT int wexil_version_number() noexcept { return WEXIL_VERSION_NUMBER; }

void wexil_version_init() noexcept {
    memcpy(wexil_db_version_info.running, wexil_version, WEXIL_VERSION_LEN);
}
