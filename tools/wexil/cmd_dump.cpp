// wexil dump: a common dump's types and expiry queue, or a range dump's nodes.
#include "commands.hpp"
#include "dump_reader.hpp"
#include "reader.hpp"
#include "util.hpp"

#include <cinttypes>
#include <cstdio>

namespace wexil_tool {

namespace {

// Prints one dump by running its parser in a printing mode, text or JSON, chosen from the
// arguments. peek_body picks the branch; a range first needs its common dump loaded, as its nodes
// are read by those schemas. The footer is judged after the parser has run, so a damaged file may
// already have printed part of its contents by the time Damaged turns into a message and exit
// status 1.
int run(const std::vector<std::string> &args) {
    Args a = parse_args(args, {"--common"}, true);
    if (a.files.size() != 1) throw Usage("dump takes one FILE");
    const std::string &path = a.files[0];
    Mode mode = a.json ? Mode::Json : Mode::Text;
    try {
        InFile f(path);
        Kind k = sniff(f);
        if (k == Kind::History) throw Damaged("a history log, not a dump: use wexil history");
        if (k != Kind::Wdb) throw Damaged("not a WDB container (no THSIDEUP magic)");
        Body b = peek_body(f);
        if (b == Body::Common) {
            WdbReader r(f);
            Common c;
            parse_common(r, mode, &c);
            r.check_footer();
        } else if (b == Body::Range) {
            Common c = load_common_file(common_for(path, a.opts.count("--common") ? a.opts["--common"] : ""),
                                        true);
            WdbReader r(f);
            RangeParser p(r, c, mode);
            p.run();
            r.check_footer();
            // Mismatching strings don't stop the dump: the parser counts them, and the file fails
            // with their number once the run and the footer check are through.
            if (p.bad_crcs) throw Damaged(fmt("%" PRIu64 " strings do not match their stored CRC", p.bad_crcs));
        } else {
            throw Damaged("the body is neither a common nor a range dump");
        }
    } catch (const Damaged &e) {
        // Pushes out what was already printed, so that the error line follows it where both
        // streams go to one terminal.
        fflush(stdout);
        fprintf(stderr, "wexil: %s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}

} // namespace

const Command cmd_dump = {
    "dump",
     "usage: wexil dump [--json] [--common FILE] FILE\n"
     "Prints a common dump's node types (each schema decoded field by field) and its\n"
     "expiry queue, or a range dump's nodes with their fields, references, edge\n"
     "metadata and aliases. --json prints one JSON object per line instead.\n"
     "Strings show their payload after the language and compression bytes (a\n"
     "fixed-length string without the zero padding it is stored with); long values\n"
     "are cut to their first 4096 bytes for display.\n"
     "A range dump needs its common dump: --common FILE, or common.wdb beside it.\n",
    run,
};

} // namespace wexil_tool
