// The dump stream: opening a container file, ending it with its footer check,
// the error log a load fills for the host, and the atomic save. A writer never
// touches the file it was named: it writes a temporary beside it and renames it
// over the target only once the whole container is on disk, so a failed save
// leaves the previous file as it was.
#include "io/io.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/common.hpp"
#include "io/wdb.hpp"

const wexil_io_sys_calls wexil_io_sys_default = {fwrite, fflush, fsync, fclose, rename};
wexil_io_sys_calls wexil_io_sys = wexil_io_sys_default;

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 16;
constexpr int MAX_LINK_HOPS = 40; // as the kernel allows in one path walk

char *copy_text(const char *s) {
    size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(wexil_malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

int open_errno_code(int err) { return err == ENOENT ? WEXIL_ENOENT : WEXIL_EGENERAL; }

// Why an open failed, for the log of a logged open; empty when the code says it all.
struct OpenNote {
    char text[96];
};
void note(OpenNote *n, const char *what) {
    if (n) snprintf(n->text, sizeof n->text, "%s", what);
}

// The file a writer replaces: the name itself, or where the symbolic links
// at that name lead (a relative link is taken from its own directory). A
// save then replaces that file and leaves the links as they are. Null when
// memory ran out or the links go round.
char *resolve_target(const char *name, int *err) {
    char *path = copy_text(name);
    if (!path) {
        *err = WEXIL_ENOMEM;
        return nullptr;
    }
    for (int hop = 0;; hop++) {
        struct stat st;
        if (lstat(path, &st) || !S_ISLNK(st.st_mode)) return path;
        if (hop == MAX_LINK_HOPS) break;
        size_t cap = static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1;
        auto *link = static_cast<char *>(wexil_malloc(cap));
        if (!link) {
            wexil_free(path);
            *err = WEXIL_ENOMEM;
            return nullptr;
        }
        ssize_t n = readlink(path, link, cap);
        if (n < 0 || static_cast<size_t>(n) >= cap) { // gone or changed meanwhile: go on with the name
            wexil_free(link);
            return path;
        }
        link[n] = '\0';
        const char *slash = strrchr(path, '/');
        char *next = link;
        if (link[0] != '/' && slash) {
            size_t dir = static_cast<size_t>(slash - path) + 1;
            next = static_cast<char *>(wexil_malloc(dir + static_cast<size_t>(n) + 1));
            if (next) {
                memcpy(next, path, dir);
                memcpy(next + dir, link, static_cast<size_t>(n) + 1);
            }
            wexil_free(link);
            if (!next) {
                wexil_free(path);
                *err = WEXIL_ENOMEM;
                return nullptr;
            }
        }
        wexil_free(path);
        path = next;
    }
    wexil_free(path);
    *err = WEXIL_EGENERAL; // ELOOP
    return nullptr;
}

// "<base>.tmp.<digits>.<digits>.<digits>": the name open_temp gives.
bool is_temp_of(const char *entry, const char *base, size_t base_len) {
    if (strncmp(entry, base, base_len) || strncmp(entry + base_len, ".tmp.", 5)) return false;
    const char *p = entry + base_len + 5;
    for (int part = 0; part < 3; part++) {
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') p++;
        if (part < 2 && *p++ != '.') return false;
    }
    return *p == '\0';
}

// Removes the temporaries of `target` that a killed save left. A live save
// holds a lock on its temporary from creation to rename, so a temporary
// whose lock can be taken belongs to no running save.
void remove_stale_temps(const char *target) {
    const char *slash = strrchr(target, '/');
    const char *base = slash ? slash + 1 : target;
    const size_t base_len = strlen(base);
    int dirfd = -1;
    if (!slash) {
        dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        // No allocation: a clean-up that cannot run is no failure of the save.
        char dir[PATH_MAX];
        const size_t dir_len = slash == target ? 1 : static_cast<size_t>(slash - target);
        if (dir_len >= sizeof dir) return;
        memcpy(dir, target, dir_len);
        dir[dir_len] = '\0';
        dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dirfd < 0) return;
    DIR *d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return;
    }
    while (dirent *e = readdir(d)) {
        if (!is_temp_of(e->d_name, base, base_len)) continue;
        int fd = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            (void)unlinkat(dirfd, e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

// Creates "<target>.tmp.<pid>.<tid>.<n>" exclusively and locks it for the
// whole save. The pid and thread id keep concurrent saves apart without
// shared state; O_EXCL settles the rest.
int open_temp(const char *target, char **tmp_out, FILE **file_out) {
    static thread_local unsigned counter;
    struct stat st;
    const bool exists = stat(target, &st) == 0;
    // Only a regular file is replaced: a rename would put the dump in the
    // place of a device or a FIFO.
    if (exists && !S_ISREG(st.st_mode)) return WEXIL_EINVAL;
    remove_stale_temps(target);

    size_t cap = strlen(target) + 64;
    auto *tmp = static_cast<char *>(wexil_malloc(cap));
    if (!tmp) return WEXIL_ENOMEM;
    int fd = -1;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS && fd < 0; i++) {
        snprintf(tmp, cap, "%s.tmp.%ld.%ld.%u", target, static_cast<long>(getpid()),
                 static_cast<long>(gettid()), counter++);
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) break;
            continue;
        }
        // Another save's clean-up may have taken the file between its
        // creation and the lock; then it is gone, and another name is tried.
        struct stat held;
        if (flock(fd, LOCK_EX) || fstat(fd, &held) || held.st_nlink == 0) {
            close(fd);
            fd = -1;
            errno = EEXIST;
        }
    }
    if (fd < 0) {
        int rc = open_errno_code(errno);
        wexil_free(tmp);
        return rc;
    }
    // The new file takes the place of the old one with its owner (where the
    // process may set it) and its permissions; the mode goes last, since a
    // change of owner clears the set-id bits.
    if (exists) {
        if (fchown(fd, st.st_uid, st.st_gid) && fchown(fd, static_cast<uid_t>(-1), st.st_gid)) {
            // Not the owner and not in the group: the file becomes the saver's.
        }
        if (fchmod(fd, st.st_mode & 07777)) {
            // Only the owner may set the mode, and the new file is the saver's.
        }
    }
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

// A reader opens without blocking (a FIFO without a writer would wait
// forever) and takes only a regular file.
int open_reader(const char *filename, FILE **file_out, OpenNote *why) {
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return open_errno_code(errno);
    struct stat st;
    if (fstat(fd, &st)) {
        close(fd);
        return WEXIL_EGENERAL;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        note(why, S_ISDIR(st.st_mode) ? "is a directory" : "is no regular file");
        return WEXIL_EINVAL;
    }
    int fl = fcntl(fd, F_GETFL);
    FILE *f = fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) ? nullptr : fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return WEXIL_EGENERAL;
    }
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
    if (io->flags & WEXIL_IO_FLAGS_STRING_IO) {
        // A reader's bytes are the caller's; a writer's stay for
        // wexil_io_memory_take unless the stream is given up.
        if ((io->flags & WEXIL_IO_FLAGS_WRITE) && remove_temp) wexil_free(io->mem);
        if (!(io->flags & WEXIL_IO_FLAGS_WRITE) || remove_temp) io->mem = nullptr;
        wdb_deinit(io);
        return;
    }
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

int open_file(wexil_io *io, const char *filename, uint32_t flags, OpenNote *why) {
    wexil_assert(io && filename);
    const bool writer = flags & WEXIL_IO_FLAGS_WRITE;
    wexil_assert(writer != bool(flags & WEXIL_IO_FLAGS_READ));

    int rc = 0;
    // A writer's name is the file it replaces, with symbolic links followed.
    char *name = writer ? resolve_target(filename, &rc) : copy_text(filename);
    if (!name) return rc ? rc : WEXIL_ENOMEM;
    char *tmp = nullptr;
    FILE *f = nullptr;
    rc = writer ? open_temp(name, &tmp, &f) : open_reader(filename, &f, why);
    if (rc) {
        if (writer && rc == WEXIL_EINVAL) note(why, "is no regular file");
        wexil_free(name);
        return rc;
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
    rc = wdb_init(io, size);
    if (!rc) {
        if (writer)
            wdb_write_header(io);
        else
            rc = wdb_read_header(io);
    }
    if (rc) release(io, true);
    return rc;
}

// ---- Memory backend ------------------------------------------------------------------

void mem_raw_write(wexil_io *io, const void *buf, size_t len) {
    if (!len || io->write_failed) return;
    if (len > io->mem_cap - io->mem_len) {
        size_t cap = wexil_max<size_t>(io->mem_cap * 2, io->mem_len + len);
        cap = wexil_max<size_t>(cap, 4096);
        auto *p = static_cast<unsigned char *>(wexil_realloc(io->mem, cap));
        if (!p) {
            io->write_failed = true;
            return;
        }
        io->mem = p;
        io->mem_cap = cap;
    }
    memcpy(io->mem + io->mem_len, buf, len);
    io->mem_len += len;
}

int mem_raw_read(wexil_io *io, void *buf, size_t len) {
    if (len > io->mem_len - io->mem_pos) return WEXIL_EIO;
    memcpy(buf, io->mem + io->mem_pos, len);
    io->mem_pos += len;
    return 0;
}

size_t mem_wdb_write(const void *buf, size_t size, size_t count, wexil_io *io) {
    size_t len;
    wexil_assert(!__builtin_mul_overflow(size, count, &len));
    io->hash_acc += len;
    mem_raw_write(io, buf, len);
    return io->write_failed ? 0 : count;
}

size_t mem_wdb_read(void *buf, size_t size, size_t count, wexil_io *io) {
    if (!size || !count) return 0;
    size_t items = wexil_min(count, (io->mem_len - io->mem_pos) / size);
    memcpy(buf, io->mem + io->mem_pos, items * size);
    io->mem_pos += items * size;
    io->hash_acc += static_cast<unsigned __int128>(items) * size;
    return items;
}

int64_t mem_wdb_tell(wexil_io *io) {
    return static_cast<int64_t>(io->flags & WEXIL_IO_FLAGS_WRITE ? io->mem_len : io->mem_pos);
}
int mem_wdb_seek(wexil_io *, int64_t, int) { return WEXIL_ENOTSUP; }
int mem_wdb_flush(wexil_io *) { return 0; }
int mem_wdb_error(wexil_io *io) { return io->write_failed ? WEXIL_EIO : 0; }
void mem_wdb_clearerr(wexil_io *) {}

void init_memory(wexil_io *io, uint32_t flags) {
    memset(io, 0, sizeof *io);
    io->flags = flags | WEXIL_IO_FLAGS_STRING_IO;
    io->file_size = -1;
    io->raw_write = mem_raw_write;
    io->raw_read = mem_raw_read;
    io->wdb_write = mem_wdb_write;
    io->wdb_read = mem_wdb_read;
    io->wdb_tell = mem_wdb_tell;
    io->wdb_seek = mem_wdb_seek;
    io->wdb_flush = mem_wdb_flush;
    io->wdb_error = mem_wdb_error;
    io->wdb_clearerr = mem_wdb_clearerr;
}

int end_memory(wexil_io *io) {
    if (io->flags & WEXIL_IO_FLAGS_WRITE) return io->write_failed ? WEXIL_EIO : 0;
    if (io->mem_pos == io->mem_len) return 0;
    wexil_io_errlog(io, "Body not read to its end: %zu bytes left", io->mem_len - io->mem_pos);
    return WEXIL_EINVAL;
}

} // namespace

int wexil_io_init_file(wexil_io *io, const char *filename, uint32_t flags) noexcept {
    return open_file(io, filename, flags, nullptr);
}

int wexil_io_init_file_logged(wexil_io *io, const char *filename, uint32_t flags, char *errlog_buf,
                              size_t errlog_size) noexcept {
    OpenNote why{};
    int rc = open_file(io, filename, flags, &why);
    if (rc) {
        // The stream is gone; the lines go through a stand-in that holds only the log.
        wexil_io log{};
        wexil_io_set_errlog(&log, errlog_buf, errlog_size);
        if (why.text[0]) wexil_io_errlog(&log, "%s %s", filename, why.text);
        wexil_io_errlog(&log, "WDB open failed: %s", wexil_strerror(rc));
        return rc;
    }
    wexil_io_set_errlog(io, errlog_buf, errlog_size);
    return 0;
}

void wexil_io_init_memory_read(wexil_io *io, const void *body, size_t len) noexcept {
    init_memory(io, WEXIL_IO_FLAGS_READ);
    // Read only: the cast serves the one member both directions share.
    io->mem = static_cast<unsigned char *>(const_cast<void *>(body));
    io->mem_len = body ? len : 0;
}

void wexil_io_init_memory_write(wexil_io *io) noexcept { init_memory(io, WEXIL_IO_FLAGS_WRITE); }

unsigned char *wexil_io_memory_take(wexil_io *io, size_t *len) noexcept {
    unsigned char *p = io->mem;
    *len = io->mem_len;
    io->mem = nullptr;
    io->mem_len = io->mem_cap = 0;
    return p;
}

void wexil_io_set_errlog(wexil_io *io, char *buf, size_t size) noexcept {
    io->errlog_buf = buf;
    io->errlog_left = buf ? size : 0;
}

int wexil_io_end(wexil_io *io, uint8_t *hash_out) noexcept {
    int rc = (io->flags & WEXIL_IO_FLAGS_STRING_IO) ? end_memory(io)
             : (io->flags & WEXIL_IO_FLAGS_WRITE)  ? end_writer(io)
                                                   : end_reader(io);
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
