// Byte helpers against their usual stand-ins: glibc memmem and memcmp, the
// packaged XXH64, and a table-driven base64 encoder and decoder.
#include <xxhash.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ratio.hpp"
#include "text/fast_memmem.hpp"
#include "wexil/wexil_alloc.h"
#include "wexil/wexil_bytes.h"

namespace {

// Shared by each pair that pair() builds: our side may take at most as long as its peer. The
// pinned kernels replace it with no_target().
const wbench::Target kParity = wbench::ratio_at_most(1.0, "<= 1.0 x peer");

// Fills in what the pairs here have in common and leaves setup empty; the caller must assign it
// before handing the pair to wbench::add.
wbench::Pair pair(const std::string &name, const char *peer, std::vector<int64_t> sizes) {
    wbench::Pair p;
    p.id = 13;
    p.name = name;
    p.peer = peer;
    p.sizes = std::move(sizes);
    p.target = kParity;
    return p;
}

// A 64 KiB haystack of English-like text with the needle only at its very
// end. rare: the needle starts with a byte the text never has, so the
// first-byte scan carries the search; common: it starts with text words, so
// many candidate windows are tried.
struct Hay {
    std::string hay, needle;
    // nl must be from 1 to 24: both source strings are 24 characters long, and back() needs a
    // needle that is not empty.
    Hay(size_t nl, bool rare) {
        const size_t len = 1 << 16;
        std::mt19937 rng(4);
        const char *words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ", "lazy ", "dog "};
        while (hay.size() < len) hay += words[rng() % 9];
        // The last word may run past 64 KiB; cutting it off makes len exact, so the needle ends on
        // the last byte.
        hay.resize(len);
        const char *src = rare ? "Quick brown fox jumps ov" : "the fox jumps over a cat";
        // All the words are lower case, so the capital Q occurs nowhere before the needle itself.
        needle.assign(src, nl);
        // No word contains '!', so the needle cannot match early however often its beginning does.
        // With nl = 8, "the fox " becomes "the fox!".
        if (!rare) needle.back() = '!';
        // Overwrites in place and keeps the length: for nl = 24 the needle starts at 65536 - 24 =
        // 65512.
        hay.replace(len - nl, nl, needle);
    }
};

void add_memmem(bool rare, std::vector<int64_t> needle_lens) {
    wbench::Pair p = pair(rare ? "fast_memmem/rare_first_byte" : "fast_memmem/common_first_byte", "glibc_memmem",
                          std::move(needle_lens));
    p.setup = [rare](int64_t nl) {
        // Both operations capture this pointer by value, which keeps the haystack alive after
        // setup has returned.
        auto h = std::make_shared<Hay>(static_cast<size_t>(nl), rare);
        // Both calls return a pointer into the same haystack, so equal pointers mean the same
        // position was found.
        wbench::check(fast_memmem(h->hay.data(), h->hay.size(), h->needle.data(), h->needle.size()) ==
                          memmem(h->hay.data(), h->hay.size(), h->needle.data(), h->needle.size()),
                      "fast_memmem against memmem");
        return wbench::Contest{
            wbench::op("fast_memmem",
                       [h] { benchmark::DoNotOptimize(fast_memmem(h->hay.data(), h->hay.size(), h->needle.data(), h->needle.size())); }),
            wbench::op("memmem",
                       [h] { benchmark::DoNotOptimize(memmem(h->hay.data(), h->hay.size(), h->needle.data(), h->needle.size())); })};
    };
    wbench::add(std::move(p));
}

// Table-driven base64 without line breaks: three bytes to four characters
// through a 64-entry table, four characters back through a 256-entry one.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Maps a character to its 6-bit value, and any byte outside the alphabet, '=' included, to 0xff.
struct B64Dec {
    uint8_t t[256];
    B64Dec() {
        // 0xff has bits above the low six, which no valid value has. One bad character therefore
        // lifts the OR of a whole group above 63, and one compare can test all four.
        memset(t, 0xff, sizeof t);
        // Stops at 64 to leave out the terminating zero of kB64, which is not part of the
        // alphabet.
        for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kB64[i])] = static_cast<uint8_t>(i);
    }
};
const B64Dec kB64Dec;

// Returns the length without the terminating zero it also writes, so out needs four characters for
// each started group of three bytes, plus one. Empty input gives just the terminator and 0.
size_t table_encode(char *out, const uint8_t *s, size_t len) {
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes form one 24-bit number, read from the top six bits at a time: "Man" is
        // 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu".
        uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
        *o++ = kB64[v >> 18];
        *o++ = kB64[(v >> 12) & 63];
        *o++ = kB64[(v >> 6) & 63];
        *o++ = kB64[v & 63];
    }
    // One or two bytes are left over; they still make four characters, filled up with '='. For 64
    // bytes that is 21 full groups and one byte, 88 characters in all.
    if (i < len) {
        // Missing bytes count as zero: a lone "M" is 0x4D0000, which gives 19 and 16 and so
        // "TQ==".
        uint32_t v = uint32_t{s[i]} << 16 | (i + 1 < len ? uint32_t{s[i + 1]} << 8 : 0);
        *o++ = kB64[v >> 18];
        *o++ = kB64[(v >> 12) & 63];
        *o++ = i + 1 < len ? kB64[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = 0;
    return static_cast<size_t>(o - out);
}

// Into a new buffer, as base64_decode; NULL on a character outside the alphabet.
uint8_t *table_decode(const char *src, size_t len, size_t *out_len) {
    // Padding is required: an empty input or a length that is not a multiple of four is refused
    // before anything is allocated.
    if (len == 0 || len % 4) return nullptr;
    // Enough for input without padding; each '=' makes the result one byte shorter. The caller
    // owns the buffer and releases it with wexil_free.
    auto *out = static_cast<uint8_t *>(wexil_malloc(len / 4 * 3));
    if (!out) return nullptr;
    uint8_t *o = out;
    const auto *s = reinterpret_cast<const uint8_t *>(src);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t a = kB64Dec.t[s[i]], b = kB64Dec.t[s[i + 1]], c = kB64Dec.t[s[i + 2]], d = kB64Dec.t[s[i + 3]];
        // Padding counts only at the end of the last group. An '=' in an earlier group keeps its
        // 0xff and is refused by the test below.
        if (i + 4 == len && s[i + 3] == '=') {
            if (s[i + 2] == '=') c = 0;
            d = 0;
            if ((a | b | c) > 63) break;
            uint32_t v = a << 18 | b << 12 | c << 6;
            *o++ = static_cast<uint8_t>(v >> 16);
            // "TWE=" yields two bytes here, "TQ==" only one.
            if (s[i + 2] != '=') *o++ = static_cast<uint8_t>(v >> 8);
            *out_len = static_cast<size_t>(o - out);
            return out;
        }
        // The caller gets no pointer on this path, so the buffer has to be released here; *out_len
        // stays untouched.
        if ((a | b | c | d) > 63) {
            wexil_free(out);
            return nullptr;
        }
        uint32_t v = a << 18 | b << 12 | c << 6 | d;
        *o++ = static_cast<uint8_t>(v >> 16);
        *o++ = static_cast<uint8_t>(v >> 8);
        *o++ = static_cast<uint8_t>(v);
    }
    *out_len = static_cast<size_t>(o - out);
    return out;
}

// Input for the comparison, hash and base64 pairs: a holds random bytes, b an equal copy in its
// own memory, text the base64 form of a, and out is room for an encoder's result.
struct Bytes {
    std::string a, b, text;
    std::vector<char> out;
    // The extra 8 cover an unfinished last group and the terminator: n = 64 gives 21 * 4 + 8 = 92,
    // of which 89 are used. The fixed seed gives the same bytes on each run.
    explicit Bytes(size_t n) : a(n, 0), out(n / 3 * 4 + 8) {
        std::mt19937 rng(5);
        for (auto &c : a) c = static_cast<char>(rng());
        b = a;
        // Grown first so that the encoder has room for its terminator, then cut to the length it
        // returns.
        text.resize(out.size());
        text.resize(table_encode(text.data(), reinterpret_cast<const uint8_t *>(a.data()), n));
    }
    const uint8_t *ua() const { return reinterpret_cast<const uint8_t *>(a.data()); }
};

WEXIL_RATIO_PAIR(bytes) {
    add_memmem(true, {1, 3, 8, 24});
    // Starts at 2, not 1: the last byte is replaced by '!', so a one-byte needle would have no
    // common first byte left.
    add_memmem(false, {2, 4, 8, 24});

    // Equal buffers: the whole length is compared.
    wbench::Pair eq = pair("fast_memcmp/equal", "glibc_memcmp", {16, 256, 4096});
    // fast_memcmp answers whether the buffers are equal, so the peer's result is compared with 0
    // to answer the same question.
    eq.setup = [](int64_t n) {
        auto d = std::make_shared<Bytes>(static_cast<size_t>(n));
        return wbench::Contest{
            wbench::op("fast_memcmp", [d] { benchmark::DoNotOptimize(fast_memcmp(d->a.data(), d->b.data(), d->a.size())); }),
            wbench::op("memcmp", [d] { benchmark::DoNotOptimize(memcmp(d->a.data(), d->b.data(), d->a.size()) == 0); })};
    };
    wbench::add(std::move(eq));
    // The kernels pinned, not judged: on a processor with AVX-512 the AVX2
    // one shows what a processor without it gets.
    using Memcmp = bool (*)(const void *, const void *, size_t) noexcept;
    struct Pinned {
        const char *name;
        Memcmp fn;
        bool have;
    };
    for (const Pinned &k : {Pinned{"fast_memcmp_avx2", fast_memcmp_avx2, bytes_have_avx2()},
                            Pinned{"fast_memcmp_avx512", fast_memcmp_avx512, bytes_have_avx512()}}) {
        // A kernel must not be called on a processor that lacks its instructions.
        if (!k.have) continue;
        wbench::Pair pk = pair(std::string(k.name) + "/equal", "glibc_memcmp", {256, 4096});
        pk.target = wbench::no_target();
        // Copies k, since the list it comes from is a temporary that ends with the loop.
        pk.setup = [k](int64_t n) {
            auto d = std::make_shared<Bytes>(static_cast<size_t>(n));
            return wbench::Contest{
                wbench::op(k.name, [d, f = k.fn] { benchmark::DoNotOptimize(f(d->a.data(), d->b.data(), d->a.size())); }),
                wbench::op("memcmp",
                           [d] { benchmark::DoNotOptimize(memcmp(d->a.data(), d->b.data(), d->a.size()) == 0); })};
        };
        wbench::add(std::move(pk));
    }

    wbench::Pair xx = pair("xxHash64", "XXH64", {16, 256, 4096});
    xx.setup = [](int64_t n) {
        auto d = std::make_shared<Bytes>(static_cast<size_t>(n));
        // xxHash64 is called without a seed, which corresponds to seed 0 for the peer.
        return wbench::Contest{
            wbench::op("xxHash64", [d] { benchmark::DoNotOptimize(xxHash64(d->a.data(), d->a.size())); }),
            wbench::op("XXH64", [d] { benchmark::DoNotOptimize(XXH64(d->a.data(), d->a.size(), 0)); })};
    };
    wbench::add(std::move(xx));

    wbench::Pair enc = pair("base64_encode", "table_base64", {64, 4096});
    enc.setup = [](int64_t n) {
        auto d = std::make_shared<Bytes>(static_cast<size_t>(n));
        // The text was made by table_encode, so comparing with it checks length and characters
        // before either side is measured.
        size_t m = base64_encode_s(d->out.data(), d->a.data(), d->a.size(), 0);
        wbench::check(std::string(d->out.data(), m) == d->text, "base64_encode_s against the table encoder");
        return wbench::Contest{
            wbench::op("base64_encode_s",
                       [d] { benchmark::DoNotOptimize(base64_encode_s(d->out.data(), d->a.data(), d->a.size(), 0)); }),
            wbench::op("table encoder",
                       [d] { benchmark::DoNotOptimize(table_encode(d->out.data(), d->ua(), d->a.size())); })};
    };
    wbench::add(std::move(enc));

    wbench::Pair dec = pair("base64_decode", "table_base64", {64, 4096});
    dec.setup = [](int64_t n) {
        auto d = std::make_shared<Bytes>(static_cast<size_t>(n));
        size_t m1 = 0, m2 = 0;
        unsigned char *r1 = base64_decode(d->text.data(), d->text.size(), &m1);
        uint8_t *r2 = table_decode(d->text.data(), d->text.size(), &m2);
        // Pointers and lengths are tested first, so memcmp is reached only with two buffers of m1
        // bytes each.
        wbench::check(r1 && r2 && m1 == d->a.size() && m2 == m1 && !memcmp(r1, d->a.data(), m1) &&
                          !memcmp(r2, r1, m1),
                      "base64_decode against the table decoder");
        wexil_free(r1);
        wexil_free(r2);
        // Each operation releases its result, so both sides carry one allocation and one free
        // besides the decoding.
        return wbench::Contest{wbench::op("base64_decode",
                                          [d] {
                                              size_t m = 0;
                                              unsigned char *r = base64_decode(d->text.data(), d->text.size(), &m);
                                              benchmark::DoNotOptimize(r);
                                              wexil_free(r);
                                          }),
                               wbench::op("table decoder", [d] {
                                   size_t m = 0;
                                   uint8_t *r = table_decode(d->text.data(), d->text.size(), &m);
                                   benchmark::DoNotOptimize(r);
                                   wexil_free(r);
                               })};
    };
    wbench::add(std::move(dec));
}

} // namespace
