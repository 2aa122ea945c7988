// Internal helpers every module of the library uses: assertions for caller
// preconditions, the fatal stop for broken state, and small arithmetic helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wexil/wexil_alloc.h"
#include "wexil/wexil_error.h"
#include "wexil/wexil_export.h"

#define WEXIL_STR2(x) #x
#define WEXIL_STR(x) WEXIL_STR2(x)
#define WEXIL_WHERE __FILE_NAME__ ":" WEXIL_STR(__LINE__)

// Broken caller preconditions stop the process, in every build type.
[[noreturn]] void wexil_assert_fail(const char *expr, const char *where, const char *func) noexcept;
#define wexil_assert(cond)                                                                   \
    do {                                                                                     \
        if (__builtin_expect(!(cond), 0)) wexil_assert_fail(#cond, WEXIL_WHERE, __func__);   \
    } while (0)

#define DB_PANIC(...) db_panic_fn(WEXIL_WHERE, __func__, __VA_ARGS__)

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define ALIGNED_SIZE(size, align) (((size) + (align) - 1) & ~(static_cast<size_t>(align) - 1))

template <typename T>
static inline T wexil_min(T a, T b) { return a < b ? a : b; }
template <typename T>
static inline T wexil_max(T a, T b) { return a > b ? a : b; }

// Little-endian unaligned loads and stores for wire and file forms.
static inline uint16_t load_le16(const void *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static inline uint32_t load_le32(const void *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline uint64_t load_le64(const void *p) { uint64_t v; memcpy(&v, p, 8); return v; }
static inline void store_le16(void *p, uint16_t v) { memcpy(p, &v, 2); }
static inline void store_le32(void *p, uint32_t v) { memcpy(p, &v, 4); }
static inline void store_le64(void *p, uint64_t v) { memcpy(p, &v, 8); }
