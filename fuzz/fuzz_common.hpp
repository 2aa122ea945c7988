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
