// The tool's verdict on a dump: its own reader first, the library's load last.
#include "check.hpp"

#include <algorithm>
#include <cinttypes>
#include <new>

namespace wexil_tool {

// Judges a dump twice: read_dump goes through the file with the tool's own reader, then check_dump
// has the library load the same path into a fresh database. Both stages report trouble by throwing
// Damaged. The ScratchDb loaders share one log buffer, which each clears before its load and
// check() reads right after. A range needs its common dump's schemas in both stages, so the common
// dump comes first each time.
ScratchDb::ScratchDb() : db_(wexil_db_create()), log_(8192) {
    if (!db_) throw std::bad_alloc();
}

ScratchDb::~ScratchDb() { wexil_db_destroy(db_); }

void ScratchDb::load_common(const std::string &path) {
    // Cleared so that check() can't take an earlier load's text for this one's; the library is
    // given one byte less than the buffer, which leaves a zero to end the string.
    std::fill(log_.begin(), log_.end(), 0);
    check(wexil_dump_load_common(db_, path.c_str(), log_.data(), log_.size() - 1));
}

void ScratchDb::load_range(const std::string &path) {
    std::fill(log_.begin(), log_.end(), 0);
    check(wexil_dump_load_range(db_, path.c_str(), log_.data(), log_.size() - 1));
}

void ScratchDb::load_snapshot(const std::string &dir) {
    std::fill(log_.begin(), log_.end(), 0);
    check(wexil_snapshot_load(db_, dir.c_str(), log_.data(), log_.size() - 1));
}

// One line for people: the error, then the log's lines ("> " + message each).
// The log has a line only for a problem, so a load that returns 0 and logs
// one has met damage all the same.
void ScratchDb::check(int err) const {
    if (err == 0 && log_[0] == 0) return;
    std::string lines, log(log_.data());
    // A log of "> a\n> b\n" comes out as "a; b": the prefix is cut, empty lines are dropped and
    // the separator goes only between lines.
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.compare(0, 2, "> ") == 0) line.erase(0, 2);
        if (!line.empty()) lines += (lines.empty() ? "" : "; ") + line;
        at = end + 1;
    }
    if (err == 0) throw Damaged("the library's load logs a problem: " + lines);
    throw Damaged("the library refuses it: " + error_text(err) + (lines.empty() ? "" : ": " + lines));
}

DumpRead read_dump(const std::string &path, const Common *common, const std::string &common_opt, bool keep_ids) {
    InFile f(path);
    Kind k = sniff(f);
    if (k == Kind::History) throw Damaged("a history log, not a dump");
    if (k != Kind::Wdb) throw Damaged("neither a WDB container nor a history log");
    DumpRead d;
    WdbReader r(f);
    // The dump loaders read only block-compressed bodies (doc/wdb_format.md).
    if (!r.compressed())
        throw Damaged(fmt("flags 0x%x: the body is not block-compressed, and a dump load reads only such bodies",
                          r.flags()));
    d.body = peek_body(f);
    if (d.body == Body::Common) {
        parse_common(r, Mode::Quiet, &d.common);
        r.check_footer();
    } else if (d.body == Body::Range) {
        // With no schemas given, they are loaded into the result itself and common is pointed
        // there; given ones leave d.common and d.common_path empty.
        if (!common) {
            d.common_path = common_for(path, common_opt);
            d.common = load_common_file(d.common_path, true);
            common = &d.common;
        }
        RangeParser p(r, *common, Mode::Quiet);
        p.keep_ids = keep_ids;
        p.run();
        r.check_footer();
        // Bad strings are counted during the run and refused only here, so damage to the structure
        // or the footer is reported first.
        if (p.bad_crcs)
            throw Damaged(count_of(p.bad_crcs, "string does", "strings do") + " not match the stored CRC");
        d.type = p.type;
        d.count = p.count;
        d.ids = std::move(p.ids);
        d.refs = std::move(p.refs);
    } else {
        uint8_t x[4];
        if (r.read(x, 4) != 4) throw Damaged(r.unreadable_body());
        throw Damaged("the body is neither a common nor a range dump");
    }
    d.blocks = r.blocks();
    return d;
}

DumpRead check_dump(const std::string &path, const std::string &common_opt) {
    // Passing no schemas makes read_dump fill in common_path, which the range branch below loads
    // from.
    DumpRead d = read_dump(path, nullptr, common_opt, false);
    ScratchDb db;
    if (d.body == Body::Common) {
        db.load_common(path);
    } else {
        try {
            db.load_common(d.common_path);
        } catch (const Damaged &e) {
            throw Damaged("its common dump " + d.common_path + ": " + e.what());
        }
        db.load_range(path);
    }
    return d;
}

} // namespace wexil_tool
