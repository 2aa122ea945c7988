// wexil history: the records of a history log, by time and node.
#include "commands.hpp"
#include "history_reader.hpp"
#include "reader.hpp"
#include "util.hpp"

#include <cinttypes>
#include <cstdio>

namespace wexil_tool {

namespace {

// Turns the options into a HistoryFilter, scans the log through it once and then judges the totals
// the scan returns. The arguments are checked before the file is opened; Damaged from the header,
// the scan or the final count ends in exit status 1. A leftover tail and records out of time order
// are only noted on standard error and leave the status alone.
int run(const std::vector<std::string> &args) {
    Args a = parse_args(args, {"--from", "--to", "--node"}, true);
    if (a.files.size() != 1) throw Usage("history takes one FILE");
    HistoryFilter flt;
    if (a.opts.count("--from")) flt.from_set = true, flt.from = parse_i64("--from", a.opts["--from"]);
    if (a.opts.count("--to")) flt.to_set = true, flt.to = parse_i64("--to", a.opts["--to"]);
    if (a.opts.count("--node")) {
        // Parsed as 64 bits and checked before the cast: 4294967296 would otherwise wrap to node
        // 0, and -1 to node 4294967295.
        int64_t n = parse_i64("--node", a.opts["--node"]);
        if (n < 0 || n > UINT32_MAX) throw Usage("--node: a node id from 0 to 4294967295");
        flt.node_set = true;
        flt.node = static_cast<uint32_t>(n);
    }
    const std::string &path = a.files[0];
    try {
        InFile f(path);
        HistoryHeader hh = read_history_header(f);
        if (!hh.crc_ok) throw Damaged("the header CRC does not match");
        HistoryScan s = scan_history(f, hh, flt, a.json ? Mode::Json : Mode::Text);
        fflush(stdout);
        // Left out with --json, so that standard output doesn't get a line of plain text after the
        // JSON.
        if (!a.json)
            out(fmt("%" PRIu64 " of %" PRIu64 " records shown\n", s.shown, s.records));
        if (s.tail)
            fprintf(stderr, "wexil: %s: %s of an incomplete record at the end %s ignored\n", path.c_str(),
                    bytes_of(s.tail).c_str(), s.tail == 1 ? "is" : "are");
        if (s.out_of_order)
            fprintf(stderr, "wexil: %s: %s out of time order\n", path.c_str(),
                    count_of(s.out_of_order, "record is", "records are").c_str());
        // Comes last so that the count line and both notes above are printed even for a log that
        // fails.
        if (s.bad_crc) throw Damaged(fmt("%" PRIu64 " of %" PRIu64 " records have a bad CRC", s.bad_crc, s.records));
    } catch (const Damaged &e) {
        fflush(stdout);
        fprintf(stderr, "wexil: %s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}

} // namespace

const Command cmd_history = {
    "history",
     "usage: wexil history [--from T] [--to T] [--node ID] [--json] FILE\n"
     "Prints the records of a history log with from <= time <= to (both optional)\n"
     "and, with --node, of that node only: time, node id, CRC state, the data in hex\n"
     "(the first 64 bytes). Every record's CRC is checked along the chain; a record\n"
     "whose CRC starts the chain anew (the log was reopened) is fine. Exits 1 when\n"
     "the header is refused or a CRC is bad.\n",
    run,
};

} // namespace wexil_tool
