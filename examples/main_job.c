/*
 * The main job: a small host program that drives the engine through its public
 * C interface and prints what it did. It grows with the library.
 */
#include <wexil/wexil.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PERSON_TYPE 1

static void die(const char *what, int err) {
    fprintf(stderr, "%s: %s\n", what, wexil_strerror(err));
    exit(1);
}

/* A string or text value as the host sends it: language, compression marker,
 * payload, then the CRC32C of everything before it. */
static size_t make_wire(unsigned char *out, unsigned char lang, const char *payload) {
    size_t n = strlen(payload);
    uint32_t crc;
    out[0] = lang;
    out[1] = 0;
    memcpy(out + 2, payload, n);
    crc = crc32c(0, out, n + 2);
    out[n + 2] = (unsigned char)crc;
    out[n + 3] = (unsigned char)(crc >> 8);
    out[n + 4] = (unsigned char)(crc >> 16);
    out[n + 5] = (unsigned char)(crc >> 24);
    return n + 6;
}

static void set_and_read_fields(WexilDb *db, WexilNode *n, WexilTypeEntry *te) {
    const WexilFieldSchema *mb = wexil_get_fs_by_te_field(te, 0);
    const WexilFieldSchema *text = wexil_get_fs_by_te_field(te, 1);
    const WexilFieldSchema *name = wexil_get_fs_by_te_field(te, 3);
    unsigned char wire[64];
    size_t len;
    const char *buf;
    WexilFieldsPointer raw;
    wexil_string *s;
    int err;

    err = wexil_fields_set(db, n, mb, "\x01\x02\x03", 3);
    if (err) die("wexil_fields_set micro buffer", err);
    raw = wexil_fields_get_raw(n, mb);
    printf("node %u micro buffer: %zu bytes, %02x %02x %02x %02x ...\n", wexil_get_node_id(n), raw.len,
           raw.base[raw.off], raw.base[raw.off + 1], raw.base[raw.off + 2], raw.base[raw.off + 3]);

    len = make_wire(wire, 0, "Ada Lovelace");
    err = wexil_fields_set(db, n, name, wire, len);
    if (err) die("wexil_fields_set string", err);
    s = wexil_fields_get_wexil_string(n, name);
    buf = wexil_string_to_buf(s, &len);
    printf("node %u string: \"%.*s\", %zu bytes with the CRC, CRC %s\n", wexil_get_node_id(n),
           (int)(wexil_string_get_len(s) - 2), buf + 2, len, wexil_string_verify_crc(s) ? "good" : "bad");

    len = make_wire(wire, WEXIL_LANG_EN, "mathematician");
    if ((err = wexil_fields_set(db, n, text, wire, len))) die("wexil_fields_set text", err);
    len = make_wire(wire, WEXIL_LANG_FR, "mathematicienne");
    if ((err = wexil_fields_set(db, n, text, wire, len))) die("wexil_fields_set text", err);
    err = wexil_fields_get_text(db, n, text, WEXIL_LANG_FR, &buf, &len);
    if (err) die("wexil_fields_get_text", err);
    printf("node %u text (fr): \"%.*s\"\n", wexil_get_node_id(n), (int)(len - 6), buf + 2);
    printf("node %u text (de): %s\n", wexil_get_node_id(n),
           wexil_strerror(wexil_fields_get_text(db, n, text, WEXIL_LANG_DE, NULL, NULL)));
}

/* ---- A small social graph ---------------------------------------------------- */

#define MEMBER_TYPE 2
#define PROFILE_TYPE 3
#define POST_TYPE 4
#define M_FRIENDS 0
#define M_PROFILE 1
#define M_POSTS 2

static void print_friends(WexilDb *db, WexilTypeEntry *members, WexilNode *m) {
    const WexilFieldSchema *friends = wexil_get_fs_by_te_field(members, M_FRIENDS);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(members, M_FRIENDS));
    WexilFieldsSchema *edge = wexil_get_edge_field_fields_schema(db, efc);
    WexilNodeReferences *refs = wexil_fields_get_references(db, m, friends);
    uint32_t i;
    printf("member %u has %u friends:", wexil_get_node_id(m), refs ? refs->nr_refs : 0u);
    for (i = 0; refs && i < refs->nr_refs; i++) {
        const WexilNodeReference *r = &refs->refs[i];
        uint32_t since = 0;
        size_t len;
        const char *how = "";
        if (r->meta) {
            WexilFieldsPointer raw = wexil_fields_get_raw2(r->meta, get_fs_by_fields_schema_field(edge, 0));
            wexil_string *s = wexil_fields_get_wexil_string3((WexilNodeReference *)r,
                                                             get_fs_by_fields_schema_field(edge, 1));
            if (raw.len == 4) memcpy(&since, raw.base + raw.off, 4);
            if (s) {
                how = wexil_string_to_buf(s, &len) + 2;
                len = wexil_string_get_len(s) - 2;
            }
        }
        printf(" %u (since %u, %.*s)", wexil_get_node_id(r->dst), since, r->meta ? (int)len : 0, how);
    }
    printf("\n");
}

static void befriend(WexilDb *db, WexilTypeEntry *members, WexilNode *a, WexilNode *b, uint32_t since,
                     const char *how) {
    WexilFieldSchema *friends = wexil_get_fs_by_te_field(members, M_FRIENDS);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(friends);
    WexilNodeReference *ref;
    unsigned char wire[64];
    unsigned char year[4];
    size_t len;
    int err = wexil_fields_references_insert(db, a, friends, -1, 0, members, b, &ref);
    if (err) die("wexil_fields_references_insert", err);
    year[0] = (unsigned char)since;
    year[1] = (unsigned char)(since >> 8);
    year[2] = (unsigned char)(since >> 16);
    year[3] = (unsigned char)(since >> 24);
    if ((err = wexil_fields_set_reference_meta(db, a, ref, efc, 0, year, 4))) die("edge metadata", err);
    len = make_wire(wire, 0, how);
    if ((err = wexil_fields_set_reference_meta(db, a, ref, efc, 1, wire, len))) die("edge metadata", err);
}

static void social_graph(WexilDb *db) {
    /* Members: friends (references, its own inverse, with edge metadata: a
     * 4-byte year and a string), a profile, posts. Profiles and posts point back
     * through dependent fields: they go when their member goes. */
    static const unsigned char member_schema[] = {
        0x00, 0x04, 0x00, 0x00, 3, 0,
        WEXIL_FIELD_TYPE_REFERENCES, 0, MEMBER_TYPE, 0, M_FRIENDS, 11, 0, 0, 0,
        0, 0, 0, 0, 2, 0, WEXIL_FIELD_TYPE_MICRO_BUFFER, 4, 0, WEXIL_FIELD_TYPE_STRING, 0,
        WEXIL_FIELD_TYPE_REFERENCE, 0, PROFILE_TYPE, 0, 0, 0, 0, 0, 0,
        WEXIL_FIELD_TYPE_REFERENCES, 0, POST_TYPE, 0, 0, 0, 0, 0, 0,
    };
    static const unsigned char profile_schema[] = {
        0x00, 0x04, 0x00, 0x00, 1, 0,
        WEXIL_FIELD_TYPE_REFERENCE, EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT, MEMBER_TYPE, 0, M_PROFILE, 0, 0, 0, 0,
    };
    static const unsigned char post_schema[] = {
        0x00, 0x04, 0x00, 0x00, 1, 0,
        WEXIL_FIELD_TYPE_REFERENCE, EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT, MEMBER_TYPE, 0, M_POSTS, 0, 0, 0, 0,
    };
    WexilTypeEntry *members, *profiles, *posts;
    WexilNode *ada, *charles, *mary;
    uint32_t post_ids[] = {200, 201, 202};
    int err;

    if ((err = wexil_db_create_type(db, MEMBER_TYPE, member_schema, sizeof(member_schema))))
        die("member type", err);
    if ((err = wexil_db_create_type(db, PROFILE_TYPE, profile_schema, sizeof(profile_schema))))
        die("profile type", err);
    if ((err = wexil_db_create_type(db, POST_TYPE, post_schema, sizeof(post_schema)))) die("post type", err);
    members = wexil_get_type_by_index(db, MEMBER_TYPE);
    profiles = wexil_get_type_by_index(db, PROFILE_TYPE);
    posts = wexil_get_type_by_index(db, POST_TYPE);

    ada = wexil_upsert_node(members, 1);
    charles = wexil_upsert_node(members, 2);
    mary = wexil_upsert_node(members, 3);
    befriend(db, members, ada, charles, 1833, "at a party");
    befriend(db, members, mary, ada, 1834, "by letter");
    printf("befriending oneself: %s\n",
           wexil_strerror(wexil_fields_references_insert(db, ada, wexil_get_fs_by_te_field(members, M_FRIENDS), -1,
                                                         0, members, ada, NULL)));
    print_friends(db, members, ada);
    print_friends(db, members, charles); /* the same metadata, seen from the other end */

    err = wexil_fields_reference_set(db, wexil_upsert_node(profiles, 100), wexil_get_fs_by_te_field(profiles, 0),
                                     ada, NULL);
    if (err) die("profile owner", err);
    err = wexil_fields_references_insert_tail_wupsert(db, ada, wexil_get_fs_by_te_field(members, M_POSTS), posts,
                                                      post_ids, 3);
    if (err) die("posts", err);
    printf("member 1: profile %u, %u posts; %zu profiles, %zu posts in all\n",
           wexil_get_node_id(wexil_fields_get_reference(db, ada, wexil_get_fs_by_te_field(members, M_PROFILE))->dst),
           wexil_fields_get_references(db, ada, wexil_get_fs_by_te_field(members, M_POSTS))->nr_refs,
           wexil_node_count(profiles), wexil_node_count(posts));

    /* Deleting member 1 removes it from its friends at once; its profile and
     * posts lost their dependent reference and go at the next tick. */
    wexil_del_node(db, members, ada);
    print_friends(db, members, charles);
    printf("after deleting member 1: %zu profiles, %zu posts\n", wexil_node_count(profiles),
           wexil_node_count(posts));
    wexil_db_expire_tick(db, 0);
    printf("after the next tick: %zu profiles, %zu posts, %zu members\n", wexil_node_count(profiles),
           wexil_node_count(posts), wexil_node_count(members));
}

int main(void) {
    /* A person type: blocks of 1024 ids; a fixed 8-byte micro buffer, a text, an alias, a string. */
    static const unsigned char person_schema[] = {
        0x00, 0x04, 0x00, 0x00, /* block capacity 1024 */
        4, 1,                   /* 4 fields, 1 fixed */
        WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0,
        WEXIL_FIELD_TYPE_TEXT,
        WEXIL_FIELD_TYPE_ALIAS,
        WEXIL_FIELD_TYPE_STRING, 0,
    };
    WexilDb *db;
    WexilTypeEntry *people;
    WexilNode *n;
    WexilAliases *names;
    unsigned i;
    int err, cursor;

    printf("libwexil %d.%d.%d, revision %s\n", WEXIL_VERSION_MAJOR, WEXIL_VERSION_MINOR, WEXIL_VERSION_PATCH,
           wexil_version);

    db = wexil_db_create();
    if (!db) die("wexil_db_create", WEXIL_ENOMEM);
    err = wexil_db_create_type(db, PERSON_TYPE, person_schema, sizeof(person_schema));
    if (err) die("wexil_db_create_type", err);
    people = wexil_get_type_by_index(db, PERSON_TYPE);
    printf("type %u: %u fields, fields 0..3 are %s, %s, %s, %s\n", PERSON_TYPE,
           wexil_get_nr_fields(wexil_get_fields_schema_by_te(people)),
           wexil_str_field_type(wexil_get_fs_type(wexil_get_fs_by_te_field(people, 0))),
           wexil_str_field_type(wexil_get_fs_type(wexil_get_fs_by_te_field(people, 1))),
           wexil_str_field_type(wexil_get_fs_type(wexil_get_fs_by_te_field(people, 2))),
           wexil_str_field_type(wexil_get_fs_type(wexil_get_fs_by_te_field(people, 3))));

    /* Nodes in ascending ids, spread over three blocks. */
    for (i = 1; i <= 3000; i++) {
        if (!wexil_upsert_node(people, i)) die("wexil_upsert_node", WEXIL_ENOMEM);
    }
    printf("created %zu nodes\n", wexil_node_count(people));
    for (i = 1; i <= 3000; i += 2) wexil_del_node(db, people, wexil_find_node(people, i));
    printf("deleted the odd ids: %zu nodes left, first %u, last %u\n", wexil_node_count(people),
           wexil_get_node_id(wexil_min_node(people)), wexil_get_node_id(wexil_max_node(people)));
    n = wexil_nfind_node(people, 1025);
    printf("first node at or after 1025 in its block: %u\n", n ? wexil_get_node_id(n) : 0u);

    set_and_read_fields(db, wexil_find_node(people, 2), people);

    /* Field 2 is an ALIAS field: its set names nodes. */
    names = wexil_get_aliases(people, 2);
    wexil_set_alias(names, 2, "ada", 3);
    n = wexil_get_alias(people, names, "ada", 3);
    printf("alias \"ada\" resolves to node %u\n", n ? wexil_get_node_id(n) : 0u);

    /* A cursor on node 2; it moves on when node 2 goes. */
    cursor = wexil_cursor_new(people, n);
    if (cursor < 0) die("wexil_cursor_new", cursor);
    printf("cursor %d stands on node %u\n", cursor, wexil_get_node_id(wexil_cursor_get(people, cursor)));

    /* Node 2 expires at time 100; the host drives the clock. */
    err = wexil_expire_node(db, PERSON_TYPE, 2, 100);
    if (err) die("wexil_expire_node", err);
    wexil_db_expire_tick(db, 99);
    printf("tick at 99: node 2 %s\n", wexil_find_node(people, 2) ? "still there" : "gone");
    wexil_db_expire_tick(db, 100);
    printf("tick at 100: node 2 %s, %zu nodes left\n", wexil_find_node(people, 2) ? "still there" : "gone",
           wexil_node_count(people));
    n = wexil_get_alias(people, names, "ada", 3);
    printf("alias \"ada\" now resolves to %s\n", n ? "a node" : "nothing");
    n = wexil_cursor_get(people, cursor);
    printf("cursor %d moved on to node %u\n", cursor, n ? wexil_get_node_id(n) : 0u);
    wexil_cursor_del(people, cursor);
    printf("%zu cursors left\n", wexil_cursor_count(people));

    social_graph(db);

    wexil_db_destroy(db);
    puts("database destroyed");
    return 0;
}
