// The fatal stop for inconsistent internal state, and the precondition check.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/common.hpp"
#include "base/log.hpp"

// Formats the caller's message into a stack buffer, so the fatal path needs no heap block of its
// own, then logs it and aborts.
extern "C" WEXIL_EXPORT void db_panic_fn(const char *where, const char *function, const char *format,
                                         ...) noexcept {
    va_list ap;
    char msg[4096];

    va_start(ap, format);
    int n = vsnprintf(msg, sizeof(msg), format, ap);
    va_end(ap);
    // After a formatting error the buffer's contents can't be relied on, so the message becomes
    // empty and the location still gets printed.
    if (n < 0) {
        msg[0] = '\0';
        n = 0;
    }
    size_t len = strnlen(msg, sizeof(msg));
    // Adds a newline only when the message lacks one; an empty message gets one too.
    wexil_log_stderr("%s:%s: %s%s", where, function, msg, (len == 0 || msg[len - 1] != '\n') ? "\n" : "");
    fflush(stderr);
    abort();
}

void wexil_assert_fail(const char *expr, const char *where, const char *func) noexcept {
    wexil_log_stderr("%s: %s: Assertion `%s' failed.\n", where, func, expr);
    fflush(stderr);
    abort();
}
