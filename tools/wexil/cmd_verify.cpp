// wexil verify: reads every file whole, as a load would.
#include "check.hpp"
#include "commands.hpp"
#include "dump_reader.hpp"
#include "history_reader.hpp"
#include "reader.hpp"
#include "snapshot.hpp"
#include "util.hpp"

#include <cinttypes>
#include <cstdio>

#include <sys/stat.h>

namespace wexil_tool {

namespace {

// Every file of a snapshot read whole as verify reads a dump, at the size its
// manifest gives, then the library's load of the whole snapshot, which
// compares every range's hash with the manifest's.
void verify_snapshot(const std::string &dir, std::string *summary) {
    // The manifest is read first because the rest depends on it: the names to open, their sizes
    // and kinds, and the generation shown in the summary. Its first entry is used as the common
    // dump that check_dump gets for every file of the snapshot.
    Manifest m = read_manifest(dir);
    const std::string common = snapshot_path(dir, m.files[0].name);
    uint64_t nodes = 0;
    // Each pass goes from cheap to costly, presence, then size, then a full read, so a file of the
    // wrong length is refused before it is parsed.
    for (const SnapshotFile &s : m.files) {
        const std::string p = snapshot_path(dir, s.name);
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Damaged(s.name + " is missing");
        if (static_cast<uint64_t>(st.st_size) != s.size)
            throw Damaged(s.name + " has " + bytes_of(static_cast<uint64_t>(st.st_size)) + ", the manifest says " +
                          bytes_of(s.size));
        // Damage found inside a dump doesn't say which snapshot file it came from, so the name is
        // put in front here. The two checks above stand outside the try because their messages
        // already begin with it.
        try {
            DumpRead d = check_dump(p, common);
            // A well-formed dump in the wrong place is damage too. The type is compared only for
            // ranges, since a common dump describes many types and belongs to no single one.
            if (d.body != (s.kind == WEXIL_SNAPSHOT_FILE_COMMON ? Body::Common : Body::Range) ||
                (d.body == Body::Range && d.type != s.type))
                throw Damaged("not the kind of dump the manifest says");
            nodes += d.count;
        } catch (const Damaged &e) {
            throw Damaged(s.name + ": " + e.what());
        }
    }
    // Reached only when every file has passed on its own. The summary is set after the load, so a
    // throw from any step leaves the caller's string as it was.
    ScratchDb db;
    db.load_snapshot(dir);
    *summary = fmt("snapshot, generation %" PRIu64 ", ", m.generation) + count_of(m.files.size(), "file", "files") +
               ", " + count_of(nodes, "node", "nodes") + ", every range hash as the manifest says";
}

// Reads one file whole; a line for people in *summary.
void verify_one(const std::string &path, const std::string &common_opt, std::string *summary) {
    // The directory test comes before InFile, because what follows reads one file's bytes.
    if (is_snapshot_dir(path)) return verify_snapshot(path, summary);
    InFile f(path);
    Kind k = sniff(f);
    if (k == Kind::History) {
        HistoryHeader hh = read_history_header(f);
        // The header's own CRC is judged before any record is scanned, as the scan works from that
        // header.
        if (!hh.crc_ok) throw Damaged("the header CRC does not match");
        HistoryScan s = scan_history(f, hh, HistoryFilter(), Mode::Quiet);
        // An incomplete last record fails the file even if all the records before it are good.
        // Times out of order do not: they are only mentioned in the summary below.
        if (s.tail) throw Damaged(bytes_of(s.tail) + " of an incomplete record at the end");
        if (s.bad_crc) throw Damaged(fmt("%" PRIu64 " of %" PRIu64 " records have a bad CRC", s.bad_crc, s.records));
        *summary = "history log, " + count_of(s.records, "record", "records") + " of " +
                   count_of(hh.bsize, "data byte", "data bytes") + ", CRCs good";
        if (s.out_of_order) *summary += " (" + count_of(s.out_of_order, "time", "times") + " out of order)";
        return;
    }
    // Whatever sniff does not call a history log is read as a dump, and check_dump tells which
    // body it holds.
    DumpRead d = check_dump(path, common_opt);
    std::string blocks = count_of(d.blocks, "block", "blocks");
    if (d.body == Body::Common)
        *summary = "common dump, " + count_of(d.common.nr_types, "node type", "node types") + ", " +
                   count_of(d.common.nr_expiry, "expiry entry", "expiry entries") + ", " + blocks;
    else
        *summary = fmt("range dump, type %u, ", d.type) + count_of(d.count, "node", "nodes") + ", " + blocks;
}

int run(const std::vector<std::string> &args) {
    Args a = parse_args(args, {"--common"}, false);
    if (a.files.empty()) throw Usage("verify takes one FILE or more");
    std::string common = a.opts.count("--common") ? a.opts["--common"] : "";
    int bad = 0;
    for (const std::string &path : a.files) {
        std::string summary;
        // Only Damaged is caught, so one bad file is reported and the next is still read, while
        // any other exception ends the whole command.
        try {
            verify_one(path, common, &summary);
            out(path + ": ok, " + summary + "\n");
        } catch (const Damaged &e) {
            out(path + ": FAILED: " + e.what() + "\n");
            bad++;
        }
        // Flushed for each file, so results show up during a long run and come before the count on
        // stderr.
        fflush(stdout);
    }
    // With a single file its FAILED line has said it all, so the count is printed only for two or
    // more.
    if (bad && a.files.size() > 1) fprintf(stderr, "wexil: %d of %zu files failed\n", bad, a.files.size());
    return bad ? 1 : 0;
}

} // namespace

// The extern declaration in commands.hpp gives this const object external linkage; without it, a
// const at namespace scope would be private to its source file.
const Command cmd_verify = {
    "verify",
     "usage: wexil verify [--common FILE] FILE|SNAPSHOT_DIR...\n"
     "Reads each file whole, as a load would: every block of a dump, its records\n"
     "parsed field by field against the schemas, every string against its stored\n"
     "CRC (as wexil_string_verify_crc judges it), and the footer check; then the\n"
     "library itself loads the dump into a scratch database: a refusal there, or a\n"
     "problem in the load's error log, fails the file too, with the library's words.\n"
     "For a history log, every record with its CRC chain. Prints one line per file\n"
     "and exits 0 only when every file is whole.\n"
     "A range dump is parsed with the schemas of its common dump: --common FILE, or\n"
     "common.wdb in the range's directory, or the common dump of the snapshot the\n"
     "range lies in.\n"
     "A snapshot directory: every file its manifest names, at the size it names,\n"
     "read as above, then the library loads the whole snapshot, which compares every\n"
     "range's hash with the manifest's.\n",
    run,
};

} // namespace wexil_tool
