/*
 * A host written in C11 against the public headers: record layouts as the
 * host sees them, and calls through the shared library.
 */
#include <wexil/wexil.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Record layouts the host relies on. */
_Static_assert(sizeof(EdgeFieldConstraint) == 16, "EdgeFieldConstraint size");
_Static_assert(offsetof(EdgeFieldConstraint, flags) == 0, "flags");
_Static_assert(offsetof(EdgeFieldConstraint, inverse_field) == 1, "inverse_field");
_Static_assert(offsetof(EdgeFieldConstraint, dst_node_type) == 2, "dst_node_type");
_Static_assert(offsetof(EdgeFieldConstraint, fields_schema) == 8, "fields_schema");
_Static_assert(sizeof(WexilFieldSchema) == 24, "WexilFieldSchema size");
_Static_assert(offsetof(WexilFieldSchema, type) == 1, "type");
_Static_assert(offsetof(WexilFieldSchema, smb) == 8, "smb");
_Static_assert(offsetof(WexilFieldSchema, string) == 8, "string");
_Static_assert(offsetof(WexilFieldSchema, edge_constraint) == 8, "edge_constraint");
_Static_assert(offsetof(WexilFieldSchema, alias_index) == 8, "alias_index");
_Static_assert(sizeof(wexil_string) == 16 && offsetof(wexil_string, hdr) == 0, "wexil_string");
_Static_assert(sizeof(queue_ring) == 40 && offsetof(queue_ring, read_i) == 32, "queue_ring");
_Static_assert(sizeof(backoff_timeout) == 64 && offsetof(backoff_timeout, attempt) == 24 &&
                   offsetof(backoff_timeout, rnd_state) == 28,
               "backoff_timeout");
_Static_assert(sizeof(poptop_list_el) == 16 && offsetof(poptop_list_el, p) == 8, "poptop_list_el");
_Static_assert(sizeof(poptop) == 24 && offsetof(poptop, list) == 16, "poptop");
_Static_assert(sizeof(struct strsearch_wneedle) == 168 && offsetof(struct strsearch_wneedle, len) == 160,
               "strsearch_wneedle");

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

static void check_db(void) {
    /* capacity 1000, 2 fields (a 4-byte micro buffer, fixed; a text) */
    static const unsigned char schema[] = {0xe8, 0x03, 0, 0, 2, 1, 1, 4, 0, 3};
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te;
    WexilNode *node;
    CHECK(db != NULL);
    CHECK(wexil_db_create_type(db, 5, schema, sizeof(schema)) == 0);
    CHECK(wexil_db_create_type(db, 5, schema, sizeof(schema)) == WEXIL_EEXIST);
    te = wexil_get_type_by_index(db, 5);
    CHECK(te != NULL);
    CHECK(wexil_get_block_capacity(te) == 1000);
    CHECK(wexil_get_fs_type(wexil_get_fs_by_te_field(te, 1)) == WEXIL_FIELD_TYPE_TEXT);
    CHECK(wexil_get_fs_by_te_field(te, 2) == NULL);
    node = wexil_upsert_node(te, 42);
    CHECK(node != NULL && wexil_get_node_id(node) == 42 && wexil_get_node_type(node) == 5);
    CHECK(wexil_find_node(te, 42) == node);
    CHECK(wexil_node_count(te) == 1);
    wexil_del_node(db, te, node);
    CHECK(wexil_find_node(te, 42) == NULL);
    wexil_db_destroy(db);
}

int main(void) {
    check_errors();
    check_alloc();
    check_db();
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    puts("c api: all checks passed");
    return 0;
}
