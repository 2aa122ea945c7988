// Codec layer: one-shot and streaming round trips, streaming comparison, and
// damaged input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/common.hpp"
#include "deflate/deflate.hpp"
#include "sweep.hpp"

namespace {

// The library does this at load; the test binary may run before that is wired.
const bool codec_memory_routed = (libdeflate_layer_init(), true);

// Returns the same bytes for the same arguments, so failures can be repeated. The seed must not be
// 0, because the shift and xor steps would then yield 0 forever.
std::vector<unsigned char> make_data(size_t n, int kind, uint64_t seed = 0x9e3779b97f4a7c15ull) {
    std::vector<unsigned char> v(n);
    uint64_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        switch (kind) {
        case 0: v[i] = static_cast<unsigned char>(x); break;            // random
        // The phrase is 20 characters long, so i % 20 stays short of the terminating null and byte
        // 20 is 't' again.
        case 1: v[i] = "the quick brown fox "[i % 20]; break;            // repetitive
        // The low byte of x is below 16 in 16 of 256 cases, so about one byte in sixteen comes
        // from the next byte of x and the rest are 'a'.
        default: v[i] = (x & 0xff) < 16 ? static_cast<unsigned char>(x >> 8) : 'a'; // mostly one byte
        }
    }
    return v;
}

// Owns one compressor and one decompressor, reused for all calls of a test. Do not copy it: both
// copies would free the same pair.
struct Codec {
    libdeflate_compressor *c = libdeflate_alloc_compressor(1);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    ~Codec() {
        libdeflate_free_compressor(c);
        libdeflate_free_decompressor(d);
    }
    std::vector<unsigned char> compress(const std::vector<unsigned char> &in) {
        std::vector<unsigned char> out(libdeflate_compress_bound(c, in.size()));
        // The buffer has libdeflate's worst-case size, so a result of 0, which means the output
        // did not fit, is a failure. Trimming to n makes size() the exact stream length, on which
        // the truncation and trailing-byte checks depend.
        size_t n = libdeflate_compress(c, in.data(), in.size(), out.data(), out.size());
        EXPECT_GT(n, 0u);
        out.resize(n);
        return out;
    }
};

// What the streaming callback gathers. window must be set to the current buffer size before each
// streaming call, and bounds_ok stays false once a piece has broken the rule.
struct Collect {
    std::string out;
    size_t window = 0;
    size_t stop_after = SIZE_MAX;
    bool bounds_ok = true;
};

int cb_collect(void *vctx, const char *buf, size_t off, size_t len) {
    auto *ctx = static_cast<Collect *>(vctx);
    // A piece must not be empty and must lie within the window: with a window of 7, offset 5 and
    // length 3 would fail.
    if (len == 0 || off + len > ctx->window) ctx->bounds_ok = false;
    ctx->out.append(buf + off, len);
    // A non-zero return ends the stream, and the caller finds that value in its result. The
    // default stop_after is SIZE_MAX, so ordinary runs do not stop.
    return ctx->out.size() >= ctx->stop_after ? 42 : 0;
}

// Streams `in` through a state of `window` bytes, growing it when asked.
libdeflate_result stream_all(libdeflate_decompressor *d, libdeflate_block_state *st, const void *in,
                             size_t len, Collect *ctx, int *result) {
    for (;;) {
        // Read again on every round because growing changes buf_size. ctx is not cleared between
        // rounds: a call after growth has to continue where the last one stopped. If growing is
        // refused, the caller gets LIBDEFLATE_INSUFFICIENT_SPACE.
        ctx->window = st->buf_size;
        libdeflate_result rc = libdeflate_decompress_stream(d, st, in, len, cb_collect, ctx, result);
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || !libdeflate_block_state_growbuf(st)) return rc;
    }
}

// Comparison functions promise only the sign of their result, so both sides are reduced to -1, 0
// or 1.
int sign(int v) { return (v > 0) - (v < 0); }

int ref_cmp(const std::string &a, const std::string &b) {
    int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c) return sign(c);
    // When the common part is equal the shorter string sorts first: "ab" against "abc" gives -1.
    return a.size() < b.size() ? -1 : a.size() > b.size();
}

} // namespace

TEST(Deflate, RoundTripsOneShotAndStreaming) {
    ASSERT_TRUE(codec_memory_routed);
    Codec codec;
    // 65535, 65536 and 65537 straddle the largest window, and the last size, 3145735, is no
    // multiple of any window above 1.
    const size_t sizes[] = {0, 1, 100, 65535, 65536, 65537, 1 << 20, (3 << 20) + 7};
    const size_t windows[] = {1, 7, 4096, 65536};
    for (size_t n : sizes) {
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE(testing::Message() << "size " << n << " kind " << kind);
            auto in = make_data(n, kind);
            auto z = codec.compress(in);

            if (n == 0) in.reserve(1); // keep data() usable for the comparisons below
            // One byte more than the data, so the request for n + 1 bytes below has room and can
            // only fail for lack of data.
            std::vector<unsigned char> out(n + 1);
            ASSERT_EQ(libdeflate_decompress(codec.d, z.data(), z.size(), out.data(), n, nullptr), 0);
            ASSERT_EQ(memcmp(out.data(), in.data(), n), 0);
            // An exact-size request refuses data that inflates to a different length.
            if (n) {
                // Left out for n = 0, where n - 1 would wrap around to the largest size_t.
                EXPECT_NE(libdeflate_decompress(codec.d, z.data(), z.size(), out.data(), n - 1, nullptr), 0);
            }
            EXPECT_NE(libdeflate_decompress(codec.d, z.data(), z.size(), out.data(), n + 1, nullptr), 0);

            // Whatever follows the stream is left alone and not counted.
            auto tail = z;
            tail.insert(tail.end(), {0xde, 0xad, 0xbe, 0xef});
            size_t used = 0;
            ASSERT_EQ(libdeflate_decompress_ex(codec.d, tail.data(), tail.size(), out.data(), n, &used, nullptr), 0);
            // Must be the length of the stream alone, four less than tail.size().
            EXPECT_EQ(used, z.size());

            for (size_t w : windows) {
                if (n > 70000 && w < 4096) continue; // tiny windows on big inputs only cost time
                auto st = libdeflate_block_state_init(w);
                Collect ctx;
                // Starts at -1 so the check for 0 shows that the stream call wrote it.
                int result = -1;
                // w is only the starting size, since stream_all may grow the window.
                ASSERT_EQ(stream_all(codec.d, &st, z.data(), z.size(), &ctx, &result), LIBDEFLATE_SUCCESS) << w;
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(ctx.bounds_ok);
                ASSERT_EQ(ctx.out.size(), n);
                EXPECT_EQ(memcmp(ctx.out.data(), in.data(), n), 0) << w;
                libdeflate_block_state_deinit(&st);
            }
        }
    }
}

TEST(Deflate, StreamStopsEarlyAndStateIsReusable) {
    Codec codec;
    auto in = make_data(300000, 2);
    auto z = codec.compress(in);
    auto st = libdeflate_block_state_init(4096);

    Collect first;
    first.stop_after = 10000;
    int result = 0;
    // Stopping on request still counts as success. The callback's 42 arrives in result, not in the
    // return code.
    ASSERT_EQ(stream_all(codec.d, &st, z.data(), z.size(), &first, &result), LIBDEFLATE_SUCCESS);
    EXPECT_EQ(result, 42);
    // Before the final piece fewer than 10000 bytes had been collected, and a piece from a
    // 4096-byte window adds at most 4096.
    EXPECT_LT(first.out.size(), 10000u + 4096u); // stopped within one piece of the request

    // A stopped stream leaves nothing behind: the next call starts from the beginning.
    Collect again;
    ASSERT_EQ(stream_all(codec.d, &st, z.data(), z.size(), &again, &result), LIBDEFLATE_SUCCESS);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(again.out.size(), in.size());
    EXPECT_EQ(memcmp(again.out.data(), in.data(), in.size()), 0);
    libdeflate_block_state_deinit(&st);
}

TEST(Deflate, StateWithoutWindowAsksToGrowAndResumes) {
    Codec codec;
    auto in = make_data(100000, 1);
    auto z = codec.compress(in);
    auto st = libdeflate_block_state_init(0);
    Collect ctx;
    int result = 0;
    ctx.window = 0;
    // Calls the library directly because stream_all would grow the buffer itself and hide this
    // return code.
    EXPECT_EQ(libdeflate_decompress_stream(codec.d, &st, z.data(), z.size(), cb_collect, &ctx, &result),
              LIBDEFLATE_INSUFFICIENT_SPACE);
    ASSERT_TRUE(libdeflate_block_state_growbuf(&st));
    ASSERT_EQ(stream_all(codec.d, &st, z.data(), z.size(), &ctx, &result), LIBDEFLATE_SUCCESS);
    ASSERT_EQ(ctx.out.size(), in.size()); // nothing delivered twice
    EXPECT_EQ(memcmp(ctx.out.data(), in.data(), in.size()), 0);

    // Growth doubles up to the cap and then says no.
    size_t grows = 0;
    while (libdeflate_block_state_growbuf(&st)) grows++;
    EXPECT_EQ(st.buf_size, LIBDEFLATE_BLOCK_STATE_MAX);
    EXPECT_GT(grows, 0u);
    libdeflate_block_state_deinit(&st);
    EXPECT_EQ(st.buf, nullptr);
}

TEST(Deflate, MemcmpAgreesWithPlainComparison) {
    Codec codec;
    auto raw = make_data(200000, 0);
    const std::string text(raw.begin(), raw.end());
    std::string first = text, last = text;
    first[0] = static_cast<char>(first[0] ^ 1);
    // Flipping the top bit checks that bytes compare as unsigned: 0x7f sorts before 0xff, whereas
    // as signed values 127 would come after -1.
    last.back() = static_cast<char>(last.back() ^ 0x80);
    // The rows carry no expected result; ref_cmp works it out from the two uncompressed strings.
    const struct {
        const char *name;
        std::string compressed, plain;
    } cases[] = {
        {"equal", text, text},
        {"first byte differs", text, first},
        {"first byte differs (other side)", first, text},
        {"last byte differs", text, last},
        {"last byte differs (other side)", last, text},
        {"plain is a shorter prefix", text, text.substr(0, 70000)},
        {"plain is longer", text.substr(0, 70000), text},
        {"plain one byte longer", text, text + "x"},
        {"empty text", "", "abc"},
        {"empty plain", "ab", ""},
        {"both empty", "", ""},
    };
    // Both windows start smaller than the 200000-byte text, and 13 also makes the short strings
    // share the path with a tiny buffer.
    for (size_t w : {size_t(65536), size_t(13)}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            auto z = codec.compress(std::vector<unsigned char>(c.compressed.begin(), c.compressed.end()));
            auto st = libdeflate_block_state_init(w);
            int got = libdeflate_memcmp(codec.d, &st, z.data(), z.size(), c.plain.data(), c.plain.size());
            EXPECT_EQ(sign(got), ref_cmp(c.compressed, c.plain)) << "window " << w;
            libdeflate_block_state_deinit(&st);
        }
    }
}

// Every prefix of the text sorts before it, the text itself is equal, and a
// change of one byte anywhere decides by that byte, whatever window the
// comparison inflates through.
TEST(Deflate, MemcmpAgainstEveryPrefixAndEveryOneByteChange) {
    Codec codec;
    auto raw = make_data(2500, 2);
    const std::string text(raw.begin(), raw.end());
    auto z = codec.compress(raw);
    for (size_t w : {size_t(1), size_t(13), size_t(65536)}) {
        SCOPED_TRACE(testing::Message() << "window " << w);
        // One state serves all comparisons for this window, including those decided early, so
        // anything left over from one would disturb the next.
        auto st = libdeflate_block_state_init(w);
        for (size_t n = 0; n <= text.size(); n++) {
            // The full length is kept whatever the sweep selects, because it is the only one
            // expected to compare equal.
            if (!sweep::keeps(n) && n != text.size()) continue;
            int got = libdeflate_memcmp(codec.d, &st, z.data(), z.size(), text.data(), n);
            ASSERT_EQ(sign(got), n == text.size() ? 0 : 1) << "prefix " << n;
        }
        std::string changed = text;
        for (size_t i = 0; i < text.size(); i++) {
            if (!sweep::keeps(i)) continue;
            const unsigned char orig = static_cast<unsigned char>(text[i]);
            // The casts wrap, so 255 + 1 becomes 0 and 0 - 1 becomes 255. The expected sign is
            // therefore taken from the resulting byte, not from the direction of the change.
            for (unsigned char to : {static_cast<unsigned char>(orig + 1), static_cast<unsigned char>(orig - 1)}) {
                changed[i] = static_cast<char>(to);
                int got = libdeflate_memcmp(codec.d, &st, z.data(), z.size(), changed.data(), changed.size());
                // The stream holds orig and the plain text holds to: for 'a' (97), 98 gives -1 and
                // 96 gives 1.
                ASSERT_EQ(sign(got), orig < to ? -1 : 1) << "byte " << i << " to " << int(to);
            }
            // Without this the earlier change would remain and decide every later comparison.
            changed[i] = text[i];
        }
        libdeflate_block_state_deinit(&st);
    }
}

TEST(Deflate, DamagedInputIsAnErrorNeverACrash) {
    Codec codec;
    for (int kind = 0; kind < 3; kind++) {
        auto in = make_data(150000, kind);
        auto z = codec.compress(in);
        std::vector<unsigned char> out(in.size());
        auto st = libdeflate_block_state_init(4096);

        // Truncation always leaves the stream without its end.
        for (size_t cut : {size_t(0), size_t(1), z.size() / 2, z.size() - 1}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " cut to " << cut);
            EXPECT_NE(libdeflate_decompress(codec.d, z.data(), cut, out.data(), out.size(), nullptr), 0);
            Collect ctx;
            int result = 0;
            EXPECT_EQ(stream_all(codec.d, &st, z.data(), cut, &ctx, &result), LIBDEFLATE_BAD_DATA);
            std::string whole(in.begin(), in.end());
            // A stream that breaks off yields a negative result, so the sign alone does not tell
            // it from a text that sorts first.
            EXPECT_LT(libdeflate_memcmp(codec.d, &st, z.data(), cut, whole.data(), whole.size()), 0);
        }

        // A flipped byte may still decode (DEFLATE has no check value), but
        // when both sides accept it they must agree on what it says.
        uint64_t x = 12345 + kind;
        for (int i = 0; i < 200; i++) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            // Each round damages a new copy, so flips do not add up.
            auto bad = z;
            // % binds tighter than <<, so the shift is 0 to 7 and a single bit flips. The whole of
            // x picks the byte, its upper half the bit.
            bad[x % bad.size()] ^= static_cast<unsigned char>(1u << (x >> 32) % 8);
            size_t n = 0;
            // Passing &n accepts output shorter than the buffer, which a damaged stream may
            // produce; with null it would be refused for its length.
            int one = libdeflate_decompress(codec.d, bad.data(), bad.size(), out.data(), out.size(), &n);
            Collect ctx;
            int result = 0;
            libdeflate_result two = stream_all(codec.d, &st, bad.data(), bad.size(), &ctx, &result);
            // Agreement is required only when both succeed. Data that inflates past out.size()
            // fails the one-shot call but may still pass the stream.
            if (one == 0 && two == LIBDEFLATE_SUCCESS) {
                ASSERT_EQ(ctx.out.size(), n);
                EXPECT_EQ(memcmp(ctx.out.data(), out.data(), n), 0);
            }
            (void)libdeflate_memcmp(codec.d, &st, bad.data(), bad.size(), in.data(), in.size());
        }
        libdeflate_block_state_deinit(&st);
    }
}
