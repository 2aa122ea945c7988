// wexil: looks into the files of a libwexil database.
//
//   wexil info FILE                 what a container or history file is
//   wexil verify FILE...            reads every file whole; 0 only if all are
//   wexil dump FILE [--json]        a common dump's types and expiry queue, or
//                                   a range dump's nodes
//   wexil history FILE [--from T] [--to T] [--node ID] [--json]
//   wexil hash COMMON RANGE...      loads the dumps into a scratch database and
//                                   prints each range's hash
//
// It uses the public interface of the library and the documented file
// formats only (doc/wdb_format.md, the dump body, doc/history_format.md, the
// schema buffer at the top of wexil_db.h). Every byte of a file is outside
// input: lengths are checked against what is there before anything is kept,
// and no value is held in memory beyond a small display window, so a damaged
// or hostile file gives a message and exit status 1, never a crash.
//
// The tool opens exactly the files it is named and writes only to standard
// output and standard error.
//
// Exit status: 0 success, 1 a file is missing, unreadable or damaged, 2 the
// command line is wrong.

#include <wexil/wexil.h>

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- Errors and small helpers ----------------------------------------------

// A file that cannot be read whole, or holds what its format does not allow.
struct Damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A command line that makes no sense.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// In this position the attribute is accepted on a declaration but not on a definition, hence the
// separate declaration. It lets the compiler check the arguments of each call against its format
// string.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    // The result holds at most 1023 characters. vsnprintf returns the length it wanted, so a wish
    // for 1500 still gives a string of 1023. Text of unbounded length, such as a node's body, is
    // therefore joined with + around fmt() instead of passing through it.
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// These three readers assemble a value byte by byte, so they work at any alignment and give the
// same number on hosts of either byte order.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
    // Each byte is widened to uint32_t before its shift. Left as a promoted int, a top byte of
    // 0x80 or more shifted by 24 would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// The low half comes first in the file. The high half is widened to 64 bits before the shift,
// since shifting a 32-bit value by 32 is undefined.
uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Two lower-case digits per byte, high nibble first: 0xC8 becomes "c8". The bytes keep their file
// order, so a little-endian number printed this way reads low byte first.
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Both halves are padded with zeros to 16 digits, so the text has 32 characters whatever the
// value, and two hashes can be compared as plain strings.
std::string hash_hex(WexilHash128 h) { return fmt("%016" PRIx64 "%016" PRIx64, h.high, h.low); }

// Decodes each sequence to its code point rather than only checking the bit patterns, because
// overlong forms and surrogates have well-formed bytes. An empty input counts as valid.
bool valid_utf8(const uint8_t *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        size_t len;
        uint32_t cp;
        // A lead byte states the length of its sequence and gives the top bits of the code point.
        // A stray continuation byte (0x80 to 0xBF) or 0xF8 and above matches no branch and is
        // refused.
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Has to come before the loop, which reads up to p[i + len - 1]; a sequence cut off by the
        // end of the value is refused here.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Refuses code points written longer than needed, those above 0x10FFFF and the surrogates.
        // The bytes C0 80 decode to 0 with len 2, and 0 is below 0x80, so they are rejected as
        // overlong.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A quoted text for people: UTF-8 as it is, everything else escaped.
std::string quote_text(const uint8_t *p, size_t n) {
    std::string s = "\"";
    // Decided once for the whole value: a single bad sequence makes every byte from 0x80 up print
    // as an escape, rather than mixing raw and escaped high bytes.
    bool utf8 = valid_utf8(p, n);
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        // The backslash is escaped along with the quote, so a value that really contains the four
        // characters \x41 cannot be confused with an escaped byte.
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            // A newline or ESC byte inside a value prints as \x0a or \x1b, so it neither breaks
            // the line layout nor starts a terminal sequence.
            s += fmt("\\x%02x", c);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// A JSON string; bytes that are not UTF-8 make the caller choose hex instead.
std::string json_str(const uint8_t *p, size_t n) {
    // The input has to have passed valid_utf8() already, because bytes from 0x80 up are copied as
    // they stand and would otherwise make the output invalid JSON.
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            s += fmt("\\u%04x", c);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// Bytes as a JSON member: "text" when they are UTF-8, else "hex".
std::string json_bytes(const uint8_t *p, size_t n) {
    // The result is a bare member without braces, for the caller to splice into an object it is
    // building. An empty value is valid UTF-8 and gives "text":"".
    if (valid_utf8(p, n)) return "\"text\":" + json_str(p, n);
    return "\"hex\":\"" + hex(p, n) + "\"";
}

// Writes by length and without a format string, so neither a NUL nor a percent sign in the data
// affects what is printed.
void out(const std::string &s) { fwrite(s.data(), 1, s.size(), stdout); }

struct LangName {
    unsigned id;
    const char *code;
};
constexpr LangName lang_names[] = {
    {WEXIL_LANG_NONE, "none"}, {WEXIL_LANG_AF, "af"}, {WEXIL_LANG_AM, "am"}, {WEXIL_LANG_HY, "hy"},
    {WEXIL_LANG_EU, "eu"},     {WEXIL_LANG_BE, "be"}, {WEXIL_LANG_BG, "bg"}, {WEXIL_LANG_CA, "ca"},
    {WEXIL_LANG_ZH, "zh"},     {WEXIL_LANG_HR, "hr"}, {WEXIL_LANG_CS, "cs"}, {WEXIL_LANG_DA, "da"},
    {WEXIL_LANG_NL, "nl"},     {WEXIL_LANG_EN, "en"}, {WEXIL_LANG_ET, "et"}, {WEXIL_LANG_FI, "fi"},
    {WEXIL_LANG_FR, "fr"},     {WEXIL_LANG_DE, "de"}, {WEXIL_LANG_EL, "el"}, {WEXIL_LANG_HE, "he"},
    {WEXIL_LANG_HU, "hu"},     {WEXIL_LANG_IS, "is"}, {WEXIL_LANG_IT, "it"}, {WEXIL_LANG_JA, "ja"},
    {WEXIL_LANG_KK, "kk"},     {WEXIL_LANG_KO, "ko"}, {WEXIL_LANG_LT, "lt"}, {WEXIL_LANG_RO, "ro"},
    {WEXIL_LANG_PL, "pl"},     {WEXIL_LANG_PT, "pt"}, {WEXIL_LANG_RU, "ru"}, {WEXIL_LANG_SK, "sk"},
    {WEXIL_LANG_SL, "sl"},     {WEXIL_LANG_ES, "es"}, {WEXIL_LANG_SV, "sv"}, {WEXIL_LANG_TR, "tr"},
    {WEXIL_LANG_UK, "uk"},
};
// A linear search, so the table needs no particular order. An id without a row is printed by its
// number instead of being refused; string_value() makes its own range check for text entries.
std::string lang_name(unsigned id) {
    for (const LangName &l : lang_names)
        if (l.id == id) return l.code;
    return fmt("lang %u", id);
}

// The monotonic clock is used because only differences matter: setting the system time during a
// long read cannot freeze or flood the progress line.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- Input file and progress -------------------------------------------------

// A progress line on standard error, for large files when it is a terminal.
class Progress {
public:
    // Enabled from 32 MiB (33554432 bytes) up, and only when standard error is a terminal, so
    // redirected error output holds no control sequences.
    Progress(const std::string &name, uint64_t total)
        : name_(name), total_(total), on_(total >= (32u << 20) && isatty(STDERR_FILENO)) {}
    // Erases the line during stack unwinding too. When a read throws Damaged, the reader and its
    // Progress are destroyed before the handler prints, so the message starts on a clean line.
    ~Progress() { done(); }
    // Called on each read, however small, so the disabled case returns before asking for the time.
    void update(uint64_t at) {
        if (!on_) return;
        double t = now_s();
        // Redraws at most five times a second, since parsing a dump issues a great many reads of a
        // few bytes.
        if (t - last_ < 0.2) return;
        last_ = t;
        shown_ = true;
        // The carriage return goes back to the start of the line without a new one, so each redraw
        // overwrites the last.
        fprintf(stderr, "\r%s: %3u%% (%" PRIu64 " of %" PRIu64 " MiB)", name_.c_str(),
                static_cast<unsigned>(total_ ? at * 100 / total_ : 100), at >> 20, total_ >> 20);
        fflush(stderr);
    }
    void done() {
        // ESC [K clears from the cursor to the end of the line. It is sent only when something was
        // drawn, and clearing shown_ makes a second call, such as the destructor's after
        // progress_done(), do nothing.
        if (shown_) fprintf(stderr, "\r\033[K");
        shown_ = false;
    }

private:
    std::string name_;
    uint64_t total_;
    bool on_;
    // True while a progress line stands on the terminal and still has to be erased.
    bool shown_ = false;
    double last_ = 0;
};

// One file, opened for reading exactly as named; only regular files.
class InFile {
public:
    explicit InFile(const std::string &path) : path_(path) {
        // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer, and
        // O_NOCTTY keeps a terminal device from becoming the controlling terminal. Both kinds are
        // then refused by the regular-file check below.
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw Damaged(fmt("cannot open: %s", strerror(errno)));
        struct stat st;
        // The status is taken from the open descriptor, not from the path, so the object checked
        // is the one read later even if the name is replaced meanwhile.
        if (fstat(fd_, &st) != 0) throw Damaged(fmt("cannot read its status: %s", strerror(errno)));
        if (!S_ISREG(st.st_mode)) throw Damaged("not a regular file");
        // Fixed for the lifetime of the object: later growth of the file is not seen, and
        // shrinking shows up as a short read in pread_some().
        size_ = static_cast<uint64_t>(st.st_size);
    }
    ~InFile() {
        if (fd_ >= 0) close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    InFile(const InFile &) = delete;
    InFile &operator=(const InFile &) = delete;

    uint64_t size() const { return size_; }
    const std::string &path() const { return path_; }
    // Reads up to n bytes at off; fewer only at the end of the file.
    size_t pread_some(void *buf, size_t n, uint64_t off) const {
        size_t got = 0;
        while (got < n) {
            // pread takes an explicit offset and leaves the file position alone, so several
            // readers, such as the one in peek_body() and the one that follows it, can work on one
            // InFile without disturbing each other.
            ssize_t r = pread(fd_, static_cast<uint8_t *>(buf) + got, n - got, static_cast<off_t>(off + got));
            if (r < 0) {
                // A signal that arrives before any data is not an error; the same range is asked
                // for again.
                if (errno == EINTR) continue;
                throw Damaged(fmt("read error at byte %" PRIu64 ": %s", off + got, strerror(errno)));
            }
            // Zero means the end of the file. The caller compares the count with what it wanted,
            // since only it knows whether a short read is damage.
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// ---- WDB container -----------------------------------------------------------

constexpr size_t kHeaderSize = 96;
// The end magic in 8 bytes, then the stored byte count as two little-endian 64-bit halves, low
// half first.
constexpr size_t kFooterSize = 24;
// Logical size of one compressed block. Each block has to inflate to exactly this many bytes, so
// the last one is filled up with zeros after the records.
constexpr size_t kBlock = 1048576;
constexpr uint32_t kFlagCompressed = 0x100;
// The magics are arrays without a terminating NUL and are compared with memcmp over their exact
// lengths.
const uint8_t kMagicStart[8] = {'T', 'H', 'S', 'I', 'D', 'E', 'U', 'P'};
const uint8_t kMagicEnd[8] = {'D', 'N', 'E', 'L', 'I', 'X', 'E', 'W'};
const uint8_t kHistoryMagic[16] = {'^', 'W', 'E', 'X', 'I', 'L', '_', 'H', 'I', 'S', 'T', 'O', 'R', 'Y', '^', 0};

enum class Kind { Unknown, Wdb, History };

// Decides by content, not by file name. The byte count is checked with each magic, so a file too
// short to hold one is Unknown rather than compared against the zeros in the buffer.
Kind sniff(const InFile &f) {
    uint8_t b[16] = {0};
    size_t n = f.pread_some(b, sizeof b, 0);
    if (n >= 8 && memcmp(b, kMagicStart, 8) == 0) return Kind::Wdb;
    if (n >= 16 && memcmp(b, kHistoryMagic, 16) == 0) return Kind::History;
    return Kind::Unknown;
}

// Expects a 40-byte field that need not end in a NUL, hence the explicit length when it is turned
// into a string.
std::string version_text(const uint8_t *v) {
    bool printable = true;
    // All 40 bytes must be printable to be shown as text. A shorter string padded with zeros is
    // therefore printed in hex, where the padding can be seen.
    for (size_t i = 0; i < 40; i++)
        if (v[i] < 0x20 || v[i] > 0x7E) printable = false;
    if (printable) return std::string(reinterpret_cast<const char *>(v), 40);
    // A field of zeros alone gets its own wording instead of eighty zero digits.
    bool zero = true;
    for (size_t i = 0; i < 40; i++)
        if (v[i]) zero = false;
    return zero ? std::string("(none)") : "hex " + hex(v, 40);
}

// Reads the logical body of a container: block by block for a compressed
// body, straight from the file otherwise. Two buffers of about 1 MiB each,
// whatever the file holds.
class WdbReader {
public:
    // Throws for what makes the body unreadable, such as a wrong magic or version, but only
    // records the state of the footer, so that info can still describe the file. The InFile is
    // held by reference and has to outlive the reader.
    explicit WdbReader(const InFile &f) : f_(f), progress_(f.path(), f.size()) {
        if (f.size() < kHeaderSize)
            throw Damaged(fmt("%" PRIu64 " bytes: too short for the %zu-byte container header", f.size(),
                              kHeaderSize));
        if (f.pread_some(header_, kHeaderSize, 0) != kHeaderSize) throw Damaged("the header cannot be read");
        if (memcmp(header_, kMagicStart, 8) != 0) throw Damaged("not a WDB container (no THSIDEUP magic)");
        // The header holds the 8-byte magic, two 40-byte revision fields at 8 and 48, and then the
        // version at 88 and the flags at 92, which brings it to 96 bytes.
        format_version_ = le32(header_ + 88);
        flags_ = le32(header_ + 92);
        if (format_version_ != 1) throw Damaged(fmt("format version %u, only 1 is known", format_version_));
        compressed_ = (flags_ & kFlagCompressed) != 0;
        // A file of 1000 bytes has a body of 1000 - 96 - 24 = 880 bytes and its footer at offset
        // 976. A file of 96 to 119 bytes gets this far with no footer and an empty body;
        // check_footer() refuses it.
        if (f.size() >= kHeaderSize + kFooterSize) {
            body_len_ = f.size() - kHeaderSize - kFooterSize;
            uint8_t foot[kFooterSize];
            if (f.pread_some(foot, kFooterSize, kHeaderSize + body_len_) != kFooterSize)
                throw Damaged("the footer cannot be read");
            // A wrong end magic is remembered, not thrown, because info prints the remaining facts
            // before it gives its verdict.
            end_magic_ok_ = memcmp(foot, kMagicEnd, 8) == 0;
            stored_low_ = le64(foot + 8);
            stored_high_ = le64(foot + 16);
            has_footer_ = true;
        }
        left_ = body_len_;
        next_ = kHeaderSize;
        if (compressed_) {
            d_ = libdeflate_alloc_decompressor();
            // This compressor exists only to be asked for the largest size a block may compress
            // to, which becomes the size of the input window. It is freed at once.
            libdeflate_compressor *c = libdeflate_alloc_compressor(1);
            if (!d_ || !c) {
                libdeflate_free_compressor(c);
                throw std::bad_alloc();
            }
            // The bound is slightly above kBlock, since data that does not compress grows a little
            // when it is wrapped as deflate.
            window_.resize(libdeflate_deflate_compress_bound(c, kBlock));
            libdeflate_free_compressor(c);
            block_.resize(kBlock);
        }
    }
    // For an uncompressed body d_ is still null, which libdeflate's free functions accept.
    ~WdbReader() { libdeflate_free_decompressor(d_); }
    WdbReader(const WdbReader &) = delete;
    WdbReader &operator=(const WdbReader &) = delete;

    const uint8_t *header() const { return header_; }
    uint32_t format_version() const { return format_version_; }
    uint32_t flags() const { return flags_; }
    bool compressed() const { return compressed_; }
    uint64_t body_len() const { return body_len_; }
    bool has_footer() const { return has_footer_; }
    bool end_magic_ok() const { return end_magic_ok_; }
    uint64_t stored_low() const { return stored_low_; }
    uint64_t stored_high() const { return stored_high_; }
    // Counts blocks that inflated in full; a damaged block is not included.
    uint64_t blocks() const { return blocks_; }
    // Logical bytes handed out by read() so far, without the container header. check_footer()
    // compares this with the stored count.
    uint64_t delivered() const { return delivered_; }
    // Body bytes that no block has used yet.
    uint64_t left() const { return left_; }
    const std::string &stop_reason() const { return stop_; }
    const std::string &path() const { return f_.path(); }

    // The logical body length the footer promises, when it can be one.
    bool stated_len(uint64_t *len) const {
        // The stored count covers the 96-byte header, the logical body and the 8-byte end magic,
        // so 1104 stands for 1000 body bytes. Anything below 104 is ruled out first, because the
        // subtraction on the next line would wrap.
        if (!has_footer_ || !end_magic_ok_ || stored_high_ != 0 || stored_low_ < kHeaderSize + 8) return false;
        *len = stored_low_ - kHeaderSize - 8;
        return true;
    }

    // Up to n logical bytes; fewer when the body ends or a block is damaged
    // (stop_reason() says which).
    size_t read(void *dst, size_t n) {
        uint8_t *d = static_cast<uint8_t *>(dst);
        size_t got = 0;
        while (got < n) {
            // An uncompressed body is read straight from the file, but only up to left_, so the
            // footer is not delivered as body data.
            if (!compressed_) {
                size_t want = n - got < left_ ? n - got : static_cast<size_t>(left_);
                if (want == 0) {
                    // drain() compares this exact text to recognise a clean end, so the two have
                    // to be changed together.
                    stop_ = "the body ends";
                    break;
                }
                size_t r = f_.pread_some(d + got, want, next_);
                next_ += r;
                left_ -= r;
                got += r;
                // The body length came from the file size at opening, so a short read here means
                // the file has shrunk since.
                if (r < want) {
                    stop_ = "the file ends early";
                    break;
                }
                continue;
            }
            // block_i_ equal to kBlock means that nothing in block_ is waiting, which is also the
            // starting state, so the first read loads the first block. On failure the bytes
            // gathered so far are still returned and stop_ holds the reason.
            if (block_i_ == kBlock && !fill_block()) break;
            size_t take = kBlock - block_i_;
            if (take > n - got) take = n - got;
            memcpy(d + got, block_.data() + block_i_, take);
            block_i_ += take;
            got += take;
        }
        // Counts a short read as well, so the message from need() says how far the body really
        // went.
        delivered_ += got;
        // The last four bytes delivered, for values longer than what is kept.
        if (got >= 4) {
            // RangeParser::string_value() takes a CRC from here when the value was longer than its
            // display window.
            memcpy(last4_, d + got - 4, 4);
        } else {
            // With fewer than four new bytes the older ones move down and the new ones are
            // appended. From A B C D and one new byte E the result is B C D E. With nothing read,
            // both calls leave the array as it was.
            memmove(last4_, last4_ + got, 4 - got);
            memcpy(last4_ + 4 - got, d, got);
        }
        // Progress follows the position in the file, not the logical count, because its total is
        // the file size.
        progress_.update(next_);
        return got;
    }

    // Exactly n bytes or Damaged, naming what was being read.
    void need(void *dst, size_t n, const char *what) {
        // read() may return less for several reasons; here each of them is an error, and stop_
        // supplies the cause for the message.
        if (read(dst, n) != n)
            throw Damaged(fmt("%s: the logical body ends after %" PRIu64 " bytes (%s)", what, delivered_,
                              stop_.c_str()));
    }
    // The fixed-width readers share one pattern: need() fills a small array or throws, so a number
    // is never built from a partial read.
    uint8_t u8(const char *what) {
        uint8_t b;
        need(&b, 1, what);
        return b;
    }
    uint16_t u16(const char *what) {
        uint8_t b[2];
        need(b, 2, what);
        return le16(b);
    }
    uint32_t u32(const char *what) {
        uint8_t b[4];
        need(b, 4, what);
        return le32(b);
    }
    uint64_t u64(const char *what) {
        uint8_t b[8];
        need(b, 8, what);
        return le64(b);
    }
    // n bytes of which the first `keep` are kept in *kept, the rest skipped;
    // *crc (when given) becomes the CRC-32C of the first crc_len of them.
    void take(uint64_t n, size_t keep, std::vector<uint8_t> *kept, const char *what, uint64_t crc_len = 0,
              uint32_t *crc = nullptr) {
        // Cleared even when n is 0, so the caller does not see the bytes of the value before.
        kept->clear();
        // A stored length can claim up to 4 GiB. Passing the value through this small buffer keeps
        // memory bounded by `keep`, not by what the file says.
        uint8_t buf[4096];
        if (crc) *crc = 0;
        while (n > 0) {
            size_t chunk = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
            need(buf, chunk, what);
            if (crc && crc_len) {
                // The checksummed part may end inside a chunk. For n = 5000 and crc_len = 4996 the
                // first chunk adds 4096 bytes and the second, of 904, adds only 900, which leaves
                // out the 4-byte CRC at the end.
                size_t c = crc_len < chunk ? static_cast<size_t>(crc_len) : chunk;
                *crc = crc32c(*crc, buf, c);
                crc_len -= c;
            }
            if (kept->size() < keep) {
                // Takes only what is still wanted: with keep = 4100 the first chunk gives 4096
                // bytes and the second at most 4 more.
                size_t k = keep - kept->size() < chunk ? keep - kept->size() : chunk;
                kept->insert(kept->end(), buf, buf + k);
            }
            n -= chunk;
        }
    }

    // Reads every remaining block; true when the body ends cleanly.
    bool drain() {
        uint8_t buf[65536];
        // The loop body is empty because read() does the work; a short count ends it, whether by a
        // clean end or by damage.
        while (read(buf, sizeof buf) == sizeof buf) {
        }
        // The short count alone does not tell the two apart. A block that will not inflate leaves
        // left_ above zero and a different reason, so both are checked. The two texts are the ones
        // that read() and fill_block() set.
        return left_ == 0 && stop_ == (compressed_ ? "no body bytes are left" : "the body ends");
    }
    // Bytes of the current block not yet delivered, and whether all are zero.
    bool rest_of_block_zero(uint64_t *count) const {
        *count = 0;
        // An uncompressed body has no padding, and a block delivered to its end has none left, so
        // both count as zero-filled with *count at 0.
        if (!compressed_ || block_i_ == kBlock) return true;
        *count = kBlock - block_i_;
        for (size_t i = block_i_; i < kBlock; i++)
            if (block_[i]) return false;
        return true;
    }

    // What the library checks at the end of a load: the end magic right after
    // the last block used, and the logical byte count.
    void check_footer() {
        // Has to be called after the parser has taken its last record, because delivered_ and the
        // position in the block are then the end of the records. Called earlier, it would take
        // unread records for stray bytes.
        uint64_t pad = 0;
        if (!has_footer_) throw Damaged("no footer: the file is shorter than header and footer");
        if (!rest_of_block_zero(&pad))
            throw Damaged(fmt("the last block holds non-zero bytes after the records end (at logical byte %" PRIu64
                              ")",
                              delivered_));
        // The zero check covers only the block in hand; this one finds further blocks or raw bytes
        // between the records and the footer.
        if (left_ != 0)
            throw Damaged(fmt("%" PRIu64 " body bytes follow the last block the records use", left_));
        if (!end_magic_ok_) throw Damaged("footer: the DNELIXEW end magic is missing");
        // For 1000 logical bytes the footer has to hold 1000 + 96 + 8 = 1104 with a zero high
        // half. When it does not, the message shows both counts in the same form.
        uint64_t want;
        if (!stated_len(&want) || want != delivered_)
            throw Damaged(fmt("footer: count mismatch: read %s, stored %s",
                              hex_count(kHeaderSize + 8 + delivered_, 0).c_str(),
                              hex_count(stored_low_, stored_high_).c_str()));
    }
    // Rebuilds the 16 count bytes in the order the footer stores them, so the text matches a hex
    // view of the file. A count of 1104 (0x450) prints as 5004 followed by 28 zeros.
    static std::string hex_count(uint64_t low, uint64_t high) {
        uint8_t b[16];
        for (int i = 0; i < 8; i++) {
            b[i] = static_cast<uint8_t>(low >> (8 * i));
            b[8 + i] = static_cast<uint8_t>(high >> (8 * i));
        }
        return hex(b, 16);
    }
    void progress_done() { progress_.done(); }
    // Meaningful once at least four logical bytes have been read; before that the leading bytes
    // are the initial zeros.
    void last_bytes(uint8_t out[4]) const { memcpy(out, last4_, 4); }
    // The last block read: after drain(), the one that holds the padding.
    const std::vector<uint8_t> &last_block() const { return block_; }

private:
    bool fill_block() {
        // Tested before block_ is touched, so the last block keeps its contents after the body
        // ends and its padding can still be examined. The text is one that drain() compares.
        if (left_ == 0) {
            stop_ = "no body bytes are left";
            return false;
        }
        // The compressed size of a block is not stored, so a full window is read, or what is left
        // of the body. Surplus bytes belong to the next block and are read again with it.
        size_t want = left_ < window_.size() ? static_cast<size_t>(left_) : window_.size();
        size_t got = f_.pread_some(window_.data(), want, next_);
        if (got < want) {
            stop_ = "the file ends early";
            return false;
        }
        // The null last argument tells libdeflate to accept only a stream that fills block_
        // completely; one that inflates to less than kBlock bytes fails. `used` receives the
        // number of input bytes the stream took.
        size_t used = 0;
        libdeflate_result r =
            libdeflate_deflate_decompress_ex(d_, window_.data(), got, block_.data(), kBlock, &used, nullptr);
        // The test for zero used bytes guarantees that each accepted block moves the reader
        // forward, so the loops above it come to an end.
        if (r != LIBDEFLATE_SUCCESS || used == 0 || used > got) {
            stop_ = fmt("block %" PRIu64 " at file byte %" PRIu64 " does not inflate to %zu bytes", blocks_ + 1,
                        next_, kBlock);
            return false;
        }
        // Advances by what the stream consumed, not by what was read, which puts next_ on the
        // first byte of the following block.
        next_ += used;
        left_ -= used;
        blocks_++;
        block_i_ = 0;
        return true;
    }

    // Not owned; the InFile has to live as long as the reader.
    const InFile &f_;
    Progress progress_;
    uint8_t header_[kHeaderSize];
    uint32_t format_version_ = 0, flags_ = 0;
    bool compressed_ = false;
    uint64_t body_len_ = 0;
    bool has_footer_ = false, end_magic_ok_ = false;
    uint64_t stored_low_ = 0, stored_high_ = 0;
    // next_ is the file offset of the next unused body byte and left_ the number of body bytes
    // from there to the footer. Both code paths move them together, so their sum stays at
    // kHeaderSize + body_len_.
    uint64_t left_ = 0, next_ = 0;
    libdeflate_decompressor *d_ = nullptr;
    std::vector<uint8_t> window_, block_;
    // Position of the next undelivered byte in block_; kBlock means that none is waiting.
    size_t block_i_ = kBlock;
    uint64_t blocks_ = 0, delivered_ = 0;
    uint8_t last4_[4] = {0, 0, 0, 0};
    // Why the last short read stopped. It is meant for messages, but drain() also tests it.
    std::string stop_;
};

// ---- Schema buffers ----------------------------------------------------------

struct FieldsSchema;

// One decoded field record. Only the members that belong to its type are filled in; the others
// keep their zero defaults.
struct FieldSchema {
    uint8_t index = 0;
    uint8_t type = 0;
    uint16_t smb_len = 0;   // micro buffer
    uint8_t fixed_raw = 0;  // string: the length byte as stored
    uint8_t flags = 0;      // reference(s): the flags byte as stored
    uint16_t dst = 0;       // (weak) reference(s)
    uint8_t inverse = 0;    // reference(s)
    uint32_t m = 0;         // reference(s): edge schema bytes
    // Position among the alias records of the whole node type, with those inside edge schemas
    // counted too.
    size_t alias_index = 0; // alias(es)
    // Null when the record declares no edge schema or one without fields. In both cases
    // Common::edge_of() goes on to look at the inverse field.
    std::shared_ptr<FieldsSchema> edge; // declared edge metadata, when it has fields

    bool is_ref() const { return type == WEXIL_FIELD_TYPE_REFERENCE || type == WEXIL_FIELD_TYPE_REFERENCES; }
    // A stored length byte above 48 means no fixed length: 48 gives 48, while 49 gives 0.
    size_t fixed_len() const { return fixed_raw <= 48 ? fixed_raw : 0; }
};

// After a successful parse, fields has exactly nr_fields entries and each entry's index is its
// position, so a field index below nr_fields can be used directly as a subscript.
struct FieldsSchema {
    uint32_t block_capacity = 0;
    uint8_t nr_fields = 0, nr_fixed = 0;
    std::vector<FieldSchema> fields;
    // The type-wide alias counter at the end of this parse. For a node type this is its total, the
    // aliases of its edge schemas included.
    size_t nr_alias_fields = 0;
};

// Bounds the recursion in the schema parser and in RangeParser::fields(), so that nested input
// cannot use up the stack.
constexpr unsigned kMaxEdgeDepth = 16;

// Bytes a field's value takes in a node's data block.
size_t data_size(const FieldSchema &f) {
    // Used for the layout check of the fixed fields. A string takes its fixed length plus 13 bytes
    // but at least 16, so length 3 gives 16 and length 10 gives 23. Alias fields fall to the
    // default and take no space.
    switch (f.type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER: return f.smb_len;
    case WEXIL_FIELD_TYPE_STRING: return f.fixed_len() + 13 > 16 ? f.fixed_len() + 13 : 16;
    case WEXIL_FIELD_TYPE_TEXT: return 9;
    case WEXIL_FIELD_TYPE_REFERENCE: return 16;
    case WEXIL_FIELD_TYPE_REFERENCES: return 24;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE: return 4;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: return 16;
    default: return 0;
    }
}

// Parses len bytes of a schema buffer (a type's, or an edge schema). Refuses
// what the library's registration refuses.
void parse_fields_schema(const uint8_t *p, size_t len, bool node, unsigned depth, size_t *alias_count,
                         FieldsSchema *out) {
    // The 6-byte header is a little-endian u32 block capacity, the field count and the fixed-field
    // count; the field records follow without gaps.
    if (len < 6) throw Damaged(fmt("schema of %zu bytes is shorter than its 6-byte header", len));
    out->block_capacity = le32(p);
    out->nr_fields = p[4];
    out->nr_fixed = p[5];
    // Only node types are held to a minimum block capacity; for an edge schema the value is read
    // but not judged.
    if (node && out->block_capacity < 2) throw Damaged(fmt("block capacity %u is below 2", out->block_capacity));
    if (out->nr_fields >= 128) throw Damaged(fmt("%u fields: at most 127", out->nr_fields));
    // The first nr_fixed fields are the fixed ones, and the loop at the end of this function
    // indexes `fields` up to that number, so it must not exceed the field count.
    if (out->nr_fixed > out->nr_fields)
        throw Damaged(fmt("%u fixed fields of %u", out->nr_fixed, out->nr_fields));
    size_t pos = 6;
    for (unsigned i = 0; i < out->nr_fields; i++) {
        if (pos >= len) throw Damaged(fmt("schema ends before field %u of %u", i, out->nr_fields));
        FieldSchema fs;
        fs.index = static_cast<uint8_t>(i);
        fs.type = p[pos];
        // Bytes from the start of this record to the end of the schema, the type byte included.
        size_t rest = len - pos;
        // Length of the record, type byte included. A case that finds fewer bytes leaves the
        // switch before reading any operand, and the check after the switch then reports the field
        // as cut off.
        size_t need;
        switch (fs.type) {
        case WEXIL_FIELD_TYPE_MICRO_BUFFER:
            need = 3;
            if (rest < need) break;
            fs.smb_len = le16(p + pos + 1);
            break;
        case WEXIL_FIELD_TYPE_STRING:
            need = 2;
            if (rest < need) break;
            fs.fixed_raw = p[pos + 1];
            break;
        case WEXIL_FIELD_TYPE_TEXT:
            need = 1;
            break;
        case WEXIL_FIELD_TYPE_REFERENCE:
        case WEXIL_FIELD_TYPE_REFERENCES:
            need = 9;
            if (rest < need) break;
            fs.flags = p[pos + 1];
            fs.dst = le16(p + pos + 2);
            fs.inverse = p[pos + 4];
            fs.m = le32(p + pos + 5);
            // At least 9 bytes are known to be here, so the subtraction cannot wrap. Once this
            // passes, the recursive call stays within the buffer.
            if (fs.m > rest - 9)
                throw Damaged(fmt("field %u: edge schema of %u bytes runs past the schema", i, fs.m));
            // An edge schema is either absent, with length 0, or at least as long as the 6-byte
            // schema header, which the next test reads.
            if (fs.m != 0 && fs.m < 6) throw Damaged(fmt("field %u: edge schema of %u bytes", i, fs.m));
            need = 9 + fs.m;
            // The fixed part of the record is 9 bytes, so offset 9 + 4 is the edge schema's field
            // count and 9 + 5 its fixed-field count. With a field count of zero nothing is parsed
            // and fs.edge stays null.
            if (fs.m && p[pos + 9 + 4] != 0) {
                if (depth + 1 > kMaxEdgeDepth) throw Damaged(fmt("field %u: edge schemas nested too deep", i));
                auto edge = std::make_shared<FieldsSchema>();
                // Alias records of edge schemas count towards the type's alias sets.
                parse_fields_schema(p + pos + 9, fs.m, false, depth + 1, alias_count, edge.get());
                fs.edge = edge;
            } else if (fs.m && p[pos + 9 + 5] != 0) {
                throw Damaged(fmt("field %u: edge schema has %u fixed fields of 0", i, p[pos + 9 + 5]));
            }
            break;
        case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        case WEXIL_FIELD_TYPE_WEAK_REFERENCES:
            // Records of weak references are as long as those of references, but only the
            // destination type is used from them.
            need = 9;
            if (rest < need) break;
            fs.dst = le16(p + pos + 2);
            break;
        case WEXIL_FIELD_TYPE_ALIAS:
        case WEXIL_FIELD_TYPE_ALIASES:
            need = 1;
            // One counter runs through the type in record order. An alias, then a reference whose
            // edge schema holds one alias, then another alias get the numbers 0, 1 and 2.
            fs.alias_index = (*alias_count)++;
            break;
        default:
            throw Damaged(fmt("field %u: field type %u is not one of 1 to 9", i, fs.type));
        }
        // The one place where a truncated record is reported. It has to come before pos moves on,
        // since adding `need` could otherwise carry pos past the end.
        if (rest < need) throw Damaged(fmt("field %u (%s) is cut off", i, wexil_str_field_type(fs.type)));
        pos += need;
        out->fields.push_back(std::move(fs));
    }
    // The records have to use up the buffer exactly; left-over bytes mean that a length or the
    // field count is wrong.
    if (pos != len) throw Damaged(fmt("%zu bytes follow the last field record", len - pos));
    // Fixed fields get their storage at offsets a field map entry can hold.
    size_t offset = 0;
    // Each size is rounded up to 8. A 5-byte micro buffer followed by a text puts the text at
    // offset 8 and the next field at 8 + 16 = 24. The limit applies to where a field starts, not
    // to where it ends.
    for (unsigned i = 0; i < out->nr_fixed; i++) {
        if (offset >= 0x40000) throw Damaged(fmt("fixed field %u would start beyond byte 262143", i));
        offset += (data_size(out->fields[i]) + 7) / 8 * 8;
    }
    out->nr_alias_fields = *alias_count;
}

struct TypeDef {
    uint16_t id = 0;
    uint32_t schema_len = 0;
    FieldsSchema fs;
};

struct ExpiryEntry {
    uint16_t type;
    uint32_t node;
    int64_t time;
};

// What a common dump says.
struct Common {
    // An ordered map, so types are listed by ascending id whatever their order in the file.
    std::map<uint16_t, TypeDef> types;
    uint32_t nr_types = 0;
    uint32_t nr_expiry = 0;

    // The edge-metadata schema of a reference field: its own, or the one its
    // inverse field declares.
    const FieldsSchema *edge_of(const FieldSchema &f) const {
        // A field's own declaration wins. Otherwise the inverse field is consulted, since an edge
        // has two ends and its metadata may be declared at either: if field 2 of type 1 has no
        // schema but its inverse, field 3 of type 5, does, that one serves both.
        if (f.edge) return f.edge.get();
        auto it = types.find(f.dst);
        // parse_common() does not check that destination types and inverse fields exist, so both
        // are tested here. Null means that the edge can carry no metadata.
        if (it == types.end() || f.inverse >= it->second.fs.fields.size()) return nullptr;
        const FieldSchema &g = it->second.fs.fields[f.inverse];
        return g.is_ref() ? g.edge.get() : nullptr;
    }
};

// Section markers, stored as little-endian u32 values. The parsers demand one at each step, so a
// wrong length or count tends to show at the next marker instead of spreading through the rest of
// the dump.
constexpr uint32_t kSchemaMarker = 0xC850107Du;
constexpr uint32_t kExpiryMarker = 0x7FFFFFFFu;
constexpr uint32_t kRangeMarker = 0xD3A691BFu;
constexpr uint32_t kNodeMarker = 0xC61FF8B9u;
constexpr uint32_t kFieldsMarker = 0xBA55A6FBu;
constexpr uint32_t kFieldEndMarker = 0xAF82352Bu;
constexpr uint32_t kAliasesMarker = 0xEF8FD699u;
// 16 MiB, checked before any byte of the schema is read into memory.
constexpr uint32_t kMaxSchemaLen = 16u << 20;
// Bytes of one value kept for display; the rest is read and counted.
constexpr size_t kShow = 4096;

// ---- Output ------------------------------------------------------------------

enum class Mode { Quiet, Text, Json };

// Declared ahead because the two functions call each other: a field with an edge schema describes
// that schema, whose fields are described in turn. The parser's depth limit also bounds this
// recursion.
std::string describe_fields_schema(const FieldsSchema &fs, const Common *c, uint16_t type_id, bool json);

std::string describe_field(const FieldSchema &f, const Common *c, bool json) {
    std::string s;
    if (json) {
        // Opens a JSON object; each case adds members with a leading comma, and the closing brace
        // comes after the switch.
        s = fmt("{\"index\":%u,\"type\":\"%s\"", f.index, wexil_str_field_type(f.type));
        switch (f.type) {
        case WEXIL_FIELD_TYPE_MICRO_BUFFER: s += fmt(",\"len\":%u", f.smb_len); break;
        case WEXIL_FIELD_TYPE_STRING: s += fmt(",\"fixed_len\":%zu", f.fixed_len()); break;
        case WEXIL_FIELD_TYPE_REFERENCE:
        case WEXIL_FIELD_TYPE_REFERENCES:
            s += fmt(",\"dst_type\":%u,\"inverse_field\":%u,\"dependent\":%s", f.dst, f.inverse,
                     (f.flags & EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT) ? "true" : "false");
            // Only a schema declared on this very field is printed; one declared on the inverse
            // field appears in that field's description.
            if (f.edge) s += ",\"edge\":" + describe_fields_schema(*f.edge, c, 0, true);
            break;
        case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
        case WEXIL_FIELD_TYPE_WEAK_REFERENCES: s += fmt(",\"dst_type\":%u", f.dst); break;
        case WEXIL_FIELD_TYPE_ALIAS:
        case WEXIL_FIELD_TYPE_ALIASES: s += fmt(",\"alias_set\":%zu", f.alias_index); break;
        default: break;
        }
        return s + "}";
    }
    s = wexil_str_field_type(f.type);
    switch (f.type) {
    case WEXIL_FIELD_TYPE_MICRO_BUFFER: s += fmt(", %u bytes", f.smb_len); break;
    case WEXIL_FIELD_TYPE_STRING:
        if (f.fixed_len()) s += fmt(", fixed length %zu", f.fixed_len());
        break;
    case WEXIL_FIELD_TYPE_REFERENCE:
    case WEXIL_FIELD_TYPE_REFERENCES:
        s += fmt(" to type %u, inverse field %u", f.dst, f.inverse);
        if (f.flags & EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT) s += ", dependent";
        if (f.edge) s += ", edge metadata " + describe_fields_schema(*f.edge, c, 0, false);
        // Needs the complete type table, which is why parse_common() prints nothing about the
        // types until all of them have been read.
        if (c && c->types.find(f.dst) == c->types.end()) s += " (type not in this dump)";
        break;
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE:
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: s += fmt(" to type %u", f.dst); break;
    case WEXIL_FIELD_TYPE_ALIAS:
    case WEXIL_FIELD_TYPE_ALIASES: s += fmt(", alias set %zu", f.alias_index); break;
    default: break;
    }
    return s;
}

std::string describe_fields_schema(const FieldsSchema &fs, const Common *c, uint16_t, bool json) {
    std::string s = json ? "[" : "{ ";
    for (size_t i = 0; i < fs.fields.size(); i++) {
        if (i) s += json ? "," : "; ";
        if (json)
            s += describe_field(fs.fields[i], c, true);
        else
            s += fmt("%zu: ", i) + describe_field(fs.fields[i], c, false);
    }
    return s + (json ? "]" : " }");
}

// ---- Dump bodies -------------------------------------------------------------

void parse_common(WdbReader &r, Mode mode, Common *c) {
    // Expects a reader at the start of the body and leaves it after the last expiry entry, where
    // the caller runs check_footer().
    if (r.u32("schema marker") != kSchemaMarker) throw Damaged("not a common dump: no schema marker");
    c->nr_types = r.u32("type count");
    if (mode == Mode::Text) out(fmt("common dump: %u types\n", c->nr_types));
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < c->nr_types; i++) {
        TypeDef t;
        t.id = r.u16("type id");
        t.schema_len = r.u32("schema length");
        // Refused before reading, so a nonsensical length fails with the type named instead of
        // first pulling in megabytes.
        if (t.schema_len > kMaxSchemaLen)
            throw Damaged(fmt("type %u: a schema of %u bytes is beyond any real one", t.id, t.schema_len));
        // The buffer grows only with bytes that arrived.
        buf.clear();
        uint8_t chunk[4096];
        for (uint32_t left = t.schema_len; left > 0;) {
            size_t n = left < sizeof chunk ? left : sizeof chunk;
            r.need(chunk, n, "schema buffer");
            buf.insert(buf.end(), chunk, chunk + n);
            left -= static_cast<uint32_t>(n);
        }
        // A second entry with the same id would leave it unclear which schema a range dump was
        // written with.
        if (c->types.count(t.id)) throw Damaged(fmt("type %u is listed twice", t.id));
        // Starts at zero for each type, as alias sets are numbered within a type.
        size_t aliases = 0;
        try {
            parse_fields_schema(buf.data(), buf.size(), true, 0, &aliases, &t.fs);
        } catch (const Damaged &e) {
            // The schema parser knows only buffers, so the type id is added to its message here.
            throw Damaged(fmt("type %u: %s", t.id, e.what()));
        }
        c->types.emplace(t.id, std::move(t));
    }
    // A second pass over the finished table: a field may refer to a type listed later, and its
    // description says whether that type is present.
    for (auto &kv : c->types) {
        const TypeDef &t = kv.second;
        if (mode == Mode::Text) {
            out(fmt("type %u: block capacity %u, %u fields (%u fixed), %zu alias sets, schema %u bytes\n", t.id,
                    t.fs.block_capacity, t.fs.nr_fields, t.fs.nr_fixed, t.fs.nr_alias_fields, t.schema_len));
            for (const FieldSchema &f : t.fs.fields)
                out(fmt("  field %u: ", f.index) + describe_field(f, c, false) +
                    (f.index < t.fs.nr_fixed ? " (fixed)\n" : "\n"));
        } else if (mode == Mode::Json) {
            out(fmt("{\"kind\":\"type\",\"type\":%u,\"block_capacity\":%u,\"nr_fields\":%u,\"nr_fixed_fields\":%u,"
                    "\"alias_sets\":%zu,\"schema_len\":%u,\"fields\":",
                    t.id, t.fs.block_capacity, t.fs.nr_fields, t.fs.nr_fixed, t.fs.nr_alias_fields, t.schema_len) +
                describe_fields_schema(t.fs, c, t.id, true) + "}\n");
        }
    }
    // Also confirms that the type count was right, since a wrong one would leave the reader in the
    // middle of a schema record.
    if (r.u32("expiry marker") != kExpiryMarker) throw Damaged("the expiry marker is missing after the schemas");
    c->nr_expiry = r.u32("expiry count");
    if (mode == Mode::Text) out(fmt("expiry queue: %u entries\n", c->nr_expiry));
    for (uint32_t i = 0; i < c->nr_expiry; i++) {
        // An entry is packed into 2 + 4 + 8 = 14 bytes: type, node and time at offsets 0, 2 and 6.
        // It is decoded by offset, because a C++ struct with these members would have padding.
        uint8_t e[14];
        // Entries are read in Quiet mode as well; the footer check needs every logical byte to
        // have been consumed.
        r.need(e, sizeof e, "expiry entry");
        ExpiryEntry x{le16(e), le32(e + 2), static_cast<int64_t>(le64(e + 6))};
        if (mode == Mode::Text)
            out(fmt("  time %" PRId64 ": type %u node %u\n", x.time, x.type, x.node));
        else if (mode == Mode::Json)
            out(fmt("{\"kind\":\"expiry\",\"type\":%u,\"node\":%u,\"time\":%" PRId64 "}\n", x.type, x.node, x.time));
    }
}

// One range dump's records, checked against the schemas of its common dump.
class RangeParser {
public:
    // The reader has to stand at the start of the body. Reader and common dump are kept by
    // reference and have to outlive the parser; one object parses one range.
    RangeParser(WdbReader &r, const Common &c, Mode mode) : r_(r), c_(c), mode_(mode) {}

    // Set by run(), as is count; before that they are zero.
    uint16_t type = 0;
    uint32_t count = 0;
    // A bad string CRC is counted, not thrown, because the record structure is still intact and a
    // dump can show the remaining nodes. cmd_dump() and verify_one() fail on the count afterwards.
    uint64_t bad_crcs = 0; // strings whose stored CRC is not that of their bytes
    std::vector<uint32_t> ids; // kept when asked for (the hash command)
    bool keep_ids = false;

    void run() {
        if (r_.u32("range marker") != kRangeMarker) throw Damaged("not a range dump: no range marker");
        type = r_.u16("type id");
        // The records do not describe themselves fully, as the length of a micro buffer stands
        // only in the schema, so nothing can be parsed without the type.
        auto it = c_.types.find(type);
        if (it == c_.types.end()) throw Damaged(fmt("type %u is not in the common dump", type));
        const TypeDef &t = it->second;
        count = r_.u32("node count");
        if (mode_ == Mode::Text) out(fmt("range dump: type %u, %u nodes\n", type, count));
        if (mode_ == Mode::Json) out(fmt("{\"kind\":\"range\",\"type\":%u,\"nodes\":%u}\n", type, count));
        // Ids start at 1, so 0 can stand for "no node yet".
        uint32_t prev = 0;
        for (uint32_t k = 0; k < count; k++) {
            if (r_.u32("node marker") != kNodeMarker) throw Damaged(fmt("node record %u: no node marker", k));
            uint32_t id = r_.u32("node id");
            if (id == 0) throw Damaged(fmt("node record %u: node id 0", k));
            // Strictly ascending ids rule out duplicates as well: 7 after 7 is refused just as 6
            // after 7 is. The hash command relies on this order.
            if (id <= prev) throw Damaged(fmt("node record %u: id %u does not ascend after %u", k, id, prev));
            prev = id;
            if (keep_ids) ids.push_back(id);
            // Lets at() name the node in messages and lets fields() recognise a reference to the
            // node itself.
            node_ = id;
            // The description is collected and printed only when the whole record has been read,
            // so a node damaged halfway is not shown as if it were complete.
            std::string body;
            fields(t.fs, 0, &body);
            if (r_.u32("aliases marker") != kAliasesMarker) throw Damaged(at("no aliases marker after the fields"));
            uint64_t sets = r_.u64("alias set count");
            // Fewer sets than the type has are accepted; more could not belong to any alias field.
            if (sets > t.fs.nr_alias_fields)
                throw Damaged(at(fmt("%" PRIu64 " alias sets, the type has %zu", sets, t.fs.nr_alias_fields)));
            // JSON aliases are an array with one inner array per set: names a and b in the first
            // set and none in the second give [["a","b"],[]].
            std::string al = mode_ == Mode::Json ? "[" : "";
            for (uint64_t s = 0; s < sets; s++) {
                // The count has no limit of its own, but each alias takes at least the 4 bytes of
                // its length, so a false count ends in an error from need() once the body runs
                // out.
                uint64_t a = r_.u64("alias count");
                if (mode_ == Mode::Json) al += s ? ",[" : "[";
                for (uint64_t j = 0; j < a; j++) {
                    uint32_t len = r_.u32("alias name length");
                    r_.take(len, kShow, &kept_, "alias name");
                    if (mode_ == Mode::Text)
                        al += fmt("  alias set %" PRIu64 ": ", s) + quote_text(kept_.data(), kept_.size()) +
                              (len > kept_.size() ? fmt(" (%u bytes)\n", len) : "\n");
                    else if (mode_ == Mode::Json)
                        al += (j ? "," : "") + (valid_utf8(kept_.data(), kept_.size())
                                                    ? json_str(kept_.data(), kept_.size())
                                                    : "{\"hex\":\"" + hex(kept_.data(), kept_.size()) + "\"}");
                }
                if (mode_ == Mode::Json) al += "]";
            }
            if (mode_ == Mode::Text)
                out(fmt("node %u\n", id) + body + al);
            else if (mode_ == Mode::Json)
                out(fmt("{\"kind\":\"node\",\"type\":%u,\"id\":%u,\"fields\":[", type, id) + body +
                    "],\"aliases\":" + al + "]}\n");
        }
    }

private:
    // Prefixes a message with the node being parsed, which is otherwise known only to run().
    std::string at(const std::string &what) const { return fmt("node %u: ", node_) + what; }

    // A string value (S, flags, S bytes) into text or JSON members.
    std::string string_value(uint32_t len, uint8_t flags, bool text, bool fixed = false) {
        // The last 4 of the len bytes are a CRC only when the flag says so. The test for at least
        // 4 bytes keeps the subtraction on the next line from wrapping.
        bool crc = (flags & WEXIL_STRING_CRC) && len >= 4, z = flags & WEXIL_STRING_COMPRESS;
        uint64_t content = crc ? len - 4u : len;
        uint32_t computed = 0;
        // Four bytes more than the display limit are kept, so a string with 4096 content bytes
        // still has its CRC in kept_. The checksum is computed during this same pass and covers
        // content beyond the window too.
        r_.take(len, kShow + 4, &kept_, "string bytes", content, &computed);
        // The CRC is the last 4 of the S bytes; the display window may end before.
        uint8_t crcb[4] = {0, 0, 0, 0};
        // kept_ holds the entire value here, content and CRC, because nothing was cut.
        if (crc && kept_.size() == len) memcpy(crcb, kept_.data() + content, 4);
        bool crc_bad = false;
        if (crc) {
            if (kept_.size() != len) {
                // Past the display window: the stored CRC is the last 4 bytes read.
                uint8_t tail[4];
                // Has to run before the next read from the body, which would replace these four
                // bytes. A value of 4101 bytes is the shortest that gets here, since 4100 are
                // kept.
                r_.last_bytes(tail);
                memcpy(crcb, tail, 4);
            }
            // For a fixed-length string the loop below drops one trailing zero at a time: for
            // content a, b, 0, 0 it tries 3 and then 2 bytes, stopping at the first match or at a
            // non-zero byte. Fixed lengths end at 48, so the whole content is in kept_ for this.
            crc_bad = le32(crcb) != computed;
            // A fixed-length string pads the host's value with zero bytes the
            // host's CRC never saw: any zero-padded prefix may be the value.
            for (size_t k = static_cast<size_t>(content); crc_bad && fixed && k > 0 && kept_[k - 1] == 0; k--)
                crc_bad = le32(crcb) != crc32c(0, kept_.data(), k - 1);
            if (crc_bad) bad_crcs++;
        }
        // Leaves out CRC bytes that were kept along with a short value; they are reported
        // separately and are not content.
        size_t shown = kept_.size() < content ? kept_.size() : static_cast<size_t>(content);
        const uint8_t *p = kept_.data();
        // The first two content bytes are the language and compression markers.
        unsigned lang = shown > 0 ? p[0] : 0;
        // With two content bytes or fewer the payload is empty, and the pointer below stays within
        // the kept bytes.
        size_t pay = shown > 2 ? shown - 2 : 0;
        const uint8_t *payload = p + (shown > 2 ? 2 : shown);
        bool cut = content > shown;
        // Only text entries are held to a language range; a plain string shows its language number
        // as it is.
        if (text && lang >= 133) throw Damaged(at(fmt("a text entry in language %u, beyond the table", lang)));
        if (mode_ == Mode::Json) {
            // "len" counts the two marker bytes but not the CRC, so it can be larger than the
            // payload shown even when nothing was cut.
            std::string s = fmt("\"len\":%" PRIu64 ",\"lang\":%u,\"compressed\":%s", content, lang, z ? "true" : "false");
            if (crc) s += fmt(",\"crc\":\"%08x\",\"crc_ok\":%s", le32(crcb), crc_bad ? "false" : "true");
            // A compressed payload is not inflated. It is shown as hex, since its bytes mean
            // nothing as text even if they happen to be valid UTF-8.
            if (z)
                s += ",\"hex\":\"" + hex(payload, pay) + "\"";
            else
                s += "," + json_bytes(payload, pay);
            if (cut) s += ",\"truncated\":true";
            return s;
        }
        std::string s;
        if (text) s += "[" + lang_name(lang) + "] ";
        // Text mode shows at most 32 of the compressed bytes, while JSON gives the full kept
        // payload.
        if (z)
            s += fmt("<%zu compressed bytes> ", pay) + hex(payload, pay < 32 ? pay : 32);
        else
            s += quote_text(payload, pay);
        if (cut) s += fmt(" ... (%" PRIu64 " bytes)", content);
        if (crc) s += fmt(" crc %08x%s", le32(crcb), crc_bad ? " BAD" : "");
        return s;
    }

    // What a load can take: S counts the data and a 4-byte CRC.
    void check_string_len(uint32_t len, size_t fixed) {
        // A length of exactly 4 is accepted: no content, only the CRC. Length 0 does not get here,
        // as the caller treats it as no string at all.
        if (len < 4) throw Damaged(at(fmt("a string of %u bytes has no room for its CRC", len)));
        // A `fixed` of 0 means no limit. For a fixed length of 10 the stored length may go up to
        // 14; the check above keeps len - 4 from wrapping.
        if (fixed && len - 4u > fixed)
            throw Damaged(at(fmt("a string of %u bytes in a field of fixed length %zu", len - 4u, fixed)));
    }

    // One fields section; its description is appended to *o.
    void fields(const FieldsSchema &fs, unsigned depth, std::string *o) {
        // Reads the fields of a node at depth 0 and the metadata of an edge at greater depth. Both
        // have the same layout, so the function calls itself for edges with the edge schema in
        // place of the type's.
        if (r_.u32("fields marker") != kFieldsMarker) throw Damaged(at("no fields marker"));
        uint32_t nr = r_.u32("field count");
        bool edge = depth > 0;
        std::string ind(2 + 4 * depth, ' ');
        for (uint32_t j = 0; j < nr; j++) {
            // The declarators are evaluated from left to right, so the index byte is read before
            // the type byte.
            uint8_t idx = r_.u8("field index"), st = r_.u8("stored type");
            // Guards the subscript below, as `fields` has exactly nr_fields entries.
            if (idx >= fs.nr_fields)
                throw Damaged(at(fmt("field index %u, the %s has %u fields", idx, edge ? "edge schema" : "type",
                                     fs.nr_fields)));
            const FieldSchema &f = fs.fields[idx];
            // A stored type of 0 passes whatever the schema says and marks a field without a
            // value. Any other type has to match, since the schema decides how the following bytes
            // are read.
            if (st != 0 && st != f.type)
                throw Damaged(at(fmt("field %u stored as %s, the schema says %s", idx, wexil_str_field_type(st),
                                     wexil_str_field_type(f.type))));
            std::string v; // text: after "N type "; json: members after index and type
            switch (st) {
            // No value bytes follow for these. Alias names are stored after all the fields, in the
            // sets that run() reads.
            case WEXIL_FIELD_TYPE_NULL:
            case WEXIL_FIELD_TYPE_ALIAS:
            case WEXIL_FIELD_TYPE_ALIASES:
                break;
            case WEXIL_FIELD_TYPE_MICRO_BUFFER:
                // The dump does not repeat the length of a micro buffer, so the size from the
                // schema decides how far to read. A wrong common dump would show up at the field
                // end marker.
                r_.take(f.smb_len, kShow, &kept_, "micro buffer");
                v = mode_ == Mode::Json ? "\"hex\":\"" + hex(kept_.data(), kept_.size()) + "\""
                                        : hex(kept_.data(), kept_.size()) + (f.smb_len > kept_.size() ? " ..." : "");
                break;
            case WEXIL_FIELD_TYPE_STRING: {
                uint32_t len = r_.u32("string length");
                uint8_t flags = r_.u8("string flags");
                // An unset string ends after its length and flags; neither content nor CRC
                // follows.
                if (len == 0) {
                    v = mode_ == Mode::Json ? "\"len\":0" : "(no string)";
                    break;
                }
                // Checked before the bytes are read, so string_value() can rely on a fixed-length
                // string being short enough to be kept whole.
                check_string_len(len, f.fixed_len());
                v = string_value(len, flags, false, f.fixed_len() != 0);
                break;
            }
            case WEXIL_FIELD_TYPE_TEXT: {
                if (edge) throw Damaged(at(fmt("edge metadata field %u is a text", idx)));
                unsigned n = r_.u8("text entry count");
                if (mode_ == Mode::Json) v = "\"entries\":[";
                for (unsigned e = 0; e < n; e++) {
                    // The entry head is 8 bytes: the length in the first four, the flags in the
                    // fifth. The remaining three are read but not used.
                    uint8_t head[8];
                    r_.need(head, sizeof head, "text entry head");
                    uint32_t len = le32(head);
                    // What the text setter of a load takes: a wire value of
                    // at least 6 bytes in a language of the table.
                    if (len < 6) throw Damaged(at(fmt("field %u: a text entry of %u bytes", idx, len)));
                    if (mode_ == Mode::Json)
                        v += (e ? ",{" : "{") + string_value(len, head[4], true) + "}";
                    else
                        v += (e ? "\n" + ind + "    " : "") + string_value(len, head[4], true);
                }
                if (mode_ == Mode::Json) v += "]";
                if (n == 0 && mode_ == Mode::Text) v = "(no entries)";
                break;
            }
            case WEXIL_FIELD_TYPE_REFERENCE:
            case WEXIL_FIELD_TYPE_REFERENCES: {
                if (edge) throw Damaged(at(fmt("edge metadata field %u is a reference", idx)));
                uint32_t n = r_.u32("reference count");
                // Zero references is fine for a single reference; more than one contradicts its
                // type.
                if (st == WEXIL_FIELD_TYPE_REFERENCE && n > 1)
                    throw Damaged(at(fmt("single reference field %u holds %u references", idx, n)));
                // Looked up once per field, as all its references share one edge schema. Null is
                // an error only when a reference actually carries metadata.
                const FieldsSchema *es = c_.edge_of(f);
                if (mode_ == Mode::Json) v = "\"refs\":[";
                if (mode_ == Mode::Text) v = fmt("%u:", n);
                for (uint32_t k = 0; k < n; k++) {
                    uint32_t dst = r_.u32("reference destination");
                    uint8_t meta = r_.u8("metadata flag");
                    if (meta > 1) throw Damaged(at(fmt("field %u: metadata flag %u", idx, meta)));
                    // A destination of 0 is an empty slot. It is accepted when it carries no
                    // metadata and skips the pairing check below.
                    if (meta && dst == 0) throw Damaged(at(fmt("field %u: metadata on an empty slot", idx)));
                    if (meta && !es) throw Damaged(at(fmt("field %u: metadata without an edge schema", idx)));
                    // The reference writers refuse a node that names itself
                    // through a single reference or a field that is its own inverse.
                    if (dst && !edge) {
                        // The two fields have to name each other: if field 2 of type 1 refers to
                        // type 5 with inverse field 3, then field 3 of type 5 must be a reference
                        // to type 1 with inverse field 2. A field without any actual reference is
                        // not examined.
                        auto dt = c_.types.find(f.dst);
                        if (dt == c_.types.end())
                            throw Damaged(at(fmt("field %u refers to type %u, which is not in the common dump", idx, f.dst)));
                        const FieldsSchema &ds = dt->second.fs;
                        if (f.inverse >= ds.fields.size() || !ds.fields[f.inverse].is_ref() ||
                            ds.fields[f.inverse].dst != type || ds.fields[f.inverse].inverse != f.index)
                            throw Damaged(at(fmt("field %u: its inverse field %u of type %u does not pair with it", idx,
                                                 f.inverse, f.dst)));
                    }
                    // Node ids are unique only within a type, so both the id and the type have to
                    // match. A multiple-reference field whose inverse is a different field may
                    // name its own node.
                    if (!edge && dst == node_ && f.dst == type &&
                        (st == WEXIL_FIELD_TYPE_REFERENCE || f.inverse == f.index))
                        throw Damaged(at(fmt("field %u refers to the node itself", idx)));
                    std::string m;
                    if (meta) {
                        // A second guard on depth beside the one in the schema parser, because the
                        // recursion here is driven by the records of the range.
                        if (depth + 1 > kMaxEdgeDepth) throw Damaged(at("edge metadata nested too deep"));
                        // Collects the metadata into its own string, which is then wrapped in
                        // braces behind this reference.
                        fields(*es, depth + 1, &m);
                    }
                    if (mode_ == Mode::Json)
                        v += fmt("%s{\"dst\":%u", k ? "," : "", dst) + (meta ? ",\"meta\":[" + m + "]" : "") + "}";
                    else
                        v += fmt(" %u", dst) + (meta ? " {" + m + " }" : "");
                }
                if (mode_ == Mode::Json) v += "]";
                break;
            }
            case WEXIL_FIELD_TYPE_WEAK_REFERENCE: {
                uint32_t id = r_.u32("weak reference");
                v = mode_ == Mode::Json ? fmt("\"dst\":%u", id) : fmt("%u", id);
                break;
            }
            case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
                uint32_t n = r_.u32("weak reference count");
                v = mode_ == Mode::Json ? "\"dst\":[" : fmt("%u:", n);
                for (uint32_t k = 0; k < n; k++) {
                    uint32_t id = r_.u32("weak reference");
                    // Only the first 1024 ids are put in the output, but the loop runs to n, since
                    // each id has to be consumed to reach the end marker.
                    if (k < 1024)
                        v += mode_ == Mode::Json ? fmt("%s%u", k ? "," : "", id) : fmt(" %u", id);
                }
                // In JSON a cut list is closed, marked as truncated and followed by the real
                // count, so that a consumer cannot take the part for the whole.
                if (n > 1024) v += mode_ == Mode::Json ? "],\"truncated\":true" : " ...";
                else if (mode_ == Mode::Json) v += "]";
                if (mode_ == Mode::Json && n > 1024) v += fmt(",\"count\":%u", n);
                break;
            }
            default:
                throw Damaged(at(fmt("field %u: stored type %u", idx, st)));
            }
            // Follows every field, those without a value included. It is what reveals a value that
            // was read with the wrong length.
            if (r_.u32("field end marker") != kFieldEndMarker)
                throw Damaged(at(fmt("field %u: no field end marker", idx)));
            // At node level a field without a value is left out of the text, while in edge
            // metadata it is shown as "-".
            if (mode_ == Mode::Text) {
                if (edge)
                    *o += fmt(" %u: ", idx) + (st ? v : std::string("-"));
                else if (st)
                    *o += ind + fmt("%u %s ", idx, wexil_str_field_type(st)) + v + "\n";
            } else if (mode_ == Mode::Json) {
                // An empty string means that this is the first member. Each call gets a fresh
                // string for its section, so the commas are right at every depth.
                if (!o->empty()) *o += ",";
                *o += fmt("{\"index\":%u,\"type\":\"%s\"", idx, wexil_str_field_type(st)) + (v.empty() ? "" : "," + v) +
                      "}";
            }
        }
    }

    WdbReader &r_;
    const Common &c_;
    Mode mode_;
    uint32_t node_ = 0;
    // Shared scratch buffer: each take() replaces its contents, so what points into it has to be
    // used before the next value is read.
    std::vector<uint8_t> kept_;
};

// The body kind from its first u32.
enum class Body { Common, Range, Other, Empty };

Body peek_body(const InFile &f) {
    // Uses a reader of its own that ends with the function, so the caller's reader starts again at
    // the beginning of the body and its byte count is right for the footer check.
    WdbReader r(f);
    uint8_t b[4];
    // Covers a body without content as well as one whose first block does not inflate;
    // verify_one() reads again to find out which.
    if (r.read(b, 4) != 4) return Body::Empty;
    uint32_t m = le32(b);
    return m == kSchemaMarker ? Body::Common : m == kRangeMarker ? Body::Range : Body::Other;
}

// The common dump for a range: the one named, or common.wdb beside the range.
std::string common_for(const std::string &range, const std::string &given) {
    // A named file wins without a look at the disk; if it does not exist, opening it later reports
    // that.
    if (!given.empty()) return given;
    size_t slash = range.rfind('/');
    // Keeps the slash: "db/range.wdb" leads to "db/common.wdb", while a bare "range.wdb" leads to
    // "common.wdb" in the current directory.
    std::string dir = slash == std::string::npos ? "" : range.substr(0, slash + 1);
    std::string beside = dir + "common.wdb";
    struct stat st;
    // Only the existence is tested here; whether it is a sound common dump is found out when it is
    // loaded.
    if (stat(beside.c_str(), &st) == 0) return beside;
    throw Damaged("a range dump needs its common dump for the schemas: give --common FILE (or keep common.wdb "
                  "beside it)");
}

// The schemas of a common dump, read whole. A range's messages name it.
Common load_common_file(const std::string &path, bool name_it) {
    Common c;
    try {
        InFile f(path);
        WdbReader r(f);
        parse_common(r, Mode::Quiet, &c);
        // The schemas are used to interpret every byte of a range, so a common dump with a failing
        // footer is refused even if its types parsed.
        r.check_footer();
    } catch (const Damaged &e) {
        // With name_it the path is added, because the caller will print the range's name in front
        // of the message. The hash command passes false, as it already reports under the common
        // dump's own name.
        if (!name_it) throw;
        throw Damaged("its common dump " + path + ": " + e.what());
    }
    return c;
}

// ---- History files -----------------------------------------------------------

struct HistoryHeader {
    uint32_t version, reserved, bsize, crc;
    // Recorded, not thrown, so that info can print the header fields before failing. The other
    // callers test it before they read records.
    bool crc_ok;
};

HistoryHeader read_history_header(const InFile &f) {
    uint8_t h[32] = {0};
    if (f.size() == 0) throw Damaged("empty file: no history header");
    size_t got = f.pread_some(h, 32, 0);
    // Compares only as many bytes as the file has. A history file cut to 10 bytes thus passes this
    // test and gets the more fitting message about its length below.
    if (memcmp(h, kHistoryMagic, got < 16 ? got : 16) != 0)
        throw Damaged("not a history file (no ^WEXIL_HISTORY^ magic)");
    if (got < 32) throw Damaged(fmt("%" PRIu64 " bytes: too short for the 32-byte history header", f.size()));
    HistoryHeader hh;
    hh.version = le32(h + 16);
    hh.reserved = le32(h + 20);
    hh.bsize = le32(h + 24);
    hh.crc = le32(h + 28);
    // The CRC covers the 32 header bytes with its own field set to zero, so the stored value is
    // saved first and then blanked.
    memset(h + 28, 0, 4);
    hh.crc_ok = crc32c(0, h, 32) == hh.crc;
    if (hh.version != 1) throw Damaged(fmt("history format version %u, only 1 is known", hh.version));
    // Zero passes this test and means records that consist of their 16-byte head alone.
    if (hh.bsize % 16) throw Damaged(fmt("record data size %u is not a multiple of 16", hh.bsize));
    return hh;
}

// Sequential reads through a 1 MiB buffer.
class SeqReader {
public:
    SeqReader(const InFile &f, uint64_t off) : f_(f), off_(off), buf_(1u << 20) {}
    size_t read(void *dst, size_t n) {
        uint8_t *d = static_cast<uint8_t *>(dst);
        size_t got = 0;
        while (got < n) {
            // Refills only when the buffer is used up. A refill that gives nothing is the end of
            // the file, and the caller gets a short count.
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
    // off_ is already past the buffered data, so the unread part is subtracted. With the first
    // fill at 32 and 16 bytes consumed the result is 48.
    uint64_t offset() const { return off_ - (len_ - pos_); }

private:
    const InFile &f_;
    uint64_t off_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, len_ = 0;
};

// The separate flags are needed because each value, zero and negative times included, is a
// possible bound.
struct HistoryFilter {
    bool from_set = false, to_set = false, node_set = false;
    int64_t from = 0, to = 0;
    uint32_t node = 0;
};

// All counts except `shown` cover the whole file, whatever the filter lets through.
struct HistoryScan {
    uint64_t records = 0, shown = 0, bad_crc = 0, restarts = 0, tail = 0;
    int64_t first_time = 0, last_time = 0;
    uint64_t out_of_order = 0;
};

// Reads every record, following the CRC chain; reports the ones the filter
// keeps when mode is not Quiet.
HistoryScan scan_history(const InFile &f, const HistoryHeader &hh, const HistoryFilter &flt, Mode mode) {
    HistoryScan s;
    // Computed in 64 bits, so a data size near 4 GiB cannot wrap.
    uint64_t rec = 16 + static_cast<uint64_t>(hh.bsize);
    // read_history_header() has ensured at least 32 bytes. With 16 data bytes a record takes 32,
    // so a file of 110 bytes has 78 / 32 = 2 records and a tail of 14 bytes.
    s.records = (f.size() - 32) / rec;
    s.tail = (f.size() - 32) % rec;
    SeqReader in(f, 32);
    Progress progress(f.path(), f.size());
    // The chain starts from the header's CRC, which ties the first record to this header.
    uint32_t running = hh.crc;
    std::vector<uint8_t> chunk(65536), show;
    for (uint64_t i = 0; i < s.records; i++) {
        uint8_t h[16];
        if (in.read(h, 16) != 16) throw Damaged(fmt("record %" PRIu64 " cannot be read", i));
        int64_t t = static_cast<int64_t>(le64(h));
        uint32_t node = le32(h + 8), crc = le32(h + 12);
        // Two candidates are computed in one pass: one goes on from the record before, the other
        // starts again from the header CRC as after a reopening. For the first record they are
        // equal, so it does not count as a restart.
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
        // Goes on from the stored CRC, not from the computed one. One damaged record is thus
        // reported once and does not make the records after it look bad.
        running = crc;
        if (i == 0) s.first_time = t;
        // Compared with the record just before, not with the highest time so far: after 10, 5, 6
        // only the 5 counts as out of order.
        if (i > 0 && t < s.last_time) s.out_of_order++;
        s.last_time = t;
        // Both bounds are inclusive. The filter comes after the CRC work, since skipping a record
        // would break the chain for the next one.
        bool keep = (!flt.from_set || t >= flt.from) && (!flt.to_set || t <= flt.to) &&
                    (!flt.node_set || node == flt.node);
        if (keep && mode != Mode::Quiet) {
            s.shown++;
            std::string data = hex(show.data(), show.size()) + (hh.bsize > show.size() ? "..." : "");
            // "BAD" is the only one of the three states that starts with a capital B.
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

// ---- Commands ----------------------------------------------------------------

const char *const kUsage =
    "usage: wexil COMMAND [ARGS]\n"
    "Looks into the files of a libwexil database.\n"
    "\n"
    "  info FILE                 what a WDB container or history file is\n"
    "  verify FILE...            read each file whole; exit 0 only when all are\n"
    "  dump FILE [--json]        the contents of a common or range dump\n"
    "  history FILE [--from T] [--to T] [--node ID] [--json]\n"
    "                            the records of a history log\n"
    "  hash COMMON RANGE...      each range's content hash, for comparing replicas\n"
    "\n"
    "wexil COMMAND --help tells more. Exit status: 0 success, 1 a file is\n"
    "missing, unreadable or damaged, 2 a wrong command line.\n";

struct Help {
    const char *cmd;
    const char *text;
};
constexpr Help helps[] = {
    {"info",
     "usage: wexil info FILE\n"
     "Tells what FILE is without loading it.\n"
     "WDB container (a dump): whether it is a common or a range dump, the format\n"
     "version, the flags, the created-with and updated-with revisions, the body size,\n"
     "the number of compressed blocks, and the footer check: the end magic and the\n"
     "logical byte count against the blocks the body holds.\n"
     "History log: the format version, the record size, the header CRC, the number\n"
     "of records, their time span and any incomplete record at the end.\n"},
    {"verify",
     "usage: wexil verify [--common FILE] FILE...\n"
     "Reads each file whole, as a load would: every block of a dump, its records\n"
     "parsed field by field against the schemas, and the footer check; every record\n"
     "of a history log with its CRC chain. Prints one line per file and exits 0\n"
     "only when every file is whole.\n"
     "A range dump is parsed with the schemas of its common dump: --common FILE, or\n"
     "common.wdb in the range's directory (the layout the main job writes).\n"},
    {"dump",
     "usage: wexil dump [--json] [--common FILE] FILE\n"
     "Prints a common dump's node types (each schema decoded field by field) and its\n"
     "expiry queue, or a range dump's nodes with their fields, references, edge\n"
     "metadata and aliases. --json prints one JSON object per line instead.\n"
     "Strings show their payload after the language and compression bytes; long\n"
     "values are cut to their first 4096 bytes for display.\n"
     "A range dump needs its common dump: --common FILE, or common.wdb beside it.\n"},
    {"history",
     "usage: wexil history [--from T] [--to T] [--node ID] [--json] FILE\n"
     "Prints the records of a history log with from <= time <= to (both optional)\n"
     "and, with --node, of that node only: time, node id, CRC state, the data in hex\n"
     "(the first 64 bytes). Every record's CRC is checked along the chain; a record\n"
     "whose CRC starts the chain anew (the log was reopened) is fine. Exits 1 when\n"
     "the header is refused or a CRC is bad.\n"},
    {"hash",
     "usage: wexil hash COMMON RANGE...\n"
     "Checks the dumps, loads them into a scratch database through the library and\n"
     "prints each range's content hash (32 hex digits, the high 64 bits first) with\n"
     "the file name, type and node count: the value the save of that range\n"
     "returned. Two replicas hold the same range when their hashes are equal.\n"},
};

// Looks at every argument, wherever it stands, so help is given even when the rest of the command
// line would be refused.
bool want_help(const std::vector<std::string> &args) {
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

// A name without an entry, the empty string included, falls through to the general usage text.
void print_help(const std::string &cmd) {
    for (const Help &h : helps)
        if (cmd == h.cmd) {
            fputs(h.text, stdout);
            return;
        }
    fputs(kUsage, stdout);
}

struct Args {
    std::vector<std::string> files;
    // Keyed by the option as typed, dashes included. When an option is repeated, the last value
    // wins.
    std::map<std::string, std::string> opts;
    bool json = false;
};

Args parse_args(const std::vector<std::string> &args, const std::vector<std::string> &valued, bool json_ok) {
    Args a;
    bool files_only = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &s = args[i];
        // A lone "-" and an empty argument count as file names, and after "--" everything does, so
        // a file whose name begins with a dash can still be given.
        if (files_only || s.empty() || s[0] != '-' || s == "-") {
            a.files.push_back(s);
        } else if (s == "--") {
            files_only = true;
        } else if (s == "--json" && json_ok) {
            // Commands without JSON output let --json fall through to the unknown-option error
            // instead of ignoring it.
            a.json = true;
        } else {
            bool known = false;
            for (const std::string &v : valued)
                if (s == v) known = true;
            if (!known) throw Usage("unknown option " + s);
            if (i + 1 >= args.size()) throw Usage(s + " needs a value");
            // Takes the next argument whatever it looks like, so "--from -5" works for a negative
            // time. A form such as "--from=5" matches no option and is refused.
            a.opts[s] = args[++i];
        }
    }
    return a;
}

int64_t parse_i64(const std::string &opt, const std::string &v) {
    char *end;
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // error would be taken for one here.
    errno = 0;
    // Base 0 accepts the C prefixes: 0x10 is 16 and 010 is 8.
    long long x = strtoll(v.c_str(), &end, 0);
    // The check on *end refuses trailing characters, as in "12h", which strtoll would accept as
    // 12.
    if (errno || v.empty() || *end) throw Usage(opt + ": not a 64-bit integer: " + v);
    return x;
}

bool all_zero(const std::vector<uint8_t> &b, size_t from) {
    for (size_t i = from; i < b.size(); i++)
        if (b[i]) return false;
    return true;
}

void info_wdb(const InFile &f) {
    WdbReader r(f);
    out(fmt("%s: WDB container\n", f.path().c_str()));
    // Ten bytes suffice for either kind: a range needs its marker, a 2-byte type and a 4-byte
    // count, and a common dump needs 8. A shorter body still gets the description its bytes allow.
    uint8_t first[10];
    size_t got = r.read(first, sizeof first);
    std::string kind = "unknown body";
    if (got >= 4 && le32(first) == kSchemaMarker)
        kind = got >= 8 ? fmt("common dump, %u node types", le32(first + 4)) : "common dump";
    else if (got >= 4 && le32(first) == kRangeMarker)
        kind = got >= 10 ? fmt("range dump, type %u, %u nodes", le16(first + 4), le32(first + 6)) : "range dump";
    else if (got == 0)
        kind = "empty body";
    out("  kind: " + kind + "\n");
    out(fmt("  format version: %u\n  flags: 0x%x%s\n", r.format_version(), r.flags(),
            r.compressed() ? " (block-compressed)" : " (not compressed)"));
    out("  created with: " + version_text(r.header() + 8) + "\n");
    out("  updated with: " + version_text(r.header() + 48) + "\n");
    out(fmt("  file size: %" PRIu64 " bytes, body %" PRIu64 " bytes\n", f.size(), r.body_len()));
    // Continues behind the bytes already read and takes the rest of the body. The records are not
    // parsed, so the footer is judged below by the number of blocks and the padding, not by where
    // the records end.
    bool whole = r.drain();
    // Clears the progress line before the remaining facts are printed, so the two do not mix on a
    // terminal.
    r.progress_done();
    uint64_t logical = r.delivered();
    if (r.compressed())
        out(fmt("  blocks: %" PRIu64 " (of %zu logical bytes each)%s\n", r.blocks(), kBlock,
                whole ? "" : (", then: " + r.stop_reason()).c_str()));
    uint64_t stated = 0;
    std::string verdict = "ok";
    if (!r.has_footer()) {
        out("  footer: missing (the file is shorter than header and footer)\n");
        verdict = "failed";
    } else {
        // The decimal form is left out when the high half is not zero, since the low half alone
        // would not be the number.
        out(fmt("  footer: end magic %s, count %s%s\n", r.end_magic_ok() ? "present" : "MISSING",
                r.stored_high() ? "" : fmt("%" PRIu64 " = ", r.stored_low()).c_str(),
                WdbReader::hex_count(r.stored_low(), r.stored_high()).c_str()));
        if (!r.end_magic_ok()) verdict = "failed: no end magic";
        if (!r.stated_len(&stated)) {
            if (r.end_magic_ok()) verdict = "failed: the count is not a possible byte count";
        } else {
            out(fmt("  logical body: %" PRIu64 " bytes by the count\n", stated));
            // A stated length of 1500000 needs (1500000 + 1048575) / 1048576 = 2 blocks, and in
            // the second one everything from offset 1500000 - 1048576 = 451424 has to be zero. An
            // uncompressed body simply has to have the stated length.
            if (!whole)
                verdict = "failed: " + r.stop_reason();
            else if (r.compressed() && (stated + kBlock - 1) / kBlock != r.blocks())
                verdict = fmt("failed: %" PRIu64 " bytes need %" PRIu64 " blocks, the body has %" PRIu64, stated,
                              (stated + kBlock - 1) / kBlock, r.blocks());
            else if (r.compressed() && stated % kBlock && !all_zero(r.last_block(), stated % kBlock))
                verdict = "failed: the last block holds bytes past the count";
            else if (!r.compressed() && stated != logical)
                verdict = fmt("failed: the body holds %" PRIu64 " bytes", logical);
        }
    }
    out("  footer check: " + verdict + "\n");
    // Thrown last, so the full description is already printed when the command fails.
    if (verdict != "ok") throw Damaged("footer check " + verdict);
}

void info_history(const InFile &f) {
    HistoryHeader hh = read_history_header(f);
    out(fmt("%s: history log\n  format version: %u\n  record data size: %u bytes (%u with the record header)\n",
            f.path().c_str(), hh.version, hh.bsize, hh.bsize + 16));
    out(fmt("  header CRC: %08x, %s\n", hh.crc, hh.crc_ok ? "ok" : "MISMATCH"));
    // Only the heads of the first and the last record are read, which keeps info quick on a large
    // log. The CRC chain is left to verify and history.
    uint64_t rec = 16 + static_cast<uint64_t>(hh.bsize);
    uint64_t n = (f.size() - 32) / rec, tail = (f.size() - 32) % rec;
    out(fmt("  records: %" PRIu64 "\n", n));
    if (n) {
        uint8_t a[8], b[8];
        // Records start at byte 32. With a record size of 32 and two records the last one begins
        // at 32 + 1 * 32 = 64.
        if (f.pread_some(a, 8, 32) != 8 || f.pread_some(b, 8, 32 + (n - 1) * rec) != 8)
            throw Damaged("records cannot be read");
        out(fmt("  time span: %" PRId64 " .. %" PRId64 "\n", static_cast<int64_t>(le64(a)),
                static_cast<int64_t>(le64(b))));
    }
    if (tail) out(fmt("  incomplete record at the end: %" PRIu64 " bytes (an interrupted append)\n", tail));
    if (!hh.crc_ok) throw Damaged("the header CRC does not match");
}

int cmd_info(const std::vector<std::string> &args) {
    Args a = parse_args(args, {}, false);
    if (a.files.size() != 1) throw Usage("info takes one FILE");
    const std::string &path = a.files[0];
    try {
        InFile f(path);
        Kind k = sniff(f);
        // Asked before the kinds, because sniff() reports an empty file merely as Unknown.
        if (f.size() == 0) throw Damaged("empty file");
        if (k == Kind::Wdb)
            info_wdb(f);
        else if (k == Kind::History)
            info_history(f);
        else
            throw Damaged("neither a WDB container nor a history log");
    } catch (const Damaged &e) {
        // Standard output is buffered, so it is flushed first; otherwise the error could appear
        // ahead of the report it belongs to.
        fflush(stdout);
        fprintf(stderr, "wexil: %s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}

// Reads one file whole; a line for people in *summary.
void verify_one(const std::string &path, const std::string &common_opt, std::string *summary) {
    // Throws Damaged at the first fault that makes the file unsound and sets *summary only when
    // the file is whole.
    InFile f(path);
    Kind k = sniff(f);
    if (k == Kind::History) {
        HistoryHeader hh = read_history_header(f);
        // The header CRC is the seed of the record chain, so it is settled before the records are
        // judged by it.
        if (!hh.crc_ok) throw Damaged("the header CRC does not match");
        HistoryScan s = scan_history(f, hh, HistoryFilter(), Mode::Quiet);
        // An incomplete last record fails the file here, while cmd_history() only warns about it
        // and shows the rest.
        if (s.tail) throw Damaged(fmt("%" PRIu64 " bytes of an incomplete record at the end", s.tail));
        if (s.bad_crc) throw Damaged(fmt("%" PRIu64 " of %" PRIu64 " records have a bad CRC", s.bad_crc, s.records));
        *summary = fmt("history log, %" PRIu64 " records of %u data bytes, CRCs good", s.records, hh.bsize);
        // Times out of order are mentioned but do not fail the file, as they say nothing about its
        // bytes.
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
        // The common dump is read again for each range, since ranges named together may lie in
        // different directories with a common dump of their own.
        Common c = load_common_file(common_for(path, common_opt), true);
        WdbReader r(f);
        RangeParser p(r, c, Mode::Quiet);
        // run() comes before check_footer(), which compares the stored count with the bytes the
        // parser consumed.
        p.run();
        r.check_footer();
        if (p.bad_crcs) throw Damaged(fmt("%" PRIu64 " strings do not match their stored CRC", p.bad_crcs));
        *summary = fmt("range dump, type %u, %u nodes, %" PRIu64 " blocks", p.type, p.count, r.blocks());
    } else {
        // Reads the start once more to separate a body that cannot be read from one that is
        // readable but starts with neither marker.
        WdbReader r(f);
        uint8_t x[4];
        if (r.read(x, 4) != 4) throw Damaged("the body cannot be read: " + r.stop_reason());
        throw Damaged("the body is neither a common nor a range dump");
    }
}

int cmd_verify(const std::vector<std::string> &args) {
    Args a = parse_args(args, {"--common"}, false);
    if (a.files.empty()) throw Usage("verify takes one FILE or more");
    std::string common = a.opts.count("--common") ? a.opts["--common"] : "";
    int bad = 0;
    for (const std::string &path : a.files) {
        std::string summary;
        // Each file has its own handler, so one that is damaged does not keep the remaining ones
        // from being read.
        try {
            verify_one(path, common, &summary);
            out(path + ": ok, " + summary + "\n");
        } catch (const Damaged &e) {
            out(path + ": FAILED: " + e.what() + "\n");
            bad++;
        }
        // Reading a large file can take long, so each result is shown as soon as it is known, even
        // through a pipe.
        fflush(stdout);
    }
    if (bad && a.files.size() > 1) fprintf(stderr, "wexil: %d of %zu files failed\n", bad, a.files.size());
    return bad ? 1 : 0;
}

int cmd_dump(const std::vector<std::string> &args) {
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
            // Prints while it parses, so for a file damaged near its end the intact part has been
            // shown before the error comes.
            parse_common(r, mode, &c);
            r.check_footer();
        } else if (b == Body::Range) {
            Common c = load_common_file(common_for(path, a.opts.count("--common") ? a.opts["--common"] : ""),
                                        true);
            WdbReader r(f);
            RangeParser p(r, c, mode);
            p.run();
            r.check_footer();
            // Comes after all nodes are printed, where the bad strings are marked individually.
            if (p.bad_crcs) throw Damaged(fmt("%" PRIu64 " strings do not match their stored CRC", p.bad_crcs));
        } else {
            throw Damaged("the body is neither a common nor a range dump");
        }
    } catch (const Damaged &e) {
        fflush(stdout);
        fprintf(stderr, "wexil: %s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}

int cmd_history(const std::vector<std::string> &args) {
    Args a = parse_args(args, {"--from", "--to", "--node"}, true);
    if (a.files.size() != 1) throw Usage("history takes one FILE");
    HistoryFilter flt;
    if (a.opts.count("--from")) flt.from_set = true, flt.from = parse_i64("--from", a.opts["--from"]);
    if (a.opts.count("--to")) flt.to_set = true, flt.to = parse_i64("--to", a.opts["--to"]);
    if (a.opts.count("--node")) {
        int64_t n = parse_i64("--node", a.opts["--node"]);
        // Checked in 64 bits before the cast, which would otherwise turn 4294967296 into node 0.
        if (n < 0 || n > UINT32_MAX) throw Usage("--node: a node id from 0 to 4294967295");
        flt.node_set = true;
        flt.node = static_cast<uint32_t>(n);
    }
    const std::string &path = a.files[0];
    try {
        InFile f(path);
        HistoryHeader hh = read_history_header(f);
        // Refused here because the CRC state printed for each record would rest on a header that
        // is itself wrong.
        if (!hh.crc_ok) throw Damaged("the header CRC does not match");
        HistoryScan s = scan_history(f, hh, flt, a.json ? Mode::Json : Mode::Text);
        fflush(stdout);
        // JSON output consists of record objects only, so the closing count is left out there.
        if (!a.json)
            out(fmt("%" PRIu64 " of %" PRIu64 " records shown\n", s.shown, s.records));
        if (s.tail)
            fprintf(stderr, "wexil: %s: %" PRIu64 " bytes of an incomplete record at the end are ignored\n", path.c_str(),
                    s.tail);
        if (s.out_of_order)
            fprintf(stderr, "wexil: %s: %" PRIu64 " records are out of time order\n", path.c_str(), s.out_of_order);
        // Reported after the records and the warnings, so a bad record does not hide the ones
        // after it.
        if (s.bad_crc) throw Damaged(fmt("%" PRIu64 " of %" PRIu64 " records have a bad CRC", s.bad_crc, s.records));
    } catch (const Damaged &e) {
        fflush(stdout);
        fprintf(stderr, "wexil: %s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}

// Lets unique_ptr release the library's handle on every way out of cmd_hash(), early returns
// included.
struct DbDeleter {
    void operator()(WexilDb *db) const { wexil_db_destroy(db); }
};
struct StateDeleter {
    void operator()(XXH3_state_t *s) const { XXH3_freeState(s); }
};

int cmd_hash(const std::vector<std::string> &args) {
    Args a = parse_args(args, {}, false);
    if (a.files.size() < 2) throw Usage("hash takes COMMON and one RANGE or more");
    const std::string &common_path = a.files[0];
    std::unique_ptr<WexilDb, DbDeleter> db(wexil_db_create());
    if (!db) throw std::bad_alloc();
    // Zero-filled, and the load calls are told one byte less than its size, so the last byte stays
    // zero and the text can be printed with %s.
    std::vector<char> errlog(8192);
    // The file being worked on, for the message in the handler below.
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
        // Cleared before each load, so text left by an earlier call cannot turn up in a later
        // error.
        std::fill(errlog.begin(), errlog.end(), 0);
        // Comes before any range, because the types it sets up are what the nodes of the ranges
        // are made of.
        int err = wexil_dump_load_common(db.get(), common_path.c_str(), errlog.data(), errlog.size() - 1);
        if (err) throw Damaged(fmt("load: %s\n%s", wexil_strerror(err), errlog.data()));
        for (size_t i = 1; i < a.files.size(); i++) {
            current = a.files[i];
            InFile f(current);
            if (sniff(f) != Kind::Wdb || peek_body(f) != Body::Range) throw Damaged("not a range dump");
            WdbReader r(f);
            RangeParser p(r, c, Mode::Quiet);
            // Has to be set before run(), which collects the ids while parsing.
            p.keep_ids = true;
            p.run();
            r.check_footer();
            std::fill(errlog.begin(), errlog.end(), 0);
            err = wexil_dump_load_range(db.get(), current.c_str(), errlog.data(), errlog.size() - 1);
            if (err) throw Damaged(fmt("load: %s\n%s", wexil_strerror(err), errlog.data()));
            // The ids are moved out, as the parser ends with this round of the loop. They are what
            // the hashing below walks through.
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
    // Two states, because the digest over the range stays open while each node's hash is worked
    // out in the other one.
    if (!range || !scratch) throw std::bad_alloc();
    // Starts only when every file has been loaded, so a failed load prints no hash at all.
    for (const Loaded &l : loaded) {
        WexilTypeEntry *te = wexil_get_type_by_index(db.get(), l.type);
        XXH3_128bits_reset(range.get());
        // The range hash depends on the order of the node digests. The ids are in ascending order
        // because the parser refuses any other.
        for (uint32_t id : l.ids) {
            WexilNode *n = wexil_find_node(te, id);
            if (!n) {
                fprintf(stderr, "wexil: %s: node %u is missing after the load\n", l.path.c_str(), id);
                return 1;
            }
            WexilHash128 h = wexil_node_hash_update(db.get(), te, n, scratch.get());
            uint8_t b[16];
            // Each digest goes in as 16 bytes, low half first and little-endian, written out by
            // shifts so the result does not depend on the byte order of the host.
            for (int k = 0; k < 8; k++) {
                b[k] = static_cast<uint8_t>(h.low >> (8 * k));
                b[8 + k] = static_cast<uint8_t>(h.high >> (8 * k));
            }
            XXH3_128bits_update(range.get(), b, sizeof b);
        }
        // Digests the state that gathered this range's nodes. The state is reset at the top of the
        // loop, so nothing carries over to the next range.
        WexilHash128 h = wexil_hash_digest_zig(range.get());
        out(hash_hex(h) + "  " + l.path + fmt("  type %u, %zu nodes\n", l.type, l.ids.size()));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // With no command at all the usage goes to standard error and the status is 2; when help
        // is asked for it goes to standard output with status 0.
        fputs(kUsage, stderr);
        return 2;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        // "wexil help dump" prints the text for dump; without a topic, or with an unknown one, the
        // general usage is printed.
        print_help(args.empty() ? "" : args[0]);
        return 0;
    }
    try {
        // Tested before the command runs, so help needs no valid arguments. An unknown command
        // stays an error even with --help.
        if (want_help(args)) {
            bool known = false;
            for (const Help &h : helps)
                if (cmd == h.cmd) known = true;
            if (!known) throw Usage("unknown command " + cmd);
            print_help(cmd);
            return 0;
        }
        if (cmd == "info") return cmd_info(args);
        if (cmd == "verify") return cmd_verify(args);
        if (cmd == "dump") return cmd_dump(args);
        if (cmd == "history") return cmd_history(args);
        if (cmd == "hash") return cmd_hash(args);
        throw Usage("unknown command " + cmd);
    } catch (const Usage &e) {
        // Wrong command lines from all the commands end up here with status 2. The handlers inside
        // the commands catch only Damaged, so a Usage passes through them.
        fprintf(stderr, "wexil: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const Damaged &e) {
        fprintf(stderr, "wexil: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc &) {
        // Printed with a constant string, without building another std::string when memory has
        // just run out.
        fprintf(stderr, "wexil: out of memory\n");
        return 1;
    }
}
