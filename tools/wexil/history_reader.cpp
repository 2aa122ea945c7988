// History logs, read through a bounded buffer.
#include "history_reader.hpp"

#include <cinttypes>
#include <cstring>

namespace wexil_tool {

// Decodes a history log in two stages: the fixed 32-byte header is checked first, then the records
// are walked in file order from byte 32. The header's CRC seeds the chain and its record data size
// sets the stride, so a scan needs a header that was returned without an exception; that also
// means the 32 bytes subtracted from the file size are there. Each record is checked against the
// chain before the filter decides whether it is printed.
HistoryHeader read_history_header(const InFile &f) {
    uint8_t h[32] = {0};
    if (f.size() == 0) throw Damaged("empty file: no history header");
    size_t got = f.pread_some(h, 32, 0);
    // Only the bytes that exist are compared, so a 10-byte file with the right start passes here
    // and is reported as truncated instead of as a foreign file.
    if (memcmp(h, kHistoryMagic, got < 16 ? got : 16) != 0)
        throw Damaged("not a history file (no ^WEXIL_HISTORY^ magic)");
    if (got < 32) throw Damaged("truncated: " + bytes_of(f.size()) + ", too short for the 32-byte history header");
    HistoryHeader hh;
    hh.version = le32(h + 16);
    hh.reserved = le32(h + 20);
    hh.bsize = le32(h + 24);
    hh.crc = le32(h + 28);
    // The CRC is taken with its own field zeroed, so the stored value must be saved first. A
    // mismatch only clears crc_ok; it does not throw.
    memset(h + 28, 0, 4);
    hh.crc_ok = crc32c(0, h, 32) == hh.crc;
    if (hh.version != 1) throw Damaged(fmt("history format version %u, only 1 is known", hh.version));
    if (hh.bsize % 16) throw Damaged(fmt("record data size %u is not a multiple of 16", hh.bsize));
    return hh;
}


namespace {

class SeqReader {
public:
    SeqReader(const InFile &f, uint64_t off) : f_(f), off_(off), buf_(1u << 20) {}
    size_t read(void *dst, size_t n) {
        uint8_t *d = static_cast<uint8_t *>(dst);
        size_t got = 0;
        while (got < n) {
            if (pos_ == len_) {
                len_ = f_.pread_some(buf_.data(), buf_.size(), off_);
                off_ += len_;
                pos_ = 0;
                if (len_ == 0) break;
            }
            size_t k = len_ - pos_ < n - got ? len_ - pos_ : n - got;
            memcpy(d + got, buf_.data() + pos_, k);
            pos_ += k;
            got += k;
        }
        return got;
    }
    // Bytes buffered but not yet handed out are subtracted: after a 1 MiB fill from byte 32 and a
    // 16-byte read, this gives 48.
    uint64_t offset() const { return off_ - (len_ - pos_); }

private:
    const InFile &f_;
    uint64_t off_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

} // namespace

HistoryScan scan_history(const InFile &f, const HistoryHeader &hh, const HistoryFilter &flt, Mode mode) {
    HistoryScan s;
    // Widened to 64 bits so a bsize near the 32-bit limit cannot wrap. With bsize 32 a record
    // takes 48 bytes, and a 200-byte file holds 3 records and a tail of 24.
    uint64_t rec = 16 + static_cast<uint64_t>(hh.bsize);
    s.records = (f.size() - 32) / rec;
    s.tail = (f.size() - 32) % rec;
    SeqReader in(f, 32);
    Progress progress(f.path(), f.size());
    uint32_t running = hh.crc;
    std::vector<uint8_t> chunk(65536), show;
    for (uint64_t i = 0; i < s.records; i++) {
        uint8_t h[16];
        if (in.read(h, 16) != 16) throw Damaged(fmt("record %" PRIu64 " cannot be read", i));
        int64_t t = static_cast<int64_t>(le64(h));
        uint32_t node = le32(h + 8), crc = le32(h + 12);
        // Two candidates are computed in one pass: one continues from the previous record, the
        // other starts again from the header's CRC. For the first record they are equal, so it
        // never counts as a restart.
        uint32_t chained = running, fresh = hh.crc;
        show.clear();
        for (uint64_t left = hh.bsize; left > 0;) {
            size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
            if (in.read(chunk.data(), n) != n) throw Damaged(fmt("record %" PRIu64 " cannot be read", i));
            chained = crc32c(chained, chunk.data(), n);
            fresh = crc32c(fresh, chunk.data(), n);
            if (show.size() < 64) show.insert(show.end(), chunk.begin(), chunk.begin() + (n < 64 ? n : 64));
            left -= n;
        }
        if (show.size() > 64) show.resize(64);
        const char *state;
        if (crc == chained) {
            state = "ok";
        } else if (crc == fresh) {
            state = "ok (chain restarts: the log was reopened)";
            s.restarts++;
        } else {
            state = "BAD";
            s.bad_crc++;
        }
        // Carrying on from the stored CRC, not the computed one, keeps one bad record from making
        // all later ones look bad.
        running = crc;
        if (i == 0) s.first_time = t;
        // Compared with the record just before, not the latest time so far: times 5, 9, 7, 8 count
        // once.
        if (i > 0 && t < s.last_time) s.out_of_order++;
        s.last_time = t;
        bool keep = (!flt.from_set || t >= flt.from) && (!flt.to_set || t <= flt.to) &&
                    (!flt.node_set || node == flt.node);
        if (keep && mode != Mode::Quiet) {
            s.shown++;
            std::string data = hex(show.data(), show.size()) + (hh.bsize > show.size() ? "..." : "");
            bool bad = state[0] == 'B';
            if (mode == Mode::Text)
                out(fmt("%" PRId64 " node %u crc %08x %s data %s\n", t, node, crc, state, data.c_str()));
            else
                out(fmt("{\"kind\":\"record\",\"index\":%" PRIu64 ",\"time\":%" PRId64
                        ",\"node\":%u,\"crc\":\"%08x\",\"crc_ok\":%s,\"data\":\"%s\"%s}\n",
                        i, t, node, crc, bad ? "false" : "true", hex(show.data(), show.size()).c_str(),
                        hh.bsize > show.size() ? ",\"truncated\":true" : ""));
        }
        progress.update(in.offset());
    }
    return s;
}

} // namespace wexil_tool
