// Lines the library writes to standard error: the fatal stops, the slab
// mapping failure and failed locale loads. Every one of them goes through
// wexil_log_stderr, so the compiler checks each format against its arguments.
// (Loads report to the host through the stream's error log instead,
// wexil_io_errlog, which is checked the same way.)
#pragma once

void wexil_log_stderr(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
