// The stream through which dumps write and read WDB container files: counted
// logical writes and reads, the file backend, the error log a load fills for the
// host, and the atomic replacement of the target file when a save ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "deflate/deflate.hpp"

inline constexpr uint32_t WEXIL_IO_FLAGS_READ = 0x01;
inline constexpr uint32_t WEXIL_IO_FLAGS_WRITE = 0x02;
inline constexpr uint32_t WEXIL_IO_FLAGS_FILE_IO = 0x10;
inline constexpr uint32_t WEXIL_IO_FLAGS_STRING_IO = 0x20; // reserved: no memory backend is built
inline constexpr uint32_t WEXIL_IO_FLAGS_COMPRESSED = 0x100;
inline constexpr uint32_t WEXIL_IO_FLAGS_ZMODE = 0x1000;

struct wexil_zbuf;

// The calls through which a writer reaches the file system. They are the C
// library's own unless a test puts its own in (to make a chosen call fail or
// to stop the process at it); a hook must behave as the call it replaces, and
// a failing fclose hook must still close the stream.
struct wexil_io_sys_calls {
    size_t (*fwrite)(const void *buf, size_t size, size_t count, FILE *f);
    int (*fflush)(FILE *f);
    int (*fsync)(int fd);
    int (*fclose)(FILE *f);
    int (*rename)(const char *from, const char *to);
};
extern wexil_io_sys_calls wexil_io_sys;
// The C library's calls, for hooks to forward to and to put back.
extern const wexil_io_sys_calls wexil_io_sys_default;

struct wexil_io {
    uint32_t flags;
    char *filename;  // the path the caller named (a writer's target), owned
    char *tmpname;   // writer: the temporary beside the target that becomes it at the end
    FILE *file;
    char *stdio_buf; // the stream's stdio buffer, sized to the file system's block
    int64_t file_size; // reader of a regular file: its size at open; else -1
    uint64_t compressed_left;
    wexil_zbuf *zbuf;
    libdeflate_compressor *compressor;
    libdeflate_decompressor *decompressor;
    unsigned __int128 hash_acc;
    uint8_t computed_hash[16];
    uint8_t stored_hash[16];

    // Straight to the backend: neither counted nor compressed.
    void (*raw_write)(wexil_io *io, const void *buf, size_t len);
    // 0 when exactly len bytes were read, else WEXIL_EIO.
    int (*raw_read)(wexil_io *io, void *buf, size_t len);
    // Counted logical write; failures surface through wdb_error.
    size_t (*wdb_write)(const void *buf, size_t size, size_t count, wexil_io *io);
    // Counted logical read; whole items read.
    size_t (*wdb_read)(void *buf, size_t size, size_t count, wexil_io *io);
    int64_t (*wdb_tell)(wexil_io *io);
    int (*wdb_seek)(wexil_io *io, int64_t offset, int whence);
    int (*wdb_flush)(wexil_io *io);
    // 0, or WEXIL_EIO when the backend has seen an error.
    int (*wdb_error)(wexil_io *io);
    void (*wdb_clearerr)(wexil_io *io);

    // A write the backend did not take whole: the stream is broken from there
    // on, whatever the stdio error flag says.
    bool write_failed;

    // Memory backend (WEXIL_IO_FLAGS_STRING_IO): a bare body, with no header,
    // footer or blocks. A reader reads the caller's bytes; a writer's buffer
    // is its own (wexil_malloc) until wexil_io_memory_take hands it over.
    unsigned char *mem;
    size_t mem_len; // reader: bytes in the body; writer: bytes written
    size_t mem_pos; // reader: bytes read
    size_t mem_cap; // writer: bytes allocated

    char *errlog_buf;  // next free byte of the caller's error log, or null
    size_t errlog_left;
};

// Opens `filename` with exactly one of READ and WRITE, optionally COMPRESSED.
// The file, or the one a symbolic link at that name leads to, must be a
// regular file (a writer's target may also be missing); anything else (a
// FIFO, a device, a directory) is refused at once, without blocking.
// A writer writes into a temporary file beside the target, which takes the
// target's mode (and owner, where the process may set it) and becomes the
// target at the end; temporaries of that target left by a killed save are
// removed first. A writer always compresses; the header is written, or read
// and checked, before returning.
// 0, or WEXIL_ENOENT (no such file or directory), WEXIL_EGENERAL (other open or
// status failures), WEXIL_ENOBUFS (stdio buffer), WEXIL_ENOMEM (codec
// buffers), WEXIL_EINVAL (no regular file, or a damaged header) or
// WEXIL_ENOTSUP (unknown format version). On failure nothing stays open and
// no temporary is left.
int wexil_io_init_file(wexil_io *io, const char *filename, uint32_t flags) noexcept;

// wexil_io_init_file with the caller's error log attached from the start: an
// open that fails also says why in the log ("<name> is no regular file",
// then "WDB open failed: <error text>").
int wexil_io_init_file_logged(wexil_io *io, const char *filename, uint32_t flags, char *errlog_buf,
                              size_t errlog_size) noexcept;

// Streams over a bare body in memory (WEXIL_IO_FLAGS_STRING_IO): no header,
// footer, blocks or file system, for callers that want the body loaders and
// writers alone (the fuzz harnesses). A reader reads the len bytes at body,
// which stay the caller's and must outlive the stream; its end is 0 when
// every byte was read, else WEXIL_EINVAL (logged), as a container's byte
// count would say. A writer collects what is written; its end is 0, or
// WEXIL_EIO when memory ran out, and the bytes stay in the stream for
// wexil_io_memory_take.
void wexil_io_init_memory_read(wexil_io *io, const void *body, size_t len) noexcept;
void wexil_io_init_memory_write(wexil_io *io) noexcept;
// A memory writer that has ended: its bytes (free with wexil_free; may be
// null when nothing was written) and their count. The stream keeps nothing.
unsigned char *wexil_io_memory_take(wexil_io *io, size_t *len) noexcept;

// Attaches the caller's error-log buffer (may be null).
void wexil_io_set_errlog(wexil_io *io, char *buf, size_t size) noexcept;

// Finishes the stream. Writer: footer, flush, sync, close, then the temporary
// replaces the target (and the directory is synced); 0, or WEXIL_EIO with the
// target untouched and the temporary removed. Only a failed sync of the
// directory comes after the rename: it is WEXIL_EIO too (the new file may not
// survive a power loss), with the target already holding the whole new file. Reader: footer and byte-count
// check; 0, or the error, logged. hash_out (16 bytes, may be null) receives
// the count the stream computed.
int wexil_io_end(wexil_io *io, uint8_t *hash_out) noexcept;

// Gives up a stream: a writer's temporary is removed and the target is left
// as it was; a reader is closed without a footer check.
void wexil_io_abort(wexil_io *io) noexcept;

// Appends "> ", the formatted message and "\n" to the error log, never past
// its end; a message that does not fit is cut and still ends in "\n".
void wexil_io_errlog(wexil_io *io, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// Reader: an upper bound on the logical bytes the stream can still deliver.
// Lengths read from a container are checked against it before anything of that
// size is allocated.
uint64_t wexil_io_read_bound(const wexil_io *io) noexcept;
