// Compressed strings: round trips through createz, the comparison table over
// every kind of operand pair against the plain texts, the compressed suffix
// test, and damaged compressed content.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/common.hpp"
#include "util/crc32c.hpp"
#include "deflate/deflate.hpp"
#include "text/string.hpp"
#include "text/stringz.hpp"
#include "deflate/worker_ctx.hpp"

namespace {

// Lets Str release its string through the library's own free call. unique_ptr skips the deleter
// for a null pointer, so a Str built from a refused creation holds nothing and frees nothing.
struct StringFree {
    void operator()(wexil_string *s) const { wexil_string_free(s); }
};
using Str = std::unique_ptr<wexil_string, StringFree>;

// Comparison results are only meaningful by sign, so both sides of an expectation go through this
// before they are compared. For example, sign(-7) is 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

bool is_z(const wexil_string *s) { return wexil_string_get_flags(s) & WEXIL_STRING_COMPRESS; }

// Copies the bytes exactly as the string holds them. For a compressed string that is the 4-byte
// length followed by the stream. Taking the length explicitly keeps NUL bytes inside the content.
std::string stored(const wexil_string *s) {
    size_t n;
    const char *p = wexil_string_to_str(s, &n);
    return std::string(p, n);
}

// The buffer is sized from the recorded uncompressed length, so a wrong length would show up as a
// failed decompression or a different text. EXPECT is used because ASSERT cannot appear in a
// function that returns a value.
std::string decompressed(const wexil_string *s) {
    std::string out(wexil_string_getz_ulen(s), '\0');
    EXPECT_EQ(wexil_string_decompress(s, out.data()), 0);
    return out;
}

// Words from a small vocabulary: compresses well but not trivially, and two
// texts of different lengths from the same seed share their prefix.
std::string words(size_t n, uint64_t seed = 42) {
    // The 12 entries must match the modulus used to pick a word below.
    static const char *const vocab[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ",
                                        "eta ",   "theta ", "iota ", "kappa ", "lambda ", "mu "};
    std::string s;
    uint64_t x = seed;
    while (s.size() < n) {
        // A xorshift step keeps the sequence the same on every run for a given seed. The seed must
        // not be zero, because zero maps to itself and would select the first word forever.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        s += vocab[x % 12];
    }
    // The loop overshoots by up to part of a word, so the text is cut to exactly n and may end in
    // the middle of one.
    s.resize(n);
    return s;
}

// Takes the top byte of each xorshift state, which gives content that deflate cannot shrink. As
// with words(), the seed must be nonzero.
std::string random_bytes(size_t n, uint64_t seed = 7) {
    std::string s(n, '\0');
    uint64_t x = seed;
    for (auto &c : s) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x >> 56);
        if (c == 0) c = 1; // no NUL
    }
    return s;
}

// A compressed-marked record in a block of exactly 8 + n bytes from the
// instrumented heap, so that any read past the stored form is reported.
class ExactZ {
public:
    // Only the mark is set here and nothing is compressed, so the content may be any bytes at all,
    // including ones that are no valid stream or are shorter than the 4-byte length.
    explicit ExactZ(const std::string &content) : buf_(8 + content.size()) {
        EXPECT_EQ(wexil_string_init(rec(), content.data(), content.size(), 0), 0);
        wexil_string_set_compress(rec());
    }
    // The vector keeps ownership and is never resized after construction, so the pointer stays
    // valid as long as the object lives.
    wexil_string *rec() { return reinterpret_cast<wexil_string *>(buf_.data()); }

private:
    std::vector<char> buf_;
};

// Each text is created under three flag sets. The compressed column says whether the constructor
// is expected to keep the deflated form or fall back to the plain bytes, and the checks on the
// stored form split on it.
TEST(WexilStringz, RoundTrips) {
    struct {
        const char *what;
        std::string text;
        bool compressed;
    } cases[] = {
        {"1000 x a", std::string(1000, 'a'), true},
        {"xyz: the stream does not fit in 3 bytes", "xyz", false},
        {"empty", "", false},
        {"incompressible", random_bytes(4096), false},
        {"long text", words(200000), true},
        {"at the long threshold", words(WEXIL_STRINGZ_LONG), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned flags : {0u, WEXIL_STRING_CRC, WEXIL_STRING_CRC | WEXIL_STRING_FREEZE}) {
            wexil_string *raw = wexil_string_createz(c.text.data(), c.text.size(), flags);
            ASSERT_TRUE(raw);
            unsigned got = wexil_string_get_flags(raw);
            // The compress bit is the constructor's own decision, so it is masked out. What
            // remains of the low seven bits must be exactly what the caller asked for.
            EXPECT_EQ(got & 0x7F & ~WEXIL_STRING_COMPRESS, flags);
            EXPECT_EQ(is_z(raw), c.compressed);
            EXPECT_EQ(wexil_string_getz_ulen(raw), c.text.size());
            // This also runs for texts that stayed plain: decompressing such a string has to hand
            // back its bytes, and its uncompressed length is its ordinary length.
            EXPECT_TRUE(decompressed(raw) == c.text);
            size_t len = wexil_string_get_len(raw);
            if (c.compressed) {
                EXPECT_LE(len, c.text.size() + 4);
                std::string st = stored(raw);
                // The stored form begins with the uncompressed size as a little-endian 32-bit
                // number.
                EXPECT_EQ(load_le32(st.data()), c.text.size());
                // The ratio leaves out the 4-byte length. A 1000-byte text stored in 24 bytes
                // would give 1000 / (24 - 4) = 50.
                EXPECT_DOUBLE_EQ(wexil_string_getz_cratio(raw), double(c.text.size()) / double(len - 4));
            } else {
                EXPECT_TRUE(stored(raw) == c.text);
                EXPECT_EQ(wexil_string_getz_cratio(raw), 1.0);
            }
            if (flags & WEXIL_STRING_CRC) {
                // Over the stored form, U included, as the string holds it.
                std::string st = stored(raw);
                EXPECT_EQ(wexil_string_get_crc(raw), crc32c(0, st.data(), st.size()));
                EXPECT_EQ(wexil_string_verify_crc(raw), 1);
            }
            if (flags & WEXIL_STRING_FREEZE) {
                // A frozen string ignores the free, so raw is still readable afterwards. The
                // freeze bit is then cleared by hand in the header so that the last free really
                // releases the block. The flag is widened to 64 bits before the shift because the
                // flags sit inside the 64-bit header.
                wexil_string_free(raw); // ignored: frozen
                raw->hdr &= ~(uint64_t{WEXIL_STRING_FREEZE} << WEXIL_STRING_FLAGS_SHIFT);
            }
            wexil_string_free(raw);
        }
    }
}

TEST(WexilStringz, SpecificShapes) {
    // The temporary std::string lives until the end of the full expression, so its data is valid
    // for the whole call.
    Str a(wexil_string_createz(std::string(1000, 'a').data(), 1000, 0));
    ASSERT_TRUE(a && is_z(a.get()));
    size_t z = wexil_string_get_len(a.get()) - 4;
    EXPECT_EQ(wexil_string_getz_cratio(a.get()), 1000.0 / double(z));

    // A null source stands for zeros, as for wexil_string_create.
    Str zeros(wexil_string_createz(nullptr, 5000, 0));
    ASSERT_TRUE(zeros && is_z(zeros.get()));
    EXPECT_TRUE(decompressed(zeros.get()) == std::string(5000, '\0'));

    // A refused flag yields null, so there is nothing to free in this loop, even though the text
    // itself is one that repeats heavily.
    for (unsigned bad : {WEXIL_STRING_MUTABLE, WEXIL_STRING_MUTABLE_FIXED, WEXIL_STRING_STATIC, 0x40u, 0x80u})
        EXPECT_EQ(wexil_string_createz("aaaaaaaaaaaaaaaaaaaa", 20, bad), nullptr) << bad;
    // The flag the constructor sets anyway is accepted.
    Str marked(wexil_string_createz(std::string(100, 'q').data(), 100, WEXIL_STRING_COMPRESS));
    ASSERT_TRUE(marked && is_z(marked.get()));
}

// Plain and compressed forms of a text, both holding its terminating NUL.
struct Forms {
    std::string text;
    Str plain, z;
    // Adding one to the size takes in the terminator that c_str() guarantees. The z form is not
    // necessarily compressed: a text as short as "a" may stay plain, so callers that depend on it
    // check is_z first.
    explicit Forms(std::string t) : text(std::move(t)) {
        plain.reset(wexil_string_create(text.c_str(), text.size() + 1, 0));
        z.reset(wexil_string_createz(text.c_str(), text.size() + 1, 0));
    }
};

TEST(WexilStringz, TableAgreesWithPlainTexts) {
    // Texts of lengths around the streaming threshold (the stored length
    // counts the NUL, so 65535 and 65536 land on 65536 and 65537), with
    // differences early, late and at the very end, and a NUL in the middle
    // after which nothing counts.
    std::vector<std::unique_ptr<Forms>> forms;
    for (size_t n : {size_t{1000}, size_t{65535}, size_t{65536}, size_t{140000}}) {
        std::string t = words(n);
        forms.push_back(std::make_unique<Forms>(t));
        std::string early = t, last = t, nul = t;
        // '~' sorts above every letter and space in the vocabulary, so the changed text compares
        // greater than the original at that position.
        early[10] = '~';
        last.back() = '~';
        // For n = 1000 the NUL lands at 500 and the tildes at 501 to 505. The length is unchanged,
        // but the text now compares as a 500-character prefix of the original, so a comparison
        // that ran past the NUL would give the opposite sign.
        nul[n / 2] = '\0';
        nul.replace(n / 2 + 1, 5, "~~~~~");
        forms.push_back(std::make_unique<Forms>(early));
        forms.push_back(std::make_unique<Forms>(last));
        forms.push_back(std::make_unique<Forms>(nul));
    }
    forms.push_back(std::make_unique<Forms>("a"));
    forms.push_back(std::make_unique<Forms>(std::string("b") + words(70000)));
    for (const auto &f : forms) {
        ASSERT_TRUE(f->z);
        // The one-letter text is exempt, since it is too short to be expected to compress.
        if (f->text.size() > 100) {
            ASSERT_TRUE(is_z(f->z.get())) << f->text.size();
        }
    }

    // The plain-only comparison is left out because these are called with compressed operands too.
    // It gets its own check after the loops.
    wexil_string_cmp_fn_t all[] = {wexil_string_cmp_shortz, wexil_string_cmp_alongz, wexil_string_cmp_blongz};
    for (const auto &fa : forms) {
        for (const auto &fb : forms) {
            // strcmp stops at the first NUL, which makes it the reference for texts with a NUL in
            // the middle as well.
            int want = sign(strcmp(fa->text.c_str(), fb->text.c_str()));
            // Bit 0 of kind selects the compressed form of a and bit 1 that of b, so 0 is plain
            // against plain and 3 is both compressed. The 18 texts, each also paired with itself,
            // give 324 pairs and 1296 operand combinations.
            for (int kind = 0; kind < 4; kind++) {
                const wexil_string *a = (kind & 1) ? fa->z.get() : fa->plain.get();
                const wexil_string *b = (kind & 2) ? fb->z.get() : fb->plain.get();
                SCOPED_TRACE(testing::Message() << fa->text.size() << " vs " << fb->text.size() << " kind "
                                                << kind << " index " << stringz_cmp_index(a, b));
                EXPECT_EQ(sign(wexil_string_cmp(a, b)), want);
                // Every entry gives the same answer, whichever operands it gets.
                for (auto fn : all) EXPECT_EQ(sign(fn(a, b)), want);
            }
        }
    }
    EXPECT_EQ(sign(wexil_string_cmp_unz(forms[0]->plain.get(), forms[1]->plain.get())),
              sign(strcmp(forms[0]->text.c_str(), forms[1]->text.c_str())));
}

TEST(WexilStringz, TwoLongCompressedTexts) {
    // Of two long compressed operands one is held whole; past 1 MiB it is
    // inflated into a buffer that grows as the text arrives.
    std::string t = words(1500000);
    std::string later = t, shorter = t.substr(0, t.size() - 10);
    // The difference sits one character before the end, so nearly the whole text has to be
    // inflated before the order is known. The shorter text is a pure prefix and differs only by
    // ending 10 characters early.
    later[t.size() - 2] = '~';
    Forms f(t), fl(later), fs(shorter);
    for (const Forms *x : {&f, &fl, &fs}) {
        for (const Forms *y : {&f, &fl, &fs}) {
            EXPECT_EQ(sign(wexil_string_cmp(x->z.get(), y->z.get())), sign(strcmp(x->text.c_str(), y->text.c_str())));
        }
    }
}

TEST(WexilStringz, IndexOfOperandPairs) {
    Forms small("a"), mid(words(1000)), big(std::string("b") + words(70000));
    // The bits, as the rows use them: 1 and 2 mean a or b is compressed, 4 and 8 mean a or b is
    // long, and 16 means a is not longer than b. Equal operands set 16 too. A long compressed a
    // against a short plain b gives 1 | 4 = 5, the alongz entry.
    struct {
        const wexil_string *a, *b;
        unsigned idx;
        wexil_string_cmp_fn_t fn;
    } cases[] = {
        {small.plain.get(), big.plain.get(), 8 | 16, wexil_string_cmp_unz},
        {big.z.get(), small.plain.get(), 1 | 4, wexil_string_cmp_alongz},
        {small.plain.get(), big.z.get(), 2 | 8 | 16, wexil_string_cmp_blongz},
        {mid.z.get(), mid.plain.get(), 1 | 16, wexil_string_cmp_shortz},
        {big.z.get(), big.z.get(), 1 | 2 | 4 | 8 | 16, wexil_string_cmp_blongz},
        {big.z.get(), mid.z.get(), 1 | 2 | 4, wexil_string_cmp_alongz},
        // A long operand that is not compressed is not streamed.
        {big.plain.get(), mid.z.get(), 2 | 4, wexil_string_cmp_shortz},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringz_cmp_index(c.a, c.b), c.idx);
        EXPECT_TRUE(wexil_string_cmp_fn[c.idx] == c.fn) << c.idx;
    }
    EXPECT_GT(wexil_string_cmp(big.z.get(), small.plain.get()), 0);
    EXPECT_LT(wexil_string_cmp(small.plain.get(), big.z.get()), 0);
}

// The published table, entry by entry: u = unz, s = shortz, a = alongz,
// b = blongz.
TEST(WexilStringz, TableEntries) {
    // Each group of four covers the two compression bits, and the group number is the index
    // divided by 4. The first entry of a group is always u because neither operand is compressed
    // there. Entries 15 and 31 both have two long compressed operands and differ only in bit 16,
    // which turns a into b.
    const char want[] = "usss" "uasa" "usbb" "uaba" "usss" "uasa" "usbb" "uabb";
    // 32 entries and the literal's own NUL.
    static_assert(sizeof want == 33);
    for (unsigned i = 0; i < 32; i++) {
        wexil_string_cmp_fn_t fn = want[i] == 'u'   ? wexil_string_cmp_unz
                                   : want[i] == 's' ? wexil_string_cmp_shortz
                                   : want[i] == 'a' ? wexil_string_cmp_alongz
                                                    : wexil_string_cmp_blongz;
        EXPECT_TRUE(wexil_string_cmp_fn[i] == fn) << "entry " << i << " should be " << want[i];
    }
}

TEST(WexilStringz, EndsWithAgreesWithPlain) {
    for (size_t n : {size_t{3000}, size_t{200000}}) {
        std::string t = words(n) + "omega";
        Str plain(wexil_string_create(t.data(), t.size(), 0));
        Str z(wexil_string_createz(t.data(), t.size(), 0));
        ASSERT_TRUE(is_z(z.get()));
        // The computed suffix is 70000 % 3005 = 885 bytes for the short text and the full 70000
        // bytes for the long one. "omeg" occurs near the end but not at it, and "x" + t is one
        // byte longer than the text, so neither can match.
        std::string suffixes[] = {"", "a", "omega", "mega", "omeg", "x", t.substr(t.size() - 70000 % t.size()),
                                  t, "x" + t};
        for (const auto &suf : suffixes) {
            EXPECT_EQ(wexil_string_endswith(z.get(), suf.c_str()), wexil_string_endswith(plain.get(), suf.c_str()))
                << n << " suffix of " << suf.size();
        }
    }
}

TEST(WexilStringz, DamagedContent) {
    // The explicit NUL becomes part of the stored content, so an intact form decompresses to a
    // terminated text.
    std::string text = words(3000) + std::string(1, '\0');
    std::string long_text = words(150000) + std::string(1, '\0');
    Str good(wexil_string_createz(text.data(), text.size(), 0));
    Str good_long(wexil_string_createz(long_text.data(), long_text.size(), 0));
    ASSERT_TRUE(is_z(good.get()) && is_z(good_long.get()));
    std::string form = stored(good.get()), long_form = stored(good_long.get());

    // Takes the form by value, so each row gets its own copy with the first four bytes replaced.
    // The content must be at least 4 bytes long.
    auto with_u = [](std::string f, uint32_t u) {
        store_le32(f.data(), u);
        return f;
    };
    // The table keeps c_str() pointers into this and the other texts, so they must outlive it and
    // stay unmodified.
    std::string first10 = text.substr(0, 10);
    struct {
        const char *what;
        std::string content;
        // Text the comparison must read, when it is defined by the damage.
        const char *reads_as;
    } cases[] = {
        {"not a stream", "\x10\x00\x00\x00not really deflate at all", nullptr},
        {"shorter than its header", "ab", ""},
        {"header only", with_u("xxxx", 50), ""},
        {"stream cut in half", form.substr(0, form.size() / 2), nullptr},
        {"long stream cut", long_form.substr(0, long_form.size() / 3), nullptr},
        {"U says less", with_u(form, 10), first10.c_str()},
        {"U says more", with_u(form, uint32_t(text.size() + 100)), text.c_str()},
        {"U beyond any inflation", with_u(form, 0xFFFFFFFFu), text.c_str()},
        {"long U says more", with_u(long_form, 0xFFFFFFFFu), long_text.c_str()},
        {"flipped bytes", [&] {
             std::string f = form;
             // Starting at 8 leaves the length and the first four stream bytes as they were, so
             // the damage is met only once inflation is under way. XOR with a nonzero value
             // changes every byte it touches.
             for (size_t i = 8; i < f.size(); i += 7) f[i] = static_cast<char>(f[i] ^ 0x5A);
             return f;
         }(),
         nullptr},
    };

    Str probe_short(wexil_string_createf("%s", "alpha beta"));
    Str probe_long(wexil_string_createz(long_text.data(), long_text.size(), 0));
    struct {
        const wexil_string *s;
        const char *text;
    } probes[] = {{probe_short.get(), "alpha beta"}, {probe_long.get(), long_text.c_str()}, {good.get(), text.c_str()}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExactZ bad(c.content);
        wexil_string *s = bad.rec();
        size_t ulen = wexil_string_getz_ulen(s);
        // Content too short to hold the length reports 0. Otherwise the recorded value is returned
        // as it stands, however implausible.
        EXPECT_EQ(ulen, c.content.size() < 4 ? 0u : load_le32(c.content.data()));
        // With only the 4-byte header present the stream length is zero, and the ratio must still
        // not become an infinity or NaN.
        EXPECT_TRUE(std::isfinite(wexil_string_getz_cratio(s)));
        // Larger recorded lengths are skipped because the caller has to supply the buffer, and
        // 0xFFFFFFFF would need almost 4 GiB. The extra byte keeps the buffer non-empty when the
        // length is 0.
        if (ulen <= (1u << 20)) {
            std::vector<char> out(ulen + 1);
            EXPECT_EQ(wexil_string_decompress(s, out.data()), WEXIL_EINVAL);
        }
        for (const auto &probe : probes) {
            // A comparison has no way to report damage, so it must still produce an order, and
            // swapping the operands must reverse it.
            int ab = wexil_string_cmp(s, probe.s), ba = wexil_string_cmp(probe.s, s);
            EXPECT_EQ(sign(ab), -sign(ba));
            EXPECT_EQ(sign(wexil_string_cmp_shortz(s, probe.s)), sign(ab)) << "short and streamed read alike";
            // Rows without a defined text are held only to the consistency checks above.
            if (c.reads_as) {
                EXPECT_EQ(sign(ab), sign(strcmp(c.reads_as, probe.text)));
            }
        }
        // The results are ignored. The calls are made for their reads, which must stay inside the
        // exactly sized block.
        wexil_string_endswith(s, "mu ");
        wexil_string_endswith(s, "");
        wexil_string_free(s);
    }
}

TEST(WexilStringz, ThreadWithoutCodecStops) {
    // The statement runs in a child process, so the expected abort does not end the test run. A
    // new thread starts without a compressor and decompressor of its own, and creating a
    // compressed string there must stop with the message given as the pattern.
    EXPECT_DEATH(
        {
            std::thread t([] { wexil_string_createz("aaaaaaaaaaaaaaaa", 16, 0); });
            t.join();
        },
        "compressor && decompressor");
}

} // namespace
