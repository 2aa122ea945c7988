// wexil verify: reads every file whole, as a load would.
#include "check.hpp"
#include "commands.hpp"
#include "dump_reader.hpp"
#include "history_reader.hpp"
#include "reader.hpp"
#include "util.hpp"

#include <cinttypes>
#include <cstdio>

namespace wexil_tool {

namespace {

// Reads one file whole; a line for people in *summary.
void verify_one(const std::string &path, const std::string &common_opt, std::string *summary) {
    InFile f(path);
    Kind k = sniff(f);
    if (k == Kind::History) {
        HistoryHeader hh = read_history_header(f);
        if (!hh.crc_ok) throw Damaged("the header CRC does not match");
        HistoryScan s = scan_history(f, hh, HistoryFilter(), Mode::Quiet);
        if (s.tail) throw Damaged(bytes_of(s.tail) + " of an incomplete record at the end");
        if (s.bad_crc) throw Damaged(fmt("%" PRIu64 " of %" PRIu64 " records have a bad CRC", s.bad_crc, s.records));
        *summary = "history log, " + count_of(s.records, "record", "records") + " of " +
                   count_of(hh.bsize, "data byte", "data bytes") + ", CRCs good";
        if (s.out_of_order) *summary += " (" + count_of(s.out_of_order, "time", "times") + " out of order)";
        return;
    }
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
        try {
            verify_one(path, common, &summary);
            out(path + ": ok, " + summary + "\n");
        } catch (const Damaged &e) {
            out(path + ": FAILED: " + e.what() + "\n");
            bad++;
        }
        fflush(stdout);
    }
    if (bad && a.files.size() > 1) fprintf(stderr, "wexil: %d of %zu files failed\n", bad, a.files.size());
    return bad ? 1 : 0;
}

} // namespace

const Command cmd_verify = {
    "verify",
     "usage: wexil verify [--common FILE] FILE...\n"
     "Reads each file whole, as a load would: every block of a dump, its records\n"
     "parsed field by field against the schemas, every string against its stored\n"
     "CRC (as wexil_string_verify_crc judges it), and the footer check; then the\n"
     "library itself loads the dump into a scratch database: a refusal there, or a\n"
     "problem in the load's error log, fails the file too, with the library's words.\n"
     "For a history log, every record with its CRC chain. Prints one line per file\n"
     "and exits 0 only when every file is whole.\n"
     "A range dump is parsed with the schemas of its common dump: --common FILE, or\n"
     "common.wdb in the range's directory (the layout the main job writes).\n",
    run,
};

} // namespace wexil_tool
