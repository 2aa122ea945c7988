// The tool's shared vocabulary: its two kinds of failure, little-endian
// reads, text and JSON formatting for people and programs, and the command
// line parser every command uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <wexil/wexil.h>

namespace wexil_tool {

// A file that cannot be read whole, or holds what its format does not allow.
struct Damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A command line that makes no sense.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a reader reports what it reads: not at all, for people, or as one
// JSON object per line.
enum class Mode { Quiet, Text, Json };

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const uint8_t *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

std::string hex(const uint8_t *p, size_t n);
std::string hash_hex(WexilHash128 h);
bool valid_utf8(const uint8_t *p, size_t n);
// A quoted text for people: UTF-8 as it is, everything else escaped.
std::string quote_text(const uint8_t *p, size_t n);
// A JSON string; bytes that are not UTF-8 make the caller choose hex instead.
std::string json_str(const uint8_t *p, size_t n);
// Bytes as a JSON member: "text" when they are UTF-8, else "hex".
std::string json_bytes(const uint8_t *p, size_t n);
std::string lang_name(unsigned id);
// "1 block", "2 blocks": a count with its noun in the number it needs.
std::string count_of(uint64_t n, const char *one, const char *many);
inline std::string bytes_of(uint64_t n) { return count_of(n, "byte", "bytes"); }
// A library error code for people: wexil_strerror's text, with the code's
// name wherever that text leaves it out.
std::string error_text(int err);
bool all_zero(const std::vector<uint8_t> &b, size_t from);
double now_s();

// Writes to standard output as it stands.
void out(const std::string &s);

struct Args {
    std::vector<std::string> files;
    std::map<std::string, std::string> opts;
    bool json = false;
};

// Options in `valued` take a value; --json only where json_ok.
Args parse_args(const std::vector<std::string> &args, const std::vector<std::string> &valued, bool json_ok);
int64_t parse_i64(const std::string &opt, const std::string &v);

} // namespace wexil_tool
