// The string object through its public interface: header word and parity,
// constructors and their refusals, changes by kind, CRC upkeep, conversions,
// comparison and the stream reader.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "util/crc32c.hpp"
#include "mem/finalizer.hpp"
#include "text/string.hpp"

namespace {

// The deleter goes through wexil_string_free, which leaves a frozen string in place, so a Str must
// not hold a string that is still frozen when it goes out of scope, or the record leaks.
struct StringFree {
    void operator()(wexil_string *s) const { wexil_string_free(s); }
};
using Str = std::unique_ptr<wexil_string, StringFree>;

// Copies by length, not up to a NUL, so zero padding and the counted NUL of a createf string take
// part in the comparisons.
std::string content(const wexil_string *s) {
    size_t n;
    const char *p = wexil_string_to_str(s, &n);
    return std::string(p, n);
}

// The length from to_buf counts the four CRC bytes and the one from to_str does not. That test
// comes first so that load_le32 reads behind the content only when a CRC is there. The direct
// crc32c comparison is needed as well, because verify answers 1 for compressed strings whatever
// their CRC.
bool crc_matches_content(const wexil_string *s) {
    size_t n, nb;
    const char *p = wexil_string_to_str(s, &n);
    wexil_string_to_buf(s, &nb);
    return nb == n + 4 && load_le32(p + n) == crc32c(0, p, n) && wexil_string_verify_crc(s) == 1;
}

TEST(WexilString, CrcStringLayoutAndVerify) {
    Str s(wexil_string_create("abc", 3, WEXIL_STRING_CRC));
    ASSERT_TRUE(s);
    EXPECT_EQ(wexil_string_get_len(s.get()), 3u);
    size_t n;
    const char *buf = wexil_string_to_buf(s.get(), &n);
    // Three content bytes and four CRC bytes.
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(buf, reinterpret_cast<const char *>(s.get()) + 8) << "inline content right after the header";
    uint32_t want = crc32c(0, "abc", 3);
    // The CRC is stored low byte first: byte i is want shifted right by 8 * i bits.
    for (int i = 0; i < 4; i++) EXPECT_EQ(static_cast<uint8_t>(buf[3 + i]), (want >> (8 * i)) & 0xFF);
    EXPECT_EQ(wexil_string_get_crc(s.get()), want);
    EXPECT_EQ(wexil_string_verify_crc(s.get()), 1);

    // Inline content is not writable through the API, but a damaged byte is
    // what verification is for.
    const_cast<char *>(buf)[1] = 'X';
    // The stored CRC is still that of "abc" while the content now reads "aXc". set_crc stores the
    // value it is given, so verification passes again once that value fits the damaged bytes.
    EXPECT_EQ(wexil_string_verify_crc(s.get()), 0);
    wexil_string_set_crc(s.get(), crc32c(0, "aXc", 3));
    EXPECT_EQ(wexil_string_verify_crc(s.get()), 1);
}

TEST(WexilString, HeaderWordAndParity) {
    // The lengths alternate in parity: 0, 3 and 255 have 0, 2 and 8 set bits (parity 0), while 1,
    // 7 and 256 have 1, 3 and 1 (parity 1).
    struct {
        size_t len;
        unsigned flags;
    } cases[] = {{0, 0}, {1, WEXIL_STRING_CRC}, {3, WEXIL_STRING_MUTABLE}, {7, WEXIL_STRING_MUTABLE_FIXED},
                 {255, WEXIL_STRING_FREEZE}, {256, WEXIL_STRING_COMPRESS | WEXIL_STRING_CRC}};
    for (const auto &c : cases) {
        Str s(wexil_string_create(nullptr, c.len, c.flags));
        ASSERT_TRUE(s) << c.len;
        uint64_t h = s->hdr;
        EXPECT_EQ(h & WEXIL_STRING_LEN_MASK, c.len);
        EXPECT_EQ((h >> WEXIL_STRING_FLAGS_SHIFT) & WEXIL_STRING_FLAGS_MASK, c.flags);
        unsigned parity = __builtin_popcountll(c.len) & 1;
        // There is no mask here, so the test also fails if a bit above the parity bit is set.
        EXPECT_EQ(h >> WEXIL_STRING_PARITY_SHIFT, parity) << c.len;
        EXPECT_EQ(wexil_string_get_flags(s.get()), c.flags | (parity ? WEXIL_STRING_PARITY : 0u));
        // The flags start at bit 56 of the header. The freeze bit has to go before the Str ends,
        // or wexil_string_free would keep the record.
        if (c.flags & WEXIL_STRING_FREEZE) s->hdr &= ~(uint64_t{WEXIL_STRING_FREEZE} << 56);
    }
    // Freezing and marking compressed leave the length and its parity alone.
    Str s(wexil_string_create("abcdefg", 7, 0));
    // Length 7 has three set bits, so the parity bit is set here and a change that lost it would
    // show in the comparison of the whole word.
    uint64_t before = s->hdr;
    wexil_string_set_compress(s.get());
    EXPECT_EQ(s->hdr, before | (uint64_t{WEXIL_STRING_COMPRESS} << 56));
    EXPECT_EQ(wexil_string_get_len(s.get()), 7u);
}

TEST(WexilStringDeathTest, ParityMismatchStopsEveryReader) {
    Str s(wexil_string_create("hello", 5, WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE));
    Str other(wexil_string_createf("x"));
    // 5 is binary 101 with two set bits, parity 0. Flipping the lowest bit gives 100 with one set
    // bit, parity 1, while the stored parity bit stays 0.
    s->hdr ^= 1; // length 4 with the parity of 5
    size_t n;
    long long ll;
    // EXPECT_DEATH runs its statement in a child process, so s keeps its damaged header here for
    // the checks that follow.
    EXPECT_DEATH(wexil_string_get_len(s.get()), "parity mismatch");
    EXPECT_DEATH(wexil_string_to_buf(s.get(), &n), "parity mismatch");
    EXPECT_DEATH(wexil_string_to_mstr(s.get(), &n), "parity mismatch");
    EXPECT_DEATH(wexil_string_to_ll(s.get(), &ll), "parity mismatch");
    EXPECT_DEATH(wexil_string_verify_crc(s.get()), "parity mismatch");
    // The damaged string is the second argument, so cmp has to check both of its strings and not
    // just the first.
    EXPECT_DEATH(wexil_string_cmp(other.get(), s.get()), "parity mismatch");
    EXPECT_DEATH(wexil_string_endswith(s.get(), "lo"), "parity mismatch");
    EXPECT_DEATH(wexil_string_dup(s.get(), 0), "parity mismatch");
    EXPECT_DEATH(wexil_string_append(s.get(), "!", 1), "parity mismatch");
    // Length and parity must agree again before the deleter of s runs.
    s->hdr ^= 1;
}

TEST(WexilString, CreateRefusals) {
    const unsigned M = WEXIL_STRING_MUTABLE, F = WEXIL_STRING_MUTABLE_FIXED;
    struct {
        unsigned flags;
        // Static is refused from a caller because only init sets it. The last entry gives a huge
        // length with a four-byte literal as source, so the refusal has to come before any content
        // is copied.
        size_t len;
    } refused[] = {
        {WEXIL_STRING_STATIC, 3}, {0x40, 3}, {0x80, 3}, {0x100, 3}, {WEXIL_STRING_FREEZE | M, 3},
        {M | F, 3}, {0, WEXIL_STRING_MAX_LEN + 1},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(wexil_string_create("abc", c.len, c.flags), nullptr) << std::hex << c.flags;
        EXPECT_EQ(wexil_string_create_crc("abc", c.len, c.flags, 1), nullptr) << std::hex << c.flags;
        // dup takes its length from the source string, so the entry with the oversized length has
        // no meaning for it.
        if (c.len == 3) {
            Str src(wexil_string_createf("x"));
            EXPECT_EQ(wexil_string_dup(src.get(), c.flags), nullptr) << std::hex << c.flags;
        }
    }
    // create accepts the compressed flag, while init below refuses it.
    Str z(wexil_string_create("zz", 2, WEXIL_STRING_COMPRESS));
    ASSERT_TRUE(z);
    EXPECT_EQ(wexil_string_get_flags(z.get()) & WEXIL_STRING_COMPRESS, WEXIL_STRING_COMPRESS);
}

TEST(WexilString, InitInCallerStorage) {
    const unsigned M = WEXIL_STRING_MUTABLE, F = WEXIL_STRING_MUTABLE_FIXED;
    // The record begins with a 64-bit header word, hence the alignment. The largest string built
    // here takes 8 header, 10 content and 4 CRC bytes, 22 of the 64.
    alignas(8) char storage[64];
    auto *s = reinterpret_cast<wexil_string *>(storage);

    // A null source is refused for a plain inline string, although create takes one and the fixed
    // kind below does too.
    struct {
        const void *src;
        size_t len;
        unsigned flags;
    } refused[] = {
        {nullptr, 3, 0}, {"abc", 3, WEXIL_STRING_COMPRESS}, {"abc", 3, 0x40}, {"abc", 3, 0x80},
        {"abc", 3, M | F}, {"abc", WEXIL_STRING_MAX_LEN + 1, M},
    };
    for (const auto &c : refused) {
        // The pattern is laid down anew for each case, so a write by one refused call can't hide
        // behind an earlier one.
        memset(storage, 0x5A, sizeof(storage));
        EXPECT_EQ(wexil_string_init(s, c.src, c.len, c.flags), WEXIL_EINVAL) << std::hex << c.flags;
        EXPECT_EQ(wexil_string_init_crc(s, c.src, c.len, 9, c.flags), WEXIL_EINVAL) << std::hex << c.flags;
        EXPECT_EQ(static_cast<uint8_t>(storage[0]), 0x5A) << "refused init leaves the storage alone";
    }

    // A fixed string without a source is zeros; its CRC is of the zeros.
    memset(storage, 0x5A, sizeof(storage));
    ASSERT_EQ(wexil_string_init(s, nullptr, 10, F | WEXIL_STRING_CRC), 0);
    EXPECT_EQ(content(s), std::string(10, '\0'));
    EXPECT_TRUE(crc_matches_content(s));
    // init adds the static flag by itself; the caller passed only the fixed and CRC flags.
    EXPECT_TRUE(wexil_string_get_flags(s) & WEXIL_STRING_STATIC);
    wexil_string_free(s); // inline and static: nothing to release
    EXPECT_EQ(content(s), std::string(10, '\0'));

    // init_crc keeps the caller's CRC; freeing a mutable record releases
    // only its buffer, and a second free neither frees it again nor touches
    // the caller's storage.
    ASSERT_EQ(wexil_string_init_crc(s, "hey", 3, 0xDEADBEEF, M), 0);
    // 0xDEADBEEF is not the CRC of "hey", so reading it back shows that init_crc stored it
    // unchecked, and verify answers 0.
    EXPECT_EQ(wexil_string_get_crc(s), 0xDEADBEEFu);
    EXPECT_EQ(wexil_string_verify_crc(s), 0);
    EXPECT_EQ(content(s), "hey");
    uint64_t hdr = s->hdr;
    wexil_string_free(s);
    EXPECT_EQ(s->hdr, hdr);
    EXPECT_EQ(s->p, nullptr);
    wexil_string_free(s);

    // A never-built (zero) record reads as an empty string without CRC.
    memset(storage, 0, sizeof(storage));
    // Starting from 99 shows that to_buf writes the length. An all-zero header passes the parity
    // check, as length 0 has parity 0.
    size_t n = 99;
    wexil_string_to_buf(s, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(wexil_string_get_crc(s), 0u);
    EXPECT_EQ(wexil_string_verify_crc(s), 0);
}

TEST(WexilString, FixedStringReplace) {
    Str s(wexil_string_create("0123456789", 10, WEXIL_STRING_MUTABLE_FIXED | WEXIL_STRING_CRC));
    // A fixed string keeps its length of 10 whatever is put in: two bytes are copied and the other
    // eight become zeros. The expected strings need an explicit length because their literals
    // contain NULs.
    ASSERT_EQ(wexil_string_replace(s.get(), "hi", 2), 0);
    EXPECT_EQ(wexil_string_get_len(s.get()), 10u);
    EXPECT_EQ(content(s.get()), std::string("hi\0\0\0\0\0\0\0\0", 10));
    EXPECT_TRUE(crc_matches_content(s.get())) << "CRC covers the padding too";

    EXPECT_EQ(wexil_string_replace(s.get(), "0123456789A", 11), WEXIL_EINVAL);
    EXPECT_EQ(content(s.get()), std::string("hi\0\0\0\0\0\0\0\0", 10)) << "refused replace changes nothing";

    // A caller CRC lands after the padding, at content + capacity.
    ASSERT_EQ(wexil_string_replace_crc(s.get(), "abcd", 4, 0x01020304), 0);
    size_t n;
    const char *p = wexil_string_to_buf(s.get(), &n);
    // Ten content bytes and four CRC bytes; the CRC stays at offset 10 although only four bytes
    // were given.
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(load_le32(p + 10), 0x01020304u);
    EXPECT_EQ(std::string(p, 10), std::string("abcd\0\0\0\0\0\0", 10));

    // A null source of length 0 clears the whole content.
    ASSERT_EQ(wexil_string_replace(s.get(), nullptr, 0), 0);
    EXPECT_EQ(content(s.get()), std::string(10, '\0'));
    // Both calls would change the length, which is set for good when a fixed string is built.
    EXPECT_EQ(wexil_string_truncate(s.get(), 3), WEXIL_ENOTSUP);
    EXPECT_EQ(wexil_string_append(s.get(), "x", 1), WEXIL_ENOTSUP);
}

TEST(WexilString, MutableStringChanges) {
    Str s(wexil_string_create("hello", 5, WEXIL_STRING_MUTABLE | WEXIL_STRING_CRC));
    ASSERT_TRUE(s);
    EXPECT_TRUE(crc_matches_content(s.get()));

    ASSERT_EQ(wexil_string_append(s.get(), " world", 6), 0);
    EXPECT_EQ(content(s.get()), "hello world");
    EXPECT_TRUE(crc_matches_content(s.get()));

    // Appending the string to itself survives the buffer moving.
    size_t n;
    // p points into the string's own buffer, so append has to find its source again if growing
    // moves that buffer. The length goes from 11 to 22, and p may be stale afterwards, which is
    // why it is fetched anew before the replace below.
    const char *p = wexil_string_to_str(s.get(), &n);
    ASSERT_EQ(wexil_string_append(s.get(), p, n), 0);
    EXPECT_EQ(content(s.get()), "hello worldhello world");
    EXPECT_TRUE(crc_matches_content(s.get()));

    // A null source appends zeros: 22 + 3 = 25. A length of 0 is accepted and changes nothing.
    ASSERT_EQ(wexil_string_append(s.get(), nullptr, 3), 0);
    EXPECT_EQ(content(s.get()), std::string("hello worldhello world\0\0\0", 25));
    EXPECT_EQ(wexil_string_append(s.get(), "x", 0), 0);
    EXPECT_EQ(wexil_string_get_len(s.get()), 25u);

    // truncate only shortens, so the present length is refused just like a greater one.
    EXPECT_EQ(wexil_string_truncate(s.get(), 25), WEXIL_EINVAL);
    EXPECT_EQ(wexil_string_truncate(s.get(), 26), WEXIL_EINVAL);
    ASSERT_EQ(wexil_string_truncate(s.get(), 5), 0);
    EXPECT_EQ(content(s.get()), "hello");
    EXPECT_TRUE(crc_matches_content(s.get()));

    // Replace with a piece of itself, with more, and down to nothing.
    p = wexil_string_to_str(s.get(), &n);
    // Source and destination overlap in the same buffer: three bytes from offset 1 of "hello" move
    // to the front and give "ell".
    ASSERT_EQ(wexil_string_replace(s.get(), p + 1, 3), 0);
    EXPECT_EQ(content(s.get()), "ell");
    ASSERT_EQ(wexil_string_replace(s.get(), "a longer replacement", 20), 0);
    EXPECT_EQ(content(s.get()), "a longer replacement");
    EXPECT_TRUE(crc_matches_content(s.get()));
    // The caller's 77 is kept as it is, even for empty content. The next append computes the CRC
    // over the whole content, so a caller's value lasts only until the next change.
    ASSERT_EQ(wexil_string_replace_crc(s.get(), "", 0, 77), 0);
    EXPECT_EQ(wexil_string_get_len(s.get()), 0u);
    EXPECT_EQ(wexil_string_get_crc(s.get()), 77u);
    ASSERT_EQ(wexil_string_append(s.get(), "z", 1), 0);
    EXPECT_EQ(content(s.get()), "z");
    EXPECT_TRUE(crc_matches_content(s.get()));
}

TEST(WexilString, OperationsTheKindDoesNotAllow) {
    Str inl(wexil_string_create("abc", 3, 0));
    Str mut(wexil_string_create("abc", 3, WEXIL_STRING_MUTABLE));
    EXPECT_EQ(wexil_string_truncate(inl.get(), 1), WEXIL_ENOTSUP);
    // The kind is checked before the length: an inline string refuses even an empty append, which
    // a mutable one accepts.
    EXPECT_EQ(wexil_string_append(inl.get(), "x", 0), WEXIL_ENOTSUP);
    EXPECT_EQ(wexil_string_replace(inl.get(), "x", 1), WEXIL_ENOTSUP);
    EXPECT_EQ(wexil_string_replace_crc(mut.get(), "x", 1, 5), WEXIL_ENOTSUP) << "no CRC flag";
    // The kind allows truncation here, so the answer is about the length, which would not get
    // shorter.
    EXPECT_EQ(wexil_string_truncate(mut.get(), 3), WEXIL_EINVAL);
    EXPECT_EQ(content(mut.get()), "abc");

    // Without a CRC flag the CRC accessors do nothing.
    wexil_string_set_crc(mut.get(), 123);
    // Without the flag there are no CRC bytes behind the content to write or read. The 0 returned
    // looks like a stored CRC of 0, so only the flags tell the two apart.
    EXPECT_EQ(wexil_string_get_crc(mut.get()), 0u);
    EXPECT_EQ(wexil_string_verify_crc(mut.get()), 0);
}

TEST(WexilString, WritableContentOnlyForMutableKinds) {
    Str inl(wexil_string_create("abc", 3, 0));
    Str mut(wexil_string_create("abc", 3, WEXIL_STRING_MUTABLE));
    Str fix(wexil_string_create("abc", 3, WEXIL_STRING_MUTABLE_FIXED));
    // The 9 shows that a refusal sets the length to 0 as well as returning null, also for a null
    // string.
    size_t n = 9;
    EXPECT_EQ(wexil_string_to_mstr(inl.get(), &n), nullptr);
    EXPECT_EQ(n, 0u);
    n = 9;
    EXPECT_EQ(wexil_string_to_mstr(nullptr, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // A mutable string keeps its content in a separate buffer at p, while a fixed one has it in
    // the record, right after the 8-byte header.
    EXPECT_EQ(wexil_string_to_mstr(mut.get(), &n), mut->p);
    EXPECT_EQ(n, 3u);
    char *w = wexil_string_to_mstr(fix.get(), &n);
    EXPECT_EQ(w, reinterpret_cast<char *>(fix.get()) + 8);
    w[0] = 'X';
    EXPECT_EQ(content(fix.get()), "Xbc");
}

TEST(WexilString, FreezeCreatefAndDup) {
    EXPECT_EQ(wexil_string_create("a", 1, WEXIL_STRING_FREEZE | WEXIL_STRING_MUTABLE), nullptr);
    // A plain pointer, not a Str, because the deleter would not release a frozen string. The
    // content is inline, so the single wexil_free below releases all of it.
    wexil_string *frozen = wexil_string_create("keep", 4, 0);
    wexil_string_freeze(frozen);
    wexil_string_free(frozen);
    EXPECT_EQ(content(frozen), "keep") << "a frozen string survives free";
    wexil_free(frozen);

    Str f(wexil_string_createf("%d", 42));
    EXPECT_EQ(wexil_string_get_len(f.get()), 3u) << "the NUL is counted";
    EXPECT_EQ(content(f.get()), std::string("42\0", 3));
    long long v = 0;
    EXPECT_EQ(wexil_string_to_ll(f.get(), &v), 0);
    EXPECT_EQ(v, 42);

    // 302 characters and the counted NUL have to come back whole.
    std::string big(300, 'q');
    Str g(wexil_string_createf("<%s>", big.c_str()));
    EXPECT_EQ(content(g.get()), "<" + big + ">" + std::string(1, '\0'));

    // dup copies the content, not the CRC, and recomputes one when asked.
    Str src(wexil_string_create_crc("payload", 7, 0, 0xAAAAAAAA));
    Str plain(wexil_string_dup(src.get(), 0));
    size_t n;
    wexil_string_to_buf(plain.get(), &n);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(content(plain.get()), "payload");
    Str withcrc(wexil_string_dup(src.get(), WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE));
    EXPECT_TRUE(crc_matches_content(withcrc.get()));
    // The flags passed to dup decide the kind of the copy: an inline source gives a mutable string
    // with its own buffer.
    EXPECT_NE(withcrc->p, nullptr);
}

TEST(WexilString, NumericConversions) {
    struct {
        const char *text;
        int rc;
        long long ll;
    } ints[] = {
        {"42", 0, 42},
        {"-17 apples", 0, -17},
        {"  +8", 0, 8},
        {"99999999999999999999", WEXIL_ERANGE, LLONG_MAX},
        {"-99999999999999999999", WEXIL_ERANGE, LLONG_MIN},
        {"abc", WEXIL_EINVAL, 0},
        {"", WEXIL_EINVAL, 0},
    };
    for (const auto &c : ints) {
        Str s(wexil_string_createf("%s", c.text));
        long long v = -1;
        EXPECT_EQ(wexil_string_to_ll(s.get(), &v), c.rc) << c.text;
        EXPECT_EQ(v, c.ll) << c.text;
    }
    unsigned long long u = 0;
    // The temporary Str lives until the end of the full expression, so the pointer from get() is
    // valid during the call. The second number is one more than ULLONG_MAX.
    EXPECT_EQ(wexil_string_to_ull(Str(wexil_string_createf("18446744073709551615")).get(), &u), 0);
    EXPECT_EQ(u, ULLONG_MAX);
    EXPECT_EQ(wexil_string_to_ull(Str(wexil_string_createf("18446744073709551616")).get(), &u), WEXIL_ERANGE);

    double d = 0;
    float f = 0;
    long double ld = 0;
    // Reading stops at the x: 3.25e2 is 325.
    EXPECT_EQ(wexil_string_to_double(Str(wexil_string_createf("3.25e2x")).get(), &d), 0);
    EXPECT_EQ(d, 325.0);
    EXPECT_EQ(wexil_string_to_double(Str(wexil_string_createf("1e999")).get(), &d), WEXIL_ERANGE);
    EXPECT_TRUE(std::isinf(d));
    EXPECT_EQ(wexil_string_to_float(Str(wexil_string_createf("0.5")).get(), &f), 0);
    EXPECT_EQ(f, 0.5f);
    // 1e100 fits a double but not a float, so the range is that of the target type.
    EXPECT_EQ(wexil_string_to_float(Str(wexil_string_createf("1e100")).get(), &f), WEXIL_ERANGE);
    EXPECT_EQ(wexil_string_to_ldouble(Str(wexil_string_createf("-2.5")).get(), &ld), 0);
    EXPECT_EQ(ld, -2.5L);
    EXPECT_EQ(wexil_string_to_double(Str(wexil_string_createf("nope")).get(), &d), WEXIL_EINVAL);
}

// An unterminated number is read up to len only: neither the CRC bytes behind
// it nor anything past the allocation take part.
TEST(WexilString, ConversionsStopAtTheContentEnd) {
    // The CRC is stored low byte first, so these four bytes lie right behind "12" as "3456", and a
    // reader that ran on would return 123456.
    uint32_t digits = '3' | ('4' << 8) | ('5' << 16) | ('6' << 24);
    Str s(wexil_string_create_crc("12", 2, 0, digits));
    long long v = 0;
    EXPECT_EQ(wexil_string_to_ll(s.get(), &v), 0);
    EXPECT_EQ(v, 12);

    std::string many(200, '7');
    Str big(wexil_string_create(many.data(), many.size(), WEXIL_STRING_MUTABLE));
    double d = 0;
    EXPECT_EQ(wexil_string_to_double(big.get(), &d), 0);
    // 200 sevens are about 7.8e199, within the range of a double; a conversion that dropped digits
    // would come out far below. The same text overflows a long long.
    EXPECT_GT(d, 7e199);
    EXPECT_EQ(wexil_string_to_ll(big.get(), &v), WEXIL_ERANGE);
}

TEST(WexilString, CompareUpToNulOrEnd) {
    struct {
        std::string a, b;
        int sign;
    } cases[] = {
        {"abc", "abd", -1},
        {"abc", "abc", 0},
        {"ab", "abc", -1},
        {"", "", 0},
        {"", "a", -1},
        {std::string("a\0x", 3), std::string("a\0y", 3), 0},
        {std::string("ab\0", 3), "ab", 0},
        {"\x80", "a", 1},
    };
    // Only the sign of a comparison matters, so results are reduced to -1, 0 or 1.
    auto sign = [](int r) { return (r > 0) - (r < 0); };
    for (const auto &c : cases) {
        // Unterminated mutable contents and NUL-terminated createf strings alike.
        Str a(wexil_string_create(c.a.data(), c.a.size(), WEXIL_STRING_MUTABLE));
        // One side has a CRC behind its content, which must not be taken for more text.
        Str b(wexil_string_create(c.b.data(), c.b.size(), WEXIL_STRING_MUTABLE | WEXIL_STRING_CRC));
        EXPECT_EQ(sign(wexil_string_cmp(a.get(), b.get())), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(wexil_string_cmp(b.get(), a.get())), -c.sign) << c.b << " vs " << c.a;
        Str fa(wexil_string_createf("%s", c.a.c_str())), fb(wexil_string_createf("%s", c.b.c_str()));
        // "%s" stops at the first NUL of the case text, so the expected sign comes from strcmp on
        // the same C strings.
        EXPECT_EQ(sign(wexil_string_cmp(fa.get(), fb.get())), sign(strcmp(c.a.c_str(), c.b.c_str())));
    }
}

TEST(WexilString, EndsWith) {
    // The suffix has to be matched against the end of the content, not of the buffer with its CRC.
    // "xreport.pdf" is one byte longer than the content, so it can't match.
    Str s(wexil_string_create("report.pdf", 10, WEXIL_STRING_CRC));
    struct {
        const char *suffix;
        int want;
    } cases[] = {{".pdf", 1}, {"report.pdf", 1}, {"", 1}, {"pdf ", 0}, {"xreport.pdf", 0}, {".PDF", 0}};
    for (const auto &c : cases) EXPECT_EQ(wexil_string_endswith(s.get(), c.suffix), c.want) << c.suffix;
}

TEST(WexilString, CompressedCrcIsTakenOnTrust) {
    // 0 is not the CRC of these bytes, yet verify answers 1, so for a compressed string its answer
    // says nothing about the content.
    Str s(wexil_string_create_crc("not really deflate", 18, WEXIL_STRING_COMPRESS, 0));
    EXPECT_EQ(wexil_string_verify_crc(s.get()), 1);
}

TEST(WexilString, AutoFinalizeReleasesStrings) {
    finalizer fin;
    finalizer_init(&fin);
    // The finalizer takes over both strings, so they are not held in a Str, which would free them
    // a second time.
    wexil_string *a = wexil_string_create("a", 1, WEXIL_STRING_MUTABLE | WEXIL_STRING_CRC);
    wexil_string *b = wexil_string_createf("b%d", 2);
    wexil_string_auto_finalize(&fin, a);
    wexil_string_auto_finalize(&fin, b);
    finalizer_run(&fin); // the sanitizer build reports a leak if either stays
    EXPECT_EQ(fin.head, nullptr);
}

class WexilStringFread : public ::testing::Test {
  protected:
    void SetUp() override {
        f = tmpfile();
        ASSERT_NE(f, nullptr);
    }
    void TearDown() override { fclose(f); }
    void fill(size_t n) {
        data.resize(n);
        // The pattern repeats every 23 bytes, which divides no power of two, so a block of such a
        // size that is lost or read twice shifts the letters and shows.
        for (size_t i = 0; i < n; i++) data[i] = static_cast<char>('a' + i % 23);
        fwrite(data.data(), 1, n, f);
        // Besides going back to the start, the rewind is needed because C requires repositioning
        // between writing and reading the same stream.
        rewind(f);
    }
    FILE *f = nullptr;
    std::string data;
};

TEST_F(WexilStringFread, ReadsAtMostSizeAndCountsWhatArrived) {
    fill(100);
    // The result is as long as the bytes that arrived, not the size asked for: both 1000 and 1 <<
    // 40 give 100.
    struct {
        size_t size;
        unsigned flags;
        size_t want;
    } cases[] = {
        {50, WEXIL_STRING_CRC, 50},
        {0, WEXIL_STRING_CRC, 0},
        {1000, WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE | 0x40, 100},
        {size_t{1} << 40, 0, 100}, // a size from a damaged length field
    };
    for (const auto &c : cases) {
        rewind(f);
        Str s(wexil_string_fread(f, c.size, c.flags));
        ASSERT_TRUE(s) << c.size;
        EXPECT_EQ(content(s.get()), data.substr(0, c.want));
        // The mask leaves out the parity bit, which varies with the length: 50 has three set bits,
        // so its parity is 1. Unlike create, fread drops the mutable flag and 0x40 instead of
        // refusing them.
        EXPECT_EQ(wexil_string_get_flags(s.get()) & 0x7F, c.flags & WEXIL_STRING_CRC) << "only CRC is kept";
        if (c.flags & WEXIL_STRING_CRC) {
            EXPECT_TRUE(crc_matches_content(s.get()));
        }
    }
    EXPECT_EQ(wexil_string_fread(f, WEXIL_STRING_MAX_LEN + 1, 0), nullptr);
}

TEST_F(WexilStringFread, GrowsAcrossChunks) {
    // 2.5 MiB and 17 bytes, so the data ends in the middle of a block. The sizes asked for are the
    // exact length, one byte more, 3 MiB (past the end) and 2 MiB (short of it).
    fill((5u << 20) / 2 + 17);
    for (size_t size : {data.size(), data.size() + 1, size_t{3} << 20, size_t{2} << 20}) {
        rewind(f);
        Str s(wexil_string_fread(f, size, WEXIL_STRING_CRC | WEXIL_STRING_COMPRESS));
        ASSERT_TRUE(s);
        EXPECT_EQ(wexil_string_get_len(s.get()), wexil_min(size, data.size()));
        // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of text.
        EXPECT_TRUE(content(s.get()) == data.substr(0, wexil_min(size, data.size())));
        // The string is marked compressed, so verify alone would pass; the helper's own crc32c is
        // what tests the CRC here.
        EXPECT_TRUE(crc_matches_content(s.get())) << "CRC over the bytes read";
        EXPECT_TRUE(wexil_string_get_flags(s.get()) & WEXIL_STRING_COMPRESS);
    }
}

} // namespace
