// Reading the files of a database as they are on disk: one named regular
// file, and the logical body of a WDB container (doc/wdb_format.md) block by
// block. Every byte is outside input; a reader that meets what the format
// does not allow throws Damaged, naming what it was reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util.hpp"

struct libdeflate_decompressor;

namespace wexil_tool {

// A progress line on standard error, for large files when it is a terminal.
class Progress {
public:
    Progress(const std::string &name, uint64_t total);
    ~Progress() { done(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void update(uint64_t at);
    void done();

private:
    std::string name_;
    uint64_t total_;
    bool on_;
    bool shown_ = false;
    double last_ = 0;
};

// One file, opened for reading exactly as named; only regular files.
class InFile {
public:
    explicit InFile(const std::string &path);
    ~InFile();
    InFile(const InFile &) = delete;
    InFile &operator=(const InFile &) = delete;

    uint64_t size() const { return size_; }
    const std::string &path() const { return path_; }
    // Reads up to n bytes at off; fewer only at the end of the file.
    size_t pread_some(void *buf, size_t n, uint64_t off) const;

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// ---- WDB container -----------------------------------------------------------

constexpr size_t kHeaderSize = 96;
constexpr size_t kFooterSize = 24;
constexpr size_t kBlock = 1048576;
constexpr uint32_t kFlagCompressed = 0x100;
inline constexpr uint8_t kMagicStart[8] = {'T', 'H', 'S', 'I', 'D', 'E', 'U', 'P'};
inline constexpr uint8_t kMagicEnd[8] = {'D', 'N', 'E', 'L', 'I', 'X', 'E', 'W'};
inline constexpr uint8_t kHistoryMagic[16] = {'^', 'W', 'E', 'X', 'I', 'L', '_', 'H',
                                              'I', 'S', 'T', 'O', 'R', 'Y', '^', 0};

enum class Kind { Unknown, Wdb, History };

// What a file is by its first bytes.
Kind sniff(const InFile &f);

// A created-with or updated-with field of the container header for people.
std::string version_text(const uint8_t *v);

// Reads the logical body of a container: block by block for a compressed
// body, straight from the file otherwise. Two buffers of about 1 MiB each,
// whatever the file holds.
class WdbReader {
public:
    explicit WdbReader(const InFile &f);
    ~WdbReader();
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
    uint64_t blocks() const { return blocks_; }
    uint64_t delivered() const { return delivered_; }
    // Body bytes that no block has used yet.
    uint64_t left() const { return left_; }
    const std::string &stop_reason() const { return stop_; }
    const std::string &path() const { return f_.path(); }

    // A file cut short has lost its footer: no end magic where it ends.
    bool cut_short() const { return !has_footer_ || !end_magic_ok_; }
    // Why the first bytes of the body cannot be read, for a body too short
    // to say what it is.
    std::string unreadable_body() const;

    // The logical body length the footer promises, when it can be one.
    bool stated_len(uint64_t *len) const;

    // Up to n logical bytes; fewer when the body ends or a block is damaged
    // (stop_reason() says which).
    size_t read(void *dst, size_t n);

    // Exactly n bytes or Damaged, naming what was being read.
    void need(void *dst, size_t n, const char *what);
    uint8_t u8(const char *what);
    uint16_t u16(const char *what);
    uint32_t u32(const char *what);
    uint64_t u64(const char *what);
    // n bytes of which the first `keep` are kept in *kept, the rest skipped;
    // *crc (when given) becomes the CRC-32C of the first crc_len of them.
    void take(uint64_t n, size_t keep, std::vector<uint8_t> *kept, const char *what, uint64_t crc_len = 0,
              uint32_t *crc = nullptr);

    // Reads every remaining block; true when the body ends cleanly.
    bool drain();
    // Bytes of the current block not yet delivered, and whether all are zero.
    bool rest_of_block_zero(uint64_t *count) const;

    // What the library checks at the end of a load: the end magic right after
    // the last block used, and the logical byte count.
    void check_footer();
    static std::string hex_count(uint64_t low, uint64_t high);
    void progress_done() { progress_.done(); }
    void last_bytes(uint8_t out[4]) const;
    // The last block read: after drain(), the one that holds the padding.
    const std::vector<uint8_t> &last_block() const { return block_; }

private:
    bool fill_block();

    const InFile &f_;
    Progress progress_;
    uint8_t header_[kHeaderSize];
    uint32_t format_version_ = 0, flags_ = 0;
    bool compressed_ = false;
    uint64_t body_len_ = 0;
    bool has_footer_ = false, end_magic_ok_ = false;
    uint64_t stored_low_ = 0, stored_high_ = 0;
    uint64_t left_ = 0, next_ = 0;
    libdeflate_decompressor *d_ = nullptr;
    std::vector<uint8_t> window_, block_;
    size_t block_i_ = kBlock;
    uint64_t blocks_ = 0, delivered_ = 0;
    uint8_t last4_[4] = {0, 0, 0, 0};
    std::string stop_;
};

} // namespace wexil_tool
