// Error texts, indexed by the negated error code.
#include "base/common.hpp"

namespace {

// An entry's position is its code negated, so order matters: inserting a text in the middle would
// shift the meaning of all later codes.
constexpr const char *wexil_error_text[] = {
    "ERR_WEXIL No Error",
    "ERR_WEXIL EGENERAL Unknown error",
    "ERR_WEXIL ENOTSUP Operation not supported",
    "ERR_WEXIL EINVAL Invalid argument or input value",
    "ERR_WEXIL ERANGE Result too large",
    "ERR_WEXIL EINTYPE Invalid type",
    "ERR_WEXIL ENAMETOOLONG Name too long",
    "ERR_WEXIL ENOMEM Out of memory",
    "ERR_WEXIL ENOENT Not found",
    "ERR_WEXIL EEXIST Exist",
    "ERR_WEXIL EACCES Permission denied",
    "ERR_WEXIL ENOBUFS No buffer or resource space available",
    "ERR_WEXIL EINPROGRESS Operation in progress",
    "ERR_WEXIL Input/output error",
    "ERR_WEXIL Timed out",
    "ERR_WEXIL ETRXFULL Too many traversals in progress",
    "ERR_PROTO EAGAIN Resource temporarily unavailable",
    "ERR_PROTO EALREADY Operation already in progress",
    "ERR_PROTO ENOTSUP Operation not supported",
    "ERR_PROTO EINVAL Invalid argument/input value",
    "ERR_PROTO EINTYPE Invalid type",
    "ERR_PROTO ENOMEM Out of memory",
    "ERR_PROTO ENOENT Node or entity not found",
    "ERR_PROTO EEXIST Entity already exist",
    "ERR_PROTO ENOBUFS No buffer or resource space available",
    "ERR_PROTO EBADMSG Bad message",
    "ERR_PROTO EBADF Not a valid open file descriptor",
    "ERR_PROTO ECONNRESET Connection reset by peer",
    "ERR_PROTO ENOTCONN The socket is not connected",
    "ERR_PROTO EPIPE The local end has been shutdown",
    "ERR_WEXIL Invalid error code",
};
// 31 entries give indexes 0 to 30. This catches an added or dropped text, but not two that are
// swapped.
static_assert(sizeof(wexil_error_text) / sizeof(wexil_error_text[0]) == 31);

} // namespace

// Accepts any int and returns a string literal, which the caller must neither free nor modify. For
// example, -3 reads index 3, the EINVAL text of the ERR_WEXIL group.
extern "C" WEXIL_EXPORT const char *wexil_strerror(int code) noexcept {
    // Runs before the negation, so a positive code can't index before the table and INT_MIN is
    // never negated, which would overflow.
    if (code > 0 || code < WEXIL_INVALID_ERROR) code = WEXIL_EGENERAL;
    return wexil_error_text[-code];
}
