// WDB container: header and footer, the counted logical writes and reads of
// the file backend, and the body's 1 MiB deflate blocks. Blocks carry no
// framing; a reader learns where one ends from the decompressor and seeks back
// over what it read past it.
#include "io/wdb.hpp"

#include <sys/types.h>

#include "base/common.hpp"
#include "base/version.hpp"

namespace {

// Deflate cannot expand more than 1032:1 (a 258-byte match in two 1-bit codes).
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

void store_hash(uint8_t out[16], unsigned __int128 v) {
    store_le64(out, static_cast<uint64_t>(v));
    store_le64(out + 8, static_cast<uint64_t>(v >> 64));
}

// Returns nothing: a short write sets write_failed, which wdb_error reports later. Raw calls leave
// hash_acc alone, so compressed blocks and the stored count itself stay out of the logical count.
void file_raw_write(wexil_io *io, const void *buf, size_t len) {
    if (len && wexil_io_sys.fwrite(buf, 1, len, io->file) != len) io->write_failed = true;
}

int file_raw_read(wexil_io *io, void *buf, size_t len) {
    return fread(buf, 1, len, io->file) == len ? 0 : WEXIL_EIO;
}

int64_t file_wdb_tell(wexil_io *io) { return ftello(io->file); }

int file_wdb_seek(wexil_io *io, int64_t offset, int whence) {
    return fseeko(io->file, static_cast<off_t>(offset), whence) ? WEXIL_EIO : 0;
}

int file_wdb_flush(wexil_io *io) { return wexil_io_sys.fflush(io->file) ? WEXIL_EIO : 0; }

// write_failed stays set through file_wdb_clearerr, which resets only stdio's own indicators, so
// an earlier lost write still shows here.
int file_wdb_error(wexil_io *io) { return io->write_failed || ferror(io->file) ? WEXIL_EIO : 0; }

void file_wdb_clearerr(wexil_io *io) { clearerr(io->file); }

// Compresses the whole block whatever block_buf_i says, so the caller must have filled or padded
// it first. The compressed area is sized by libdeflate_compress_bound for a full block.
void zwdb_writeout(wexil_io *io) {
    wexil_zbuf *z = io->zbuf;
    size_t n = libdeflate_compress(io->compressor, zbuf_block(z), ZBLOCK_BUF_SIZE, zbuf_compressed(z),
                                   z->compress_cap);
    if (!n) DB_PANIC("Failed to compress an WDB block");
    io->raw_write(io, zbuf_compressed(z), n);
    z->block_buf_i = 0;
}

void zwdb_write(wexil_io *io, const void *src, size_t len) {
    wexil_zbuf *z = io->zbuf;
    const auto *p = static_cast<const unsigned char *>(src);
    while (len) {
        size_t n = wexil_min<size_t>(len, ZBLOCK_BUF_SIZE - z->block_buf_i);
        memcpy(zbuf_block(z) + z->block_buf_i, p, n);
        z->block_buf_i += n;
        p += n;
        len -= n;
        // Writing out at once keeps block_buf_i below ZBLOCK_BUF_SIZE between calls. With
        // 1,048,570 bytes filled, a 10-byte write puts 6 here, writes the block out and starts the
        // next with 4.
        if (z->block_buf_i == ZBLOCK_BUF_SIZE) zwdb_writeout(io);
    }
}

size_t file_wdb_write(const void *buf, size_t size, size_t count, wexil_io *io) {
    size_t len;
    // The check also computes len, so its expression must be evaluated in every build.
    wexil_assert(!__builtin_mul_overflow(size, count, &len));
    io->hash_acc += len;
    if (io->flags & WEXIL_IO_FLAGS_ZMODE) {
        zwdb_write(io, buf, len);
        return count;
    }
    // With size 0 and count 5 fwrite would return 0, which the test below would take for a lost
    // write.
    if (!len) return 0;
    size_t n = wexil_io_sys.fwrite(buf, size, count, io->file);
    if (n != count) io->write_failed = true;
    return n;
}

// Fetches and inflates the next block; false when the file cannot deliver a
// whole, sound block.
bool file_zwdb_readin(wexil_io *io) {
    wexil_zbuf *z = io->zbuf;
    // compressed_left leaves out the footer, so the read stops at the body's end; 0 means the body
    // is used up.
    size_t want = static_cast<size_t>(wexil_min<uint64_t>(z->compress_cap, io->compressed_left));
    if (!want) return false;
    size_t got = fread(zbuf_compressed(z), 1, want, io->file);
    if (!got || (got < want && !feof(io->file))) return false;
    // Only the bytes actually read are offered, so a block can never be
    // completed by padding and `used` never exceeds what the file holds.
    size_t used = 0;
    // With a null actual-output pointer libdeflate succeeds only if the data inflates to exactly
    // ZBLOCK_BUF_SIZE bytes, which the writer ensures by padding its last block.
    if (libdeflate_decompress_ex(io->decompressor, zbuf_compressed(z), got, zbuf_block(z),
                                 ZBLOCK_BUF_SIZE, &used, nullptr) != LIBDEFLATE_SUCCESS)
        return false;
    if (used == 0 || used > got) return false;
    // Puts the file position where the next block, or the footer, begins: with 5,000 bytes read
    // and 1,200 used it goes back 3,800, and compressed_left drops by 1,200 only.
    if (got > used && io->wdb_seek(io, -static_cast<int64_t>(got - used), SEEK_CUR)) return false;
    io->compressed_left -= used;
    z->block_buf_i = 0;
    return true;
}

// Returns whole items as fread does. In block mode, if only 20 bytes can be had for 4 items of 8,
// all 20 are copied and added to hash_acc but 2 is returned.
size_t file_wdb_read(void *buf, size_t size, size_t count, wexil_io *io) {
    if (!size || !count) return 0;
    if (!(io->flags & WEXIL_IO_FLAGS_ZMODE)) {
        size_t n = fread(buf, size, count, io->file);
        io->hash_acc += static_cast<unsigned __int128>(n) * size;
        return n;
    }
    size_t total;
    wexil_assert(!__builtin_mul_overflow(size, count, &total));
    wexil_zbuf *z = io->zbuf;
    auto *out = static_cast<unsigned char *>(buf);
    size_t delivered = 0;
    while (delivered < total) {
        if (z->block_buf_i >= ZBLOCK_BUF_SIZE && !file_zwdb_readin(io)) break;
        size_t n = wexil_min<size_t>(total - delivered, ZBLOCK_BUF_SIZE - z->block_buf_i);
        memcpy(out + delivered, zbuf_block(z) + z->block_buf_i, n);
        z->block_buf_i += n;
        delivered += n;
    }
    io->hash_acc += delivered;
    return delivered / size;
}

} // namespace

// io->flags must be set before the call and zbuf null, since a failed codec allocation goes to
// wdb_deinit, which frees whatever zbuf holds. A plain writer gets no codec or buffer.
int wdb_init(wexil_io *io, uint64_t file_size) noexcept {
    io->hash_acc = 0;
    if (io->flags & (WEXIL_IO_FLAGS_READ | WEXIL_IO_FLAGS_COMPRESSED)) {
        // A reader learns only from the header whether the body is compressed.
        io->compressor = libdeflate_alloc_compressor(WDB_COMPRESSION_LEVEL);
        io->decompressor = libdeflate_alloc_decompressor();
        if (!io->compressor || !io->decompressor) {
            wdb_deinit(io);
            return WEXIL_ENOMEM;
        }
        size_t cap = libdeflate_compress_bound(io->compressor, ZBLOCK_BUF_SIZE);
        io->zbuf = static_cast<wexil_zbuf *>(wexil_malloc(sizeof(wexil_zbuf) + ZBLOCK_BUF_SIZE + cap));
        if (!io->zbuf) {
            wdb_deinit(io);
            return WEXIL_ENOMEM;
        }
        io->zbuf->compress_cap = cap;
        // A reader starts with the block marked as consumed, so its first block-mode read fetches
        // one.
        io->zbuf->block_buf_i = (io->flags & WEXIL_IO_FLAGS_WRITE) ? 0 : ZBLOCK_BUF_SIZE;
    }
    // The test keeps the unsigned subtraction from wrapping: a 1,000-byte file has 880 body bytes,
    // one under 120 has 0.
    io->compressed_left =
        file_size >= WDB_HEADER_SIZE + WDB_FOOTER_SIZE ? file_size - WDB_HEADER_SIZE - WDB_FOOTER_SIZE : 0;
    io->raw_write = file_raw_write;
    io->raw_read = file_raw_read;
    io->wdb_write = file_wdb_write;
    io->wdb_read = file_wdb_read;
    io->wdb_tell = file_wdb_tell;
    io->wdb_seek = file_wdb_seek;
    io->wdb_flush = file_wdb_flush;
    io->wdb_error = file_wdb_error;
    io->wdb_clearerr = file_wdb_clearerr;
    return 0;
}

// Writes nothing out, so a partly filled block is lost unless wdb_write_footer ran first. Clearing
// the pointers makes a second call harmless.
void wdb_deinit(wexil_io *io) noexcept {
    if (io->compressor) libdeflate_free_compressor(io->compressor);
    if (io->decompressor) libdeflate_free_decompressor(io->decompressor);
    wexil_free(io->zbuf);
    io->compressor = nullptr;
    io->decompressor = nullptr;
    io->zbuf = nullptr;
    io->hash_acc = 0;
}

namespace {
thread_local wexil_db_version_info_t *tls_versions;
inline wexil_db_version_info_t *current_versions() {
    return tls_versions ? tls_versions : &wexil_db_version_info;
}
} // namespace

// Keeps the previous pointer so that nested scopes unwind. Destroy it on the thread that made it,
// because the slot is per thread.
WdbVersionScope::WdbVersionScope(wexil_db_version_info_t *versions) noexcept : prev(tls_versions) {
    tls_versions = versions;
}
WdbVersionScope::~WdbVersionScope() { tls_versions = prev; }

void wdb_write_header(wexil_io *io) noexcept {
    // A database that has read a container keeps carrying that container's origin.
    const wexil_db_version_info_t *v = current_versions();
    const char *created = v->created[0] ? v->created : wexil_db_version_info.running;
    unsigned char words[8];
    store_le32(words, WDB_FORMAT_VERSION);
    store_le32(words + 4, io->flags & WDB_FLAGS_MASK);
    io->wdb_write(WDB_MAGIC_START, 1, sizeof WDB_MAGIC_START, io);
    io->wdb_write(created, 1, WEXIL_VERSION_LEN, io);
    io->wdb_write(wexil_db_version_info.running, 1, WEXIL_VERSION_LEN, io);
    io->wdb_write(words, 1, sizeof words, io);
    // Set only after the header is written, so the header stays uncompressed and a reader can find
    // the flag before it has to inflate anything.
    if (io->flags & WEXIL_IO_FLAGS_COMPRESSED) io->flags |= WEXIL_IO_FLAGS_ZMODE;
}

int wdb_read_header(wexil_io *io) noexcept {
    char magic[sizeof WDB_MAGIC_START];
    if (io->wdb_read(magic, 1, sizeof magic, io) != sizeof magic ||
        memcmp(magic, WDB_MAGIC_START, sizeof magic))
        return WEXIL_EINVAL;
    char created[WEXIL_VERSION_LEN], updated[WEXIL_VERSION_LEN];
    unsigned char format[4], flags[4];
    if (io->wdb_read(created, 1, sizeof created, io) != sizeof created ||
        io->wdb_read(updated, 1, sizeof updated, io) != sizeof updated ||
        io->wdb_read(format, 1, sizeof format, io) != sizeof format ||
        io->wdb_read(flags, 1, sizeof flags, io) != sizeof flags)
        return WEXIL_EINVAL;
    if (load_le32(format) != WDB_FORMAT_VERSION) return WEXIL_ENOTSUP;
    // Only a header that was accepted may stamp the versions that later saves carry.
    wexil_db_version_info_t *v = current_versions();
    memcpy(v->created, created, WEXIL_VERSION_LEN);
    memcpy(v->updated, updated, WEXIL_VERSION_LEN);
    io->flags |= load_le32(flags) & WDB_FLAGS_MASK;
    if (io->flags & WEXIL_IO_FLAGS_COMPRESSED) io->flags |= WEXIL_IO_FLAGS_ZMODE;
    return 0;
}

int wdb_write_footer(wexil_io *io) noexcept {
    wexil_zbuf *z = io->zbuf;
    // Fills the last block with zeros that hash_acc does not count: 3,000,000 body bytes leave
    // 902,848 in the third block, padded with 145,728 zeros. A body that ends on a block boundary
    // gets no extra block.
    if ((io->flags & WEXIL_IO_FLAGS_ZMODE) && z->block_buf_i) {
        memset(zbuf_block(z) + z->block_buf_i, 0, ZBLOCK_BUF_SIZE - z->block_buf_i);
        z->block_buf_i = ZBLOCK_BUF_SIZE;
        zwdb_writeout(io);
    }
    io->flags &= ~WEXIL_IO_FLAGS_ZMODE;
    // raw_write does not count, so the end marker is added by hand; the reader counts it through
    // wdb_read, and both totals must agree.
    io->hash_acc += sizeof WDB_MAGIC_END;
    io->raw_write(io, WDB_MAGIC_END, sizeof WDB_MAGIC_END);
    store_hash(io->computed_hash, io->hash_acc);
    io->raw_write(io, io->computed_hash, sizeof io->computed_hash);
    return io->wdb_error(io);
}

// Call it once the body's last block is fetched, since the marker is read at the current file
// position. The two counts are not compared here: computed_hash and stored_hash are left for the
// caller.
int wdb_read_footer(wexil_io *io) noexcept {
    io->flags &= ~WEXIL_IO_FLAGS_ZMODE;
    char magic[sizeof WDB_MAGIC_END];
    if (io->wdb_read(magic, 1, sizeof magic, io) != sizeof magic || memcmp(magic, WDB_MAGIC_END, sizeof magic))
        return WEXIL_EINVAL;
    store_hash(io->computed_hash, io->hash_acc);
    return io->raw_read(io, io->stored_hash, sizeof io->stored_hash);
}

uint64_t wexil_io_read_bound(const wexil_io *io) noexcept {
    if (io->flags & WEXIL_IO_FLAGS_STRING_IO) return io->flags & WEXIL_IO_FLAGS_READ ? io->mem_len - io->mem_pos : 0;
    if (!io->file || !(io->flags & WEXIL_IO_FLAGS_READ)) return 0;
    if (io->flags & WEXIL_IO_FLAGS_ZMODE) {
        const wexil_zbuf *z = io->zbuf;
        // With 1,000,000 bytes of the block consumed and 10 compressed bytes left, the bound is
        // 48,576 + 10,320 + 1,048,576 = 1,107,472. The 128-bit type keeps the product from
        // wrapping before the clamp.
        unsigned __int128 bound = z->block_buf_i < ZBLOCK_BUF_SIZE ? ZBLOCK_BUF_SIZE - z->block_buf_i : 0;
        if (io->compressed_left)
            bound += static_cast<unsigned __int128>(io->compressed_left) * DEFLATE_MAX_RATIO + ZBLOCK_BUF_SIZE;
        return bound > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bound);
    }
    int64_t pos = ftello(io->file);
    // An unknown size or position gives no limit rather than 0, which would look like an exhausted
    // stream.
    if (io->file_size < 0 || pos < 0) return UINT64_MAX;
    int64_t end = io->file_size - static_cast<int64_t>(WDB_FOOTER_SIZE);
    return end > pos ? static_cast<uint64_t>(end - pos) : 0;
}
