// What every harness shares: a check that stops the run with a message, and
// the seed hook through which each harness writes its own seed corpus.
//
// A harness is one file, fuzz_<name>.cpp, defining LLVMFuzzerTestOneInput and
// wexil_fuzz_seeds. The build links it twice: into the fuzzer fuzz_<name>, and
// into the seed writer seeds_<name>, which writes fuzz/corpus/<name>/ and then
// replays every seed through the harness once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken property is reported like a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);         \
            abort();                                                                            \
        }                                                                                       \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

class FuzzSeedSink {
  public:
    explicit FuzzSeedSink(std::string dir) : dir_(std::move(dir)) {}
    // Writes one seed file; its name is kept stable so that regenerating the
    // corpus shows up in a diff only where a seed really changed.
    void add(const char *name, const void *data, size_t len) const {
        std::string p = path(name);
        FILE *f = fopen(p.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(len == 0 || fwrite(data, 1, len, f) == len);
        FUZZ_CHECK(fclose(f) == 0);
    }
    void add(const char *name, const std::string &bytes) const { add(name, bytes.data(), bytes.size()); }
    // Path of a seed that the library writes as a file itself.
    std::string path(const char *name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Defined by every harness: writes its seeds through the sink.
void wexil_fuzz_seeds(const FuzzSeedSink &sink);

// ---- Files in memory -------------------------------------------------------
//
// The readers under test open files by name; a memfd keeps the fuzzed bytes
// off the disk, and /proc/self/fd/N names it. Each FuzzMemFile is one file,
// rewritten by every set().
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

class FuzzMemFile {
  public:
    explicit FuzzMemFile(const char *name) {
        fd_ = memfd_create(name, MFD_CLOEXEC);
        FUZZ_CHECK(fd_ >= 0);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::string &set(const void *data, size_t size) {
        FUZZ_CHECK(ftruncate(fd_, 0) == 0);
        const char *p = static_cast<const char *>(data);
        size_t off = 0;
        while (off < size) {
            ssize_t n = pwrite(fd_, p + off, size - off, static_cast<off_t>(off));
            FUZZ_CHECK(n > 0);
            off += static_cast<size_t>(n);
        }
        return path_;
    }
    const std::string &path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

// ---- Error logs ------------------------------------------------------------
//
// A caller's error-log buffer of one of a few sizes, followed by guard bytes.
// Loaders write "> " message "\n" lines, never past the size and without a
// terminating zero; a line cut by the end of the buffer keeps its newline
// when there is room for it, so the last one or two bytes may be "\n" or "> ".
class FuzzErrlog {
  public:
    static constexpr size_t GUARD = 64;
    static constexpr char GUARD_BYTE = '\xa5';
    static constexpr size_t MAX = 512;

    // Zeroes size bytes and guards the rest; size <= MAX.
    void prepare(size_t size) {
        FUZZ_CHECK(size <= MAX);
        size_ = size;
        memset(buf_, 0, size);
        memset(buf_ + size, GUARD_BYTE, GUARD);
    }
    char *buf() { return size_ ? buf_ : nullptr; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0 || buf_[0] == '\0'; }

    // Nothing past the buffer, and what is in it is whole lines.
    void check() const {
        if (!sound()) {
            fprintf(stderr, "error log of %zu bytes: \"", size_);
            for (size_t i = 0; i < size_ + GUARD; i++) {
                unsigned char c = static_cast<unsigned char>(buf_[i]);
                if (i == size_) fprintf(stderr, "\" guard \"");
                if (c >= 32 && c < 127 && c != '\\' && c != '"') fputc(c, stderr);
                else fprintf(stderr, "\\x%02x", c);
            }
            fprintf(stderr, "\"\n");
            FUZZ_CHECK(!"error log with a broken line or written past its end");
        }
    }

  private:
    bool sound() const {
        for (size_t i = 0; i < GUARD; i++)
            if (buf_[size_ + i] != GUARD_BYTE) return false;
        const size_t len = strnlen(buf_, size_);
        size_t p = 0;
        while (p < len) {
            if (size_ - p == 1) return buf_[p] == '\n';
            if (buf_[p] != '>' || buf_[p + 1] != ' ') return false;
            p += 2;
            if (p == size_) return true;
            const void *nl = memchr(buf_ + p, '\n', len - p);
            if (!nl) return false;
            p = static_cast<size_t>(static_cast<const char *>(nl) - buf_) + 1;
        }
        return p == len;
    }

    char buf_[MAX + GUARD] = {};
    size_t size_ = 0;
};
