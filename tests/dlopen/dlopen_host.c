/*
 * A host that did not link libwexil: it opens the library with dlopen after
 * start-up, as Python's ctypes, Zig's std.DynLib or a plugin loader do, finds
 * every function with dlsym, and builds, saves and loads a small database.
 * That only works while the library asks for no more static TLS than a late
 * load can get. A second thread, started after the load, works on its own
 * database, so the allocator's per-thread state is made for a thread the
 * library never saw start.
 *
 * dlopen_host LIBRARY DIR
 */
#define _POSIX_C_SOURCE 200809L

#include <wexil/wexil.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef WEXIL_PROJECT_VERSION
#error "the build passes the project's version"
#endif

static void *lib;

static void *sym(const char *name) {
    void *p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
        exit(1);
    }
    return p;
}

static void fail(const char *what, int err) {
    fprintf(stderr, "%s: %d\n", what, err);
    exit(1);
}

/* The functions, by their exported names; each pointer has the type of the
 * header's declaration, so a call is checked as a direct one would be. */
static struct {
    WexilDb *(*db_create)(void);
    void (*db_destroy)(WexilDb *);
    int (*create_type)(WexilDb *, uint16_t, const void *, size_t);
    WexilTypeEntry *(*type_by_index)(WexilDb *, uint16_t);
    WexilNode *(*upsert)(WexilTypeEntry *, uint32_t);
    WexilFieldSchema *(*fs)(WexilTypeEntry *, uint8_t);
    int (*set)(WexilDb *, WexilNode *, const WexilFieldSchema *, const void *, size_t);
    uint32_t (*crc)(uint32_t, const void *, size_t);
    int (*save_common)(WexilDb *, const char *);
    int (*save_range)(WexilDb *, WexilTypeEntry *, const char *, uint32_t, uint32_t, WexilHash128 *);
    int (*load_common)(WexilDb *, const char *, char *, size_t);
    int (*load_range)(WexilDb *, const char *, char *, size_t);
    WexilHash128 (*hash_range)(WexilDb *, WexilTypeEntry *, uint32_t, uint32_t);
    size_t (*node_count)(const WexilTypeEntry *);
    void (*worker_init)(void);
    void (*worker_deinit)(void);
    int (*version_number)(void);
    const char *const *version;
} w;

enum { TYPE = 7, NODES = 3000 };

/* One string field and one fixed micro buffer, 1000 ids per block. */
static const unsigned char schema[] = {0xe8, 0x03, 0, 0, 2, 1, WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0,
                                       WEXIL_FIELD_TYPE_STRING, 0};

/* Fills a database, saves it under prefix, loads it into a fresh one and
 * compares the range hashes and node counts. */
static void round_trip(const char *prefix) {
    char common[512], range[512], log[2048];
    unsigned char wire[64];
    WexilHash128 saved, loaded;
    WexilDb *db = w.db_create(), *db2;
    WexilTypeEntry *te;
    uint32_t id;
    int err;

    if ((err = w.create_type(db, TYPE, schema, sizeof schema))) fail("create_type", err);
    te = w.type_by_index(db, TYPE);
    for (id = 1; id <= NODES; id++) {
        WexilNode *n = w.upsert(te, id);
        uint64_t v = (uint64_t)id * 2654435761u;
        int len = snprintf((char *)wire + 2, sizeof wire - 6, "node number %u", id);
        uint32_t crc;
        wire[0] = 0;
        wire[1] = 0;
        crc = w.crc(0, wire, (size_t)len + 2);
        memcpy(wire + len + 2, &crc, 4); /* x86-64: already little-endian */
        if (!n) fail("upsert", (int)id);
        if ((err = w.set(db, n, w.fs(te, 0), &v, sizeof v))) fail("set micro buffer", err);
        if ((err = w.set(db, n, w.fs(te, 1), wire, (size_t)len + 6))) fail("set string", err);
    }
    snprintf(common, sizeof common, "%s.common.wdb", prefix);
    snprintf(range, sizeof range, "%s.range.wdb", prefix);
    if ((err = w.save_common(db, common))) fail("save_common", err);
    if ((err = w.save_range(db, te, range, 1, NODES, &saved))) fail("save_range", err);

    db2 = w.db_create();
    log[0] = '\0';
    if ((err = w.load_common(db2, common, log, sizeof log - 1))) fail(log, err);
    if ((err = w.load_range(db2, range, log, sizeof log - 1))) fail(log, err);
    loaded = w.hash_range(db2, w.type_by_index(db2, TYPE), 1, NODES);
    if (loaded.low != saved.low || loaded.high != saved.high) fail("range hash after load differs", 0);
    if (w.node_count(w.type_by_index(db2, TYPE)) != NODES) fail("node count after load", 0);
    w.db_destroy(db2);
    w.db_destroy(db);
    remove(common);
    remove(range);
}

static void *worker(void *prefix) {
    w.worker_init();
    round_trip(prefix);
    w.worker_deinit();
    return NULL;
}

int main(int argc, char **argv) {
    char prefix[400];
    pthread_t t;
    if (argc != 3) {
        fprintf(stderr, "usage: dlopen_host LIBRARY DIR\n");
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    /* Object pointers from dlsym become function pointers as POSIX allows. */
    *(void **)&w.db_create = sym("wexil_db_create");
    *(void **)&w.db_destroy = sym("wexil_db_destroy");
    *(void **)&w.create_type = sym("wexil_db_create_type");
    *(void **)&w.type_by_index = sym("wexil_get_type_by_index");
    *(void **)&w.upsert = sym("wexil_upsert_node");
    *(void **)&w.fs = sym("wexil_get_fs_by_te_field");
    *(void **)&w.set = sym("wexil_fields_set");
    *(void **)&w.crc = sym("crc32c");
    *(void **)&w.save_common = sym("wexil_dump_save_common");
    *(void **)&w.save_range = sym("wexil_dump_save_range");
    *(void **)&w.load_common = sym("wexil_dump_load_common");
    *(void **)&w.load_range = sym("wexil_dump_load_range");
    *(void **)&w.hash_range = sym("wexil_node_hash_range");
    *(void **)&w.node_count = sym("wexil_node_count");
    *(void **)&w.worker_init = sym("worker_ctx_init");
    *(void **)&w.worker_deinit = sym("worker_ctx_deinit");
    *(void **)&w.version_number = sym("wexil_version_number");
    w.version = sym("wexil_version");

    /* The running library, the headers and the build agree on the release. */
    {
        char want[32];
        snprintf(want, sizeof want, "%d.%d.%d", WEXIL_VERSION_MAJOR, WEXIL_VERSION_MINOR, WEXIL_VERSION_PATCH);
        if (w.version_number() != WEXIL_VERSION_NUMBER) fail("wexil_version_number differs from the header", w.version_number());
        if (strcmp(want, WEXIL_VERSION_STRING) != 0 || strcmp(want, WEXIL_PROJECT_VERSION) != 0)
            fail("WEXIL_VERSION_STRING, the version macros and the project version differ", 0);
        if (strlen(*w.version) != 40) fail("wexil_version is not 40 characters", (int)strlen(*w.version));
    }

    snprintf(prefix, sizeof prefix, "%s/dlopen_main", argv[2]);
    round_trip(prefix);
    snprintf(prefix, sizeof prefix, "%s/dlopen_thread", argv[2]);
    if (pthread_create(&t, NULL, worker, prefix) != 0 || pthread_join(t, NULL) != 0) fail("thread", 0);
    /* The library stays mapped (it is built with -z nodelete); this must be harmless. */
    dlclose(lib);
    printf("dlopen_host: ok (library %d)\n", WEXIL_VERSION_NUMBER);
    return 0;
}
