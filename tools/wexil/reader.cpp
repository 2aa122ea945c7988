// Files and WDB containers, read through bounded buffers.
#include "reader.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace wexil_tool {

// ---- Input file and progress -------------------------------------------------

Progress::Progress(const std::string &name, uint64_t total)
    : name_(name), total_(total), on_(total >= (32u << 20) && isatty(STDERR_FILENO)) {}

// Cheap enough to call on every read: it returns at once when the line is off, and redraws at most
// every 0.2 seconds. The carriage return overwrites the previous line in place.
void Progress::update(uint64_t at) {
    if (!on_) return;
    double t = now_s();
    if (t - last_ < 0.2) return;
    last_ = t;
    shown_ = true;
    fprintf(stderr, "\r%s: %3u%% (%" PRIu64 " of %" PRIu64 " MiB)", name_.c_str(),
            static_cast<unsigned>(total_ ? at * 100 / total_ : 100), at >> 20, total_ >> 20);
    fflush(stderr);
}

// Erases the line only if one was drawn. Clearing shown_ makes a second call harmless, which
// matters because the destructor calls this too.
void Progress::done() {
    if (shown_) fprintf(stderr, "\r\033[K");
    shown_ = false;
}

InFile::InFile(const std::string &path) : path_(path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both are refused by the S_ISREG test, which can
    // only run once the descriptor exists.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw Damaged(fmt("cannot open: %s", strerror(errno)));
    struct stat st;
    if (fstat(fd_, &st) != 0) throw Damaged(fmt("cannot read its status: %s", strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw Damaged("not a regular file");
    size_ = static_cast<uint64_t>(st.st_size);
}

InFile::~InFile() {
    if (fd_ >= 0) close(fd_);
}

// A short pread is not taken as the end: the loop goes on until n bytes are in or pread returns 0.
// Callers can therefore read a short count as end of file; real errors throw.
size_t InFile::pread_some(void *buf, size_t n, uint64_t off) const {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd_, static_cast<uint8_t *>(buf) + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Damaged(fmt("read error at byte %" PRIu64 ": %s", off + got, strerror(errno)));
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// ---- WDB container -----------------------------------------------------------

Kind sniff(const InFile &f) {
    uint8_t b[16] = {0};
    size_t n = f.pread_some(b, sizeof b, 0);
    if (n >= 8 && memcmp(b, kMagicStart, 8) == 0) return Kind::Wdb;
    if (n >= 16 && memcmp(b, kHistoryMagic, 16) == 0) return Kind::History;
    return Kind::Unknown;
}

// Reads exactly 40 bytes and needs no terminator. One byte outside 0x20 to 0x7E turns the whole
// field into hex, unless all 40 are zero, which gives "(none)".
std::string version_text(const uint8_t *v) {
    bool printable = true;
    for (size_t i = 0; i < 40; i++)
        if (v[i] < 0x20 || v[i] > 0x7E) printable = false;
    if (printable) return std::string(reinterpret_cast<const char *>(v), 40);
    bool zero = true;
    for (size_t i = 0; i < 40; i++)
        if (v[i]) zero = false;
    return zero ? std::string("(none)") : "hex " + hex(v, 40);
}

WdbReader::WdbReader(const InFile &f) : f_(f), progress_(f.path(), f.size()) {
    if (f.size() < kHeaderSize)
        throw Damaged(fmt("truncated: %s, too short for the %zu-byte container header",
                          bytes_of(f.size()).c_str(), kHeaderSize));
    if (f.pread_some(header_, kHeaderSize, 0) != kHeaderSize) throw Damaged("the header cannot be read");
    if (memcmp(header_, kMagicStart, 8) != 0) throw Damaged("not a WDB container (no THSIDEUP magic)");
    format_version_ = le32(header_ + 88);
    flags_ = le32(header_ + 92);
    if (format_version_ != 1) throw Damaged(fmt("format version %u, only 1 is known", format_version_));
    compressed_ = (flags_ & kFlagCompressed) != 0;
    // Below 120 bytes there is no room for both header and footer, so the body length stays 0 and
    // has_footer_ false. A wrong end magic is recorded, not thrown, so that later messages can say
    // the file was cut short.
    if (f.size() >= kHeaderSize + kFooterSize) {
        body_len_ = f.size() - kHeaderSize - kFooterSize;
        uint8_t foot[kFooterSize];
        if (f.pread_some(foot, kFooterSize, kHeaderSize + body_len_) != kFooterSize)
            throw Damaged("the footer cannot be read");
        end_magic_ok_ = memcmp(foot, kMagicEnd, 8) == 0;
        stored_low_ = le64(foot + 8);
        stored_high_ = le64(foot + 16);
        has_footer_ = true;
    }
    left_ = body_len_;
    next_ = kHeaderSize;
    if (compressed_) {
        d_ = libdeflate_alloc_decompressor();
        libdeflate_compressor *c = libdeflate_alloc_compressor(1);
        if (!d_ || !c) {
            libdeflate_free_compressor(c);
            throw std::bad_alloc();
        }
        // Room for the largest output libdeflate can make from one block. The compressor exists
        // only to ask for this bound.
        window_.resize(libdeflate_deflate_compress_bound(c, kBlock));
        libdeflate_free_compressor(c);
        block_.resize(kBlock);
    }
}

WdbReader::~WdbReader() { libdeflate_free_decompressor(d_); }

// The stored count includes the 96-byte header and the 8-byte end magic, so 1104 means a logical
// body of 1000. Anything under 104, or with a high half, cannot be a length.
bool WdbReader::stated_len(uint64_t *len) const {
    if (!has_footer_ || !end_magic_ok_ || stored_high_ != 0 || stored_low_ < kHeaderSize + 8) return false;
    *len = stored_low_ - kHeaderSize - 8;
    return true;
}

size_t WdbReader::read(void *dst, size_t n) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    size_t got = 0;
    while (got < n) {
        if (!compressed_) {
            size_t want = n - got < left_ ? n - got : static_cast<size_t>(left_);
            if (want == 0) {
                stop_ = "the body ends";
                break;
            }
            size_t r = f_.pread_some(d + got, want, next_);
            next_ += r;
            left_ -= r;
            got += r;
            if (r < want) {
                stop_ = "the file ends early";
                break;
            }
            continue;
        }
        // block_i_ equal to kBlock means that nothing is buffered, which is also the initial
        // state, so the first read loads the first block.
        if (block_i_ == kBlock && !fill_block()) break;
        size_t take = kBlock - block_i_;
        if (take > n - got) take = n - got;
        memcpy(d + got, block_.data() + block_i_, take);
        block_i_ += take;
        got += take;
    }
    delivered_ += got;
    // The last four bytes delivered, for values longer than what is kept.
    if (got >= 4) {
        memcpy(last4_, d + got - 4, 4);
    } else {
        // A short read shifts the older bytes down and appends the new ones: after 1 2 3 4,
        // reading a single 9 leaves 2 3 4 9.
        memmove(last4_, last4_ + got, 4 - got);
        memcpy(last4_ + 4 - got, d, got);
    }
    progress_.update(next_);
    return got;
}

// The count in the message includes the partial bytes of this failed read, since read() has
// already added them to delivered_.
void WdbReader::need(void *dst, size_t n, const char *what) {
    if (read(dst, n) != n)
        throw Damaged(fmt("%s%s: the logical body ends after %s (%s)", cut_short() ? "truncated: " : "", what,
                          bytes_of(delivered_).c_str(), stop_.c_str()));
}

// Tests run from the most basic damage up: no footer, then no end magic, then a first block that
// failed, and last a sound but short body.
std::string WdbReader::unreadable_body() const {
    if (!has_footer_)
        return fmt("truncated: %s, shorter than the container header and footer",
                   bytes_of(f_.size()).c_str());
    if (!end_magic_ok_) return "truncated: no DNELIXEW end magic where the file ends";
    if (delivered_ == 0 && stop_ != "the body ends" && stop_ != "no body bytes are left")
        return "the body cannot be read: " + stop_;
    return fmt("the body holds %s, too few for a dump", bytes_of(delivered_).c_str());
}

uint8_t WdbReader::u8(const char *what) {
    uint8_t b;
    need(&b, 1, what);
    return b;
}

uint16_t WdbReader::u16(const char *what) {
    uint8_t b[2];
    need(b, 2, what);
    return le16(b);
}

uint32_t WdbReader::u32(const char *what) {
    uint8_t b[4];
    need(b, 4, what);
    return le32(b);
}

uint64_t WdbReader::u64(const char *what) {
    uint8_t b[8];
    need(b, 8, what);
    return le64(b);
}

// Works in pieces of 4096 bytes, so n can be of any size. With n 5004, keep 4096 and crc_len 5000,
// the first piece is kept and summed whole; the second has 908 bytes, of which 904 are summed and
// none kept. The final 4 can then be had from last_bytes().
void WdbReader::take(uint64_t n, size_t keep, std::vector<uint8_t> *kept, const char *what, uint64_t crc_len,
                     uint32_t *crc) {
    kept->clear();
    uint8_t buf[4096];
    if (crc) *crc = 0;
    while (n > 0) {
        size_t chunk = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        need(buf, chunk, what);
        if (crc && crc_len) {
            size_t c = crc_len < chunk ? static_cast<size_t>(crc_len) : chunk;
            *crc = crc32c(*crc, buf, c);
            crc_len -= c;
        }
        if (kept->size() < keep) {
            size_t k = keep - kept->size() < chunk ? keep - kept->size() : chunk;
            kept->insert(kept->end(), buf, buf + k);
        }
        n -= chunk;
    }
}

bool WdbReader::drain() {
    uint8_t buf[65536];
    while (read(buf, sizeof buf) == sizeof buf) {
    }
    // Both conditions are needed: a block that fails to inflate also ends the loop, but leaves its
    // own text in stop_ and its bytes in left_. The strings must match those set in read() and
    // fill_block().
    return left_ == 0 && stop_ == (compressed_ ? "no body bytes are left" : "the body ends");
}

bool WdbReader::rest_of_block_zero(uint64_t *count) const {
    *count = 0;
    // An uncompressed body has no padding, and with no block in use there is nothing to test; both
    // give a count of 0.
    if (!compressed_ || block_i_ == kBlock) return true;
    *count = kBlock - block_i_;
    for (size_t i = block_i_; i < kBlock; i++)
        if (block_[i]) return false;
    return true;
}

// Call this once the last record is read, because whatever is left of the current block is taken
// as padding and must be zero. The count is compared with delivered_, which leaves that padding
// out.
void WdbReader::check_footer() {
    uint64_t pad = 0;
    if (!has_footer_) throw Damaged("truncated: the file is shorter than the container header and footer");
    if (!rest_of_block_zero(&pad))
        throw Damaged(fmt("the last block holds non-zero bytes after the records end (at logical byte %" PRIu64
                          ")",
                          delivered_));
    if (left_ != 0)
        throw Damaged(count_of(left_, "body byte follows", "body bytes follow") + " the last block the records use");
    if (!end_magic_ok_) throw Damaged("footer: no DNELIXEW end magic where the file ends");
    uint64_t want;
    if (!stated_len(&want) || want != delivered_)
        throw Damaged(fmt("footer: count mismatch: read %s, stored %s",
                          hex_count(kHeaderSize + 8 + delivered_, 0).c_str(),
                          hex_count(stored_low_, stored_high_).c_str()));
}

// Shows the count as 16 little-endian bytes, low half first, in the order the footer stores them:
// 1104 is 0x450 and starts 50 04.
std::string WdbReader::hex_count(uint64_t low, uint64_t high) {
    uint8_t b[16];
    for (int i = 0; i < 8; i++) {
        b[i] = static_cast<uint8_t>(low >> (8 * i));
        b[8 + i] = static_cast<uint8_t>(high >> (8 * i));
    }
    return hex(b, 16);
}

void WdbReader::last_bytes(uint8_t out[4]) const { memcpy(out, last4_, 4); }

// Compressed blocks carry no length, so a full window is read and the decompressor reports how
// much of it the block used.
bool WdbReader::fill_block() {
    if (left_ == 0) {
        stop_ = "no body bytes are left";
        return false;
    }
    size_t want = left_ < window_.size() ? static_cast<size_t>(left_) : window_.size();
    size_t got = f_.pread_some(window_.data(), want, next_);
    if (got < want) {
        stop_ = "the file ends early";
        return false;
    }
    size_t used = 0;
    // With no pointer for the output size, libdeflate accepts only a stream that fills exactly
    // kBlock bytes. A used count of 0 is refused because the position would not advance.
    libdeflate_result r =
        libdeflate_deflate_decompress_ex(d_, window_.data(), got, block_.data(), kBlock, &used, nullptr);
    if (r != LIBDEFLATE_SUCCESS || used == 0 || used > got) {
        stop_ = fmt("block %" PRIu64 " at file byte %" PRIu64 " does not inflate to %zu bytes", blocks_ + 1,
                    next_, kBlock);
        return false;
    }
    // Advances by the bytes used, not the bytes read: the window usually reaches into the next
    // block, which is read again from its own start.
    next_ += used;
    left_ -= used;
    blocks_++;
    block_i_ = 0;
    return true;
}

} // namespace wexil_tool
