// Sort indices: every order against a std::set model on random input, the key
// rules of each kind, text collation by language, the walk cursor across
// removals and compaction, and the release of every item.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/common.hpp"
#include "sort/sort.hpp"
#include "wexil/wexil_sort.h"
#include "text/lang.hpp"

namespace {

// Payloads are small integers dressed as pointers; the tests compare them and don't dereference
// them. P(0) is a null pointer and a legal payload, so a walk that may meet it has to ask
// foreach_done for its end instead of testing the returned pointer.
const void *P(intptr_t v) { return reinterpret_cast<const void *>(v); }
intptr_t V(const void *p) { return reinterpret_cast<intptr_t>(p); }

// Counts the chunks handed out over the whole slab list, as total minus free per slab. Compared
// with the number of pairs in the index, it shows an item that was taken from the pool and not
// given back.
size_t pool_in_use(const WexilSortCtx *ctx) {
    const mempool_geometry g = mempool_slab_info(&ctx->mempool);
    size_t n = 0;
    for (const mempool_slab *s = ctx->mempool.slabs; s; s = s->next) n += g.nr_total - s->nr_free;
    return n;
}

// Collects the payloads of a complete walk. It uses the cursor kept in the context, so calling it
// discards a walk already under way there.
std::vector<intptr_t> walk(WexilSortCtx *ctx, bool reverse = false) {
    std::vector<intptr_t> out;
    if (reverse)
        wexil_sort_foreach_begin_reverse(ctx);
    else
        wexil_sort_foreach_begin(ctx);
    while (!wexil_sort_foreach_done(ctx))
        out.push_back(V(reverse ? wexil_sort_foreach_reverse(ctx) : wexil_sort_foreach(ctx)));
    return out;
}

// Ties the context to the test's scope, so a failed ASSERT, which returns from the test at once,
// still destroys it with whatever items it holds.
struct CtxDeleter {
    void operator()(WexilSortCtx *c) const { wexil_sort_destroy(c); }
};
using CtxPtr = std::unique_ptr<WexilSortCtx, CtxDeleter>;
// A fixed size of 0 asks for items without a fixed room. Refused arguments give an empty CtxPtr,
// which callers can test.
CtxPtr make_ctx(uint32_t order, size_t fixed = 0) { return CtxPtr(wexil_sort_init2(order, fixed)); }

// ---------------------------------------------------------------------------
// The model: a std::set of (key, payload) ordered by an independent rendering
// of each order's rules (strcoll for texts, so no collation key is involved).

enum class Kind { None, I64, Float, Double, Buf, Text };

// Folds both directions of an order into one kind. Values outside the named cases fall through to
// Text, so a caller has to pass a valid order.
Kind kind_of(uint32_t order) {
    switch (order) {
    case WEXIL_SORT_ORDER_NONE: return Kind::None;
    case WEXIL_SORT_ORDER_I64_ASC:
    case WEXIL_SORT_ORDER_I64_DESC: return Kind::I64;
    case WEXIL_SORT_ORDER_FLOAT_ASC:
    case WEXIL_SORT_ORDER_FLOAT_DESC: return Kind::Float;
    case WEXIL_SORT_ORDER_DOUBLE_ASC:
    case WEXIL_SORT_ORDER_DOUBLE_DESC: return Kind::Double;
    case WEXIL_SORT_ORDER_BUFFER_ASC:
    case WEXIL_SORT_ORDER_BUFFER_DESC: return Kind::Buf;
    default: return Kind::Text;
    }
}

// One record serves each kind: the kind picks which key field is compared, the others keep their
// defaults, and p takes part in each comparison as the tie-breaker.
struct Pair {
    int64_t i = 0;
    float f = 0;
    double d = 0;
    std::string s;
    intptr_t p = 0;
};

template <typename F>
int real_cmp(F x, F y) {
    // A NaN against a number gives 1 - 0 = 1, so it sorts after it, and two NaNs give 0. Without
    // this, plain comparisons would call a NaN equal to each number and break the strict weak
    // ordering std::set depends on.
    if (std::isnan(x) || std::isnan(y)) return int(std::isnan(x)) - int(std::isnan(y));
    // Both comparisons are false for -0.0 against 0.0, so the two zeros come out as one key.
    return (x > y) - (x < y);
}

// The comparator of the model set. Two pairs are the same when key and payload both compare equal,
// which is how the set drops the duplicates that the index must drop too.
struct ModelLess {
    Kind kind;
    bool desc;
    locale_t loc;
    int key_cmp(const Pair &a, const Pair &b) const {
        switch (kind) {
        case Kind::None: return 0;
        // Subtracting the keys would overflow for INT64_MIN against a positive key, and the
        // generator below produces both; the two comparisons can't.
        case Kind::I64: return (a.i > b.i) - (a.i < b.i);
        case Kind::Float: return real_cmp(a.f, b.f);
        case Kind::Double: return real_cmp(a.d, b.d);
        // std::string compares bytes as unsigned and puts a prefix before the longer string,
        // embedded zero bytes included.
        case Kind::Buf: return a.s.compare(b.s);
        // strcoll_l stops at the first zero byte; the texts the tests put into the model contain
        // none.
        case Kind::Text: return strcoll_l(a.s.c_str(), b.s.c_str(), loc);
        }
        return 0;
    }
    bool operator()(const Pair &a, const Pair &b) const {
        int r = key_cmp(a, b);
        if (!r) r = (a.p > b.p) - (a.p < b.p);
        // The descending order reverses the whole result, payload tie-break included, so payloads
        // 1 and 2 under one key walk as 2, 1.
        return desc ? r > 0 : r < 0;
    }
};

// One parameter of the model test: the order's number and the fixed key size, 0 for none.
struct OrderCase {
    uint32_t order;
    size_t fixed;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << "order " << c.order << " fixed " << c.fixed; }

std::string case_name(const ::testing::TestParamInfo<OrderCase> &info) {
    // Indexed by the order's numeric value, so the names have to stand in the sequence of the
    // constants, 0 to 10. The size suffix keeps names unique, as GoogleTest requires: order 7
    // appears as BufAsc and as BufAscFixed3.
    static const char *const names[] = {"None",      "I64Asc",    "I64Desc",    "FloatAsc",
                                        "FloatDesc", "DoubleAsc", "DoubleDesc", "BufAsc",
                                        "BufDesc",   "TextAsc",   "TextDesc"};
    return std::string(names[info.param.order]) + (info.param.fixed ? "Fixed" + std::to_string(info.param.fixed) : "");
}

class SortModel : public ::testing::TestWithParam<OrderCase> {
protected:
    // The seed is constant and the engine's output is fixed by the C++ standard, so a failing step
    // number can be reproduced.
    std::mt19937_64 rng{0x5eed0123};

    // Keys and payloads come from small sets on purpose. Equal keys, repeated pairs and removals
    // that hit something are then frequent, where wide random values would hardly ever collide.
    Pair random_pair(Kind kind) {
        static const float floats[] = {-1.5f, -0.0f, 0.0f, 1.0f, 2.5f, std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
        // 1.0 and 1.0 + 1e-15 are distinct doubles but round to the same float, so a double key
        // narrowed on its way into the index would show up.
        static const double doubles[] = {-1e300, -0.0, 0.0, 1.0, 1.0 + 1e-15, std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(), -3.25};
        // The zero byte catches code that takes keys for C strings, and the two bytes from 0x80 up
        // catch a signed comparison.
        static const char bytes[] = {'\0', '\x01', '\x80', '\xff'};
        static const char *const chars[] = {"a", "b", "A", "\xc3\xa4", "\xc3\xb6", "z"};
        Pair pr;
        pr.p = static_cast<intptr_t>(rng() % 7) - 3;  // negatives test the signed payload order
        switch (kind) {
        // Without a key the payload is the whole identity, so the range widens from 7 values to
        // 61, -30 to 30. With 7 the model could not pass the size check at the end of the test.
        case Kind::None: pr.p = static_cast<intptr_t>(rng() % 61) - 30; break;
        case Kind::I64: {
            const uint64_t r = rng() % 13;
            // r from 0 to 10 gives -5 to 5, while 11 and 12 give the two extremes, where a
            // comparison by subtraction would overflow.
            pr.i = r == 11 ? INT64_MIN : r == 12 ? INT64_MAX : static_cast<int64_t>(r) - 5;
            break;
        }
        case Kind::Float: pr.f = floats[rng() % 8]; break;
        case Kind::Double: pr.d = doubles[rng() % 8]; break;
        case Kind::Buf:
            for (size_t n = rng() % 5; n; n--) pr.s.push_back(bytes[rng() % 4]);
            break;
        case Kind::Text:
            for (size_t n = rng() % 4; n; n--) pr.s += chars[rng() % 6];
            break;
        }
        return pr;
    }
};

// Calls the insert function that belongs to the kind. The kind has to match the context's order,
// because the functions of another order stop the process.
void ctx_insert(WexilSortCtx *c, Kind kind, const Pair &pr) {
    switch (kind) {
    case Kind::None: wexil_sort_insert(c, P(pr.p)); break;
    case Kind::I64: wexil_sort_insert_i64(c, pr.i, P(pr.p)); break;
    case Kind::Float: wexil_sort_insert_float(c, pr.f, P(pr.p)); break;
    case Kind::Double: wexil_sort_insert_double(c, pr.d, P(pr.p)); break;
    case Kind::Buf: wexil_sort_insert_buf(c, pr.s.data(), pr.s.size(), P(pr.p)); break;
    case Kind::Text: wexil_sort_insert_text(c, pr.s.c_str(), pr.s.size(), P(pr.p)); break;
    }
}

// The counterpart of ctx_insert. It passes the original key, so the index has to derive the stored
// form again to find the pair.
void ctx_remove(WexilSortCtx *c, Kind kind, const Pair &pr) {
    switch (kind) {
    case Kind::None: wexil_sort_remove(c, P(pr.p)); break;
    case Kind::I64: wexil_sort_remove_i64(c, pr.i, P(pr.p)); break;
    case Kind::Float: wexil_sort_remove_float(c, pr.f, P(pr.p)); break;
    case Kind::Double: wexil_sort_remove_double(c, pr.d, P(pr.p)); break;
    case Kind::Buf: wexil_sort_remove_buf(c, pr.s.data(), pr.s.size(), P(pr.p)); break;
    case Kind::Text: wexil_sort_remove_text(c, pr.s.c_str(), pr.s.size(), P(pr.p)); break;
    }
}

// One step of a walk with the typed foreach of the kind; checks the key too.
bool walk_step_matches(WexilSortCtx *c, Kind kind, bool reverse, const Pair &want) {
    // The caller starts the walk with the matching begin function; each call here consumes one
    // step. A mismatch returns false with the cursor already moved on, so the walk can't be
    // resumed at the same pair.
    const void *p = nullptr;
    switch (kind) {
    case Kind::None: p = reverse ? wexil_sort_foreach_reverse(c) : wexil_sort_foreach(c); break;
    case Kind::I64: {
        int64_t v = 0;
        p = reverse ? wexil_sort_foreach_i64_reverse(c, &v) : wexil_sort_foreach_i64(c, &v);
        if (v != want.i) return false;
        break;
    }
    case Kind::Float: {
        float v = 0;
        p = reverse ? wexil_sort_foreach_float_reverse(c, &v) : wexil_sort_foreach_float(c, &v);
        // Comparing bits rather than values lets a NaN match itself and tells the two zeros apart.
        // When 0.0 and -0.0 arrive with the same payload, index and model must therefore both have
        // kept the one inserted first.
        if (memcmp(&v, &want.f, sizeof v) != 0) return false;
        break;
    }
    case Kind::Double: {
        double v = 0;
        p = reverse ? wexil_sort_foreach_double_reverse(c, &v) : wexil_sort_foreach_double(c, &v);
        if (memcmp(&v, &want.d, sizeof v) != 0) return false;
        break;
    }
    case Kind::Buf:
    case Kind::Text: {
        const void *buf = nullptr;
        size_t len = SIZE_MAX;
        p = reverse ? wexil_sort_foreach_buffer_reverse(c, &buf, &len) : wexil_sort_foreach_buffer(c, &buf, &len);
        // The string is built from pointer and length, as a buffer key may hold zero bytes.
        if (kind == Kind::Buf && std::string(static_cast<const char *>(buf), len) != want.s) return false;
        // A text walk hands out the collation key, terminated right after its length.
        if (kind == Kind::Text && (static_cast<const char *>(buf)[len] != '\0' || strlen(static_cast<const char *>(buf)) != len))
            return false;
        break;
    }
    }
    return V(p) == want.p;
}

// Feeds the same random inserts and removals to a context and to the model, compares structure,
// count and live items after each step, then walks both in each direction.
TEST_P(SortModel, RandomOpsMatchModel) {
    const OrderCase oc = GetParam();
    const Kind kind = kind_of(oc.order);
    // Ascending orders are odd and descending ones even, as in 1 and 2 for the integers. Order 0
    // is even as well but ascending, so it is excluded.
    const bool desc = oc.order != 0 && oc.order % 2 == 0;
    CtxPtr c = make_ctx(oc.order, oc.fixed);
    ASSERT_TRUE(c);
    std::set<Pair, ModelLess> model(ModelLess{kind, desc, wexil_langs.fallback});
    std::vector<Pair> inserted;

    for (int step = 0; step < 2500; step++) {
        // About one step in three removes, once something has been inserted, so the index grows on
        // balance.
        const bool remove = !inserted.empty() && rng() % 3 == 0;
        // Three removals in four name a pair inserted earlier, which may be gone by now; the rest
        // name a random one. Removing an absent pair must change nothing, in the index as in the
        // model.
        Pair pr = remove && rng() % 4 ? inserted[rng() % inserted.size()] : random_pair(kind);
        Pair stored = pr;
        // The model has to hold the key as the index cuts it: with a room of 3, a 4-byte key keeps
        // its first 3 bytes. The min is needed because resize would pad a shorter key with zero
        // bytes and make it a different key.
        if (kind == Kind::Buf && oc.fixed) stored.s.resize(std::min(stored.s.size(), oc.fixed));
        if (remove) {
            ctx_remove(c.get(), kind, pr);
            model.erase(stored);
        } else {
            ctx_insert(c.get(), kind, pr);
            model.insert(stored);
            // The uncut pair is remembered, so a later removal passes the long key and checks that
            // it is cut the same way.
            inserted.push_back(pr);
        }
        ASSERT_TRUE(sort_verify(c.get())) << "step " << step;
        ASSERT_EQ(sort_count(c.get()), model.size()) << "step " << step;
        // Rejected duplicates and search items all went back to the pool.
        if (sort_uses_pool(c.get())) {
            ASSERT_EQ(pool_in_use(c.get()), model.size()) << "step " << step;
        } else if (c->classes) {
            // Over a checking heap there are no classes and neither count applies; lost items are
            // then left to that heap's own report.
            ASSERT_EQ(c->classes->live, model.size()) << "step " << step;
        }
    }
    // Guards against a run that proves nothing because the model stayed nearly empty.
    ASSERT_GT(model.size(), 10u);

    wexil_sort_foreach_begin(c.get());
    // The model's iteration order is the expected walk. Asking foreach_done afterwards shows that
    // the index holds no further pair.
    for (const Pair &want : model) ASSERT_TRUE(walk_step_matches(c.get(), kind, false, want));
    EXPECT_TRUE(wexil_sort_foreach_done(c.get()));
    wexil_sort_foreach_begin_reverse(c.get());
    for (auto it = model.rbegin(); it != model.rend(); ++it) ASSERT_TRUE(walk_step_matches(c.get(), kind, true, *it));
    EXPECT_TRUE(wexil_sort_foreach_done(c.get()));
    // The context is destroyed full: the sanitizer build reports any item left behind.
}

// The first eleven cases take each order without a fixed size. Of the others, the buffer room of 3
// lies below the longest generated key of 4 bytes, so cutting happens, while 96 for texts leaves
// their at most 6 bytes whole.
INSTANTIATE_TEST_SUITE_P(
    AllOrders, SortModel,
    ::testing::Values(OrderCase{0, 0}, OrderCase{1, 0}, OrderCase{2, 0}, OrderCase{3, 0}, OrderCase{4, 0},
                      OrderCase{5, 0}, OrderCase{6, 0}, OrderCase{7, 0}, OrderCase{8, 0}, OrderCase{9, 0},
                      OrderCase{10, 0}, OrderCase{1, 16}, OrderCase{7, 3}, OrderCase{8, 3}, OrderCase{9, 96},
                      OrderCase{10, 96}),
    case_name);

// ---------------------------------------------------------------------------
// Key rules of each kind.

TEST(Sort, EqualKeysWalkInPayloadOrderMirroredWhenDescending) {
    CtxPtr asc = make_ctx(WEXIL_SORT_ORDER_I64_ASC), desc = make_ctx(WEXIL_SORT_ORDER_I64_DESC);
    for (WexilSortCtx *c : {asc.get(), desc.get()}) {
        // Three payloads share key 7, inserted out of order, and the keys 1 to 3 sort before them.
        // Ascending therefore ends in -2, 5, 9.
        for (intptr_t p : {5, -2, 9}) wexil_sort_insert_i64(c, 7, P(p));
        for (intptr_t p : {1, 2, 3}) wexil_sort_insert_i64(c, p, P(p * 100));
    }
    EXPECT_EQ(walk(asc.get()), (std::vector<intptr_t>{100, 200, 300, -2, 5, 9}));
    EXPECT_EQ(walk(desc.get()), (std::vector<intptr_t>{9, 5, -2, 300, 200, 100}));
    // A reverse walk of the descending index equals the ascending walk, ties included.
    EXPECT_EQ(walk(desc.get(), true), (std::vector<intptr_t>{100, 200, 300, -2, 5, 9}));
}

TEST(Sort, FloatZerosAreOneKeyAndNansSortAfterNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    CtxPtr f = make_ctx(WEXIL_SORT_ORDER_FLOAT_ASC), fd = make_ctx(WEXIL_SORT_ORDER_FLOAT_DESC);
    CtxPtr d = make_ctx(WEXIL_SORT_ORDER_DOUBLE_ASC);
    for (WexilSortCtx *c : {f.get(), fd.get()}) {
        wexil_sort_insert_float(c, nan, P(1));
        wexil_sort_insert_float(c, 0.0f, P(4));
        wexil_sort_insert_float(c, -0.0f, P(3));
        wexil_sort_insert_float(c, -1.0f, P(9));
        wexil_sort_insert_float(c, nan, P(0));
        wexil_sort_insert_float(c, 2.0f, P(2));
        // A number is never the same pair as a NaN of the same payload.
        wexil_sort_insert_float(c, 5.0f, P(1));
    }
    // The sequence reads as -1.0 with payload 9, the zeros with 3 and 4, 2.0 with 2, 5.0 with 1,
    // then the NaNs with 0 and 1.
    EXPECT_EQ(walk(f.get()), (std::vector<intptr_t>{9, 3, 4, 2, 1, 0, 1}));
    EXPECT_EQ(walk(fd.get()), (std::vector<intptr_t>{1, 0, 1, 2, 4, 3, 9}));
    // The same pair under the other zero is the same pair.
    wexil_sort_remove_float(f.get(), 0.0f, P(3));
    // Payload 1 stands under both 5.0 and NaN. The 1 that remains in the next walk belongs to 5.0,
    // so the removal did not take the wrong pair.
    wexil_sort_remove_float(f.get(), nan, P(1));
    EXPECT_EQ(walk(f.get()), (std::vector<intptr_t>{9, 4, 2, 1, 0}));

    // Both zeros come with payload 2, so the second insert is a duplicate and payload 2 appears
    // once in the walk.
    wexil_sort_insert_double(d.get(), -0.0, P(2));
    wexil_sort_insert_double(d.get(), 0.0, P(2));
    wexil_sort_insert_double(d.get(), std::nan(""), P(-1));
    wexil_sort_insert_double(d.get(), 1e300, P(5));
    EXPECT_EQ(walk(d.get()), (std::vector<intptr_t>{2, 5, -1}));
}

TEST(Sort, BufferPrefixesAndEmptyKeys) {
    CtxPtr asc = make_ctx(WEXIL_SORT_ORDER_BUFFER_ASC), desc = make_ctx(WEXIL_SORT_ORDER_BUFFER_DESC);
    for (WexilSortCtx *c : {asc.get(), desc.get()}) {
        // The lengths are given explicitly, so the zero byte inside the literal is part of the
        // key. "ab", "ab\0" and "ab\0c" are three keys, each a prefix of the next.
        wexil_sort_insert_buf(c, "ab\0c", 4, P(4));
        wexil_sort_insert_buf(c, "ab", 2, P(2));
        wexil_sort_insert_buf(c, "", 0, P(0));
        wexil_sort_insert_buf(c, "ab\0", 3, P(3));
        wexil_sort_insert_buf(c, "b", 1, P(1));
    }
    EXPECT_EQ(walk(asc.get()), (std::vector<intptr_t>{0, 2, 3, 4, 1}));
    EXPECT_EQ(walk(desc.get()), (std::vector<intptr_t>{1, 4, 3, 2, 0}));
}

// The inline word-wise comparison against memcmp: every length up to past
// the memcmp cut-over, a single differing byte at every position (with the
// bytes whose sign a signed compare would get wrong), and equal buffers.
TEST(Sort, InlineBufferCompareMatchesMemcmp) {
    const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
    std::mt19937_64 rng(5);
    // memcmp promises just the sign of its result, so it is reduced to -1, 0 or 1, the exact
    // values expected of sort_memcmp3.
    auto sign = [](int r) { return (r > 0) - (r < 0); };
    for (size_t n = 0; n <= 40; n++) {
        // One byte more than compared keeps data() a real pointer when n is 0.
        std::vector<unsigned char> a(n + 1), b;
        for (auto &x : a) x = static_cast<unsigned char>(rng());
        b = a;
        ASSERT_EQ(sort_memcmp3(a.data(), b.data(), n), 0) << n;
        for (size_t i = 0; i < n; i++)
            for (unsigned char x : bytes)
                for (unsigned char y : bytes) {
                    // b starts as a copy of the current a, so the two differ at i at most until
                    // the next byte is flipped. When x equals y, that following byte becomes the
                    // first difference and decides the result.
                    b = a;
                    a[i] = x;
                    b[i] = y;
                    // A later byte that disagrees the other way must not count.
                    if (i + 1 < n) b[i + 1] = static_cast<unsigned char>(a[i + 1] ^ 0x80);
                    ASSERT_EQ(sort_memcmp3(a.data(), b.data(), n), sign(memcmp(a.data(), b.data(), n)))
                        << "n " << n << " at " << i << " " << int(x) << " vs " << int(y);
                }
    }
}

TEST(Sort, FixedSizeBufferKeepsItsRoomAndRemovesByTheLongKey) {
    // Room for 4 bytes: both keys below are stored as "abcd", and with the same payload they are
    // one pair.
    CtxPtr c = make_ctx(WEXIL_SORT_ORDER_BUFFER_ASC, 4);
    wexil_sort_insert_buf(c.get(), "abcdefgh", 8, P(1));
    wexil_sort_insert_buf(c.get(), "abcdXYZ", 7, P(1));  // the same pair once cut
    wexil_sort_foreach_begin(c.get());
    const void *buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(V(wexil_sort_foreach_buffer(c.get(), &buf, &len)), 1);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    // One item in use means that the item taken for the rejected duplicate went back to the pool.
    EXPECT_EQ(pool_in_use(c.get()), 1u);
    wexil_sort_remove_buf(c.get(), "abcdefgh", 8, P(1));
    EXPECT_EQ(sort_count(c.get()), 0u);
    EXPECT_EQ(pool_in_use(c.get()), 0u);
}

TEST(Sort, RemovalNeedsKeyAndPayload) {
    CtxPtr c = make_ctx(WEXIL_SORT_ORDER_I64_ASC);
    wexil_sort_insert_i64(c.get(), 10, P(1));
    // Two near misses, the right key with another payload and the right payload with another key.
    // Both must leave the pair in place.
    wexil_sort_remove_i64(c.get(), 10, P(2));
    wexil_sort_remove_i64(c.get(), 11, P(1));
    EXPECT_EQ(walk(c.get()), (std::vector<intptr_t>{1}));
    wexil_sort_remove_i64(c.get(), 10, P(1));
    EXPECT_TRUE(walk(c.get()).empty());
}

TEST(Sort, EmptyContextsAndCreationLimits) {
    CtxPtr c = make_ctx(WEXIL_SORT_ORDER_TEXT_ASC);
    // No walk has been started yet: a new context must already report done and return null instead
    // of following an unset cursor.
    EXPECT_TRUE(wexil_sort_foreach_done(c.get()));
    EXPECT_EQ(wexil_sort_foreach(c.get()), nullptr);
    wexil_sort_foreach_begin_reverse(c.get());
    EXPECT_TRUE(wexil_sort_foreach_done(c.get()));
    // At the end of a walk the output argument stays as the caller left it, so 42 must survive the
    // call.
    int64_t v = 42;
    CtxPtr n = make_ctx(WEXIL_SORT_ORDER_I64_DESC);
    wexil_sort_foreach_begin(n.get());
    EXPECT_EQ(wexil_sort_foreach_i64(n.get(), &v), nullptr);
    EXPECT_EQ(v, 42);

    // 11 is one past the last order. The fixed size is probed on both sides of its limit: one
    // above is refused, the limit itself gives a working context.
    EXPECT_EQ(wexil_sort_init(11), nullptr);
    EXPECT_EQ(wexil_sort_init2(WEXIL_SORT_ORDER_TEXT_ASC, WEXIL_SORT_FIXED_SIZE_MAX + 1), nullptr);
    CtxPtr big = make_ctx(WEXIL_SORT_ORDER_TEXT_ASC, WEXIL_SORT_FIXED_SIZE_MAX);
    ASSERT_TRUE(big);
    wexil_sort_insert_text(big.get(), "x", 1, P(1));
    EXPECT_EQ(walk(big.get()), (std::vector<intptr_t>{1}));
    wexil_sort_destroy(nullptr);
}

using SortDeathTest = ::testing::Test;

TEST(SortDeathTest, FunctionsOfAnotherOrderStop) {
    // The threadsafe style runs the test program anew for each expected death. The process dies in
    // that child, so f stays usable in the parent for the next line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CtxPtr f = make_ctx(WEXIL_SORT_ORDER_FLOAT_ASC);
    EXPECT_DEATH(wexil_sort_insert_i64(f.get(), 1, P(1)), "");
    EXPECT_DEATH(wexil_sort_remove_text(f.get(), "a", 1, P(1)), "");
    EXPECT_DEATH(wexil_sort_insert(f.get(), P(1)), "ctx->order == WEXIL_SORT_ORDER_NONE");
    EXPECT_DEATH(wexil_sort_remove(f.get(), P(1)), "ctx->order == WEXIL_SORT_ORDER_NONE");
    const void *buf;
    size_t len;
    EXPECT_DEATH(wexil_sort_foreach_buffer(f.get(), &buf, &len), "ORDER_BUFFER_ASC");
}

// ---------------------------------------------------------------------------
// Texts.

std::vector<intptr_t> text_walk(uint32_t lang, uint32_t trans, const std::vector<std::string> &words,
                                uint32_t order = WEXIL_SORT_ORDER_TEXT_ASC, size_t fixed = 0) {
    // A word's payload is its index in the list, so an expected result reads as the sequence of
    // word numbers.
    CtxPtr c = make_ctx(order, fixed);
    // The index stores collation keys made from the text on insertion, so language and transform
    // have to be set before the first insert and stay the same until the removals below.
    wexil_sort_set_lang(c.get(), lang, trans);
    for (size_t i = 0; i < words.size(); i++) wexil_sort_insert_text(c.get(), words[i].c_str(), words[i].size(), P(i));
    std::vector<intptr_t> out = walk(c.get());
    // Every pair is found again under the same settings.
    for (size_t i = 0; i < words.size(); i++) wexil_sort_remove_text(c.get(), words[i].c_str(), words[i].size(), P(i));
    EXPECT_EQ(sort_count(c.get()), 0u);
    // Text items without a fixed size don't come from the pool, so counting its chunks would say
    // nothing about them.
    if (sort_uses_pool(c.get())) {
        EXPECT_EQ(pool_in_use(c.get()), 0u);
    }
    return out;
}

TEST(SortText, CollationFollowsTheLanguage) {
    const std::vector<std::string> words = {"zebra", "\xc3\xa4pple", "ost", "apa", "\xc3\xb6l"};
    // German files ä with a and ö with o; Swedish puts both after z.
    EXPECT_EQ(text_walk(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_NONE, words), (std::vector<intptr_t>{3, 1, 4, 2, 0}));
    // Indices 3, 2, 0, 1, 4 stand for apa, ost, zebra, äpple, öl. The German order above reads
    // apa, äpple, öl, ost, zebra.
    EXPECT_EQ(text_walk(WEXIL_LANG_SV, WEXIL_LANGS_TRANS_NONE, words), (std::vector<intptr_t>{3, 2, 0, 1, 4}));
    EXPECT_EQ(text_walk(WEXIL_LANG_SV, WEXIL_LANGS_TRANS_NONE, words, WEXIL_SORT_ORDER_TEXT_DESC),
              (std::vector<intptr_t>{4, 1, 0, 2, 3}));
    // A room of 128 must give the same order as unlimited keys.
    EXPECT_EQ(text_walk(WEXIL_LANG_SV, WEXIL_LANGS_TRANS_NONE, words, WEXIL_SORT_ORDER_TEXT_ASC, 128),
              (std::vector<intptr_t>{3, 2, 0, 1, 4}));
}

TEST(SortText, DefaultsToEnglishWithoutTransform) {
    // No language is set here; that is the point of the test, and the expected keys come from the
    // fallback locale.
    CtxPtr c = make_ctx(WEXIL_SORT_ORDER_TEXT_ASC);
    const char *words[] = {"zebra", "\xc3\xa4pple", "ABC", "abc"};
    for (intptr_t i = 0; i < 4; i++) wexil_sort_insert_text(c.get(), words[i], strlen(words[i]), P(i));
    wexil_sort_foreach_begin(c.get());
    std::vector<std::string> keys;
    const void *buf;
    size_t len;
    while (!wexil_sort_foreach_done(c.get())) {
        wexil_sort_foreach_buffer(c.get(), &buf, &len);
        keys.emplace_back(static_cast<const char *>(buf), len);
    }
    ASSERT_EQ(keys.size(), 4u);
    std::vector<std::string> want;
    for (const char *w : {"abc", "ABC", "\xc3\xa4pple", "zebra"}) {
        char k[256];
        // strxfrm_l returns the length without the terminator, the same count the walk reports as
        // len.
        const size_t n = strxfrm_l(k, w, sizeof k, wexil_langs.fallback);
        want.emplace_back(k, n);
    }
    // Collation keys are made to be compared byte by byte, so a plain sort of them yields the
    // collation order and the word list above need not be in that order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);  // case kept: four distinct keys, in the English order
}

TEST(SortText, TolowerMakesCaseVariantsOneKeyOrderedByPayload) {
    const std::vector<std::string> words = {"Bar", "foo", "FOO", "bar", "Foo", "BAR"};
    // Lowered, indices 0, 3 and 5 are all "bar" and 1, 2 and 4 all "foo". Inside each group just
    // the payload decides, hence 0, 3, 5 and then 1, 2, 4.
    EXPECT_EQ(text_walk(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_TOLOWER, words), (std::vector<intptr_t>{0, 3, 5, 1, 2, 4}));
    EXPECT_EQ(text_walk(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_TOLOWER, words, WEXIL_SORT_ORDER_TEXT_DESC),
              (std::vector<intptr_t>{4, 2, 1, 5, 3, 0}));
}

TEST(SortText, EmptyTextSortsFirst) {
    EXPECT_EQ(text_walk(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_NONE, {"b", "", "a"}), (std::vector<intptr_t>{1, 2, 0}));
    // The same order is expected with four bytes of room and a transform, where the empty text has
    // to yield a valid key too.
    EXPECT_EQ(text_walk(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_TOUPPER, {"b", "", "a"}, WEXIL_SORT_ORDER_TEXT_ASC, 4),
              (std::vector<intptr_t>{1, 2, 0}));
}

TEST(SortText, TextTheTransformRejectsIsKeyedAsItStands) {
    CtxPtr c = make_ctx(WEXIL_SORT_ORDER_TEXT_ASC);
    wexil_sort_set_lang(c.get(), WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
    // 0xff and 0xfe occur in no valid UTF-8 text. The array's own terminator lies after the 4
    // bytes passed as the length.
    const char bad[] = "AB\xff\xfe";
    wexil_sort_insert_text(c.get(), bad, 4, P(7));
    wexil_sort_insert_text(c.get(), "ab", 2, P(8));
    wexil_sort_foreach_begin(c.get());
    const void *buf;
    size_t len;
    // The loop below ends on the null return, which works here because both payloads are non-zero.
    std::vector<std::string> keys;
    while (wexil_sort_foreach_buffer(c.get(), &buf, &len)) keys.emplace_back(static_cast<const char *>(buf), len);
    char k[256];
    // The expected key is made from the original bytes with "AB" still in capitals, so a half-done
    // lowering would not match it.
    const size_t n = strxfrm_l(k, bad, sizeof k, wexil_lang_getlocale2(WEXIL_LANG_DE));
    EXPECT_NE(std::find(keys.begin(), keys.end(), std::string(k, n)), keys.end());
    // The removal has to fall back in the same way as the insert did; otherwise it would compute
    // another key and miss the pair.
    wexil_sort_remove_text(c.get(), bad, 4, P(7));
    EXPECT_EQ(walk(c.get()), (std::vector<intptr_t>{8}));
}

// Fixed-size text contexts: the text is cut to the room (possibly inside a
// multibyte character, which the transform then rejects), and so is a
// collation key that does not fit; stored keys stay terminated in the room.
TEST(SortText, FixedSizeCutsTextsAndKeysWithinTheRoom) {
    struct Row {
        size_t fixed;
        uint32_t trans;
        const char *text;
    } rows[] = {
        {8, WEXIL_LANGS_TRANS_NONE, "a rather long text whose key will not fit"},
        {8, WEXIL_LANGS_TRANS_TOLOWER, "A RATHER LONG TEXT"},
        {3, WEXIL_LANGS_TRANS_TOLOWER, "\xc3\x84\xc3\x84\xc3\x84"},  // cut after one and a half characters
        {1, WEXIL_LANGS_TRANS_NONE, "abc"},
        {64, WEXIL_LANGS_TRANS_TOUPPER, "short"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        CtxPtr c = make_ctx(WEXIL_SORT_ORDER_TEXT_DESC, r.fixed);
        wexil_sort_set_lang(c.get(), WEXIL_LANG_DE, r.trans);
        wexil_sort_insert_text(c.get(), r.text, strlen(r.text), P(1));
        // The second insert is cut to the same key and payload, so it is a duplicate and must
        // leave one item in the pool.
        wexil_sort_insert_text(c.get(), r.text, strlen(r.text), P(1));
        EXPECT_EQ(pool_in_use(c.get()), 1u);
        wexil_sort_foreach_begin(c.get());
        const void *buf = nullptr;
        // Starts at a value that fails the check below if the walk leaves the length unset.
        size_t len = SIZE_MAX;
        ASSERT_EQ(V(wexil_sort_foreach_buffer(c.get(), &buf, &len)), 1);
        // The terminator needs a byte of the room too. With a room of 1 the stored key is
        // therefore empty, and the pair must still be found for removal.
        EXPECT_LT(len, r.fixed);
        EXPECT_EQ(strnlen(static_cast<const char *>(buf), r.fixed), len);
        wexil_sort_remove_text(c.get(), r.text, strlen(r.text), P(1));
        EXPECT_EQ(sort_count(c.get()), 0u);
        EXPECT_EQ(pool_in_use(c.get()), 0u);
    }
    // The key of a cut text is the key of the part kept, with or without a transform.
    EXPECT_EQ(text_walk(WEXIL_LANG_EN, WEXIL_LANGS_TRANS_NONE, {"abz", "abcz", "abd"}, WEXIL_SORT_ORDER_TEXT_ASC, 2),
              (std::vector<intptr_t>{0, 1, 2}));
}

// ---------------------------------------------------------------------------
// The walk cursor.

TEST(SortCursor, RemovingEachReturnedPayloadEmptiesTheIndex) {
    CtxPtr c = make_ctx(WEXIL_SORT_ORDER_I64_DESC);
    for (intptr_t i = 1; i <= 3; i++) wexil_sort_insert_i64(c.get(), i, P(i));
    std::vector<intptr_t> seen;
    int64_t v;
    wexil_sort_foreach_begin(c.get());
    // foreach has moved the cursor past the pair it returns, so that pair can be removed at once.
    // The key handed out through v is what the removal needs along with the payload. Payloads
    // start at 1, so null marks the end.
    while (const void *p = wexil_sort_foreach_i64(c.get(), &v)) {
        seen.push_back(V(p));
        wexil_sort_remove_i64(c.get(), v, p);
    }
    EXPECT_EQ(seen, (std::vector<intptr_t>{3, 2, 1}));
    EXPECT_EQ(sort_count(c.get()), 0u);
}

// Removing the pair under the cursor moves the cursor on in the walk's direction.
TEST(SortCursor, RemovingTheCursorsItemMovesItOn) {
    // One scenario: walk some steps, remove the pair the cursor stands on, then finish. Forward
    // with 2 steps, the walk has returned 1 and 2 and stands on 3; removing 3 must leave 4 and 5.
    // After 4 steps nothing follows, so the walk must be done.
    struct Row {
        bool reverse;
        int steps;         // foreach calls before the removal
        intptr_t removed;  // the payload under the cursor then
        std::vector<intptr_t> rest;
    } rows[] = {
        {false, 0, 1, {2, 3, 4, 5}}, {false, 2, 3, {4, 5}}, {false, 4, 5, {}},
        {true, 0, 5, {4, 3, 2, 1}},  {true, 2, 3, {2, 1}},  {true, 4, 1, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "reverse " << r.reverse << " steps " << r.steps);
        CtxPtr c = make_ctx(WEXIL_SORT_ORDER_BUFFER_ASC);  // heap items: a stale cursor is a use after free
        // The key is the first byte of i in memory, which is the value itself on a little-endian
        // machine. The removal below reads its key from k in the same way and so gets the same
        // byte.
        for (intptr_t i = 1; i <= 5; i++) wexil_sort_insert_buf(c.get(), &i, 1, P(i));
        r.reverse ? wexil_sort_foreach_begin_reverse(c.get()) : wexil_sort_foreach_begin(c.get());
        for (int s = 0; s < r.steps; s++) r.reverse ? wexil_sort_foreach_reverse(c.get()) : wexil_sort_foreach(c.get());
        const intptr_t k = r.removed;
        wexil_sort_remove_buf(c.get(), &k, 1, P(k));
        std::vector<intptr_t> rest;
        while (!wexil_sort_foreach_done(c.get()))
            rest.push_back(V(r.reverse ? wexil_sort_foreach_reverse(c.get()) : wexil_sort_foreach(c.get())));
        EXPECT_EQ(rest, r.rest);
    }
}

// ---------------------------------------------------------------------------
// Variable-size items by size class.

size_t class_slabs(const WexilSortCtx *ctx, size_t *bytes = nullptr) {
    // Walks the slab list, counting slabs and adding up their sizes. The context must have
    // classes, which a context over a checking heap has not.
    size_t n = 0, b = 0;
    for (const SortClassSlab *s = ctx->classes->slabs; s; s = s->next, n++) b += s->size;
    if (bytes) *bytes = b;
    return n;
}

std::string random_bytes(std::mt19937_64 &rng, size_t len) {
    std::string s(len, '\0');
    // At least one byte in four is zero, so embedded zero bytes turn up at any position of a key.
    for (char &ch : s) ch = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    return s;
}

// Removed items go back to their class: the same sizes inserted again take
// no new slab and the index holds the same bytes; the walk sees only what
// is in the index, in both directions.
TEST(SortClasses, RemovedItemsServeTheNextOfTheirSize) {
    for (uint32_t order : {WEXIL_SORT_ORDER_BUFFER_ASC, WEXIL_SORT_ORDER_TEXT_DESC}) {
        SCOPED_TRACE(order);
        const Kind kind = kind_of(order);
        CtxPtr c = make_ctx(order);
        // The skip returns from the test as a whole, not just from this turn of the loop.
        if (!c->classes) GTEST_SKIP() << "every item is a heap block over a checking heap";
        std::mt19937_64 rng(order);
        std::vector<Pair> pairs(30000);
        for (size_t i = 0; i < pairs.size(); i++) {
            // The index as payload makes each pair unique even when two keys are equal, so a
            // removal takes out exactly the pair meant and the walk can be mapped back to pairs.
            pairs[i].p = static_cast<intptr_t>(i);
            if (kind == Kind::Buf)
                pairs[i].s = random_bytes(rng, rng() % 120);
            else
                for (size_t n = rng() % 40; n; n--) pairs[i].s.push_back(static_cast<char>('a' + rng() % 26));
            ctx_insert(c.get(), kind, pairs[i]);
        }
        const size_t slabs = class_slabs(c.get()), held = c->held;
        // Several slabs have to be in play, or the later check that none was added would say
        // little.
        ASSERT_GE(slabs, 3u);
        const std::vector<intptr_t> full = walk(c.get());

        // Nine in ten out, in random order; the walk keeps the survivors' order.
        std::vector<size_t> idx(pairs.size());
        for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        std::vector<bool> kept(pairs.size(), true);
        // 27 000 of the 30 000 pairs go, in shuffled order, so the freed items are scattered over
        // the slabs.
        for (size_t k = 0; k < idx.size() * 9 / 10; k++) {
            ctx_remove(c.get(), kind, pairs[idx[k]]);
            kept[idx[k]] = false;
        }
        EXPECT_EQ(c->classes->live, pairs.size() - idx.size() * 9 / 10);
        std::vector<intptr_t> survivors;
        for (intptr_t p : full)
            if (kept[static_cast<size_t>(p)]) survivors.push_back(p);
        EXPECT_EQ(walk(c.get()), survivors);
        EXPECT_EQ(walk(c.get(), true), std::vector<intptr_t>(survivors.rbegin(), survivors.rend()));

        // The same keys return in the same shuffled order and need the same item sizes. The freed
        // items have to cover them, so slab count and held bytes must match those before the
        // removals.
        for (size_t k = 0; k < idx.size() * 9 / 10; k++) ctx_insert(c.get(), kind, pairs[idx[k]]);
        EXPECT_EQ(class_slabs(c.get()), slabs);
        EXPECT_EQ(c->held, held);
        EXPECT_EQ(walk(c.get()), full);
        ASSERT_TRUE(sort_verify(c.get()));
    }
}

// Keys past the largest class are heap blocks of their own, in one tree with
// the pooled ones; taking them out gives their bytes back exactly.
TEST(SortClasses, LargeKeysAreHeapBlocksInTheSameOrder) {
    for (uint32_t order : {WEXIL_SORT_ORDER_BUFFER_DESC, WEXIL_SORT_ORDER_TEXT_ASC}) {
        SCOPED_TRACE(order);
        const Kind kind = kind_of(order);
        const bool desc = order % 2 == 0;
        CtxPtr c = make_ctx(order);
        std::set<Pair, ModelLess> model(ModelLess{kind, desc, wexil_langs.fallback});
        std::mt19937_64 rng(order + 7);
        // Puts one new pair into both the context and the model, and returns it so that the large
        // ones can be removed again by their exact key.
        auto add = [&](size_t len, intptr_t p) {
            Pair pr;
            pr.p = p;
            if (kind == Kind::Buf)
                pr.s = random_bytes(rng, len);
            else
                for (size_t n = len; n; n--) pr.s.push_back(static_cast<char>('a' + rng() % 3));
            ctx_insert(c.get(), kind, pr);
            model.insert(pr);
            return pr;
        };
        for (intptr_t i = 0; i < 2000; i++) add(rng() % 64, i);
        // The baseline before large keys come in. Slab bytes are recorded beside it because slabs
        // mapped later for keys near the class limit stay held.
        const size_t held = c->held;
        size_t slab_bytes = 0;
        if (c->classes) class_slabs(c.get(), &slab_bytes);
        // Around the largest class (a text's key is longer than the text), and well past it.
        std::vector<Pair> large;
        // For buffers, header plus key runs from SORT_CLASS_MAX - 4 to SORT_CLASS_MAX + 3 over
        // eight neighbouring lengths, so both sides of the limit are hit. The last 100 keys are
        // 1000 to 5999 bytes long. Payloads go on from 2000, so they stay unique.
        for (intptr_t i = 0; i < 300; i++)
            large.push_back(add(i < 200 ? SORT_CLASS_MAX - WEXIL_SORT_ITEM_HEADER - 4 + static_cast<size_t>(i % 8)
                                        : 1000 + static_cast<size_t>(rng() % 5000),
                                2000 + i));
        ASSERT_TRUE(sort_verify(c.get()));
        wexil_sort_foreach_begin(c.get());
        for (const Pair &want : model) ASSERT_TRUE(walk_step_matches(c.get(), kind, false, want));
        EXPECT_TRUE(wexil_sort_foreach_done(c.get()));
        EXPECT_GT(c->held, held);
        for (const Pair &pr : large) ctx_remove(c.get(), kind, pr);
        EXPECT_EQ(sort_count(c.get()), 2000u);
        if (!c->classes) continue; // the checking heap's sizes are its own
        EXPECT_EQ(c->classes->live, 2000u);
        // The pooled ones of the large keys went back to their classes and the
        // heap blocks to the heap: what is held beyond before is the slabs
        // mapped meanwhile.
        size_t slab_bytes_now = 0;
        class_slabs(c.get(), &slab_bytes_now);
        // If one slab was mapped in the meantime, both sides equal that slab's size. A large block
        // that was not subtracted again would make the left side bigger.
        EXPECT_EQ(c->held - held, slab_bytes_now - slab_bytes);
    }
}

// ---------------------------------------------------------------------------
// Compaction.

TEST(SortDefrag, HeapItemsAreNotCompacted) {
    // Steps through the four buffer and text orders by number, each without a fixed size.
    // Compaction must be refused and leave the pair where it was.
    for (uint32_t order = WEXIL_SORT_ORDER_BUFFER_ASC; order <= WEXIL_SORT_ORDER_TEXT_DESC; order++) {
        CtxPtr c = make_ctx(order);
        order <= WEXIL_SORT_ORDER_BUFFER_DESC ? wexil_sort_insert_buf(c.get(), "a", 1, P(1))
                                              : wexil_sort_insert_text(c.get(), "a", 1, P(1));
        EXPECT_EQ(wexil_sort_defrag(c.get()), WEXIL_ENOTSUP);
        EXPECT_EQ(walk(c.get()), (std::vector<intptr_t>{1}));
    }
    // An empty index with pooled items is a valid case for compaction and succeeds with nothing to
    // move.
    CtxPtr empty = make_ctx(WEXIL_SORT_ORDER_DOUBLE_ASC);
    EXPECT_EQ(wexil_sort_defrag(empty.get()), 0);
}

// One compaction scenario; count is the number of pairs inserted before the holes are made.
struct DefragCase {
    uint32_t order;
    size_t fixed;
    size_t count;
};

void PrintTo(const DefragCase &c, std::ostream *os) {
    *os << "order " << c.order << " fixed " << c.fixed << " count " << c.count;
}

class SortDefragOrders : public ::testing::TestWithParam<DefragCase> {};

// Fills several slabs, punches holes, stops a walk half way, compacts, and
// checks the tree, the slab layout, the cursor and the order.
TEST_P(SortDefragOrders, KeepsPairsOrderAndCursor) {
    const DefragCase dc = GetParam();
    const Kind kind = kind_of(dc.order);
    CtxPtr c = make_ctx(dc.order, dc.fixed);
    std::mt19937_64 rng(77);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < dc.count; i++) {
        Pair pr;
        // Distinct payloads make each pair distinct, so no insert is rejected although the keys
        // repeat heavily: 1000 integer keys over up to 200 000 pairs.
        pr.p = static_cast<intptr_t>(i);
        pr.i = static_cast<int64_t>(rng() % 1000) - 500;
        pr.f = static_cast<float>(pr.i) / 4;
        // Every 97th key is a NaN, so compaction also meets the group of NaNs that compare equal
        // and are told apart by payload.
        pr.d = i % 97 == 0 ? std::nan("") : static_cast<double>(pr.i) / 8;
        // Up to five digits, so in the case with 4 bytes of room the longer keys are cut and some
        // become equal.
        pr.s = std::to_string(rng() % 100000);
        pairs.push_back(pr);
        ctx_insert(c.get(), kind, pr);
    }
    // Removes about three pairs in five, which leaves the free chunks spread among the used ones.
    for (size_t i = 0; i < dc.count; i++)
        if (rng() % 5 < 3) ctx_remove(c.get(), kind, pairs[i]);
    const size_t remaining = sort_count(c.get());
    const std::vector<intptr_t> before = walk(c.get());
    ASSERT_EQ(before.size(), remaining);

    const size_t half = remaining / 2;
    // Leaves the cursor on the pair at position half. Compaction moves items in memory, so it has
    // to carry the cursor along to the pair's new place.
    wexil_sort_foreach_begin(c.get());
    for (size_t i = 0; i < half; i++) wexil_sort_foreach(c.get());
    ASSERT_EQ(wexil_sort_defrag(c.get()), 0);
    ASSERT_TRUE(sort_verify(c.get()));
    EXPECT_EQ(sort_count(c.get()), remaining);
    EXPECT_EQ(pool_in_use(c.get()), remaining);

    // Every slab holds its items at its front, laid out in the order's walk
    // order (which checks the comparator table against the trees).
    std::unordered_map<const void *, size_t> rank;
    // Runs after the compaction, so the addresses are the new ones. The tree is followed by min
    // and next, which take no key, and each item's position in the walk becomes its rank.
    for (const WexilSortItem *it = WexilSortTreeNone::min(&c->tree); it; it = WexilSortTreeNone::next(it))
        rank.emplace(it, rank.size());
    const mempool_geometry g = mempool_slab_info(&c->mempool);
    size_t slabs = 0;
    for (mempool_slab *s = c->mempool.slabs; s; s = s->next, slabs++) {
        const size_t used = g.nr_total - s->nr_free;
        // Chunks below used must be taken and those from used on free, which is what a slab packed
        // to its front looks like.
        for (size_t i = 0; i < g.nr_total; i++) ASSERT_EQ(mempool_chunk_in_use(mempool_slab_chunk(g, s, i)), i < used);
        for (size_t i = 1; i < used; i++) {
            const void *x = sort_item_of_obj(mempool_get_obj(&c->mempool, mempool_slab_chunk(g, s, i - 1)));
            const void *y = sort_item_of_obj(mempool_get_obj(&c->mempool, mempool_slab_chunk(g, s, i)));
            // Neighbours in a slab must be in increasing walk order. at() throws if a used chunk
            // is not in the tree, so a stray item fails the test too.
            ASSERT_LT(rank.at(x), rank.at(y));
        }
    }
    if (dc.count > 100000) {
        // About 80 000 of 200 000 pairs remain, fewer than the 87 381 one slab holds, yet the
        // three slabs filled at the start are expected to be in the list still.
        EXPECT_GE(slabs, 3u);
    }

    std::vector<intptr_t> rest;
    while (!wexil_sort_foreach_done(c.get())) rest.push_back(V(wexil_sort_foreach(c.get())));
    // The walk resumed after compaction must yield exactly the second half of the earlier one.
    // This form of std::equal takes both ends and so returns false on different lengths as well.
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), before.begin() + static_cast<ptrdiff_t>(half), before.end()));
    EXPECT_EQ(rest.size(), remaining - half);
    // Full walks in both directions, to check the links each way and not just the part the cursor
    // had left.
    EXPECT_EQ(walk(c.get()), before);
    EXPECT_EQ(walk(c.get(), true), std::vector<intptr_t>(before.rbegin(), before.rend()));
}

// 4 MiB slabs of 48-byte chunks hold 87381 numeric items: 200000 span three slabs.
INSTANTIATE_TEST_SUITE_P(Pooled, SortDefragOrders,
                         ::testing::Values(DefragCase{WEXIL_SORT_ORDER_NONE, 0, 200000},
                                           DefragCase{WEXIL_SORT_ORDER_I64_DESC, 0, 200000},
                                           DefragCase{WEXIL_SORT_ORDER_FLOAT_ASC, 0, 20000},
                                           DefragCase{WEXIL_SORT_ORDER_DOUBLE_DESC, 0, 20000},
                                           DefragCase{WEXIL_SORT_ORDER_BUFFER_DESC, 4, 20000},
                                           DefragCase{WEXIL_SORT_ORDER_TEXT_ASC, 48, 20000}));

} // namespace
