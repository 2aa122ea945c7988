/*
 * A host written in C11 against the public headers: record layouts as the
 * host sees them, and calls through the shared library.
 */
#include <wexil/wexil.h>

#include <stdio.h>
#include <string.h>

static int failures;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                \
        }                                                              \
    } while (0)

static void check_errors(void) {
    CHECK(strcmp(wexil_strerror(0), "ERR_WEXIL No Error") == 0);
    CHECK(strcmp(wexil_strerror(WEXIL_EINVAL), "ERR_WEXIL EINVAL Invalid argument or input value") == 0);
    CHECK(strcmp(wexil_strerror(5), wexil_strerror(WEXIL_EGENERAL)) == 0);
    CHECK(strlen(wexil_version) == 40);
}

static void check_alloc(void) {
    char *p = wexil_malloc(10);
    CHECK(p != NULL);
    CHECK(wexil_sallocx(p, 0) >= 10);
    p = wexil_realloc(p, 100);
    CHECK(p != NULL);
    wexil_free(p);
    wexil_free(NULL);
}

int main(void) {
    check_errors();
    check_alloc();
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    puts("c api: all checks passed");
    return 0;
}
