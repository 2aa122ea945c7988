/*
 * The main job: a host program that drives the engine through its public C
 * interface the way a database process does, and reports what it did.
 *
 * The default run builds a social graph (people with names, biographies in
 * three languages, country codes, friendships carrying the year they began,
 * home cities they depend on), asks it friends-of-friends questions, sorts
 * everyone by name under a German collation, expires some nodes, saves the
 * database as one snapshot (a common dump, a range dump per node block and a
 * manifest), loads the snapshot into a second database (which checks every
 * range hash against the manifest) and checks that every range hash came
 * back the same.
 *
 *   wexil_main_job [--nodes N] [--dir D] [--keep]   the realistic run
 *   wexil_main_job --demo                           a short tour of the modules
 *
 * Without --dir the files go to a scratch directory that is removed at the
 * end (unless --keep); with --dir they are written there and kept, ready for
 * the wexil tool: a snapshot directory (MANIFEST, common-<generation>.wdb,
 * range-<type>-<first id>-<generation>.wdb) beside the history log.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, rmdir, clock_gettime */

#include <wexil/wexil.h>

#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Type ids 1 and 2 serve both the tour and the realistic run, each in its own database and with
   its own schema, so field numbers do not carry over: the city name is field 2 in the tour's
   schema and C_NAME, 3, in the realistic one. */
#define PERSON_TYPE 1
#define CITY_TYPE 2

/* Turns an engine error code into a message on stderr and ends the process with status 1. Nothing
   is unwound on the way out, so a scratch directory created earlier stays on disk after a failure. */
static void die(const char *what, int err) {
    fprintf(stderr, "%s: %s\n", what, wexil_strerror(err));
    exit(1);
}

/* A string or text value as the host sends it: language, compression marker,
 * payload, then the CRC32C of everything before it. */
static size_t make_wire(unsigned char *out, unsigned char lang, const char *payload) {
    /* The caller's buffer must hold strlen(payload) + 6 bytes: two marker bytes, the payload
       without its terminator, four CRC bytes. "Ada Lovelace" has 12 characters and comes to 18
       bytes. */
    size_t n = strlen(payload);
    uint32_t crc;
    out[0] = lang;
    out[1] = 0;
    memcpy(out + 2, payload, n);
    /* The CRC runs over n + 2 bytes, so it protects the language and compression bytes as well as
       the payload. */
    crc = crc32c(0, out, n + 2);
    /* The CRC is stored lowest byte first through shifts, which gives the same four bytes whatever
       the host's byte order. */
    out[n + 2] = (unsigned char)crc;
    out[n + 3] = (unsigned char)(crc >> 8);
    out[n + 4] = (unsigned char)(crc >> 16);
    out[n + 5] = (unsigned char)(crc >> 24);
    return n + 6;
}

/* The same for a fixed-length string field of `fixed` bytes: the field keeps
 * the value zero-padded to that length, and its CRC covers the padded content
 * (what wexil_string_verify_crc and wexil verify check). */
static size_t make_fixed_wire(unsigned char *out, unsigned char lang, const char *payload, size_t fixed) {
    /* This buffer bounds the padding: a field may need at most 64 zero bytes beyond its content,
       so a much longer fixed field needs a larger array. */
    static const unsigned char zeros[64];
    /* make_wire lays out the markers and payload and appends a CRC of the unpadded content; those
       last four bytes are overwritten below. */
    size_t len = make_wire(out, lang, payload);
    size_t n = len - 4;
    /* The CRC of the n content bytes is passed back in as the starting value, which continues it
       over the zeros as if both were one buffer. For "DE" in an 8-byte field, n is 2 + 2 = 4, so 8
       - 4 = 4 zeros follow. With content as long as the field or longer, no zeros are added. */
    uint32_t crc = crc32c(crc32c(0, out, n), zeros, fixed > n ? fixed - n : 0);
    out[n] = (unsigned char)crc;
    out[n + 1] = (unsigned char)(crc >> 8);
    out[n + 2] = (unsigned char)(crc >> 16);
    out[n + 3] = (unsigned char)(crc >> 24);
    /* The length returned is that of the unpadded value: for a two-letter code 2 + 2 + 4 = 8
       bytes, which fills an 8-byte field exactly. */
    return len;
}

/* Writes and reads back one value of each kind the tour's person schema stores in the node: field
   0 is the micro buffer, 1 the text, 3 the string. Field 2, the alias, is left to demo, which
   reaches it through the type's alias set. */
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

    /* Three bytes go into a field declared 8 bytes wide, and the print below shows four, one more
       than was written. */
    err = wexil_fields_set(db, n, mb, "\x01\x02\x03", 3);
    if (err) die("wexil_fields_set micro buffer", err);
    /* The raw pointer is a base plus an offset into the node's own field storage, so the bytes are
       read at base + off and not at base. */
    raw = wexil_fields_get_raw(n, mb);
    printf("node %u micro buffer: %zu bytes, %02x %02x %02x %02x ...\n", wexil_get_node_id(n), raw.len,
           raw.base[raw.off], raw.base[raw.off + 1], raw.base[raw.off + 2], raw.base[raw.off + 3]);

    len = make_wire(wire, 0, "Ada Lovelace");
    err = wexil_fields_set(db, n, name, wire, len);
    if (err) die("wexil_fields_set string", err);
    s = wexil_fields_get_wexil_string(n, name);
    /* wexil_string_to_buf sets len to the stored size including the CRC, while
       wexil_string_get_len leaves the CRC out but still counts the two marker bytes. Hence buf + 2
       and length - 2 below: 14 - 2 = 12 characters of "Ada Lovelace". */
    buf = wexil_string_to_buf(s, &len);
    printf("node %u string: \"%.*s\", %zu bytes with the CRC, CRC %s\n", wexil_get_node_id(n),
           (int)(wexil_string_get_len(s) - 2), buf + 2, len, wexil_string_verify_crc(s) ? "good" : "bad");

    /* A text field holds one value per language, chosen by the first wire byte, so the French set
       below adds to the English one and does not replace it. */
    len = make_wire(wire, WEXIL_LANG_EN, "mathematician");
    if ((err = wexil_fields_set(db, n, text, wire, len))) die("wexil_fields_set text", err);
    len = make_wire(wire, WEXIL_LANG_FR, "mathematicienne");
    if ((err = wexil_fields_set(db, n, text, wire, len))) die("wexil_fields_set text", err);
    err = wexil_fields_get_text(db, n, text, WEXIL_LANG_FR, &buf, &len);
    if (err) die("wexil_fields_get_text", err);
    /* For a text, len covers the whole wire value, so two marker and four CRC bytes come off:
       "mathematicienne" is 21 bytes on the wire and 15 printed. */
    printf("node %u text (fr): \"%.*s\"\n", wexil_get_node_id(n), (int)(len - 6), buf + 2);
    /* No German text was set, so this prints the status of the lookup in place of a value; the
       result is not passed to die, and no output pointers are needed. */
    printf("node %u text (de): %s\n", wexil_get_node_id(n),
           wexil_strerror(wexil_fields_get_text(db, n, text, WEXIL_LANG_DE, NULL, NULL)));
}

#define ACCOUNT_TYPE 6

/* Serves both walks below. In the plain breadth-first walk the return value names the field to
   follow next; for wexil_find the route comes from find.fields. */
static int print_node(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) {
    (void)db;
    (void)arg;
    printf(" %u@%lld", wexil_get_node_id(node), (long long)meta->depth);
    return 0; /* follow field 0 */
}

/* Accounts that follow one another: who is within reach of account 1. */
static void walk_accounts(WexilDb *db) {
    /* blocks of 1024 ids; field 0 follows (references, inverse 1), field 1 followers (inverse 0) */
    static const unsigned char schema[] = {
        0x00, 0x04, 0x00, 0x00, 2, 0,
        WEXIL_FIELD_TYPE_REFERENCES, 0, ACCOUNT_TYPE, 0, 1, 0, 0, 0, 0,
        WEXIL_FIELD_TYPE_REFERENCES, 0, ACCOUNT_TYPE, 0, 0, 0, 0, 0, 0,
    };
    /* follow field 0 from accounts */
    static const uint8_t path[] = {1, ACCOUNT_TYPE, 0, 0};
    /* Each row is an account followed by the accounts it follows, with 0 filling the unused
       places. The rows form a diamond (1 to 2 and 3, both to 4) and a cycle (4 back to 1). The
       distances from account 1 are 1 for 2 and 3, 2 for 4 and 5, and 3 for 6. */
    static const uint32_t follows[][3] = {{1, 2, 3}, {2, 4, 0}, {3, 4, 5}, {4, 1, 0}, {5, 6, 0}};
    WexilTypeEntry *accounts;
    WexilTraverseCb cb;
    WexilFindCb find;
    unsigned i, j;
    int err = wexil_db_create_type(db, ACCOUNT_TYPE, schema, sizeof(schema));
    if (err) die("wexil_db_create_type", err);
    accounts = wexil_get_type_by_index(db, ACCOUNT_TYPE);
    for (i = 0; i < sizeof(follows) / sizeof(follows[0]); i++) {
        /* An account can already exist here as the target of an earlier row, as account 2 does
           from row 1, so both ends are upserted and the rows need no particular order. */
        WexilNode *from = wexil_upsert_node(accounts, follows[i][0]);
        /* Stops at the first 0, which is why 0 cannot be used as an account id in this table. */
        for (j = 1; j < 3 && follows[i][j]; j++) {
            err = wexil_fields_references_insert(db, from, wexil_get_fs_by_te_field(accounts, 0), -1, 0, accounts,
                                                 wexil_upsert_node(accounts, follows[i][j]), NULL);
            if (err) die("wexil_fields_references_insert", err);
        }
    }
    /* Zeroing clears the members not set here, among them node_arg, which print_node ignores. */
    memset(&cb, 0, sizeof(cb));
    cb.node_cb = print_node;
    printf("breadth-first from account 1 (id@depth):");
    err = wexil_traverse_field_bfs(db, wexil_find_node(accounts, 1), &cb);
    if (err) die("wexil_traverse_field_bfs", err);
    printf("\n");
    /* find is not zeroed beforehand, so each member the call reads has to be assigned here. */
    find.node_cb = print_node;
    find.node_arg = NULL;
    find.fields = path;
    /* The head is the first node the walk yields, so skipping one leaves it out. With a limit of 3
       the walk then reports 2 and 3 and one account at distance two. */
    find.skip = 1;
    find.offset = 0;
    find.limit = 3;
    printf("find from account 1, the head skipped, at most 3:");
    err = wexil_find(db, wexil_find_node(accounts, 1), &find);
    if (err) die("wexil_find", err);
    printf("\n");
}

/* ---- A small social graph ---------------------------------------------------- */

#define MEMBER_TYPE 3
#define PROFILE_TYPE 4
#define POST_TYPE 5
/* The M_ numbers are positions in member_schema, and the profile and post schemas name M_PROFILE
   and M_POSTS as their inverse fields. Reordering the member fields means changing these numbers
   with them. */
#define M_FRIENDS 0
#define M_PROFILE 1
#define M_POSTS 2

/* Lists a member's friends with the two metadata fields stored on each edge. The edge has a small
   schema of its own, reached through the field's constraint, and its field 0 is the year and field
   1 the string that befriend writes. */
static void print_friends(WexilDb *db, WexilTypeEntry *members, WexilNode *m) {
    const WexilFieldSchema *friends = wexil_get_fs_by_te_field(members, M_FRIENDS);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(members, M_FRIENDS));
    WexilFieldsSchema *edge = wexil_get_edge_field_fields_schema(db, efc);
    WexilNodeReferences *refs = wexil_fields_get_references(db, m, friends);
    uint32_t i;
    /* refs can be null, and that counts as no friends; the loop condition repeats the test for the
       same reason. */
    printf("member %u has %u friends:", wexil_get_node_id(m), refs ? refs->nr_refs : 0u);
    for (i = 0; refs && i < refs->nr_refs; i++) {
        const WexilNodeReference *r = &refs->refs[i];
        uint32_t since = 0;
        size_t len;
        const char *how = "";
        /* Metadata is optional on a reference. Without it the line shows year 0 and an empty
           string, because the printed length is then forced to 0. */
        if (r->meta) {
            WexilFieldsPointer raw = wexil_fields_get_raw2(r->meta, get_fs_by_fields_schema_field(edge, 0));
            wexil_string *s = wexil_fields_get_wexil_string3((WexilNodeReference *)r,
                                                             get_fs_by_fields_schema_field(edge, 1));
            /* since stays 0 unless the field holds exactly 4 bytes. The copy goes through memcpy
               because the bytes inside a node need not be aligned for a uint32_t. */
            if (raw.len == 4) memcpy(&since, raw.base + raw.off, 4);
            if (s) {
                /* The text starts after the two marker bytes, and the length on the next line
                   replaces the one set here, which includes the CRC. "by letter" is stored as 15
                   bytes, has a string length of 11 and prints as 9 characters. */
                how = wexil_string_to_buf(s, &len) + 2;
                len = wexil_string_get_len(s) - 2;
            }
        }
        printf(" %u (since %u, %.*s)", wexil_get_node_id(r->dst), since, r->meta ? (int)len : 0, how);
    }
    printf("\n");
}

/* Creates the friendship from a's side and then hangs the year and the string on that edge. The
   friends field is its own inverse, so b's list shows the same edge with the same metadata without
   a second call. */
static void befriend(WexilDb *db, WexilTypeEntry *members, WexilNode *a, WexilNode *b, uint32_t since,
                     const char *how) {
    WexilFieldSchema *friends = wexil_get_fs_by_te_field(members, M_FRIENDS);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(friends);
    WexilNodeReference *ref;
    unsigned char wire[64];
    unsigned char year[4];
    size_t len;
    /* The insert must come first: it hands back the reference that both metadata calls below need. */
    int err = wexil_fields_references_insert(db, a, friends, -1, 0, members, b, &ref);
    if (err) die("wexil_fields_references_insert", err);
    /* The year goes in lowest byte first: 1833 is 0x0729 and becomes 29 07 00 00. */
    year[0] = (unsigned char)since;
    year[1] = (unsigned char)(since >> 8);
    year[2] = (unsigned char)(since >> 16);
    year[3] = (unsigned char)(since >> 24);
    if ((err = wexil_fields_set_reference_meta(db, a, ref, efc, 0, year, 4))) die("edge metadata", err);
    len = make_wire(wire, 0, how);
    if ((err = wexil_fields_set_reference_meta(db, a, ref, efc, 1, wire, len))) die("edge metadata", err);
}

/* Shows edges kept in step from both ends and dependent nodes that go with their owner. It creates
   types 3, 4 and 5 itself, so it needs nothing from the database but that these ids are still
   free. */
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

    /* The member schema refers to the profile and post types by number before they exist. All
       three types are created before the first node or reference, so each target type is there
       when it is used. */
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
    /* Inserted from mary's side, yet ada's list below has both friends, because the inverse entry
       is written together with the forward one. */
    befriend(db, members, mary, ada, 1834, "by letter");
    /* The status is printed and not passed to die, so a refusal does not end the tour. */
    printf("befriending oneself: %s\n",
           wexil_strerror(wexil_fields_references_insert(db, ada, wexil_get_fs_by_te_field(members, M_FRIENDS), -1,
                                                         0, members, ada, NULL)));
    print_friends(db, members, ada);
    print_friends(db, members, charles); /* the same metadata, seen from the other end */

    /* The link is set from the profile's side, and ada's own profile field is filled as its
       inverse; the print below reads it from there. */
    err = wexil_fields_reference_set(db, wexil_upsert_node(profiles, 100), wexil_get_fs_by_te_field(profiles, 0),
                                     ada, NULL);
    if (err) die("profile owner", err);
    /* Posts 200 to 202 are not created beforehand: this call takes bare ids and makes the nodes as
       it links them. The 3 must match the length of post_ids. */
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
    /* Time 0 is late enough, because dependents that lost their reference are queued for time 0.
       What should remain is no profiles, no posts and two members. */
    wexil_db_expire_tick(db, 0);
    printf("after the next tick: %zu profiles, %zu posts, %zu members\n", wexil_node_count(profiles),
           wexil_node_count(posts), wexil_node_count(members));
}

/* Cities: a fixed two-letter country code, a weak reference to a person (the
 * mayor), a name text; sorted by their German names, then one city's
 * population kept in a history log and read back by time range. */
static void cities(WexilDb *db) {
    static const unsigned char city_schema[] = {
        0x00, 0x00, 0x01, 0x00, /* block capacity 65536 */
        3, 2,                   /* 3 fields, 2 fixed */
        WEXIL_FIELD_TYPE_STRING, 8, /* fixed: markers, 2 letters, CRC */
        WEXIL_FIELD_TYPE_WEAK_REFERENCE, 0, PERSON_TYPE, 0, 0, 0, 0, 0, 0,
        WEXIL_FIELD_TYPE_TEXT,
    };
    /* All the mayors have even ids because demo has deleted the odd people by now. It has also
       expired person 2, so the mayor of Wien reads as gone and the other five as known. */
    static const struct {
        const char *country, *name;
        uint32_t mayor;
    } rows[] = {
        {"AT", "Wien", 2}, {"DE", "Zürich", 6}, {"DE", "Ägypten-Stadt", 8}, {"DE", "Aachen", 10},
        {"SE", "Örebro", 12}, {"DE", "Berlin", 14},
    };
    WexilTypeEntry *te;
    struct WexilSortCtx *by_name;
    unsigned char wire[64];
    char dir[] = "/tmp/wexil_main_job_XXXXXX";
    char path[64];
    WexilHistory *log;
    unsigned i;
    int err;

    err = wexil_db_create_type(db, CITY_TYPE, city_schema, sizeof(city_schema));
    if (err) die("wexil_db_create_type city", err);
    te = wexil_get_type_by_index(db, CITY_TYPE);
    by_name = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
    /* Language and case folding are set before the first insert, so all names enter the sort under
       the same rules. */
    wexil_sort_set_lang(by_name, WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
    for (i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        WexilNode *c = wexil_upsert_node(te, i + 1);
        /* The two-letter code with its markers and CRC is exactly the 8 bytes the schema reserves. */
        size_t len = make_fixed_wire(wire, 0, rows[i].country, 8);
        if ((err = wexil_fields_set(db, c, wexil_get_fs_by_te_field(te, 0), wire, len))) die("country", err);
        /* A weak reference is stored as nothing more than the target's 32-bit id, so it can be set
           without the person existing. */
        if ((err = wexil_fields_set(db, c, wexil_get_fs_by_te_field(te, 1), &rows[i].mayor, 4))) die("mayor", err);
        len = make_wire(wire, WEXIL_LANG_DE, rows[i].name);
        if ((err = wexil_fields_set(db, c, wexil_get_fs_by_te_field(te, 2), wire, len))) die("name", err);
        /* The sort context carries the node pointer along with the key and hands it back in the
           loop below, so the cities must stay in place until the sort is destroyed. The length is
           in bytes: "Zürich" counts 7. */
        wexil_sort_insert_text(by_name, rows[i].name, strlen(rows[i].name), c);
    }
    printf("cities sorted by German name:");
    wexil_sort_foreach_begin(by_name);
    while (!wexil_sort_foreach_done(by_name)) {
        WexilNode *c = (WexilNode *)wexil_sort_foreach(by_name);
        const char *buf;
        size_t len;
        size_t cc_len;
        const char *cc = wexil_string_to_buf(wexil_fields_get_wexil_string(c, wexil_get_fs_by_te_field(te, 0)), &cc_len);
        WexilNodeWeakReference mayor = wexil_fields_get_weak_reference(db, wexil_get_node_fields(c), 1);
        /* Resolving looks the stored id up now and gives null when no such person exists, which is
           how a dangling mayor shows. */
        WexilNode *m = wexil_fields_resolve_weak_reference(db, wexil_get_fs_by_te_field(te, 1), &mayor);
        /* A city without a German name is left out of the list. The iterator has already moved on
           by this point, so continue cannot repeat the same city. */
        if (wexil_fields_get_text(db, c, wexil_get_fs_by_te_field(te, 2), WEXIL_LANG_DE, &buf, &len)) continue;
        /* the string's content starts with its two marker bytes */
        printf(" %.*s (%.2s, mayor %s)", (int)(len - 6), buf + 2, cc + 2, m ? "known" : "gone");
    }
    printf("\n");
    wexil_sort_destroy(by_name);

    /* mkdtemp writes the generated name into dir itself, so dir has to be a writable array and not
       a pointer to a literal. */
    if (!mkdtemp(dir)) die("mkdtemp", WEXIL_EIO);
    /* The directory name is 26 characters and "/population.hist" adds 16, which fits path with
       room to spare. */
    snprintf(path, sizeof(path), "%s/population.hist", dir);
    /* The 16 is the payload size of each record and must match the two 64-bit values appended
       below. */
    if ((err = wexil_history_create(path, 16, &log))) die("wexil_history_create", err);
    for (i = 0; i < 10; i++) {
        /* The value grows by 1000 a step, so the record for 2003, with i = 3, carries 1903000. The
           second word is unused filling. */
        uint64_t population[2] = {1900000u + 1000u * i, 0};
        wexil_history_append(log, 2000 + (int64_t)i, 1, population);
    }
    if (wexil_history_fsync(log)) die("wexil_history_fsync", WEXIL_EIO);
    {
        size_t size = 0, off;
        /* Returns the matching records in one buffer, with size set to its length in bytes. The
           buffer belongs to the caller and is released with wexil_history_free_range below. */
        unsigned char *recs = wexil_history_find_range_node(log, 2003, 2006, 1, &size);
        printf("population of city 1, 2003..2006:");
        /* A record takes 32 bytes: a 16-byte header with the time, then the 16-byte payload, so
           the population is read at off + 16. The bound off + 32 <= size keeps the loop from
           reading a partial record, and a null buffer skips it. */
        for (off = 0; recs && off + 32 <= size; off += 32) {
            WexilHistoryRecord r;
            uint64_t v;
            /* The buffer is plain bytes, so the header and the value are copied out and not read
               through a cast pointer. */
            memcpy(&r, recs + off, sizeof(r));
            memcpy(&v, recs + off + 16, sizeof(v));
            printf(" %lld:%llu", (long long)r.time, (unsigned long long)v);
        }
        printf("\n");
        wexil_history_free_range(recs);
    }
    /* The log is closed before its file is removed, and the file goes before the directory because
       rmdir needs it empty. */
    wexil_history_destroy(log);
    remove(path);
    rmdir(dir);
}

/* The tour of the modules: one small step each, printed as it goes. */
static int demo(void) {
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
    /* Removes 1500 of the 3000 nodes, which leaves 2 as the first id and 3000 as the last. */
    for (i = 1; i <= 3000; i += 2) wexil_del_node(db, people, wexil_find_node(people, i));
    printf("deleted the odd ids: %zu nodes left, first %u, last %u\n", wexil_node_count(people),
           wexil_get_node_id(wexil_min_node(people)), wexil_get_node_id(wexil_max_node(people)));
    /* Id 1025 is odd and was just deleted, so the search moves forward to 1026. */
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
    /* The two ticks bracket the deadline: 99 is one short of 100 and leaves the node, and 100
       reaches it, which shows that a node goes when the clock equals its expiry time. After that
       1499 people remain. */
    wexil_db_expire_tick(db, 99);
    printf("tick at 99: node 2 %s\n", wexil_find_node(people, 2) ? "still there" : "gone");
    wexil_db_expire_tick(db, 100);
    printf("tick at 100: node 2 %s, %zu nodes left\n", wexil_find_node(people, 2) ? "still there" : "gone",
           wexil_node_count(people));
    /* The name is looked up afresh because the earlier node pointer refers to a node that has
       expired. */
    n = wexil_get_alias(people, names, "ada", 3);
    printf("alias \"ada\" now resolves to %s\n", n ? "a node" : "nothing");
    /* The next surviving id after 2 is 4, since the odd ones were deleted. */
    n = wexil_cursor_get(people, cursor);
    printf("cursor %d moved on to node %u\n", cursor, n ? wexil_get_node_id(n) : 0u);
    wexil_cursor_del(people, cursor);
    printf("%zu cursors left\n", wexil_cursor_count(people));

    cities(db);
    social_graph(db);
    walk_accounts(db);

    wexil_db_destroy(db);
    puts("database destroyed");
    return 0;
}

/* ---- The realistic run ---------------------------------------------------- */

/*
 * People (type 1), blocks of 4096 ids:
 *   0 country   fixed string of 8 bytes (markers, two letters, CRC)   fixed
 *   1 born      micro buffer of 4 bytes: u16 year, u8 month, u8 day   fixed
 *   2 name      alias
 *   3 bio       text (English, German, French)
 *   4 friends   references to people, its own inverse, edge metadata
 *               { 0: since, micro buffer of 8 bytes: the year, i64 }
 *   5 home      reference to a city (dependent: losing it deletes the person),
 *               inverse: the city's residents
 * Cities (type 2), blocks of 1024 ids:
 *   0 country   fixed string of 8 bytes                              fixed
 *   1 mayor     weak reference to a person                           fixed
 *   2 residents references to people, inverse: the people's home
 *   3 name      text (German)
 *   4 name      alias
 */
#define P_COUNTRY 0
#define P_BORN 1
#define P_NAME 2
#define P_BIO 3
#define P_FRIENDS 4
#define P_HOME 5
#define C_COUNTRY 0
#define C_MAYOR 1
#define C_RESIDENTS 2
#define C_NAME 3
#define C_ALIAS 4

/* The entries stand in the order of the P_ numbers. Friends names itself as its inverse, while
   home names C_RESIDENTS and the city schema names P_HOME in return; the two halves of such a pair
   have to agree. */
static const unsigned char person_type_schema[] = {
    0x00, 0x10, 0x00, 0x00, /* block capacity 4096 */
    6, 2,
    WEXIL_FIELD_TYPE_STRING, 8,
    WEXIL_FIELD_TYPE_MICRO_BUFFER, 4, 0,
    WEXIL_FIELD_TYPE_ALIAS,
    WEXIL_FIELD_TYPE_TEXT,
    WEXIL_FIELD_TYPE_REFERENCES, 0, PERSON_TYPE, 0, P_FRIENDS, 9, 0, 0, 0,
        0, 0, 0, 0, 1, 1, WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0, /* edge: since */
    WEXIL_FIELD_TYPE_REFERENCE, EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT, CITY_TYPE, 0, C_RESIDENTS, 0, 0, 0, 0,
};

static const unsigned char city_type_schema[] = {
    0x00, 0x04, 0x00, 0x00, /* block capacity 1024 */
    5, 2,
    WEXIL_FIELD_TYPE_STRING, 8,
    WEXIL_FIELD_TYPE_WEAK_REFERENCE, 0, PERSON_TYPE, 0, 0, 0, 0, 0, 0,
    WEXIL_FIELD_TYPE_REFERENCES, 0, PERSON_TYPE, 0, P_HOME, 0, 0, 0, 0,
    WEXIL_FIELD_TYPE_TEXT,
    WEXIL_FIELD_TYPE_ALIAS,
};

/* The 32 first and 40 last names give 1280 combinations. Changing the length of either table
   changes the name that person_name derives for most ids. */
static const char *const first_names[] = {
    "Anna", "Ben", "Chloé", "David", "Élise", "Farid", "Greta", "Hugo", "Ines", "Jonas", "Karin", "Lars",
    "Marta", "Niklas", "Olga", "Pål", "Quentin", "Rosa", "Sören", "Tereza", "Ulrich", "Vera", "Wiebke", "Xaver",
    "Yusuf", "Zoë", "Åsa", "Øystein", "Ärzte", "Özlem", "Ümit", "Ignacio",
};
static const char *const last_names[] = {
    "Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner", "Becker", "Schulz", "Hoffmann",
    "Koch", "Richter", "Klein", "Wolf", "Schröder", "Neumann", "Schwarz", "Zimmermann", "Braun", "Krüger",
    "Hofmann", "Hartmann", "Lange", "Schmitt", "Werner", "Dubois", "Lefèvre", "García", "Núñez", "Østergaard",
    "Ångström", "Çelik", "Öztürk", "Van der Berg", "de la Cruz", "Łukasik", "Dvořák", "Nowak", "Rossi", "Bianchi",
};
static const char *const countries[] = {"DE", "AT", "CH", "FR", "SE", "NO", "ES", "IT", "PL", "CZ", "TR", "NL"};
/* build_cities picks a root with c % 8, a literal, so this table must keep at least eight entries. */
static const char *const city_roots[] = {"Berg", "Feld", "Hafen", "Brück", "Wald", "Au", "Stein", "Mühl"};
/* The three job tables run in parallel: one index picks the same occupation in each language.
   NJOBS is taken from the English table, so the others must be as long. */
static const char *const jobs_en[] = {"baker", "engineer", "teacher", "nurse", "carpenter", "pilot"};
static const char *const jobs_de[] = {"Bäckerin", "Ingenieur", "Lehrerin", "Pfleger", "Tischlerin", "Pilot"};
static const char *const jobs_fr[] = {"boulangère", "ingénieur", "enseignante", "infirmier", "menuisière", "pilote"};

#define NFIRST (sizeof(first_names) / sizeof(first_names[0]))
#define NLAST (sizeof(last_names) / sizeof(last_names[0]))
#define NCOUNTRY (sizeof(countries) / sizeof(countries[0]))
#define NJOBS (sizeof(jobs_en) / sizeof(jobs_en[0]))

/* A fixed starting value makes repeated runs with the same arguments build the same graph. It must
   not be zero, because the shifts and xors in rnd would then yield zero for good. */
static uint64_t rng_state = 0x9e3779b97f4a7c15u;

/* Returns a number from 0 to n - 1, so callers add 1 where they need an id; n must not be zero.
   Each call advances the one shared state, so an added or removed call changes all the data
   generated after it. */
static uint32_t rnd(uint32_t n) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    /* The low 11 bits are dropped before the remainder is taken, so the result comes from the
       upper bits of the state. */
    return (uint32_t)((rng_state >> 11) % n);
}

/* The monotonic clock has an arbitrary origin but is not set back by changes to the wall time, so
   its readings are good for differences and not as dates. */
static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The unique name of person id: first and last name, numbered past the
 * combinations. */
static size_t person_name(char *out, size_t cap, uint32_t id) {
    /* Ids start at 1, so k starts at 0. The first name changes fastest: id 1 is "Anna Müller" and
       id 33, with k = 32, is "Anna Schmidt". Id 1281 has k = 1280 and round = 1, and becomes "Anna
       Müller 2". No two ids share a name, which the alias set relies on to find one person per
       name. */
    uint32_t k = id - 1;
    uint32_t round = k / (uint32_t)(NFIRST * NLAST);
    int n;
    if (round == 0)
        n = snprintf(out, cap, "%s %s", first_names[k % NFIRST], last_names[(k / NFIRST) % NLAST]);
    else
        n = snprintf(out, cap, "%s %s %u", first_names[k % NFIRST], last_names[(k / NFIRST) % NLAST],
                     (unsigned)round + 1);
    /* snprintf reports the length the full name would need, so the result is the stored length
       only while cap is large enough; the callers' 128 bytes are. */
    return n < 0 ? 0 : (size_t)n;
}

/* Sets one field by number and ends the run on failure, naming the step. te must be the type of n,
   because the field's schema is looked up there. */
static void set_or_die(WexilDb *db, WexilNode *n, WexilTypeEntry *te, uint8_t field, const void *v, size_t len,
                       const char *what) {
    int err = wexil_fields_set(db, n, wexil_get_fs_by_te_field(te, field), v, len);
    if (err) die(what, err);
}

/* The state the phases of the realistic run share. db is owned by realistic; people and cities
   point into it and are no longer valid once it is destroyed. dir is borrowed from the command
   line or from realistic's scratch buffer. friendships and aliases count what the build created,
   for the report. */
typedef struct Job {
    uint32_t nodes;
    uint32_t ncities;
    const char *dir;
    int keep;
    WexilDb *db;
    WexilTypeEntry *people, *cities;
    uint64_t friendships, aliases;
} Job;

/* Must run before build_people, which links each person to an existing city. The residents field
   is not set here: it fills as the inverse of the people's homes, and the mayors are assigned at
   the end of build_people. */
static void build_cities(Job *job) {
    WexilTypeEntry *te = job->cities;
    WexilAliases *names = wexil_get_aliases(te, C_ALIAS);
    unsigned char wire[256];
    char name[128];
    uint32_t c;
    for (c = 1; c <= job->ncities; c++) {
        WexilNode *n = wexil_upsert_node(te, c);
        size_t len;
        int k;
        if (!n) die("wexil_upsert_node city", WEXIL_ENOMEM);
        len = make_fixed_wire(wire, 0, countries[c % NCOUNTRY], 8);
        set_or_die(job->db, n, te, C_COUNTRY, wire, len, "city country");
        /* City 1 becomes "Feldstadt 1" and city 3, divisible by three, "Brückdorf 3". The id at
           the end keeps the names distinct, as the alias set needs. */
        k = snprintf(name, sizeof(name), "%s%s %u", city_roots[c % 8], c % 3 ? "stadt" : "dorf", (unsigned)c);
        len = make_wire(wire, WEXIL_LANG_DE, name);
        set_or_die(job->db, n, te, C_NAME, wire, len, "city name");
        wexil_set_alias(names, c, name, (size_t)k);
        job->aliases++;
    }
}

/* Works in three passes: all the people, then the friendships, then the mayors. The friendships
   need a pass of their own because they run from a lower id to a higher one, whose node would not
   exist yet during the first. */
static void build_people(Job *job) {
    WexilDb *db = job->db;
    WexilTypeEntry *te = job->people;
    WexilAliases *names = wexil_get_aliases(te, P_NAME);
    WexilFieldSchema *fs_friends = wexil_get_fs_by_te_field(te, P_FRIENDS);
    WexilFieldSchema *fs_home = wexil_get_fs_by_te_field(te, P_HOME);
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(fs_friends);
    /* text holds at most 191 bytes and a terminator, so with the markers and the CRC a biography
       needs no more than 197 bytes of wire. */
    unsigned char wire[256];
    char text[192], name[128];
    uint32_t id;
    int err;

    for (id = 1; id <= job->nodes; id++) {
        WexilNode *n = wexil_upsert_node(te, id);
        /* City ids run from 1 to ncities, hence the 1 added to rnd. */
        uint32_t job_i = rnd(NJOBS), city = 1 + rnd(job->ncities);
        unsigned char born[4];
        /* Gives years from 1940 to 2004; the biographies add 20 for the start of work, so 1960 to
           2024. */
        uint16_t year = (uint16_t)(1940 + rnd(65));
        size_t len, nlen;
        if (!n) die("wexil_upsert_node person", WEXIL_ENOMEM);
        len = make_fixed_wire(wire, 0, countries[rnd(NCOUNTRY)], 8);
        set_or_die(db, n, te, P_COUNTRY, wire, len, "person country");
        /* The year is stored lowest byte first, followed by month and day, 4 bytes in all as the
           schema declares. */
        born[0] = (unsigned char)year;
        born[1] = (unsigned char)(year >> 8);
        born[2] = (unsigned char)(1 + rnd(12));
        /* Stopping at 28 makes the day valid in any month. */
        born[3] = (unsigned char)(1 + rnd(28));
        set_or_die(db, n, te, P_BORN, born, sizeof(born), "person born");
        nlen = person_name(name, sizeof(name), id);
        wexil_set_alias(names, id, name, nlen);
        job->aliases++;
        snprintf(text, sizeof(text), "Works as a %s in city %u since %u.", jobs_en[job_i], (unsigned)city,
                 (unsigned)year + 20u);
        len = make_wire(wire, WEXIL_LANG_EN, text);
        set_or_die(db, n, te, P_BIO, wire, len, "bio en");
        snprintf(text, sizeof(text), "Arbeitet seit %u als %s in Stadt %u.", (unsigned)year + 20u, jobs_de[job_i],
                 (unsigned)city);
        len = make_wire(wire, WEXIL_LANG_DE, text);
        set_or_die(db, n, te, P_BIO, wire, len, "bio de");
        snprintf(text, sizeof(text), "Travaille comme %s dans la ville %u depuis %u.", jobs_fr[job_i],
                 (unsigned)city, (unsigned)year + 20u);
        len = make_wire(wire, WEXIL_LANG_FR, text);
        set_or_die(db, n, te, P_BIO, wire, len, "bio fr");
        /* Only the person's side is written; the city gains the person as a resident through the
           inverse. The field is dependent, which is what makes expire_some lose the residents
           along with their city. */
        err = wexil_fields_reference_set(db, n, fs_home, wexil_find_node(job->cities, city), NULL);
        if (err) die("home city", err);
    }

    /* Friendships: mostly among neighbours (ids close together, so most stay
     * within a block), some far away (so blocks refer to each other). Each pair
     * is written once, from the lower id; the other side follows. */
    for (id = 1; id <= job->nodes; id++) {
        WexilNode *n = wexil_find_node(te, id);
        /* Between 2 and 10 attempts, not friendships: several of the draws below can be discarded. */
        unsigned k, want = 2 + rnd(9);
        for (k = 0; k < want; k++) {
            /* Seven draws in eight pick one of the next 300 ids; the eighth picks anyone. */
            uint32_t other = rnd(8) ? id + 1 + rnd(300) : 1 + rnd(job->nodes);
            WexilNodeReference *ref = NULL;
            int64_t since = 1990 + (int64_t)rnd(35);
            /* Drops the person itself, lower ids, whose pair belongs to the other side, and
               neighbours past the last id. People near the end therefore start fewer friendships
               of their own. */
            if (other <= id || other > job->nodes) continue;
            err = wexil_fields_references_insert(db, n, fs_friends, -1, 0, te, wexil_find_node(te, other), &ref);
            /* The same pair was drawn twice for this person. The first friendship and its year
               stand, and it is not counted again. */
            if (err == WEXIL_EEXIST) continue;
            if (err) die("friendship", err);
            /* The 8 bytes of since match the width of the edge's single field. ref was filled by
               the insert above. */
            err = wexil_fields_set_reference_meta(db, n, ref, efc, 0, &since, sizeof(since));
            if (err) die("friendship since", err);
            job->friendships++;
        }
    }

    /* Mayors: a weak reference, so a mayor who goes leaves a dangling id. */
    for (id = 1; id <= job->ncities; id++) {
        WexilNodeWeakReference mayor = {1 + rnd(job->nodes)};
        /* The weak reference is written as its stored form, the bare id, and it is not checked
           against the people. */
        set_or_die(db, wexil_find_node(job->cities, id), job->cities, C_MAYOR, &mayor, sizeof(mayor), "mayor");
    }
}

/* Friends-of-friends through wexil_find: the people at distance two. The walk
 * is breadth-first, so after the head and its friends come the friends of
 * friends; a window skips the first and reports a page of the second. */
typedef struct FofPage {
    /* Collects one page of results for one head: reported counts the nodes handed over, at_two
       those at distance two, and first_id is the first of them. It is cleared before each head. */
    uint64_t reported, at_two;
    uint32_t first_id;
} FofPage;

static int fof_cb(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) {
    FofPage *p = (FofPage *)arg;
    (void)db;
    /* The increment after the test makes the branch true for the first node alone. */
    if (p->reported++ == 0) p->first_id = wexil_get_node_id(node);
    /* The depth has to be tested because a page can run past distance two: a head with 12 friends
       of friends fills the remaining 8 places of a page of 20 with more distant people. */
    if (meta->depth == 2) p->at_two++;
    return 0;
}

/* The exact count with a plain walk: expand the head and its friends only. */
static int fof_count_cb(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) {
    (void)db;
    (void)node;
    /* Counts the node and does not expand it, which keeps the walk from spreading over the whole
       graph. The head and its friends, at depths 0 and 1, return the friends field below and are
       expanded. */
    if (meta->depth == 2) {
        ++*(uint64_t *)arg;
        return WEXIL_TRAVERSE_SKIP;
    }
    return P_FRIENDS;
}

/* Asks the same question twice for each head, once as a page through wexil_find and once as a full
   count through a plain walk. It runs before the expiry step, while all the people are still
   there. */
static void friends_of_friends(Job *job, unsigned heads, double *secs) {
    static const uint8_t path[] = {1, PERSON_TYPE, 0, P_FRIENDS};
    WexilFieldSchema *fs_friends = wexil_get_fs_by_te_field(job->people, P_FRIENDS);
    FofPage page;
    uint64_t total_at_two = 0, pages_full = 0, exact = 0;
    double t0 = now_s();
    unsigned h;
    char name[128];
    for (h = 0; h < heads; h++) {
        /* Spreads the heads evenly over the ids: with 200000 people and 1000 heads they are 1,
           201, 401 and so on. The product is taken in 64 bits because 999 times 50 million does
           not fit in 32. */
        uint32_t id = 1 + (uint32_t)((uint64_t)h * job->nodes / heads);
        WexilNode *head = wexil_find_node(job->people, id);
        WexilNodeReferences *friends;
        WexilFindCb find;
        WexilTraverseCb cb;
        int err;
        if (!head) continue;
        friends = wexil_fields_get_references(job->db, head, fs_friends);
        memset(&page, 0, sizeof(page));
        find.node_cb = fof_cb;
        find.node_arg = &page;
        find.fields = path;
        /* The walk yields the head first, then its direct friends, so a head with 6 friends skips
           7 nodes and the page opens at distance two. A head without a friend list skips itself. */
        find.skip = 1 + (int64_t)(friends ? friends->nr_refs : 0);
        find.offset = 0;
        find.limit = 20;
        if ((err = wexil_find(job->db, head, &find))) die("wexil_find", err);
        total_at_two += page.at_two;
        /* The 20 is the limit set above; the two have to change together. */
        if (page.at_two == 20) pages_full++;
        memset(&cb, 0, sizeof(cb));
        cb.node_cb = fof_count_cb;
        /* The counter is not reset between heads, so it ends as the sum over all of them, and
           someone near two heads is counted for both. */
        cb.node_arg = &exact;
        if ((err = wexil_traverse_field_bfs(job->db, head, &cb))) die("wexil_traverse_field_bfs", err);
        /* Prints one sample, for the first head, and only when the page is not empty, since
           first_id is unset otherwise. */
        if (h == 0 && page.reported) {
            /* The reverse lookup, from node id to name: the name is held in the alias set and not
               in a field read from the node. */
            WexilAlias *a = wexil_get_alias_by_dest(wexil_get_aliases(job->people, P_NAME), page.first_id);
            person_name(name, sizeof(name), id);
            printf("  people %s may know: %s and %" PRIu64 " more\n", name,
                   a ? wexil_get_alias_name(a, NULL) : "?", page.reported - 1);
        }
    }
    *secs = now_s() - t0;
    printf("  %u heads: %" PRIu64 " suggestions at distance two (%" PRIu64 " full pages of 20), %" PRIu64
           " friends of friends in all\n",
           heads, total_at_two, pages_full, exact);
}

/* Inserts every named person into a sort context under German rules and reads the order from both
   ends. The context holds node pointers, so no person may be deleted until it is destroyed. The
   time reported covers inserting, reading and printing. */
static void sort_by_name(Job *job, double *secs) {
    WexilAliases *names = wexil_get_aliases(job->people, P_NAME);
    struct WexilSortCtx *ctx = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
    double t0 = now_s();
    WexilNode *n;
    size_t count = 0, i;
    if (!ctx) die("wexil_sort_init", WEXIL_ENOMEM);
    wexil_sort_set_lang(ctx, WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
    for (n = wexil_min_node(job->people); n; n = wexil_next_node(job->people, n)) {
        WexilAlias *a = wexil_get_alias_by_dest(names, wexil_get_node_id(n));
        size_t len;
        const char *name;
        /* People without a name are left out, so the lookups in the two loops below find an alias
           for each node the sort returns. */
        if (!a) continue;
        name = wexil_get_alias_name(a, &len);
        wexil_sort_insert_text(ctx, name, len, n);
        count++;
    }
    printf("  sorted %zu names (de, case-folded); first:", count);
    wexil_sort_foreach_begin(ctx);
    for (i = 0; i < 4 && !wexil_sort_foreach_done(ctx); i++) {
        WexilNode *p = (WexilNode *)wexil_sort_foreach(ctx);
        printf("%s %s", i ? "," : "", wexil_get_alias_name(wexil_get_alias_by_dest(names, wexil_get_node_id(p)), NULL));
    }
    printf("; last, from the end:");
    /* Starts a second pass over the same context from its far end, without sorting or inserting
       again. */
    wexil_sort_foreach_begin_reverse(ctx);
    for (i = 0; i < 2 && !wexil_sort_foreach_done(ctx); i++) {
        WexilNode *p = (WexilNode *)wexil_sort_foreach_reverse(ctx);
        printf("%s %s", i ? "," : "", wexil_get_alias_name(wexil_get_alias_by_dest(names, wexil_get_node_id(p)), NULL));
    }
    printf("\n");
    wexil_sort_destroy(ctx);
    *secs = now_s() - t0;
}

/* Expiry: 2% of the people leave at time 10, one city is dissolved at time 20
 * (its residents depend on it and go with it), and 1% more are queued for
 * time 1000, which is still ahead when the database is saved. */
static void expire_some(Job *job) {
    size_t people_before = wexil_node_count(job->people), cities_before = wexil_node_count(job->cities);
    uint32_t i, dissolved = 1 + rnd(job->ncities);
    WexilNodeReferences *res;
    int err;
    /* The ids are drawn at random and can repeat, so 200000 people give 4000 requests but possibly
       fewer departures. */
    for (i = 0; i < job->nodes / 50; i++)
        if ((err = wexil_expire_node(job->db, PERSON_TYPE, 1 + rnd(job->nodes), 10))) die("wexil_expire_node", err);
    /* Fetched while the city exists. The count is read after tick 10, so it leaves out the
       residents who have already gone, and before tick 20, which removes the city. */
    res = wexil_fields_get_references(job->db, wexil_find_node(job->cities, dissolved),
                                      wexil_get_fs_by_te_field(job->cities, C_RESIDENTS));
    if ((err = wexil_expire_node(job->db, CITY_TYPE, dissolved, 20))) die("wexil_expire_node", err);
    for (i = 0; i < job->nodes / 100; i++)
        if ((err = wexil_expire_node(job->db, PERSON_TYPE, 1 + rnd(job->nodes), 1000))) die("wexil_expire_node", err);
    wexil_db_expire_tick(job->db, 10);
    printf("  tick 10: %zu people left of %zu\n", wexil_node_count(job->people), people_before);
    printf("  city %u dissolved with %u residents\n", (unsigned)dissolved, res ? (unsigned)res->nr_refs : 0u);
    wexil_db_expire_tick(job->db, 20);
    wexil_db_expire_tick(job->db, 21); /* the dependents were queued for time 0 */
    printf("  tick 20: %zu people and %zu cities left of %zu\n", wexil_node_count(job->people),
           wexil_node_count(job->cities), cities_before);
}

/* What the database holds, from the library's own counters (cheap: no walk
 * over the nodes), by holder. */
static void print_stats(const char *when, const WexilDb *db) {
    WexilDbStats s;
    unsigned h;
    memset(&s, 0, sizeof(s));
    /* The struct carries its own size into the call, so it must be set before wexil_db_stats and
       after the memset. */
    s.size = sizeof(s);
    if (wexil_db_stats(db, &s)) die("wexil_db_stats", WEXIL_EINVAL);
    printf("memory %s: %.2f MiB (%.2f MiB of it pool slabs) for %" PRIu64 " nodes in %" PRIu64 " blocks\n ", when,
           (double)s.total_bytes / 1048576.0, (double)s.mapped_bytes / 1048576.0, s.nr_nodes, s.nr_blocks);
    /* nr_holders comes from the library, and the second bound keeps the index within the bytes
       array. The last holder ends the line with the unit. */
    for (h = 0; h < s.nr_holders && h < WEXIL_STATS_MAX_HOLDERS; h++)
        printf(" %s %.2f%s", wexil_stats_holder_name(h), (double)s.bytes[h] / 1048576.0,
               h + 1 < s.nr_holders ? "," : " MiB\n");
}

/* Writes the high half first, each half padded to 16 digits, so the result has 32 characters and a
   terminator, and equal hashes give equal strings. */
static void hex128(char out[33], WexilHash128 h) {
    snprintf(out, 33, "%016" PRIx64 "%016" PRIx64, h.high, h.low);
}

/* Gives -1 when the file cannot be examined, and the report prints that number as it is. */
static off_t file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

/* Builds, queries, expires, saves, reloads and compares, in that order: the queries want the full
   population, and the source must stay unchanged from the save to the comparison. Returns 0 when
   the replica matches, 1 when it does not or the directory cannot be made; library errors exit
   through die. */
static int realistic(uint32_t nodes, const char *dir_arg, int keep) {
    Job job;
    char scratch[] = "/tmp/wexil_main_job_XXXXXX";
    char hist[4096], errlog[4096], hex_a[33];
    WexilSnapshotPlan *plan;
    size_t nranges = 0, i, matching = 0;
    uint64_t range_bytes = 0, common_bytes = 0;
    double t, t_build, t_fof, t_sort, t_save, t_load, t_hash, t_total = now_s();
    WexilDb *db2;
    WexilHistory *log;
    int err, all_match;

    memset(&job, 0, sizeof(job));
    job.nodes = nodes;
    /* About 400 people to a city: 200000 give 502. The added 2 keeps the count above zero for rnd
       and leaves a city standing after one is dissolved, even with 10 people. */
    job.ncities = nodes / 400 + 2;
    /* A directory named by the user implies keeping the files, so the cleanup at the end applies
       to the scratch directory alone. */
    job.keep = keep || dir_arg;
    if (dir_arg) {
        /* An existing directory is accepted, so the same --dir can be used again. */
        if (mkdir(dir_arg, 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "%s: %s\n", dir_arg, strerror(errno));
            return 1;
        }
        job.dir = dir_arg;
    } else {
        if (!mkdtemp(scratch)) {
            fprintf(stderr, "mkdtemp: %s\n", strerror(errno));
            return 1;
        }
        job.dir = scratch;
    }
    printf("libwexil %d.%d.%d, revision %.12s: %u people, %u cities, files in %s\n", WEXIL_VERSION_MAJOR,
           WEXIL_VERSION_MINOR, WEXIL_VERSION_PATCH, wexil_version, (unsigned)job.nodes, (unsigned)job.ncities,
           job.dir);

    job.db = wexil_db_create();
    if (!job.db) die("wexil_db_create", WEXIL_ENOMEM);
    if ((err = wexil_db_create_type(job.db, PERSON_TYPE, person_type_schema, sizeof(person_type_schema))))
        die("person type", err);
    if ((err = wexil_db_create_type(job.db, CITY_TYPE, city_type_schema, sizeof(city_type_schema))))
        die("city type", err);
    job.people = wexil_get_type_by_index(job.db, PERSON_TYPE);
    job.cities = wexil_get_type_by_index(job.db, CITY_TYPE);

    t = now_s();
    build_cities(&job);
    build_people(&job);
    t_build = now_s() - t;
    printf("build: %zu people, %zu cities, %" PRIu64 " friendships with a year, %" PRIu64 " names  %.2f s\n",
           wexil_node_count(job.people), wexil_node_count(job.cities), job.friendships, job.aliases, t_build);
    print_stats("after the build", job.db);

    /* Logins, kept beside the database in a history log: 16 bytes each, the
     * city logged in from and the session length in seconds. */
    snprintf(hist, sizeof(hist), "%s/logins.hist", job.dir);
    /* A kept directory may hold the log of an earlier run; removing it lets the new one start
       empty. */
    remove(hist);
    if ((err = wexil_history_create(hist, 16, &log))) die(hist, err);
    for (i = 0; i < job.nodes / 2; i++) {
        /* Four 32-bit words make up the 16 bytes the log was created with; the last two are
           filling. Sessions last from 30 to 3629 seconds. */
        uint32_t rec[4] = {1 + rnd(job.ncities), 30 + rnd(3600), 0, 0};
        /* The times rise by 7 with each record, so the log is written in time order. */
        wexil_history_append(log, 1700000000 + (int64_t)i * 7, 1 + rnd(job.nodes), rec);
    }
    /* Closed here so that the file is complete when its size is reported with the save. */
    wexil_history_destroy(log);

    printf("friends of friends:\n");
    friends_of_friends(&job, 1000, &t_fof);
    printf("  %.2f s\n", t_fof);
    printf("sort by name:\n");
    sort_by_name(&job, &t_sort);
    printf("  %.2f s\n", t_sort);
    printf("expiry:\n");
    expire_some(&job);

    /* The whole database as one snapshot in the directory: the plan names a
     * common dump and one range dump per node block; each is written, then
     * the manifest that makes them one snapshot. */
    t = now_s();
    /* The plan outlives the save: its hashes are compared after the reload and its file names
       drive the cleanup, so it is freed at the very end. */
    if ((err = wexil_snapshot_plan(job.db, job.dir, &plan))) die("snapshot plan", err);
    for (i = 0; i < plan->nr_files; i++)
        if ((err = wexil_snapshot_save_file(job.db, plan, i))) die(plan->files[i].name, err);
    /* The buffer is cleared and the library told one byte less, which keeps the message terminated
       however much is written. */
    memset(errlog, 0, sizeof(errlog));
    if ((err = wexil_snapshot_commit(job.db, plan, errlog, sizeof(errlog) - 1))) {
        fprintf(stderr, "%s", errlog);
        die("snapshot commit", err);
    }
    for (i = 0; i < plan->nr_files; i++) {
        /* Whatever is not the common dump counts as a range here, while the comparison below takes
           only files of the range kind. A third kind would be counted but not compared, and the
           run would then report a mismatch. */
        if (plan->files[i].kind == WEXIL_SNAPSHOT_FILE_COMMON) {
            common_bytes += plan->files[i].size;
        } else {
            range_bytes += plan->files[i].size;
            nranges++;
        }
    }
    t_save = now_s() - t;
    printf("save: snapshot generation %" PRIu64 ": common dump %" PRIu64 " bytes, %zu range dumps %" PRIu64
           " bytes, history %lld bytes  %.2f s\n",
           plan->generation, common_bytes, nranges, range_bytes, (long long)file_size(hist), t_save);

    /* A replica: the snapshot loaded whole; the load itself compares every
     * range's hash with the one its manifest names. */
    t = now_s();
    /* The replica starts without types: they come with the snapshot, and the lines after the load
       fetch them by number. */
    db2 = wexil_db_create();
    if (!db2) die("wexil_db_create", WEXIL_ENOMEM);
    memset(errlog, 0, sizeof(errlog));
    if ((err = wexil_snapshot_load(db2, job.dir, errlog, sizeof(errlog) - 1))) {
        fprintf(stderr, "%s", errlog);
        die("snapshot load", err);
    }
    t_load = now_s() - t;
    printf("load: %zu people, %zu cities  %.2f s\n", wexil_node_count(wexil_get_type_by_index(db2, PERSON_TYPE)),
           wexil_node_count(wexil_get_type_by_index(db2, CITY_TYPE)), t_load);
    print_stats("after the reload", db2);

    t = now_s();
    for (i = 0; i < plan->nr_files; i++) {
        const WexilSnapshotFile *r = &plan->files[i];
        WexilHash128 here, there;
        if (r->kind != WEXIL_SNAPSHOT_FILE_RANGE) continue;
        /* Three hashes must agree for each range: the one recorded at save time, the source as it
           is now, and the replica. Each type entry is looked up in its own database, because
           entries belong to one database. */
        here = wexil_node_hash_range(job.db, wexil_get_type_by_index(job.db, r->type), r->first_id, r->last_id);
        there = wexil_node_hash_range(db2, wexil_get_type_by_index(db2, r->type), r->first_id, r->last_id);
        if (here.low == r->hash.low && here.high == r->hash.high && there.low == r->hash.low &&
            there.high == r->hash.high)
            matching++;
        else {
            char hex_b[33], hex_c[33];
            hex128(hex_a, r->hash);
            hex128(hex_b, here);
            hex128(hex_c, there);
            printf("  MISMATCH %s: saved %s, source %s, replica %s\n", r->name, hex_a, hex_b, hex_c);
        }
    }
    t_hash = now_s() - t;
    /* The node counts are compared as well, so people or cities missing outside the listed ranges
       are noticed, and so is a run with no ranges at all, where 0 equals 0. */
    all_match = matching == nranges && wexil_node_count(job.people) ==
                                           wexil_node_count(wexil_get_type_by_index(db2, PERSON_TYPE)) &&
                wexil_node_count(job.cities) == wexil_node_count(wexil_get_type_by_index(db2, CITY_TYPE));
    if (nranges) {
        /* Index 1 is taken as the first range dump, which relies on the plan listing the common
           dump at index 0. */
        hex128(hex_a, plan->files[1].hash);
        printf("range hashes: %zu of %zu equal after the reload (first %s)  %.2f s\n", matching, nranges, hex_a,
               t_hash);
    }

    /* From here on job.people and job.cities point into a destroyed database; the remaining steps
       use just the plan, the paths and all_match. */
    wexil_db_destroy(db2);
    wexil_db_destroy(job.db);
    if (!job.keep) {
        char path[4096];
        /* Removes exactly the files this run wrote. The directory has to be empty for the rmdir
           below to succeed, so a new output file needs a line here too. */
        for (i = 0; i < plan->nr_files; i++) {
            snprintf(path, sizeof(path), "%s/%s", job.dir, plan->files[i].name);
            remove(path);
        }
        snprintf(path, sizeof(path), "%s/%s", job.dir, WEXIL_SNAPSHOT_MANIFEST);
        remove(path);
        remove(hist);
        rmdir(job.dir);
    }
    wexil_snapshot_plan_free(NULL, plan);
    printf("total %.2f s: %s\n", now_s() - t_total, all_match ? "hashes matching" : "hashes NOT matching");
    return all_match ? 0 : 1;
}

/* Takes the stream as an argument so that a request for help goes to stdout and a mistake on the
   command line to stderr. */
static void usage(FILE *to) {
    fprintf(to,
            "usage: wexil_main_job [--nodes N] [--dir D] [--keep]\n"
            "       wexil_main_job --demo\n"
            "  --nodes N  people in the graph (default 200000)\n"
            "  --dir D    write the dumps and the history log into D and keep them\n"
            "  --keep     keep the scratch directory\n"
            "  --demo     a short tour of each module instead\n");
}

/* Exit status 2 means a bad command line; the other values come from the run itself. */
int main(int argc, char **argv) {
    unsigned long nodes = 200000;
    const char *dir = NULL;
    int keep = 0, i;
    for (i = 1; i < argc; i++) {
        /* Starts the tour at once, so arguments after --demo are not looked at. */
        if (!strcmp(argv[i], "--demo")) return demo();
        if (!strcmp(argv[i], "--keep")) {
            keep = 1;
        } else if (!strcmp(argv[i], "--nodes") && i + 1 < argc) {
            char *end;
            errno = 0;
            nodes = strtoul(argv[++i], &end, 10);
            /* errno catches numbers too large for strtoul, and *end catches trailing characters.
               An empty argument parses as 0 and fails the lower bound. The upper bound also lets
               the value fit in 32 bits, which the cast at the end of main depends on. */
            if (errno || *end || nodes < 10 || nodes > 50000000) {
                fprintf(stderr, "--nodes: a number from 10 to 50000000\n");
                return 2;
            }
        } else if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
            dir = argv[++i];
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else {
            /* An option given last without its value also ends up here, because its branch
               requires a following argument. */
            usage(stderr);
            return 2;
        }
    }
    return realistic((uint32_t)nodes, dir, keep);
}
