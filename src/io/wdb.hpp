// The WDB container: fixed header, body in 1 MiB deflate blocks, footer with
// the end marker and the count of logical bytes. The stream of io.hpp carries
// it; this module owns its layout and the block buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/version.hpp"
#include "io/io.hpp"

inline constexpr size_t ZBLOCK_BUF_SIZE = size_t(1) << 20;
inline constexpr int WDB_COMPRESSION_LEVEL = 1;
inline constexpr uint32_t WDB_FORMAT_VERSION = 1;
inline constexpr uint32_t WDB_FLAGS_MASK = 0x100;
inline constexpr size_t WDB_HEADER_SIZE = 96;
inline constexpr size_t WDB_FOOTER_SIZE = 24;
inline constexpr char WDB_MAGIC_START[8] = {'T', 'H', 'S', 'I', 'D', 'E', 'U', 'P'};
inline constexpr char WDB_MAGIC_END[8] = {'D', 'N', 'E', 'L', 'I', 'X', 'E', 'W'};

// One allocation: the two counters, the logical block, then the compressed area.
struct wexil_zbuf {
    uint64_t block_buf_i;   // writing: bytes filled; reading: bytes consumed
    uint64_t compress_cap;  // bytes in the compressed area
    unsigned char data[];   // ZBLOCK_BUF_SIZE block bytes, then compress_cap bytes
};

static inline unsigned char *zbuf_block(wexil_zbuf *z) { return z->data; }
static inline unsigned char *zbuf_compressed(wexil_zbuf *z) { return z->data + ZBLOCK_BUF_SIZE; }

// A counted logical write of a short piece straight into the block buffer,
// the same as wdb_write would do with it, without the call: the space for n
// bytes of the current block, or null when the stream is not in block mode or
// the piece would fill the block (wdb_write then takes it and writes the block
// out). wdb_commit counts the n bytes once they are in place.
inline unsigned char *wdb_reserve(wexil_io *io, size_t n) {
    if (!(io->flags & WEXIL_IO_FLAGS_ZMODE)) return nullptr;
    wexil_zbuf *z = io->zbuf;
    return n < ZBLOCK_BUF_SIZE - z->block_buf_i ? zbuf_block(z) + z->block_buf_i : nullptr;
}
inline void wdb_commit(wexil_io *io, size_t n) {
    io->zbuf->block_buf_i += n;
    io->hash_acc += n;
}

// The reading twin: n bytes of the current block when it holds them all,
// counted and consumed, or null (wdb_read then fetches the next block).
inline const unsigned char *wdb_take(wexil_io *io, size_t n) {
    if (!(io->flags & WEXIL_IO_FLAGS_ZMODE)) return nullptr;
    wexil_zbuf *z = io->zbuf;
    if (z->block_buf_i >= ZBLOCK_BUF_SIZE || n > ZBLOCK_BUF_SIZE - z->block_buf_i) return nullptr;
    const unsigned char *p = zbuf_block(z) + z->block_buf_i;
    z->block_buf_i += n;
    io->hash_acc += n;
    return p;
}

// Where a container header's created-with and updated-with versions are read
// into and the created-with version of a new header comes from. A dump call
// points it at its database's own slots for the length of the call, on its
// own thread, so that dump calls on different databases share nothing; a
// stream opened outside such a call uses the process-wide block. The running
// slot is always the process-wide one (written once, at library load).
struct WdbVersionScope {
    explicit WdbVersionScope(wexil_db_version_info_t *versions) noexcept;
    ~WdbVersionScope();
    WdbVersionScope(const WdbVersionScope &) = delete;
    WdbVersionScope &operator=(const WdbVersionScope &) = delete;
    wexil_db_version_info_t *prev;
};

// n bytes `ahead` bytes past the read position when the current block holds
// them, without consuming them (for a look ahead), else null.
inline const unsigned char *wdb_peek(const wexil_io *io, size_t ahead, size_t n) {
    if (!(io->flags & WEXIL_IO_FLAGS_ZMODE)) return nullptr;
    const wexil_zbuf *z = io->zbuf;
    if (z->block_buf_i >= ZBLOCK_BUF_SIZE || ahead + n > ZBLOCK_BUF_SIZE - z->block_buf_i) return nullptr;
    return z->data + z->block_buf_i + ahead;
}

// Codec and block buffer for the stream's flags, the file operations, and
// compressed_left from the file size. 0 or WEXIL_ENOMEM.
int wdb_init(wexil_io *io, uint64_t file_size) noexcept;
void wdb_deinit(wexil_io *io) noexcept;

void wdb_write_header(wexil_io *io) noexcept;
// 0, WEXIL_EINVAL (short or damaged) or WEXIL_ENOTSUP (format version).
int wdb_read_header(wexil_io *io) noexcept;
// 0 or WEXIL_EIO.
int wdb_write_footer(wexil_io *io) noexcept;
// 0, WEXIL_EINVAL (missing end marker) or WEXIL_EIO (short count).
int wdb_read_footer(wexil_io *io) noexcept;
