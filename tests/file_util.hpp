// Whole-file reads for tests and fuzz seed writers: the bytes of a file, or
// nothing when it cannot be opened.
#pragma once

#include <cstdio>
#include <string>

inline std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}
