/*
 * Error codes of libwexil.
 *
 * Operations that can fail return an int: 0 on success or one of the negative
 * codes below. Lookups return NULL when nothing is found. wexil_strerror() gives
 * the text of a code; the returned string is static and never freed.
 *
 * Broken caller preconditions (a node id of 0, an unregistered type) stop the
 * process; so does inconsistent internal state, through db_panic_fn().
 */
#ifndef WEXIL_ERROR_H
#define WEXIL_ERROR_H

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

#define WEXIL_EGENERAL (-1)
#define WEXIL_ENOTSUP (-2)
#define WEXIL_EINVAL (-3)
#define WEXIL_ERANGE (-4)
#define WEXIL_EINTYPE (-5)
#define WEXIL_ENAMETOOLONG (-6)
#define WEXIL_ENOMEM (-7)
#define WEXIL_ENOENT (-8)
#define WEXIL_EEXIST (-9)
#define WEXIL_EACCES (-10)
#define WEXIL_ENOBUFS (-11)
#define WEXIL_EINPROGRESS (-12)
#define WEXIL_EIO (-13)
#define WEXIL_ETIMEDOUT (-14)
#define WEXIL_ETRXFULL (-15)
#define WEXIL_PROTO_EAGAIN (-16)
#define WEXIL_PROTO_EALREADY (-17)
#define WEXIL_PROTO_ENOTSUP (-18)
#define WEXIL_PROTO_EINVAL (-19)
#define WEXIL_PROTO_EINTYPE (-20)
#define WEXIL_PROTO_ENOMEM (-21)
#define WEXIL_PROTO_ENOENT (-22)
#define WEXIL_PROTO_EEXIST (-23)
#define WEXIL_PROTO_ENOBUFS (-24)
#define WEXIL_PROTO_EBADMSG (-25)
#define WEXIL_PROTO_EBADF (-26)
#define WEXIL_PROTO_ECONNRESET (-27)
#define WEXIL_PROTO_ENOTCONN (-28)
#define WEXIL_PROTO_EPIPE (-29)
#define WEXIL_INVALID_ERROR (-30)

/* Text of an error code; codes above 0 or below -30 give the text of -1. */
WEXIL_EXPORT const char *wexil_strerror(int code) WEXIL_NOEXCEPT;

/*
 * Fatal stop for broken internal state: writes "<where>:<function>: " and the
 * formatted message to standard error, a newline if the message lacks one,
 * and aborts.
 */
WEXIL_EXPORT WEXIL_NORETURN void db_panic_fn(const char *where, const char *function,
                                             const char *format, ...) WEXIL_NOEXCEPT
    WEXIL_PRINTF(3, 4);

WEXIL_END_DECLS

#endif /* WEXIL_ERROR_H */
