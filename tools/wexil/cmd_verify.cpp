// wexil verify: reads every file whole, as a load would.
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
        if (s.tail) throw Damaged(fmt("%" PRIu64 " bytes of an incomplete record at the end", s.tail));
        if (s.bad_crc) throw Damaged(fmt("%" PRIu64 " of %" PRIu64 " records have a bad CRC", s.bad_crc, s.records));
        *summary = fmt("history log, %" PRIu64 " records of %u data bytes, CRCs good", s.records, hh.bsize);
        if (s.out_of_order) *summary += fmt(" (%" PRIu64 " times out of order)", s.out_of_order);
        return;
    }
    if (k != Kind::Wdb) throw Damaged("neither a WDB container nor a history log");
    Body b = peek_body(f);
    if (b == Body::Common) {
        WdbReader r(f);
        Common c;
        parse_common(r, Mode::Quiet, &c);
        r.check_footer();
        *summary = fmt("common dump, %u types, %u expiry entries, %" PRIu64 " blocks", c.nr_types, c.nr_expiry,
                       r.blocks());
    } else if (b == Body::Range) {
        Common c = load_common_file(common_for(path, common_opt), true);
        WdbReader r(f);
        RangeParser p(r, c, Mode::Quiet);
        p.run();
        r.check_footer();
        if (p.bad_crcs) throw Damaged(fmt("%" PRIu64 " strings do not match their stored CRC", p.bad_crcs));
        *summary = fmt("range dump, type %u, %u nodes, %" PRIu64 " blocks", p.type, p.count, r.blocks());
    } else {
        WdbReader r(f);
        uint8_t x[4];
        if (r.read(x, 4) != 4) throw Damaged("the body cannot be read: " + r.stop_reason());
        throw Damaged("the body is neither a common nor a range dump");
    }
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
     "parsed field by field against the schemas, and the footer check; every record\n"
     "of a history log with its CRC chain. Prints one line per file and exits 0\n"
     "only when every file is whole.\n"
     "A range dump is parsed with the schemas of its common dump: --common FILE, or\n"
     "common.wdb in the range's directory (the layout the main job writes).\n",
    run,
};

} // namespace wexil_tool
