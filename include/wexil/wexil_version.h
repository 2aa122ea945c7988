/* Version of libwexil: the release numbers and the source revision it was built from. */
#ifndef WEXIL_VERSION_H
#define WEXIL_VERSION_H

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/*
 * The release this header belongs to. The build reads these three lines for
 * the library's own version (SONAME libwexil.so.MAJOR, the CMake package and
 * wexil.pc), so they are the one place where the release is set.
 */
#define WEXIL_VERSION_MAJOR 0
#define WEXIL_VERSION_MINOR 1
#define WEXIL_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH" */
#define WEXIL_VERSION_STRING "0.1.0"
/* MAJOR * 1000000 + MINOR * 1000 + PATCH: 1.2.3 is 1002003. */
#define WEXIL_VERSION_NUMBER (WEXIL_VERSION_MAJOR * 1000000 + WEXIL_VERSION_MINOR * 1000 + WEXIL_VERSION_PATCH)

/*
 * The running build revision: a NUL-terminated text of exactly 40 characters
 * (the source commit, or forty '0' when built outside a checkout). Static.
 */
extern WEXIL_EXPORT const char *const wexil_version;

/*
 * The release of the library that is running, as WEXIL_VERSION_NUMBER gives
 * it for the header compiled against. A host can compare the two to find a
 * library older than its headers:
 *   if (wexil_version_number() < WEXIL_VERSION_NUMBER) ...
 * Releases of one MAJOR keep the interface; a new MAJOR has a new SONAME.
 */
WEXIL_EXPORT int wexil_version_number(void) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_VERSION_H */
