// The dump stream: opening a container file, ending it with its footer check,
// the error log a load fills for the host, and the atomic save. A writer never
// touches the file it was named: it writes a temporary beside it and renames it
// over the target only once the whole container is on disk, so a failed save
// leaves the previous file as it was.
#include "io/io.hpp"

#include <cerrno>
#include <cstdarg>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/common.hpp"
#include "io/wdb.hpp"

const wexil_io_sys_calls wexil_io_sys_default = {fwrite, fflush, fsync, fclose, rename};
wexil_io_sys_calls wexil_io_sys = wexil_io_sys_default;

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 16;

char *copy_text(const char *s) {
    size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(wexil_malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

int open_errno_code(int err) { return err == ENOENT ? WEXIL_ENOENT : WEXIL_EGENERAL; }

// Creates "<target>.tmp.<pid>.<tid>.<n>" exclusively. The pid and thread id
// keep concurrent saves apart without shared state; O_EXCL settles the rest.
int open_temp(const char *target, char **tmp_out, FILE **file_out) {
    static thread_local unsigned counter;
    size_t cap = strlen(target) + 64;
    auto *tmp = static_cast<char *>(wexil_malloc(cap));
    if (!tmp) return WEXIL_ENOMEM;
    int fd = -1;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS && fd < 0; i++) {
        snprintf(tmp, cap, "%s.tmp.%ld.%ld.%u", target, static_cast<long>(getpid()),
                 static_cast<long>(gettid()), counter++);
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int rc = open_errno_code(errno);
        wexil_free(tmp);
        return rc;
    }
    // Replacing a file keeps its permissions, as rewriting it in place did.
    struct stat st;
    if (stat(target, &st) == 0 && S_ISREG(st.st_mode)) (void)fchmod(fd, st.st_mode & 07777);
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(tmp);
        wexil_free(tmp);
        return WEXIL_EGENERAL;
    }
    *tmp_out = tmp;
    *file_out = f;
    return 0;
}

// The rename is durable only once the directory entry is on disk. File systems
// that cannot sync a directory say EINVAL; that is no failure of the save.
int sync_parent_dir(char *path) {
    char *slash = strrchr(path, '/');
    const char *dir = ".";
    if (slash) {
        *slash = '\0';
        dir = slash == path ? "/" : path;
    }
    int rc = 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || (wexil_io_sys.fsync(fd) && errno != EINVAL)) rc = WEXIL_EIO;
    if (fd >= 0) close(fd);
    if (slash) *slash = '/';
    return rc;
}

void hex16(char out[33], const uint8_t v[16]) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = digits[v[i] >> 4];
        out[2 * i + 1] = digits[v[i] & 15];
    }
    out[32] = '\0';
}

// Closes and frees everything the stream holds; a writer's temporary goes too
// unless it has already become the target.
void release(wexil_io *io, bool remove_temp) {
    if (io->file) fclose(io->file);
    io->file = nullptr;
    if (remove_temp && io->tmpname) unlink(io->tmpname);
    wexil_free(io->stdio_buf);
    wexil_free(io->tmpname);
    wexil_free(io->filename);
    io->stdio_buf = nullptr;
    io->tmpname = nullptr;
    io->filename = nullptr;
    wdb_deinit(io);
}

int end_writer(wexil_io *io) {
    int rc = wdb_write_footer(io);
    if (io->wdb_flush(io) || io->wdb_error(io)) rc = WEXIL_EIO;
    if (!rc && wexil_io_sys.fsync(fileno(io->file))) rc = WEXIL_EIO;
    int closed = wexil_io_sys.fclose(io->file);
    io->file = nullptr;
    if (!rc && closed) rc = WEXIL_EIO;
    if (!rc && wexil_io_sys.rename(io->tmpname, io->filename)) rc = WEXIL_EIO;
    if (rc) {
        unlink(io->tmpname);
        return rc;
    }
    return sync_parent_dir(io->filename);
}

int end_reader(wexil_io *io) {
    int rc = wdb_read_footer(io);
    if (!rc && memcmp(io->computed_hash, io->stored_hash, sizeof io->computed_hash)) {
        char act[33], exp[33];
        hex16(act, io->computed_hash);
        hex16(exp, io->stored_hash);
        wexil_io_errlog(io, "Hash mismatch. act: %.*s. expected: %.*s", 32, act, 32, exp);
        rc = WEXIL_EINVAL;
    }
    // The footer is the last thing in a container; bytes after it mean the
    // file is not what was written.
    if (!rc && io->file_size >= 0 && io->wdb_tell(io) != io->file_size) rc = WEXIL_EINVAL;
    if (rc) wexil_io_errlog(io, "WDB deserialization failed: %s", wexil_strerror(rc));
    return rc;
}

} // namespace

int wexil_io_init_file(wexil_io *io, const char *filename, uint32_t flags) noexcept {
    wexil_assert(io && filename);
    const bool writer = flags & WEXIL_IO_FLAGS_WRITE;
    wexil_assert(writer != bool(flags & WEXIL_IO_FLAGS_READ));

    char *name = copy_text(filename);
    if (!name) return WEXIL_ENOMEM;
    char *tmp = nullptr;
    FILE *f = nullptr;
    if (writer) {
        int rc = open_temp(filename, &tmp, &f);
        if (rc) {
            wexil_free(name);
            return rc;
        }
    } else {
        f = fopen(filename, "rbe");
        if (!f) {
            int rc = open_errno_code(errno);
            wexil_free(name);
            return rc;
        }
    }

    memset(io, 0, sizeof *io);
    io->flags = flags | WEXIL_IO_FLAGS_FILE_IO | (writer ? WEXIL_IO_FLAGS_COMPRESSED : 0);
    io->filename = name;
    io->tmpname = tmp;
    io->file = f;
    io->file_size = -1;

    struct stat st;
    if (fstat(fileno(f), &st)) {
        release(io, true);
        return WEXIL_EGENERAL;
    }
    size_t bufsize = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : BUFSIZ;
    io->stdio_buf = static_cast<char *>(wexil_malloc(bufsize));
    if (!io->stdio_buf || setvbuf(f, io->stdio_buf, _IOFBF, bufsize)) {
        release(io, true);
        return WEXIL_ENOBUFS;
    }
    uint64_t size = 0;
    if (!writer && S_ISREG(st.st_mode)) {
        io->file_size = st.st_size;
        size = static_cast<uint64_t>(st.st_size);
    }
    int rc = wdb_init(io, size);
    if (!rc) {
        if (writer)
            wdb_write_header(io);
        else
            rc = wdb_read_header(io);
    }
    if (rc) release(io, true);
    return rc;
}

void wexil_io_set_errlog(wexil_io *io, char *buf, size_t size) noexcept {
    io->errlog_buf = buf;
    io->errlog_left = buf ? size : 0;
}

int wexil_io_end(wexil_io *io, uint8_t *hash_out) noexcept {
    int rc = (io->flags & WEXIL_IO_FLAGS_WRITE) ? end_writer(io) : end_reader(io);
    if (hash_out) memcpy(hash_out, io->computed_hash, sizeof io->computed_hash);
    release(io, false);
    return rc;
}

void wexil_io_abort(wexil_io *io) noexcept { release(io, true); }

void wexil_io_errlog(wexil_io *io, const char *fmt, ...) noexcept {
    if (!io->errlog_buf || !io->errlog_left) return;
    if (io->errlog_left >= 2) {
        memcpy(io->errlog_buf, "> ", 2);
        io->errlog_buf += 2;
        io->errlog_left -= 2;
    }
    if (io->errlog_left) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(io->errlog_buf, io->errlog_left, fmt, ap);
        va_end(ap);
        if (n > 0) {
            // A message that does not fit keeps what vsnprintf cut it to; the
            // newline then takes the place of its terminating zero.
            size_t used = wexil_min(static_cast<size_t>(n), io->errlog_left - 1);
            io->errlog_buf += used;
            io->errlog_left -= used;
        }
    }
    if (io->errlog_left) {
        *io->errlog_buf++ = '\n';
        io->errlog_left--;
    }
}
