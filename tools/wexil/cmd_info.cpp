// wexil info: what a container or history file is, without loading it.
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

// Describes files and snapshot directories from their headers, sizes and counts, without loading
// them into a database. run hands each path to info_one, which picks the report by kind; a report
// prints what it finds as it goes and puts its verdict last, as Damaged, so the details are out
// before the error. run catches that per path, moves on to the next and returns 1 if any failed. A
// container's body is read through to count its blocks, while a snapshot's files are only compared
// by size.
void info_wdb(const InFile &f) {
    WdbReader r(f);
    out(fmt("%s: WDB container\n", f.path().c_str()));
    // Ten bytes cover the longer of the two openings: a marker of 4, then for a range the type in
    // 2 and the node count in 4; a common dump has its type count right after the marker. A
    // shorter body still gets the name its marker gives, without numbers: 6 bytes of a range give
    // plain "range dump".
    uint8_t first[10];
    size_t got = r.read(first, sizeof first);
    std::string kind = "unknown body";
    if (got >= 4 && le32(first) == kSchemaMarker)
        kind = got >= 8 ? "common dump, " + count_of(le32(first + 4), "node type", "node types") : "common dump";
    else if (got >= 4 && le32(first) == kRangeMarker)
        kind = got >= 10 ? fmt("range dump, type %u, ", le16(first + 4)) + count_of(le32(first + 6), "node", "nodes")
                         : "range dump";
    else if (got < 4)
        kind = "unknown: " + r.unreadable_body();
    out("  kind: " + kind + "\n");
    out(fmt("  format version: %u\n  flags: 0x%x%s\n", r.format_version(), r.flags(),
            r.compressed() ? " (block-compressed)" : " (not compressed, which no dump load reads)"));
    out("  created with: " + version_text(r.header() + 8) + "\n");
    out("  updated with: " + version_text(r.header() + 48) + "\n");
    out("  file size: " + bytes_of(f.size()) + ", body " + bytes_of(r.body_len()) +
        "\n");
    // Reads the rest of the body, as blocks() and delivered() are complete only then. A false
    // return is not thrown here, so that the footer can still be reported; it goes into the
    // verdict below.
    bool whole = r.drain();
    r.progress_done();
    uint64_t logical = r.delivered();
    if (r.compressed())
        out(fmt("  blocks: %" PRIu64 " (of %zu logical bytes each)%s\n", r.blocks(), kBlock,
                whole ? "" : (", then: " + r.stop_reason()).c_str()));
    // A file cut short has lost its footer, and its body does not end cleanly.
    bool truncated = r.cut_short() && (!whole || !r.has_footer());
    uint64_t stated = 0;
    std::string verdict = "ok";
    if (!r.has_footer()) {
        out("  footer: missing (the file is shorter than header and footer)\n");
        verdict = "failed: truncated";
    } else {
        out(fmt("  footer: end magic %s, count %s%s\n", r.end_magic_ok() ? "present" : "MISSING",
                r.stored_high() ? "" : fmt("%" PRIu64 " = ", r.stored_low()).c_str(),
                WdbReader::hex_count(r.stored_low(), r.stored_high()).c_str()));
        if (!r.end_magic_ok()) verdict = truncated ? "failed: truncated (no end magic)" : "failed: no end magic";
        // The count is blamed only if the end magic is there; otherwise the verdict set above
        // stands.
        if (!r.stated_len(&stated)) {
            if (r.end_magic_ok()) verdict = "failed: the count is not a possible byte count";
        } else {
            out("  logical body: " + bytes_of(stated) + " by the count\n");
            // A compressed body must have exactly the blocks the count needs, rounded up: kBlock
            // bytes need one, kBlock + 1 need two. What follows the count's remainder in the last
            // block must be zero, and a count that is a multiple of kBlock leaves nothing to look
            // at. An uncompressed body must match the count to the byte.
            if (!whole)
                verdict = "failed: " + r.stop_reason();
            else if (r.compressed() && (stated + kBlock - 1) / kBlock != r.blocks())
                verdict = "failed: " + count_of(stated, "byte needs", "bytes need") + " " +
                          count_of((stated + kBlock - 1) / kBlock, "block", "blocks") + ", the body has " +
                          fmt("%" PRIu64, r.blocks());
            else if (r.compressed() && stated % kBlock && !all_zero(r.last_block(), stated % kBlock))
                verdict = "failed: the last block holds bytes past the count";
            else if (!r.compressed() && stated != logical)
                verdict = "failed: the body holds " + bytes_of(logical);
        }
    }
    out("  footer check: " + verdict + "\n");
    if (verdict != "ok") throw Damaged("footer check " + verdict);
}

void info_history(const InFile &f) {
    HistoryHeader hh = read_history_header(f);
    out(fmt("%s: history log\n  format version: %u\n  record data size: %s (%u with the record header)\n",
            f.path().c_str(), hh.version, bytes_of(hh.bsize).c_str(), hh.bsize + 16));
    out(fmt("  header CRC: %08x, %s\n", hh.crc, hh.crc_ok ? "ok" : "MISMATCH"));
    // The header takes 32 bytes and a record 16 plus its data: with bsize 24, a file of 157 bytes
    // has 125 after the header, so 3 records of 40 and a tail of 5. The sum is done in 64 bits so
    // that a large bsize can't wrap.
    uint64_t rec = 16 + static_cast<uint64_t>(hh.bsize);
    uint64_t n = (f.size() - 32) / rec, tail = (f.size() - 32) % rec;
    out(fmt("  records: %" PRIu64 "\n", n));
    // The span comes from the first and last records as stored, so records out of time order
    // aren't noticed. An empty log has to skip this, as n - 1 would wrap.
    if (n) {
        uint8_t a[8], b[8];
        if (f.pread_some(a, 8, 32) != 8 || f.pread_some(b, 8, 32 + (n - 1) * rec) != 8)
            throw Damaged("records cannot be read");
        out(fmt("  time span: %" PRId64 " .. %" PRId64 "\n", static_cast<int64_t>(le64(a)),
                static_cast<int64_t>(le64(b))));
    }
    if (tail) out("  incomplete record at the end: " + bytes_of(tail) + " (an interrupted append)\n");
    // Thrown last, unlike in wexil history, where a bad header CRC stops the work before any
    // record is scanned.
    if (!hh.crc_ok) throw Damaged("the header CRC does not match");
}

void info_snapshot(const std::string &dir) {
    Manifest m = read_manifest(dir);
    out(fmt("%s: snapshot\n  manifest format version: %u\n  generation: %" PRIu64 "\n  files: %zu\n", dir.c_str(),
            m.version, m.generation, m.files.size()));
    int missing = 0;
    for (const SnapshotFile &s : m.files) {
        struct stat st;
        const std::string p = snapshot_path(dir, s.name);
        // A directory or other non-regular file under the name counts as missing; st is looked at
        // only if stat succeeded.
        const bool there = stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        const bool same = there && static_cast<uint64_t>(st.st_size) == s.size;
        missing += !same;
        std::string what = s.kind == WEXIL_SNAPSHOT_FILE_COMMON
                               ? std::string("common dump")
                               : fmt("range dump, type %u, ids %u-%u, hash ", s.type, s.first, s.last) + hash_hex(s.hash);
        out("  " + s.name + ": " + what + ", " + bytes_of(s.size) +
            (same ? "" : there ? " (MISMATCH: the file has " + bytes_of(static_cast<uint64_t>(st.st_size)) + ")" : " (MISSING)") +
            "\n");
    }
    if (missing) throw Damaged(count_of(missing, "file is", "files are") + " missing or of another size");
}

void info_one(const std::string &path) {
    // Asked first, as the rest of the function treats the path as a single file.
    if (is_snapshot_dir(path)) return info_snapshot(path);
    InFile f(path);
    Kind k = sniff(f);
    if (f.size() == 0) throw Damaged("empty file");
    if (k == Kind::Wdb)
        info_wdb(f);
    else if (k == Kind::History)
        info_history(f);
    else
        throw Damaged("neither a WDB container nor a history log");
}

int run(const std::vector<std::string> &args) {
    Args a = parse_args(args, {}, false);
    if (a.files.empty()) throw Usage("info takes one FILE or more");
    int bad = 0;
    for (const std::string &path : a.files) {
        try {
            info_one(path);
        } catch (const Damaged &e) {
            fflush(stdout);
            fprintf(stderr, "wexil: %s: %s\n", path.c_str(), e.what());
            bad++;
        }
        fflush(stdout);
    }
    // A lone path already has its own error line, so the total is printed just for several.
    if (bad && a.files.size() > 1) fprintf(stderr, "wexil: %d of %zu files failed\n", bad, a.files.size());
    return bad ? 1 : 0;
}

} // namespace

const Command cmd_info = {
    "info",
     "usage: wexil info FILE|SNAPSHOT_DIR...\n"
     "Tells what each FILE is without loading it; exits 0 only when every file's\n"
     "checks pass.\n"
     "WDB container (a dump): whether it is a common or a range dump, the format\n"
     "version, the flags, the created-with and updated-with revisions, the body size,\n"
     "the number of compressed blocks, and the footer check: the end magic and the\n"
     "logical byte count against the blocks the body holds.\n"
     "History log: the format version, the record size, the header CRC, the number\n"
     "of records, their time span and any incomplete record at the end.\n"
     "Snapshot directory: the manifest's version and generation, and every file it\n"
     "names with its kind, type, id range, size and range hash; a file missing or\n"
     "of another size fails the check.\n",
    run,
};

} // namespace wexil_tool
