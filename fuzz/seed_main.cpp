// The seed writer: `seeds_<name> DIR` empties DIR, lets the harness write its
// seeds there, and then runs every seed through the harness once, so that a
// seed the harness rejects never reaches the committed corpus.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_common.hpp"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    fs::remove_all(dir);
    fs::create_directories(dir);
    wexil_fuzz_seeds(FuzzSeedSink(dir.string()));

    std::vector<fs::path> seeds;
    for (const auto &e : fs::directory_iterator(dir)) seeds.push_back(e.path());
    std::sort(seeds.begin(), seeds.end());
    for (const auto &p : seeds) {
        std::ifstream in(p, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    printf("%s: %zu seeds\n", dir.c_str(), seeds.size());
    return 0;
}
