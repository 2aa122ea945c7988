/*
 * The main job: a small host program that drives the engine through its public
 * C interface and prints what it did. It grows with the library.
 */
#include <wexil/wexil.h>

#include <stdio.h>

int main(void) {
    printf("libwexil %d.%d.%d, revision %s\n", WEXIL_VERSION_MAJOR, WEXIL_VERSION_MINOR, WEXIL_VERSION_PATCH,
           wexil_version);
    printf("error text of WEXIL_ENOENT: %s\n", wexil_strerror(WEXIL_ENOENT));
    return 0;
}
