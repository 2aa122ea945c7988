// The tool's formatting helpers where people read them: every library error
// code named in its text, and counts with their singular.
#include <cstdio>
#include <string>

#include "../wexil/util.hpp"

using namespace wexil_tool;

namespace {
int fails = 0;
void expect(bool ok, const std::string &what) {
    if (!ok) {
        printf("FAIL: %s\n", what.c_str());
        fails++;
    }
}
} // namespace

int main() {
    const struct {
        int code;
        const char *name;
    } codes[] = {
        {WEXIL_EGENERAL, "EGENERAL"}, {WEXIL_ENOTSUP, "ENOTSUP"},     {WEXIL_EINVAL, "EINVAL"},
        {WEXIL_ERANGE, "ERANGE"},     {WEXIL_EINTYPE, "EINTYPE"},     {WEXIL_ENAMETOOLONG, "ENAMETOOLONG"},
        {WEXIL_ENOMEM, "ENOMEM"},     {WEXIL_ENOENT, "ENOENT"},       {WEXIL_EEXIST, "EEXIST"},
        {WEXIL_EACCES, "EACCES"},     {WEXIL_ENOBUFS, "ENOBUFS"},     {WEXIL_EINPROGRESS, "EINPROGRESS"},
        {WEXIL_EIO, "EIO"},           {WEXIL_ETIMEDOUT, "ETIMEDOUT"}, {WEXIL_ETRXFULL, "ETRXFULL"},
    };
    for (const auto &c : codes) {
        std::string t = error_text(c.code);
        // The name once, after the family prefix, as in "ERR_WEXIL EIO Input/output error".
        expect(t.find(std::string(" ") + c.name + " ") != std::string::npos, t + " names " + c.name);
        expect(t.find(c.name) == t.rfind(c.name), t + " names " + c.name + " once");
        expect(t.compare(0, 10, "ERR_WEXIL ") == 0, t + " keeps the library's text");
    }
    expect(error_text(WEXIL_EIO) == "ERR_WEXIL EIO Input/output error", error_text(WEXIL_EIO));
    expect(error_text(WEXIL_PROTO_EPIPE) == wexil_strerror(WEXIL_PROTO_EPIPE), "a protocol code as it is");
    expect(count_of(0, "block", "blocks") == "0 blocks", "0 blocks");
    expect(count_of(1, "expiry entry", "expiry entries") == "1 expiry entry", "1 expiry entry");
    expect(count_of(2, "byte", "bytes") == "2 bytes", "2 bytes");
    if (fails) return 1;
    printf("tool helpers: all checks passed\n");
    return 0;
}
