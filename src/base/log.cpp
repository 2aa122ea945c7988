/*
 * Writes printf-style messages to standard error, adding no newline itself.
 */
#include "base/log.hpp"

#include <cstdarg>
#include <cstdio>

void wexil_log_stderr(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}
