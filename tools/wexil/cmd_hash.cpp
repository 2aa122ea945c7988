// wexil hash: loads dumps into a scratch database and prints each range's hash.
#include "commands.hpp"
#include "dump_reader.hpp"
#include "reader.hpp"
#include "util.hpp"

#include <xxhash.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

namespace wexil_tool {

namespace {

struct DbDeleter {
    void operator()(WexilDb *db) const { wexil_db_destroy(db); }
};
struct StateDeleter {
    void operator()(XXH3_state_t *s) const { XXH3_freeState(s); }
};

int run(const std::vector<std::string> &args) {
    Args a = parse_args(args, {}, false);
    if (a.files.size() < 2) throw Usage("hash takes COMMON and one RANGE or more");
    const std::string &common_path = a.files[0];
    std::unique_ptr<WexilDb, DbDeleter> db(wexil_db_create());
    if (!db) throw std::bad_alloc();
    std::vector<char> errlog(8192);
    std::string current = common_path;
    struct Loaded {
        std::string path;
        uint16_t type;
        std::vector<uint32_t> ids;
    };
    std::vector<Loaded> loaded;
    try {
        // Every file is checked whole by our own reader before the library
        // sees it, so a damaged one is named here rather than half loaded.
        Common c = load_common_file(common_path, false);
        std::fill(errlog.begin(), errlog.end(), 0);
        int err = wexil_dump_load_common(db.get(), common_path.c_str(), errlog.data(), errlog.size() - 1);
        if (err) throw Damaged(fmt("load: %s\n%s", wexil_strerror(err), errlog.data()));
        for (size_t i = 1; i < a.files.size(); i++) {
            current = a.files[i];
            InFile f(current);
            if (sniff(f) != Kind::Wdb || peek_body(f) != Body::Range) throw Damaged("not a range dump");
            WdbReader r(f);
            RangeParser p(r, c, Mode::Quiet);
            p.keep_ids = true;
            p.run();
            r.check_footer();
            std::fill(errlog.begin(), errlog.end(), 0);
            err = wexil_dump_load_range(db.get(), current.c_str(), errlog.data(), errlog.size() - 1);
            if (err) throw Damaged(fmt("load: %s\n%s", wexil_strerror(err), errlog.data()));
            loaded.push_back({current, p.type, std::move(p.ids)});
        }
    } catch (const Damaged &e) {
        fflush(stdout);
        fprintf(stderr, "wexil: %s: %s\n", current.c_str(), e.what());
        return 1;
    }
    // The range hash: the node digests of the file's nodes, in id order, as
    // the save computed it over the same nodes.
    std::unique_ptr<XXH3_state_t, StateDeleter> range(XXH3_createState()), scratch(XXH3_createState());
    if (!range || !scratch) throw std::bad_alloc();
    for (const Loaded &l : loaded) {
        WexilTypeEntry *te = wexil_get_type_by_index(db.get(), l.type);
        XXH3_128bits_reset(range.get());
        for (uint32_t id : l.ids) {
            WexilNode *n = wexil_find_node(te, id);
            if (!n) {
                fprintf(stderr, "wexil: %s: node %u is missing after the load\n", l.path.c_str(), id);
                return 1;
            }
            WexilHash128 h = wexil_node_hash_update(db.get(), te, n, scratch.get());
            uint8_t b[16];
            for (int k = 0; k < 8; k++) {
                b[k] = static_cast<uint8_t>(h.low >> (8 * k));
                b[8 + k] = static_cast<uint8_t>(h.high >> (8 * k));
            }
            XXH3_128bits_update(range.get(), b, sizeof b);
        }
        WexilHash128 h = wexil_hash_digest_zig(range.get());
        out(hash_hex(h) + "  " + l.path + fmt("  type %u, %zu nodes\n", l.type, l.ids.size()));
    }
    return 0;
}

} // namespace

const Command cmd_hash = {
    "hash",
     "usage: wexil hash COMMON RANGE...\n"
     "Checks the dumps, loads them into a scratch database through the library and\n"
     "prints each range's content hash (32 hex digits, the high 64 bits first) with\n"
     "the file name, type and node count: the value the save of that range\n"
     "returned. Two replicas hold the same range when their hashes are equal.\n",
    run,
};

} // namespace wexil_tool
