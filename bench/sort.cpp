// Sort indices against std::multiset of (key, payload) pairs, with the
// standard allocator and on a bump pool: inserting n random keys, walking
// them in order (per element) and removing them, for 64-bit integers,
// doubles, 16-byte buffers and German texts folded to lower case. For the
// texts the peer does what the index does on every insertion and removal:
// folds the text and takes its strxfrm_l key under the same locale.
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "peers.hpp"
#include "ratio.hpp"
#include "wexil/wexil_alloc.h"
#include "wexil/wexil_lang.h"
#include "wexil/wexil_sort.h"

namespace {

// The payload is the input's index in pointer form, and nothing here reads through it. Indices
// differ, so two equal keys still make two distinct pairs, and a removal can name exactly one of
// them.
const void *P(size_t v) { return reinterpret_cast<const void *>(v); }

using Buf16 = std::array<uint8_t, 16>;

struct I64 {
    static constexpr const char *name = "i64";
    using Key = int64_t;
    using Input = int64_t;
    static std::vector<Input> inputs(size_t n) {
        // Seeding with n gives the same keys on every call for a size; the other kinds shift the
        // seed by 1, 2 and 3.
        std::mt19937_64 rng(n);
        std::vector<Input> v(n);
        for (auto &k : v) k = static_cast<int64_t>(rng());
        return v;
    }
    static WexilSortCtx *make() { return wexil_sort_init(WEXIL_SORT_ORDER_I64_ASC); }
    static void insert(WexilSortCtx *c, const Input &k, const void *p) { wexil_sort_insert_i64(c, k, p); }
    static void remove(WexilSortCtx *c, const Input &k, const void *p) { wexil_sort_remove_i64(c, k, p); }
    static Key key(const Input &k) { return k; }
};

struct Double {
    static constexpr const char *name = "double";
    using Key = double;
    using Input = double;
    static std::vector<Input> inputs(size_t n) {
        std::mt19937_64 rng(n + 1);
        // The bounded range yields no NaN, which would break the ordering std::multiset relies on.
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        std::vector<Input> v(n);
        for (auto &k : v) k = d(rng);
        return v;
    }
    static WexilSortCtx *make() { return wexil_sort_init(WEXIL_SORT_ORDER_DOUBLE_ASC); }
    static void insert(WexilSortCtx *c, const Input &k, const void *p) { wexil_sort_insert_double(c, k, p); }
    static void remove(WexilSortCtx *c, const Input &k, const void *p) { wexil_sort_remove_double(c, k, p); }
    static Key key(const Input &k) { return k; }
};

struct Buffer16 {
    static constexpr const char *name = "buf16";
    using Key = Buf16;
    using Input = Buf16;
    static std::vector<Input> inputs(size_t n) {
        std::mt19937_64 rng(n + 2);
        std::vector<Input> v(n);
        for (auto &k : v) {
            // Two draws fill bytes 0-7 and 8-15. std::array compares them as unsigned bytes from
            // the front, and the walk check holds the index to that order.
            const uint64_t a = rng(), b = rng();
            memcpy(k.data(), &a, 8);
            memcpy(k.data() + 8, &b, 8);
        }
        return v;
    }
    static WexilSortCtx *make() { return wexil_sort_init2(WEXIL_SORT_ORDER_BUFFER_ASC, 16); }
    static void insert(WexilSortCtx *c, const Input &k, const void *p) { wexil_sort_insert_buf(c, k.data(), 16, p); }
    static void remove(WexilSortCtx *c, const Input &k, const void *p) { wexil_sort_remove_buf(c, k.data(), 16, p); }
    static Key key(const Input &k) { return k; }
};

struct GermanText {
    static constexpr const char *name = "text_de_tolower";
    using Key = std::string; // the strxfrm_l key of the folded text
    using Input = std::string;
    static std::vector<Input> inputs(size_t n) {
        static const char *const words[] = {"Grüße", "STRASSE", "straße", "Köln", "ÄRGER", "über",  "Öl",
                                            "Müller", "mueller", "Zürich", "apfel", "Äpfel", "Tür", "TOR"};
        std::mt19937_64 rng(n + 3);
        std::vector<Input> v(n);
        for (auto &s : v) {
            // One to three words: w starts at 1 + (0..2) and counts down to zero.
            for (size_t w = 1 + rng() % 3; w; w--) {
                if (!s.empty()) s += ' ';
                // 14 is the number of entries in words; change both together.
                s += words[rng() % 14];
            }
            // The number follows the last word without a space, as in "Köln Tür4821". Duplicate
            // texts remain possible, and their payloads tell them apart.
            s += std::to_string(rng() % 100000);
        }
        return v;
    }
    static WexilSortCtx *make() {
        WexilSortCtx *c = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
        // Set while the index is still empty, so that no text goes in before the language and
        // folding are in place.
        wexil_sort_set_lang(c, WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
        return c;
    }
    static void insert(WexilSortCtx *c, const Input &s, const void *p) { wexil_sort_insert_text(c, s.c_str(), s.size(), p); }
    static void remove(WexilSortCtx *c, const Input &s, const void *p) { wexil_sort_remove_text(c, s.c_str(), s.size(), p); }
    static Key key(const Input &s) {
        // Both statics are looked up on the first call only; later calls pay just for folding and
        // transforming.
        static const locale_t de = wexil_lang_getlocale2(WEXIL_LANG_DE);
        static const wctrans_t lower = wexil_lang_wctrans(WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
        char *folded = wexil_mbstrans(de, s.c_str(), s.size(), lower);
        Key k;
        // The first pass only measures: strxfrm_l returns the length without the terminator, hence
        // the + 1. The second writes the key and returns the length again, which cuts the
        // terminator off. A 20-byte key gets 21 bytes, then shrinks to 20.
        k.resize(strxfrm_l(nullptr, folded, 0, de) + 1);
        k.resize(strxfrm_l(k.data(), folded, k.size(), de));
        wexil_free(folded);
        return k;
    }
};

// Pairs compare by key, then by payload: key 5 with P(2) comes before key 5 with P(7).
template <class K>
using Item = std::pair<typename K::Key, const void *>;
template <class K>
using PlainSet = std::multiset<Item<K>>;
template <class K>
using BumpSet = std::multiset<Item<K>, std::less<Item<K>>, wbench::BumpAlloc<Item<K>>>;

// The peer's container, plain or on a bump pool, remade for every batch.
template <class K>
struct PeerSet {
    bool bump;
    // Declared before the sets, so it is destroyed after them and the pooled nodes never outlive
    // their memory.
    wbench::BumpArena arena;
    // At most one of the two sets exists, and only between make() and drop(); with() dereferences
    // it unchecked, so make() has to come first.
    std::optional<PlainSet<K>> plain;
    std::optional<BumpSet<K>> pooled;
    explicit PeerSet(bool b) : bump(b) {}
    void make() {
        if (bump)
            pooled.emplace(wbench::BumpAlloc<Item<K>>(&arena));
        else
            plain.emplace();
    }
    // The sets go before the arena is reset, because destroying the pooled one still visits nodes
    // stored there. Resetting the optional that is empty does nothing.
    void drop() {
        plain.reset();
        pooled.reset();
        arena.reset();
    }
    // f is instantiated for both set types, so it has to be generic and return compatible types;
    // the callers here return nothing.
    template <class F>
    decltype(auto) with(F f) {
        return bump ? f(*pooled) : f(*plain);
    }
};

enum class Op { insert, walk, remove };

// The lambdas share ownership of the inputs, index and peer set, which therefore live as long as
// the returned Contest. In insert and remove, each operation uses the next input and only the
// before hook goes back to the first, so a batch must not exceed n operations.
template <class K>
wbench::Contest contest(Op op, bool bump, int64_t size) {
    const auto n = static_cast<size_t>(size);
    auto in = std::make_shared<const std::vector<typename K::Input>>(K::inputs(n));
    struct E {
        WexilSortCtx *c = nullptr;
        size_t i = 0;
        ~E() { wexil_sort_destroy(c); }
    };
    auto e = std::make_shared<E>();
    auto q = std::make_shared<PeerSet<K>>(bump);
    auto qi = std::make_shared<size_t>(0);
    // Overwrites c without destroying an earlier index, so drop_engine has to run between two
    // fills. Payload P(i) goes with input i, which is how a removal later names the same pair.
    auto fill_engine = [e, in, n] {
        e->c = K::make();
        for (size_t i = 0; i < n; i++) K::insert(e->c, (*in)[i], P(i));
        e->i = 0;
    };
    auto fill_peer = [q, in, n, qi] {
        q->make();
        q->with([&](auto &s) {
            for (size_t i = 0; i < n; i++) s.emplace(K::key((*in)[i]), P(i));
        });
        *qi = 0;
    };
    auto drop_engine = [e] {
        wexil_sort_destroy(e->c);
        // Cleared so that ~E does not destroy the same index a second time.
        e->c = nullptr;
    };
    auto drop_peer = [q] { q->drop(); };
    const char *peer_name = bump ? "std::multiset bump pool" : "std::multiset";

    if (op == Op::insert) {
        wbench::Side es = wbench::op("wexil", [e, in] {
            K::insert(e->c, (*in)[e->i], P(e->i));
            e->i++;
        });
        // The hooks are attached to es itself; the result of the chain is not needed.
        es.with_before([e] {
              e->c = K::make();
              e->i = 0;
          }).with_after(drop_engine);
        wbench::Side ps = wbench::op(peer_name, [q, in, qi] {
            q->with([&](auto &s) { benchmark::DoNotOptimize(s.emplace(K::key((*in)[*qi]), P(*qi))); });
            ++*qi;
        });
        ps.with_before([q, qi] {
              q->make();
              *qi = 0;
          }).with_after(drop_peer);
        return wbench::Contest{std::move(es), std::move(ps), n};
    }
    if (op == Op::remove) {
        wbench::Side es = wbench::op("wexil", [e, in] {
            K::remove(e->c, (*in)[e->i], P(e->i));
            e->i++;
        });
        // A fresh iteration that is done at once proves the index empty. This holds only after
        // exactly n removals, and has to be checked before the index is destroyed.
        es.with_before(fill_engine).with_after([e, drop_engine] {
            wexil_sort_foreach_begin(e->c);
            wbench::check(wexil_sort_foreach_done(e->c), "sort removal: pairs left");
            drop_engine();
        });
        wbench::Side ps = wbench::op(peer_name, [q, in, qi] {
            // Searching for the whole pair and erasing by iterator removes one element. The find
            // must succeed, since erasing end() is undefined; fill_peer put each of these pairs in
            // once.
            q->with([&](auto &s) { s.erase(s.find(Item<K>(K::key((*in)[*qi]), P(*qi)))); });
            ++*qi;
        });
        ps.with_before(fill_peer).with_after([q, drop_peer] {
            q->with([](auto &s) { wbench::check(s.empty(), "multiset removal: pairs left"); });
            drop_peer();
        });
        return wbench::Contest{std::move(es), std::move(ps), n};
    }
    // Walks: one element per operation, round and round the whole order.
    fill_engine();
    fill_peer();
    wexil_sort_foreach_begin(e->c);
    {
        // The same payload order on both sides.
        size_t k = 0;
        bool same = true;
        q->with([&](auto &s) {
            // Compares up to 1000 leading payloads. Equal keys count too: the index must order
            // them by payload, as the multiset does.
            for (auto it = s.begin(); it != s.end() && k < 1000; ++it, ++k) same &= wexil_sort_foreach(e->c) == it->second;
        });
        wbench::check(same, "sort walk against the multiset's order");
    }
    // The check has advanced the position kept in the index, so rewind it; the peer also starts at
    // its first element.
    wexil_sort_foreach_begin(e->c);
    // The two sets have different iterator types; only the one chosen by bump is set and used.
    struct W {
        typename PlainSet<K>::const_iterator pit;
        typename BumpSet<K>::const_iterator bit;
    };
    auto w = std::make_shared<W>();
    if (bump)
        w->bit = q->pooled->begin();
    else
        w->pit = q->plain->begin();
    wbench::Side es = wbench::op("wexil", [e] {
        // Wraps before fetching: with 10,000 pairs, operation 10,001 returns the first again. The
        // peer wraps likewise, and this needs at least one element.
        if (wexil_sort_foreach_done(e->c)) wexil_sort_foreach_begin(e->c);
        benchmark::DoNotOptimize(wexil_sort_foreach(e->c));
    });
    wbench::Side ps = wbench::op(peer_name, [q, w, bump] {
        if (bump) {
            if (w->bit == q->pooled->end()) w->bit = q->pooled->begin();
            benchmark::DoNotOptimize((w->bit++)->second);
        } else {
            if (w->pit == q->plain->end()) w->pit = q->plain->begin();
            benchmark::DoNotOptimize((w->pit++)->second);
        }
    });
    return wbench::Contest{std::move(es), std::move(ps)};
}

// Registers six pairs for a kind, three operations against two peers, under names such as
// "sort/i64/insert". Only the bump-pool peer carries a target.
template <class K>
void add_kind(bool text) {
    for (Op op : {Op::insert, Op::walk, Op::remove})
        for (bool bump : {true, false}) {
            wbench::Pair p;
            p.id = 10;
            p.name = std::string("sort/") + K::name + (op == Op::insert ? "/insert" : op == Op::walk ? "/walk" : "/remove");
            p.peer = bump ? "multiset_bump" : "multiset";
            // 10^7: texts take tens of seconds per batch, and walks and removals
            // need a full index built untimed before every batch; only the
            // numeric insertions go on to 10^7 (against the bump pool, judged).
            p.sizes = {10'000, 100'000, 1'000'000};
            if (!text && op == Op::insert && bump) p.sizes.push_back(10'000'000);
            p.quick_max = 100'000;
            p.target_size = 1'000'000;
            p.quick_target_size = 100'000;
            p.growth = true;
            if (!bump)
                p.target = wbench::no_target();
            else if (text)
                p.target = wbench::ratio_at_most(1.1, "<= 1.1 x strxfrm_l + bump multiset");
            else
                p.target = wbench::ratio_at_most(1.0, "<= 1.0 x bump-pool multiset");
            // Numeric walks keep the default. The next line lowers the 5 to 3 for numeric
            // insertions against the bump pool, so the order of the two matters.
            if (text || op != Op::walk) p.max_reps = 5;
            if (!text && op == Op::insert && bump) p.max_reps = 3; // 10^7: batches of many seconds
            // op and bump are captured by value because the setup outlives this loop iteration.
            p.setup = [op, bump](int64_t n) { return contest<K>(op, bump, n); };
            wbench::add(std::move(p));
        }
}

WEXIL_RATIO_PAIR(sort) {
    add_kind<I64>(false);
    add_kind<Double>(false);
    add_kind<Buffer16>(false);
    // true marks the kind whose keys need a transform: its limit is 1.1 instead of 1.0, and it has
    // no 10^7 size.
    add_kind<GermanText>(true);
}

} // namespace
