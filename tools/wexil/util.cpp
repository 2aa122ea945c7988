// Formatting and command-line helpers shared by the commands.
#include "util.hpp"

#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace wexil_tool {

// Turns values into text for people and JSON, and command-line words into values. Most of the
// formatters build on fmt, which writes into a fixed 1024-byte buffer: longer results are cut to
// 1023 characters, and a formatting error gives an empty string. Text of unbounded length is
// therefore appended outside fmt. valid_utf8 decides how raw bytes are shown, both in quote_text
// and in json_bytes. The parsers report bad input by throwing Usage.
std::string fmt(const char *f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}


std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The high half comes first and both halves are zero-padded, so the result is 32 digits long.
std::string hash_hex(WexilHash128 h) { return fmt("%016" PRIx64 "%016" PRIx64, h.high, h.low); }

// Decodes each sequence to its code point so that range rules can be applied as well as bit
// patterns. For example E2 82 AC gives 2, then 0x82, then 0x20AC, which is accepted as a
// three-byte form.
bool valid_utf8(const uint8_t *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop below, which reads up to len - 1 bytes past i.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80, for instance,
        // decodes to 0 in two bytes and fails the 0x80 minimum.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A quoted text for people: UTF-8 as it is, everything else escaped.
std::string quote_text(const uint8_t *p, size_t n) {
    std::string s = "\"";
    // Judged once for the whole text: a single bad byte makes every byte from 0x80 up print as an
    // escape, even those in well-formed sequences.
    bool utf8 = valid_utf8(p, n);
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            s += fmt("\\x%02x", c);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// A JSON string; bytes that are not UTF-8 make the caller choose hex instead.
std::string json_str(const uint8_t *p, size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            s += fmt("\\u%04x", c);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// Bytes as a JSON member: "text" when they are UTF-8, else "hex".
std::string json_bytes(const uint8_t *p, size_t n) {
    // Gives only the key and value, without braces or a comma, which the caller has to supply.
    if (valid_utf8(p, n)) return "\"text\":" + json_str(p, n);
    return "\"hex\":\"" + hex(p, n) + "\"";
}

void out(const std::string &s) { fwrite(s.data(), 1, s.size(), stdout); }

namespace {
struct LangName {
    unsigned id;
    const char *code;
};
constexpr LangName lang_names[] = {
    {WEXIL_LANG_NONE, "none"}, {WEXIL_LANG_AF, "af"}, {WEXIL_LANG_AM, "am"}, {WEXIL_LANG_HY, "hy"},
    {WEXIL_LANG_EU, "eu"},     {WEXIL_LANG_BE, "be"}, {WEXIL_LANG_BG, "bg"}, {WEXIL_LANG_CA, "ca"},
    {WEXIL_LANG_ZH, "zh"},     {WEXIL_LANG_HR, "hr"}, {WEXIL_LANG_CS, "cs"}, {WEXIL_LANG_DA, "da"},
    {WEXIL_LANG_NL, "nl"},     {WEXIL_LANG_EN, "en"}, {WEXIL_LANG_ET, "et"}, {WEXIL_LANG_FI, "fi"},
    {WEXIL_LANG_FR, "fr"},     {WEXIL_LANG_DE, "de"}, {WEXIL_LANG_EL, "el"}, {WEXIL_LANG_HE, "he"},
    {WEXIL_LANG_HU, "hu"},     {WEXIL_LANG_IS, "is"}, {WEXIL_LANG_IT, "it"}, {WEXIL_LANG_JA, "ja"},
    {WEXIL_LANG_KK, "kk"},     {WEXIL_LANG_KO, "ko"}, {WEXIL_LANG_LT, "lt"}, {WEXIL_LANG_RO, "ro"},
    {WEXIL_LANG_PL, "pl"},     {WEXIL_LANG_PT, "pt"}, {WEXIL_LANG_RU, "ru"}, {WEXIL_LANG_SK, "sk"},
    {WEXIL_LANG_SL, "sl"},     {WEXIL_LANG_ES, "es"}, {WEXIL_LANG_SV, "sv"}, {WEXIL_LANG_TR, "tr"},
    {WEXIL_LANG_UK, "uk"},
};
} // namespace

std::string lang_name(unsigned id) {
    for (const LangName &l : lang_names)
        if (l.id == id) return l.code;
    // An id missing from the table still prints, as its number.
    return fmt("lang %u", id);
}

std::string count_of(uint64_t n, const char *one, const char *many) {
    // Only exactly 1 takes the singular, so zero reads "0 bytes".
    return fmt("%" PRIu64 " %s", n, n == 1 ? one : many);
}

namespace {
struct ErrorName {
    int code;
    const char *name;
};
// The codes of wexil_error.h whose texts name themselves, and the ones whose
// texts do not (WEXIL_EIO, WEXIL_ETIMEDOUT): every message reads the same.
constexpr ErrorName error_names[] = {
    {WEXIL_EGENERAL, "EGENERAL"}, {WEXIL_ENOTSUP, "ENOTSUP"},         {WEXIL_EINVAL, "EINVAL"},
    {WEXIL_ERANGE, "ERANGE"},     {WEXIL_EINTYPE, "EINTYPE"},         {WEXIL_ENAMETOOLONG, "ENAMETOOLONG"},
    {WEXIL_ENOMEM, "ENOMEM"},     {WEXIL_ENOENT, "ENOENT"},           {WEXIL_EEXIST, "EEXIST"},
    {WEXIL_EACCES, "EACCES"},     {WEXIL_ENOBUFS, "ENOBUFS"},         {WEXIL_EINPROGRESS, "EINPROGRESS"},
    {WEXIL_EIO, "EIO"},           {WEXIL_ETIMEDOUT, "ETIMEDOUT"},     {WEXIL_ETRXFULL, "ETRXFULL"},
};
} // namespace

std::string error_text(int err) {
    std::string s = wexil_strerror(err);
    for (const ErrorName &e : error_names) {
        if (e.code != err) continue;
        std::string name = e.name;
        // The name goes in after the first word, unless it already stands in the text between
        // spaces. With EIO, a text such as "X: read failed" would become "X: EIO read failed". A
        // text without a space, or a code not in the table, is left as it is.
        size_t sp = s.find(' ');
        if (sp != std::string::npos && s.find(" " + name + " ") == std::string::npos)
            s.insert(sp + 1, name + " ");
        break;
    }
    return s;
}

double now_s() {
    timespec ts;
    // The monotonic clock has no fixed relation to the date, so only the difference between two
    // calls means anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}


// Words are taken from left to right, and files and options may be mixed. Options match whole
// words, so "--name=value" is not split into a name and a value.
Args parse_args(const std::vector<std::string> &args, const std::vector<std::string> &valued, bool json_ok) {
    Args a;
    bool files_only = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &s = args[i];
        // A lone "-" and an empty word count as files, and so does everything after "--".
        if (files_only || s.empty() || s[0] != '-' || s == "-") {
            a.files.push_back(s);
        } else if (s == "--") {
            files_only = true;
        } else if (s == "--json" && json_ok) {
            a.json = true;
        } else {
            bool known = false;
            for (const std::string &v : valued)
                if (s == v) known = true;
            if (!known) throw Usage("unknown option " + s);
            if (i + 1 >= args.size()) throw Usage(s + " needs a value");
            // The next word is taken as the value even if it starts with a dash, and the ++i keeps
            // the loop from reading it again. A repeated option keeps its last value.
            a.opts[s] = args[++i];
        }
    }
    return a;
}

int64_t parse_i64(const std::string &opt, const std::string &v) {
    char *end;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8.
    long long x = strtoll(v.c_str(), &end, 0);
    // The empty check is needed because strtoll on "" leaves end at the terminator, which looks
    // like a full parse. A nonzero *end means trailing text, as in "12k".
    if (errno || v.empty() || *end) throw Usage(opt + ": not a 64-bit integer: " + v);
    return x;
}

// Returns true when from is at or past the end, since there is no byte left to test.
bool all_zero(const std::vector<uint8_t> &b, size_t from) {
    for (size_t i = from; i < b.size(); i++)
        if (b[i]) return false;
    return true;
}


} // namespace wexil_tool
