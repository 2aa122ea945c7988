/* Quick start: one node type, its fields, a two-way reference with edge
 * metadata, a walk, a save and a load. doc/getting-started.md goes through it. */
#include <wexil/wexil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define PERSON 1                              /* our node type id */
#define FS(i) wexil_get_fs_by_te_field(te, i) /* field i of the type */

static void check(const char *what, int err) {
    if (err) { fprintf(stderr, "%s: %s\n", what, wexil_strerror(err)); exit(1); }
}
/* A value as the host sends it: language, compression marker (0 = plain),
 * payload, then the CRC-32C of all bytes before it, least significant first. */
static size_t wire(unsigned char *out, unsigned char lang, const char *text) {
    size_t n = strlen(text);
    out[0] = lang, out[1] = 0, memcpy(out + 2, text, n);
    uint32_t crc = crc32c(0, out, n + 2);
    for (int i = 0; i < 4; i++) out[n + 2 + i] = (unsigned char)(crc >> (8 * i));
    return n + 6;
}
static int visit(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) {
    (void)db, (void)arg;
    printf(" %u (depth %lld)", wexil_get_node_id(node), (long long)meta->depth);
    return 3; /* follow field 3, "knows" */
}

int main(void) {
    static const unsigned char schema[] = {
        0x00, 0x04, 0x00, 0x00, 4, 0,          /* 1024 ids per block (u32 LE), 4 fields, 0 fixed */
        WEXIL_FIELD_TYPE_STRING, 0,            /* 0 name: a string, no fixed length */
        WEXIL_FIELD_TYPE_TEXT,                 /* 1 motto: one string per language */
        WEXIL_FIELD_TYPE_ALIAS,                /* 2 handle: one unique name per node */
        WEXIL_FIELD_TYPE_REFERENCES, 0,        /* 3 knows: references, flags 0 */
        PERSON, 0, 3, 9, 0, 0, 0,              /*   to type 1 (u16), inverse field 3, 9-byte edge schema */
        0, 0, 0, 0, 1, 0,                      /*   edge header: (capacity unused), 1 field, 0 fixed */
        WEXIL_FIELD_TYPE_MICRO_BUFFER, 2, 0,   /*   edge field 0: 2 bytes, the year they met */
    };
    unsigned char w[64], year[2] = {0x33, 0x07}; /* 1843 */
    const char *buf; size_t len;                 /* what a read hands back, and its length */
    WexilNodeReference *ref;                     /* the "knows" reference, with its metadata */
    WexilHash128 saved, loaded;                  /* range hashes */
    char log[1024] = "";                         /* lines about bad records, if a load meets any */
    WexilDb *db = wexil_db_create();
    check("type", wexil_db_create_type(db, PERSON, schema, sizeof schema));
    WexilTypeEntry *te = wexil_get_type_by_index(db, PERSON);
    WexilNode *ada = wexil_upsert_node(te, 1), *charles = wexil_upsert_node(te, 2);

    check("name", wexil_fields_set(db, ada, FS(0), w, wire(w, 0, "Ada")));
    wexil_string *name = wexil_fields_get_wexil_string(ada, FS(0));
    buf = wexil_string_to_buf(name, &len); /* the wire form again: markers, payload, CRC */
    printf("name: %zu bytes, markers %d %d, \"%.*s\", CRC %s\n", len, buf[0], buf[1], (int)len - 6, buf + 2,
           wexil_string_verify_crc(name) ? "matches" : "differs");
    check("motto en", wexil_fields_set(db, ada, FS(1), w, wire(w, WEXIL_LANG_EN, "Imagine")));
    check("motto de", wexil_fields_set(db, ada, FS(1), w, wire(w, WEXIL_LANG_DE, "Stell dir vor")));
    check("motto", wexil_fields_get_text(db, ada, FS(1), WEXIL_LANG_DE, &buf, &len));
    printf("motto (de): \"%.*s\"\n", (int)len - 6, buf + 2);
    wexil_set_alias(wexil_get_aliases(te, 2), 1, "ada", 3);
    printf("alias \"ada\": node %u\n", wexil_get_node_id(wexil_get_alias(te, wexil_get_aliases(te, 2), "ada", 3)));

    check("knows", wexil_fields_references_insert(db, ada, FS(3), -1, 0, te, charles, &ref));
    check("met", wexil_fields_set_reference_meta(db, ada, ref, wexil_get_edge_field_constraint(FS(3)), 0, year, 2));
    WexilNodeReferences *back = wexil_fields_get_references(db, charles, FS(3)); /* the other side */
    printf("charles knows %u node(s), the first is %u\n", back->nr_refs, wexil_get_node_id(back->refs[0].dst));
    WexilTraverseCb walk = {.node_cb = visit};
    printf("walk from ada:");
    check("walk", wexil_traverse_field_bfs(db, ada, &walk)), printf("\n");

    check("save common", wexil_dump_save_common(db, "quickstart.common.wdb"));
    check("save range", wexil_dump_save_range(db, te, "quickstart.range.wdb", 1, 1024, &saved));
    WexilDb *db2 = wexil_db_create();
    check("load common", wexil_dump_load_common(db2, "quickstart.common.wdb", log, sizeof log - 1));
    check("load range", wexil_dump_load_range(db2, "quickstart.range.wdb", log, sizeof log - 1));
    WexilTypeEntry *te2 = wexil_get_type_by_index(db2, PERSON);
    loaded = wexil_node_hash_range(db2, te2, 1, 1024);
    int same = loaded.low == saved.low && loaded.high == saved.high;
    printf("loaded %zu nodes, range hash %s\n", wexil_node_count(te2), same ? "equal" : "DIFFERENT");
    remove("quickstart.common.wdb"), remove("quickstart.range.wdb"), wexil_db_destroy(db2), wexil_db_destroy(db);
    return same ? 0 : 1;
}
