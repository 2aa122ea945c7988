/*
 * A host written in C11 against the public headers: record layouts as the
 * host sees them, and calls through the shared library.
 */
#define _POSIX_C_SOURCE 200809L /* mkstemp, close, unlink */

#include <wexil/wexil.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Record layouts the host relies on. */
_Static_assert(sizeof(EdgeFieldConstraint) == 16, "EdgeFieldConstraint size");
_Static_assert(offsetof(EdgeFieldConstraint, flags) == 0, "flags");
_Static_assert(offsetof(EdgeFieldConstraint, inverse_field) == 1, "inverse_field");
_Static_assert(offsetof(EdgeFieldConstraint, dst_node_type) == 2, "dst_node_type");
_Static_assert(offsetof(EdgeFieldConstraint, fields_schema) == 8, "fields_schema");
_Static_assert(sizeof(WexilFieldSchema) == 24, "WexilFieldSchema size");
_Static_assert(offsetof(WexilFieldSchema, type) == 1, "type");
/* The four members checked next all start at byte 8, so they overlap and a schema holds just one
   of them at a time. */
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
_Static_assert(sizeof(WexilDbStats) == 176 && offsetof(WexilDbStats, nr_nodes) == 16 &&
                   offsetof(WexilDbStats, mapped_bytes) == 40 && offsetof(WexilDbStats, bytes) == 48,
               "WexilDbStats");
_Static_assert(sizeof(WexilFieldInfo) == 2, "WexilFieldInfo size");
_Static_assert(sizeof(WexilNodeWeakReference) == 4, "WexilNodeWeakReference size");
_Static_assert(offsetof(WexilNodeWeakReference, dst_id) == 0, "dst_id");
_Static_assert(sizeof(WexilNodeWeakReferences) == 16, "WexilNodeWeakReferences size");
_Static_assert(offsetof(WexilNodeWeakReferences, nr_refs) == 0, "nr_refs");
_Static_assert(offsetof(WexilNodeWeakReferences, offset) == 4, "offset");
_Static_assert(offsetof(WexilNodeWeakReferences, refs) == 8, "refs");
_Static_assert(sizeof(WexilFieldsPointer) == 24, "WexilFieldsPointer size");
_Static_assert(offsetof(WexilFieldsPointer, base) == 0, "base");
_Static_assert(offsetof(WexilFieldsPointer, off) == 8, "off");
_Static_assert(offsetof(WexilFieldsPointer, len) == 16, "len");
/* A size must be a multiple of the alignment, so 9 bytes means that WexilText has alignment 1 and
   no padding after len. The host can therefore read it at whatever offset it has in a node's field
   data, as check_fields does. */
_Static_assert(sizeof(WexilText) == 9, "WexilText size");
_Static_assert(offsetof(WexilText, tl) == 0, "tl");
_Static_assert(offsetof(WexilText, len) == 8, "text len");
_Static_assert(sizeof(WexilHash128) == 16, "WexilHash128 size");
_Static_assert(offsetof(WexilHash128, low) == 0, "low");
_Static_assert(offsetof(WexilHash128, high) == 8, "high");
_Static_assert(sizeof(WexilNodeReference) == 16, "WexilNodeReference size");
_Static_assert(offsetof(WexilNodeReference, dst) == 0, "dst");
_Static_assert(offsetof(WexilNodeReference, meta) == 8, "meta");
/* refs and index are separate pointers to parallel arrays: entry i of index is the node id of
   refs[i].dst. check_refs reads both. */
_Static_assert(sizeof(WexilNodeReferences) == 24, "WexilNodeReferences size");
_Static_assert(offsetof(WexilNodeReferences, nr_refs) == 0, "refs nr_refs");
_Static_assert(offsetof(WexilNodeReferences, offset) == 4, "refs offset");
_Static_assert(offsetof(WexilNodeReferences, reserved) == 6, "refs reserved");
_Static_assert(offsetof(WexilNodeReferences, refs) == 8, "refs refs");
_Static_assert(offsetof(WexilNodeReferences, index) == 16, "refs index");

_Static_assert(sizeof(WexilTraverseMeta) == 16, "WexilTraverseMeta size");
_Static_assert(offsetof(WexilTraverseMeta, edge_meta) == 0, "edge_meta");
_Static_assert(offsetof(WexilTraverseMeta, depth) == 8, "depth");
/* Three pairs of a callback and its argument, 16 bytes apart. A swapped pair would still compile
   in the host but pass the wrong argument, so every offset is pinned. */
_Static_assert(sizeof(WexilTraverseCb) == 48, "WexilTraverseCb size");
_Static_assert(offsetof(WexilTraverseCb, head_cb) == 0, "head_cb");
_Static_assert(offsetof(WexilTraverseCb, head_arg) == 8, "head_arg");
_Static_assert(offsetof(WexilTraverseCb, node_cb) == 16, "node_cb");
_Static_assert(offsetof(WexilTraverseCb, node_arg) == 24, "node_arg");
_Static_assert(offsetof(WexilTraverseCb, child_cb) == 32, "child_cb");
_Static_assert(offsetof(WexilTraverseCb, child_arg) == 40, "child_arg");
_Static_assert(sizeof(WexilFindCb) == 48, "WexilFindCb size");
_Static_assert(offsetof(WexilFindCb, node_cb) == 0, "find node_cb");
_Static_assert(offsetof(WexilFindCb, node_arg) == 8, "find node_arg");
_Static_assert(offsetof(WexilFindCb, fields) == 16, "find fields");
_Static_assert(offsetof(WexilFindCb, skip) == 24, "find skip");
_Static_assert(offsetof(WexilFindCb, offset) == 32, "find offset");
_Static_assert(offsetof(WexilFindCb, limit) == 40, "find limit");

/* Failed checks so far, over all the check functions; main turns a count above zero into exit
   status 1. */
static int failures;

/* Counts a failure and carries on, unlike an assert, so one run reports all the failed checks it
   reaches. Code after a CHECK also runs when the check failed, so a condition that reads through a
   pointer tests it for null itself. The condition is evaluated once and may have side effects, and
   the do/while makes the macro a single statement, usable before an else. */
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
    /* 5 is not one of the library's error codes; an unknown number gets the text of the general
       error. */
    CHECK(strcmp(wexil_strerror(5), wexil_strerror(WEXIL_EGENERAL)) == 0);
    CHECK(strlen(wexil_version) == 40);
}

static void check_alloc(void) {
    char *p = wexil_malloc(10);
    CHECK(p != NULL);
    /* The usable size may be larger than the 10 bytes asked for, so only the lower bound is
       checked. */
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
    /* A type number can be taken once. The refused second call must leave the first type in place,
       since everything below works on it. */
    CHECK(wexil_db_create_type(db, 5, schema, sizeof(schema)) == WEXIL_EEXIST);
    te = wexil_get_type_by_index(db, 5);
    CHECK(te != NULL);
    /* The capacity bytes are least significant first: 0xe8, 0x03, 0, 0 is 0x3e8, which is 1000. */
    CHECK(wexil_get_block_capacity(te) == 1000);
    CHECK(wexil_get_fs_type(wexil_get_fs_by_te_field(te, 1)) == WEXIL_FIELD_TYPE_TEXT);
    /* Fields count from 0, so with two fields index 2 is the first one past the end. */
    CHECK(wexil_get_fs_by_te_field(te, 2) == NULL);
    node = wexil_upsert_node(te, 42);
    CHECK(node != NULL && wexil_get_node_id(node) == 42 && wexil_get_node_type(node) == 5);
    /* Compares addresses, not ids: the lookup must return the very node that the upsert made. */
    CHECK(wexil_find_node(te, 42) == node);
    CHECK(wexil_node_count(te) == 1);
    /* The node pointer is dead after this call, so the check that follows looks the id up again
       instead of reading through it. */
    wexil_del_node(db, te, node);
    CHECK(wexil_find_node(te, 42) == NULL);
    wexil_db_destroy(db);
}

/* Writes one field of each of four kinds into a single node and reads each back. The raw view of a
   micro buffer or string shows the stored bytes, while that of a text shows a WexilText record
   that leads to them. */
static void check_fields(void) {
    /* capacity 65536; a micro buffer of 4 (fixed), a string, a text, a weak reference to type 9 */
    static const unsigned char schema[] = {0, 0, 1, 0, 4, 1, 1, 4, 0, 2, 0, 3, 6, 0, 9, 0, 0, 0, 0, 0, 0};
    static const unsigned char str[] = {0, 0, 'h', 'i', 1, 2, 3, 4};
    static const unsigned char txt[] = {WEXIL_LANG_EN, 0, 'e', 'n', 5, 6, 7, 8};
    uint32_t dst = 12;
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te;
    WexilNode *node;
    WexilFieldsPointer raw;
    const WexilText *text;
    const char *buf;
    size_t len;
    CHECK(wexil_db_create_type(db, 8, schema, sizeof(schema)) == 0);
    te = wexil_get_type_by_index(db, 8);
    node = wexil_upsert_node(te, 1);
    /* Nothing has been written yet: the space of the fixed field is there from the node's
       creation, and the data length is 8 although that field takes 4 bytes. */
    CHECK(wexil_fields_get_data_len(wexil_get_node_fields(node)) == 8);
    CHECK(wexil_fields_set(db, node, wexil_get_fs_by_te_field(te, 0), "ab", 2) == 0);
    raw = wexil_fields_get_raw(node, wexil_get_fs_by_te_field(te, 0));
    /* Two bytes were written into a fixed field of four; the field keeps its full length and the
       rest reads as zeros. */
    CHECK(raw.len == 4 && memcmp(raw.base + raw.off, "ab\0\0", 4) == 0);
    CHECK(wexil_fields_set(db, node, wexil_get_fs_by_te_field(te, 1), str, sizeof(str)) == 0);
    raw = wexil_fields_get_raw(node, wexil_get_fs_by_te_field(te, 1));
    CHECK(raw.len == sizeof(str) && memcmp(raw.base + raw.off, str, sizeof(str)) == 0);
    CHECK(wexil_fields_set(db, node, wexil_get_fs_by_te_field(te, 2), txt, sizeof(txt)) == 0);
    /* The language passed here matches the first byte of txt, which is how the stored translation
       is found. */
    CHECK(wexil_fields_get_text(db, node, wexil_get_fs_by_te_field(te, 2), WEXIL_LANG_EN, &buf, &len) == 0);
    CHECK(len == sizeof(txt) && memcmp(buf, txt, len) == 0);
    raw = wexil_fields_get_raw(node, wexil_get_fs_by_te_field(te, 2));
    text = (const WexilText *)(raw.base + raw.off);
    /* The field itself is the 9-byte record, with one entry in tl for the one language written.
       That entry holds the 8 bytes of txt, but its string length is 4 because the last four bytes
       are not counted. */
    CHECK(raw.len == 9 && text->len == 1 && wexil_string_get_len(&text->tl[0]) == 4);
    /* A weak reference is written as a plain 4-byte id. This database has no type 9 and no node
       12, and the write still succeeds, so the target need not exist. */
    CHECK(wexil_fields_set(db, node, wexil_get_fs_by_te_field(te, 3), &dst, 4) == 0);
    CHECK(wexil_fields_get_weak_reference(db, wexil_get_node_fields(node), 3).dst_id == 12);
    CHECK((wexil_fields_get_info(wexil_get_node_fields(node), 3) & WEXIL_FIELD_INFO_IN_USE) != 0);
    wexil_db_destroy(db);
}

/* HyperLogLog headers and history records, as the host reads them. */
_Static_assert(sizeof(WexilHllHeader) == HLL_HEADER_SIZE, "WexilHllHeader size");
_Static_assert(offsetof(WexilHllHeader, flags) == 0, "hll flags");
_Static_assert(offsetof(WexilHllHeader, n) == 2, "hll n");
_Static_assert(offsetof(WexilHllHeader, card) == 4, "hll card");
/* The sizes are compared with the public macros, not with numbers, so that a host stepping through
   a history by macro and one using sizeof agree. */
_Static_assert(sizeof(WexilHistoryFileHeader) == WEXIL_HISTORY_HEADER_SIZE, "history header size");
_Static_assert(offsetof(WexilHistoryFileHeader, version) == 16, "history version");
_Static_assert(offsetof(WexilHistoryFileHeader, bsize) == 24, "history bsize");
_Static_assert(offsetof(WexilHistoryFileHeader, crc) == 28, "history crc");
_Static_assert(sizeof(WexilHistoryRecord) == WEXIL_HISTORY_RECORD_HEADER_SIZE, "history record size");
_Static_assert(offsetof(WexilHistoryRecord, node_id) == 8, "history node_id");
_Static_assert(offsetof(WexilHistoryRecord, crc) == 12, "history record crc");

static void check_hll_history(void) {
    /* The string starts with room for the header alone; hll_init then sets it up for registers. It
       must be mutable, since init and add change it in place. */
    wexil_string *s = wexil_string_create(NULL, HLL_HEADER_SIZE, WEXIL_STRING_MUTABLE);
    wexil_string u;
    WexilHllHeader *h = hll_init(s, 10, 0);
    /* The second argument of hll_init is an exponent: 10 gives 2^10 = 1024 registers. */
    CHECK(h != NULL && h->n == 1024);
    CHECK(hll_add(s, UINT64_C(0x8000000000000001)) == 0);
    CHECK(*hll_count(s) == 1);
    u = hll_array_union(s, 1);
    /* The union is written in full, with 4 bytes for each of the 1024 registers after the header,
       even though a single value was added. */
    CHECK(wexil_string_get_len(&u) == HLL_HEADER_SIZE + 4 * 1024);
    CHECK(*hll_count(&u) == 1);
    /* u is a 16-byte struct on the stack, but its contents of over 4096 bytes lie elsewhere, so it
       has to be freed like s. */
    wexil_string_free(&u);
    wexil_string_free(s);

    {
        /* An array, not a pointer to a literal, because mkstemp writes the chosen name over the X
           characters. */
        char path[] = "/tmp/wexil_c_history_XXXXXX";
        int fd = mkstemp(path);
        WexilHistory *log = NULL;
        unsigned char data[16] = {1, 2, 3};
        size_t size = 0;
        WexilHistoryRecord *recs;
        CHECK(fd >= 0);
        /* mkstemp is used just to reserve a unique name. The history opens the path by itself, so
           this descriptor is closed first, and wexil_history_create has to accept a file that
           already exists. */
        close(fd);
        CHECK(wexil_history_create(path, sizeof data, &log) == 0);
        /* Arguments in the order time 7, node id 42, payload. The payload has no length here; it
           is the size fixed when the history was created, 16 bytes. */
        wexil_history_append(log, 7, 42, data);
        CHECK(wexil_history_fsync(log) == 0);
        recs = wexil_history_find_range(log, 0, 10, &size);
        /* size is in bytes, not records: one record header plus the 16 bytes of payload. */
        CHECK(recs != NULL && size == sizeof(WexilHistoryRecord) + sizeof data);
        CHECK(recs != NULL && recs->time == 7 && recs->node_id == 42);
        wexil_history_free_range(recs);
        wexil_history_destroy(log);
        unlink(path);
    }
}

/* Adds each node's id to the sum at arg, times ten per level of depth. */
static int sum_ids(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) {
    (void)db;
    *(uint64_t *)arg += wexil_get_node_id(node) * (meta->depth ? 10u * (unsigned)meta->depth : 1u);
    return 1; /* follow field 1 */
}

/* Builds the graph 1 -> 2, 3 and 3 -> 4, then walks it three ways with the same callback. The sum
   tells which nodes were visited and, by its factor of ten per level, how deep they were found. It
   is set back to 0 before each new walk. */
static void check_traverse(void) {
    /* capacity 65536; a micro buffer of 4 (fixed), a weak references field to type 3 */
    static const unsigned char schema[] = {0, 0, 1, 0, 2, 1, 1, 4, 0, 7, 0, 3, 0, 0, 0, 0, 0, 0};
    /* follow field 1 from nodes of type 3 */
    static const uint8_t path[] = {1, 3, 0, 1};
    static const uint32_t to_2_3[] = {2, 3}, to_4[] = {4};
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te;
    WexilTraverseCb cb;
    WexilFindCb find;
    uint64_t sum = 0;
    CHECK(strcmp(wexil_strerror(WEXIL_ETRXFULL), "ERR_WEXIL ETRXFULL Too many traversals in progress") == 0);
    CHECK(wexil_db_create_type(db, 3, schema, sizeof(schema)) == 0);
    te = wexil_get_type_by_index(db, 3);
    /* 1 -> 2, 3; 3 -> 4 */
    CHECK(wexil_fields_set(db, wexil_upsert_node(te, 1), wexil_get_fs_by_te_field(te, 1), to_2_3, sizeof(to_2_3)) == 0);
    CHECK(wexil_fields_set(db, wexil_upsert_node(te, 3), wexil_get_fs_by_te_field(te, 1), to_4, sizeof(to_4)) == 0);
    /* Nodes 2 and 4 are created after the references to them were stored. That order works because
       a weak reference holds only an id, but both must exist before the walks to be visited. */
    wexil_upsert_node(te, 2);
    wexil_upsert_node(te, 4);
    /* Clears the head and child callbacks and their arguments; this walk uses the node callback
       alone. */
    memset(&cb, 0, sizeof(cb));
    cb.node_cb = sum_ids;
    cb.node_arg = &sum;
    CHECK(wexil_traverse_field_bfs(db, wexil_find_node(te, 1), &cb) == 0);
    /* Node 1 is at depth 0 and counts once, 2 and 3 at depth 1 count ten times, and 4 at depth 2
       counts twenty times: 131 in all. */
    CHECK(sum == 1 + 20 + 30 + 80);
    sum = 0;
    /* find is not cleared beforehand, so each of its six members has to be assigned before the
       call. */
    find.node_cb = sum_ids;
    find.node_arg = &sum;
    find.fields = path;
    find.skip = 1;
    find.offset = 0;
    find.limit = 2;
    CHECK(wexil_find(db, wexil_find_node(te, 1), &find) == 0);
    /* skip 1 passes over the start node, so 1 is missing from the sum. Nodes 2 and 3 then use up
       the limit of 2 before 4 is counted. The limit still reads 2 afterwards: the call does not
       count down in the caller's struct. */
    CHECK(sum == 20 + 30 && find.limit == 2);
    sum = 0;
    CHECK(wexil_traverse_type(db, te, sum_ids, &sum) == 0);
    /* Here every node is visited at depth 0, so the ids add up unscaled to 10. The 1 returned by
       sum_ids does not end this walk. */
    CHECK(sum == 1 + 2 + 3 + 4);
    wexil_db_destroy(db);
}

/* A node of a type without fields hashes its id alone; an empty range is 0. */
static void check_hash(void) {
    static const uint8_t schema[6] = {100, 0, 0, 0, 0, 0};
    WexilDb *db = wexil_db_create();
    CHECK(wexil_db_create_type(db, 1, schema, sizeof schema) == 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    WexilNode *n = wexil_upsert_node(te, 5);
    WexilHash128 h = wexil_node_hash(db, te, n);
    /* An empty range hashes to zero, so a node's hash must be nonzero to be told from it. */
    CHECK(h.low != 0 || h.high != 0);
    WexilHash128 r = wexil_node_hash_range(db, te, 5, 5);
    /* A range of a single node still does not give that node's own hash, so the two kinds of hash
       cannot be compared with each other. */
    CHECK(r.low != h.low || r.high != h.high);
    /* Node 5 is the only node and lies just below this range, so the range is empty. */
    WexilHash128 e = wexil_node_hash_range(db, te, 6, 100);
    CHECK(e.low == 0 && e.high == 0);
    wexil_db_destroy(db);
}

/* Follows one edge between a and b from both ends: it is inserted through a, inspected through b
   and deleted through a. As the field is its own inverse, the library keeps the two sides in step.
   The last checks cover the id set helpers, which need no database. */
static void check_refs(void) {
    /* capacity 65536; one references field to type 3 whose inverse is itself */
    static const unsigned char schema[] = {0, 0, 1, 0, 1, 0, 5, 0, 3, 0, 0, 0, 0, 0, 0};
    static const unsigned char mb[] = {1, 2};
    uint32_t ids[2] = {0, 0};
    size_t n = 0;
    uint32_t *set = NULL;
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te;
    WexilNode *a, *b;
    const WexilFieldSchema *fs;
    WexilNodeReferences *refs;
    CHECK(wexil_db_create_type(db, 3, schema, sizeof(schema)) == 0);
    te = wexil_get_type_by_index(db, 3);
    fs = wexil_get_fs_by_te_field(te, 0);
    a = wexil_upsert_node(te, 1);
    b = wexil_upsert_node(te, 2);
    CHECK(wexil_fields_references_insert(db, a, fs, -1, 0, te, b, NULL) == 0);
    /* A node may not refer to itself, even though its type is the one the field accepts. */
    CHECK(wexil_fields_references_insert(db, a, fs, -1, 0, te, a, NULL) == WEXIL_EINVAL);
    refs = wexil_fields_get_references(db, b, fs);
    /* Only a was written to, yet b now has a reference back to a, with the id of a at the same
       position in index. */
    CHECK(refs != NULL && refs->nr_refs == 1 && refs->refs[0].dst == a && refs->index[0] == 1);
    CHECK(wexil_fields_set_reference_meta(db, a, &refs->refs[0], wexil_get_edge_field_constraint(
                                              wexil_get_fs_by_te_field(te, 0)), 0, mb, 2) == WEXIL_EINVAL);
    /* Deletes from a's side by the id of b, and refs, which belongs to b, drops to zero as well.
       The check reads through the pointer obtained earlier, so the record must stay in place when
       its last reference goes. */
    CHECK(wexil_fields_del_ref(db, a, fs, 2) == 0 && refs->nr_refs == 0);
    /* The set starts as a null pointer with a count of 0, and the call allocates it and updates
       both. It is kept sorted: 9 goes in first, then 4 is placed before it. */
    CHECK(node_id_set_add(&set, &n, 9) == 1 && node_id_set_add(&set, &n, 4) == 1 && set[0] == 4);
    ids[0] = 4;
    ids[1] = 9;
    /* The search returns a position, not a flag: 9 is at index 1 of {4, 9}. */
    CHECK(fast_linear_search_uint32(set, n, 9) == 1 && memcmp(set, ids, sizeof(ids)) == 0);
    /* Removing the last id frees the array and sets the pointer back to null, so nothing is left
       to free here. */
    CHECK(node_id_set_remove(&set, &n, 4) == 1 && node_id_set_remove(&set, &n, 9) == 1 && set == NULL);
    wexil_db_destroy(db);
}

/* The check functions share nothing but the failure count; each makes and destroys its own
   objects, so their order does not matter. */
int main(void) {
    check_errors();
    check_hash();
    check_alloc();
    check_db();
    check_fields();
    check_hll_history();
    check_traverse();
    check_refs();
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    puts("c api: all checks passed");
    return 0;
}
