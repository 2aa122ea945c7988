/* Version of libwexil: the release numbers and the source revision it was built from. */
#ifndef WEXIL_VERSION_H
#define WEXIL_VERSION_H

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

#define WEXIL_VERSION_MAJOR 0
#define WEXIL_VERSION_MINOR 1
#define WEXIL_VERSION_PATCH 0

/*
 * The running build revision: a NUL-terminated text of exactly 40 characters
 * (the source commit, or forty '0' when built outside a checkout). Static.
 */
extern WEXIL_EXPORT const char *const wexil_version;

WEXIL_END_DECLS

#endif /* WEXIL_VERSION_H */
