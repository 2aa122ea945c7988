// The process-wide version block that dumps carry in their container header:
// three 40-byte slots (running, created-with, updated-with), zero at start.
#pragma once

#include <cstddef>

inline constexpr size_t WEXIL_VERSION_LEN = 40;

struct wexil_db_version_info_t {
    char running[WEXIL_VERSION_LEN];
    char created[WEXIL_VERSION_LEN];
    char updated[WEXIL_VERSION_LEN];
};
static_assert(sizeof(wexil_db_version_info_t) == 120);

extern wexil_db_version_info_t wexil_db_version_info;

// Load-time step: copies the first 40 characters of the running revision into
// the running slot.
void wexil_version_init() noexcept;
