// The library's verdict on dumps, for comparing with wexil verify: loads each
// common dump (or each range, after the common dump given) into a fresh
// database and asks wexil_string_verify_crc about every string and text entry
// the load built. One line per file, "PATH: ok" or "PATH: refused: ...".
// Exit status: 0 the library takes every file whole, 1 it refuses one, 2 a
// wrong command line.
#include <wexil/wexil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Strings whose CRC the library calls bad, over every node of every type.
unsigned long bad_strings(WexilDb *db) {
    unsigned long bad = 0;
    for (unsigned t = 0; t <= UINT16_MAX; t++) {
        WexilTypeEntry *te = wexil_get_type_by_index(db, static_cast<uint16_t>(t));
        if (!te) continue;
        unsigned nr = wexil_get_nr_fields(wexil_get_fields_schema_by_te(te));
        for (WexilNode *n = wexil_min_node(te); n; n = wexil_next_node(te, n)) {
            for (unsigned i = 0; i < nr; i++) {
                WexilFieldSchema *fs = wexil_get_fs_by_te_field(te, static_cast<uint8_t>(i));
                if (wexil_get_fs_type(fs) == WEXIL_FIELD_TYPE_STRING) {
                    const wexil_string *s = wexil_fields_get_wexil_string(n, fs);
                    if (s && (wexil_string_get_flags(s) & WEXIL_STRING_CRC) && !wexil_string_verify_crc(s)) bad++;
                } else if (wexil_get_fs_type(fs) == WEXIL_FIELD_TYPE_TEXT) {
                    WexilFieldsPointer raw = wexil_fields_get_raw(n, fs);
                    if (!raw.base || raw.len < sizeof(WexilText)) continue;
                    const WexilText *text = reinterpret_cast<const WexilText *>(raw.base + raw.off);
                    for (unsigned e = 0; e < text->len; e++)
                        if (!wexil_string_verify_crc(&text->tl[e])) bad++;
                }
            }
        }
    }
    return bad;
}

// One file's verdict: "ok", or the error and the log's lines. A load that
// returns 0 but logs a problem has met damage too, and says so.
std::string verdict(int err, const char *log, unsigned long bad) {
    std::string v;
    if (err) v = wexil_strerror(err);
    for (const char *p = log; *p;) {
        const char *end = strchr(p, '\n');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        v += (v.empty() ? "" : "; ") + std::string(p, n);
        p += n + (end ? 1 : 0);
    }
    if (v.empty() && bad) v = std::to_string(bad) + " strings with a bad CRC";
    return v.empty() ? "ok" : "refused: " + v;
}

} // namespace

int main(int argc, char **argv) {
    const char *common = nullptr;
    int first = 1;
    if (argc >= 3 && strcmp(argv[1], "--common") == 0) {
        common = argv[2];
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: load_check COMMON...  or  load_check --common COMMON RANGE...\n");
        return 2;
    }
    static char log[8192];
    int status = 0;
    for (int i = first; i < argc; i++) {
        WexilDb *db = wexil_db_create();
        if (!db) return 1;
        memset(log, 0, sizeof log);
        int err = wexil_dump_load_common(db, common ? common : argv[i], log, sizeof log - 1);
        if (common && !err && !log[0]) err = wexil_dump_load_range(db, argv[i], log, sizeof log - 1);
        std::string v = verdict(err, log, err || log[0] ? 0 : bad_strings(db));
        printf("%s: %s\n", argv[i], v.c_str());
        if (v != "ok") status = 1;
        wexil_db_destroy(db);
    }
    return status;
}
