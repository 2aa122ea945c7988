// wexil hash: loads dumps into a scratch database and prints each range's hash.
#include "check.hpp"
#include "commands.hpp"
#include "dump_reader.hpp"
#include "reader.hpp"
#include "snapshot.hpp"
#include "util.hpp"

#include <xxhash.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <new>

namespace wexil_tool {

namespace {

struct StateDeleter {
    void operator()(XXH3_state_t *s) const { XXH3_freeState(s); }
};

// A range file as loaded: its nodes, and the nodes its references reach.
struct Loaded {
    std::string path;
    uint16_t type;
    std::vector<uint32_t> ids;
    std::vector<uint64_t> refs;
};

// Warns, one line per range, where a range's references reach nodes that no
// given range holds: edge metadata is saved with one side of a reference
// only, so such a range's hash equals its save's only once the ranges it
// references are loaded too.
void warn_unloaded_references(const std::vector<Loaded> &loaded) {
    std::map<uint16_t, std::vector<uint32_t>> given;
    for (const Loaded &l : loaded) {
        std::vector<uint32_t> &ids = given[l.type];
        ids.insert(ids.end(), l.ids.begin(), l.ids.end());
    }
    for (auto &kv : given) std::sort(kv.second.begin(), kv.second.end());
    for (const Loaded &l : loaded) {
        std::map<uint16_t, uint64_t> missing;
        uint64_t total = 0;
        for (uint64_t r : l.refs) {
            auto type = static_cast<uint16_t>(r >> 32);
            auto id = static_cast<uint32_t>(r);
            auto it = given.find(type);
            if (it != given.end() && std::binary_search(it->second.begin(), it->second.end(), id)) continue;
            missing[type]++;
            total++;
        }
        if (!total) continue;
        std::string where;
        for (const auto &m : missing)
            where += (where.empty() ? "" : ", ") + fmt("type %u: %" PRIu64, m.first, m.second);
        fprintf(stderr,
                "wexil: %s: warning: its references reach %s whose ranges were not given (%s); edge metadata is "
                "saved on one side only, so this hash may differ from the save's until those ranges are loaded too\n",
                l.path.c_str(), count_of(total, "node", "nodes").c_str(), where.c_str());
    }
}

// A snapshot: loaded whole by the library (which compares every range hash
// with the manifest's), then each range's hash as the manifest names it.
int run_snapshot(const std::string &dir) {
    std::string current = dir;
    try {
        Manifest m = read_manifest(dir);
        const std::string common = snapshot_path(dir, m.files[0].name);
        for (const SnapshotFile &s : m.files) {
            current = snapshot_path(dir, s.name);
            (void)read_dump(current, nullptr, common, false);
        }
        current = dir;
        ScratchDb db;
        db.load_snapshot(dir);
        for (size_t i = 1; i < m.files.size(); i++) {
            const SnapshotFile &s = m.files[i];
            WexilTypeEntry *te = wexil_get_type_by_index(db.get(), s.type);
            WexilHash128 h = te ? wexil_node_hash_range(db.get(), te, s.first, s.last) : WexilHash128{0, 0};
            out(hash_hex(h) + "  " + snapshot_path(dir, s.name) + fmt("  type %u, ids %u-%u\n", s.type, s.first, s.last));
        }
    } catch (const Damaged &e) {
        fflush(stdout);
        fprintf(stderr, "wexil: %s: %s\n", current.c_str(), e.what());
        return 1;
    }
    fflush(stdout);
    return 0;
}

int run(const std::vector<std::string> &args) {
    Args a = parse_args(args, {}, false);
    if (a.files.size() == 1 && is_snapshot_dir(a.files[0])) return run_snapshot(a.files[0]);
    if (a.files.size() < 2) throw Usage("hash takes COMMON and one RANGE or more");
    const std::string &common_path = a.files[0];
    ScratchDb db;
    std::string current = common_path;
    std::vector<Loaded> loaded;
    try {
        // Each file gets the checks verify makes, the tool's reader first, so
        // that a damaged one is named here rather than half loaded, and the
        // library's load of it last.
        DumpRead c = read_dump(common_path, nullptr, "", false);
        if (c.body != Body::Common) throw Damaged("not a common dump");
        db.load_common(common_path);
        for (size_t i = 1; i < a.files.size(); i++) {
            current = a.files[i];
            DumpRead d = read_dump(current, &c.common, "", true);
            if (d.body != Body::Range) throw Damaged("not a range dump");
            db.load_range(current);
            loaded.push_back({current, d.type, std::move(d.ids), std::move(d.refs)});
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
        out(hash_hex(h) + "  " + l.path + fmt("  type %u, ", l.type) + count_of(l.ids.size(), "node", "nodes") +
            "\n");
    }
    fflush(stdout);
    warn_unloaded_references(loaded);
    return 0;
}

} // namespace

const Command cmd_hash = {
    "hash",
     "usage: wexil hash COMMON RANGE...\n"
     "       wexil hash SNAPSHOT_DIR\n"
     "Checks each dump as verify does (a file verify fails, hash refuses with the\n"
     "same message), loads them into a scratch database through the library and\n"
     "prints each range's content hash (32 hex digits, the high 64 bits first) with\n"
     "the file name, type and node count. Two replicas hold the same range when\n"
     "their hashes are equal.\n"
     "Edge metadata is saved with one side of a reference only, so a range's hash\n"
     "equals the value its save returned only once every range it references is\n"
     "loaded too: give all the ranges of a save. Given only some, hash warns on\n"
     "standard error, one line per range whose references reach nodes of ranges\n"
     "not given (the exit status stays 0).\n"
     "A snapshot directory is loaded whole; a range whose hash is not the one its\n"
     "manifest names fails the load (exit 1).\n",
    run,
};

} // namespace wexil_tool
