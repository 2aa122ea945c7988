/*
 * The smallest useful host: built against an installed libwexil, it checks
 * that the package version, the header version and the running library agree,
 * and makes a few calls.
 */
#include <wexil/wexil.h>

#include <stdio.h>
#include <string.h>

#define STR2(x) #x
#define STR(x) STR2(x)
#define HEADER_VERSION STR(WEXIL_VERSION_MAJOR) "." STR(WEXIL_VERSION_MINOR) "." STR(WEXIL_VERSION_PATCH)

static int fail(const char *what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(void) {
    /* Blocks of 16 ids, one field: a 4-byte micro buffer. */
    static const unsigned char schema[] = {16, 0, 0, 0, 1, 1, WEXIL_FIELD_TYPE_MICRO_BUFFER, 4, 0};
    WexilDb *db;
    WexilTypeEntry *te;

    if (strcmp(WEXIL_PACKAGE_VERSION, HEADER_VERSION) != 0) return fail("package and header versions differ");
    if (strlen(wexil_version) != 40) return fail("revision is not 40 characters");
    if (strcmp(wexil_strerror(WEXIL_ENOENT), "ERR_WEXIL ENOENT Not found") != 0) return fail("wexil_strerror");

    db = wexil_db_create();
    if (!db) return fail("wexil_db_create");
    if (wexil_db_create_type(db, 3, schema, sizeof(schema)) != 0) return fail("wexil_db_create_type");
    te = wexil_get_type_by_index(db, 3);
    if (!te || !wexil_upsert_node(te, 17) || wexil_node_count(te) != 1) return fail("wexil_upsert_node");
    if (wexil_get_node_id(wexil_find_node(te, 17)) != 17) return fail("wexil_find_node");
    wexil_db_destroy(db);

    printf("consumer: libwexil %s (revision %s) ok\n", HEADER_VERSION, wexil_version);
    return 0;
}
