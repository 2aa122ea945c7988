// HyperLogLog estimators inside wexil_string: initialisation, adding, the
// cached count and the union. Estimators are checked before every use because
// a string read back from a dump is outside input.
#include "analytics/hll.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/common.hpp"
#include "text/string.hpp"

static_assert(sizeof(WexilHllHeader) == HLL_HEADER_SIZE);
static_assert(offsetof(WexilHllHeader, flags) == 0);
static_assert(offsetof(WexilHllHeader, unused) == 1);
static_assert(offsetof(WexilHllHeader, n) == 2);
static_assert(offsetof(WexilHllHeader, card) == 4);

namespace {

inline unsigned flags_precision(uint8_t flags) { return flags >> HLL_PRECISION_SHIFT; }
inline uint8_t *registers(char *content) { return reinterpret_cast<uint8_t *>(content) + HLL_HEADER_SIZE; }
inline const uint8_t *registers(const char *content) {
    return reinterpret_cast<const uint8_t *>(content) + HLL_HEADER_SIZE;
}
// n is a u16 on file: the 65536 registers of precision 16 wrap to 0.
inline uint16_t stored_n(size_t n) { return static_cast<uint16_t>(n); }

// 2^-r for every rank a hash can give (1 ... 61) and a little beyond.
struct NegPow2 {
    double v[65];
    constexpr NegPow2() : v() {
        double x = 1.0;
        for (double &e : v) {
            e = x;
            x *= 0.5;
        }
    }
};
constexpr NegPow2 neg_pow2;

inline uint32_t saturate_u32(double e) {
    if (!(e > 0)) return 0; // also NaN
    if (e >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(e);
}

// Writable content of an estimator string; compressed content is not an
// estimator.
char *writable_content(wexil_string *s, size_t *len) {
    char *c = wexil_string_to_mstr(s, len);
    if (c && string_has(s, WEXIL_STRING_COMPRESS)) return nullptr;
    return c;
}

wexil_string empty_result() {
    wexil_string r;
    r.hdr = string_make_hdr(0, WEXIL_STRING_MUTABLE | WEXIL_STRING_STATIC);
    r.p = nullptr;
    return r;
}

} // namespace

int hll_view(const char *content, size_t len, HllView *v) noexcept {
    if (len < HLL_HEADER_SIZE) return WEXIL_EINVAL;
    uint8_t flags = static_cast<uint8_t>(content[0]);
    unsigned p = flags_precision(flags);
    if (p < HLL_PRECISION_MIN || p > HLL_PRECISION_MAX) return WEXIL_EINVAL;
    size_t full = size_t{1} << p;
    size_t room = (len - HLL_HEADER_SIZE) / HLL_REGISTER_SIZE;
    uint16_t n16 = load_le16(content + 2);
    size_t n;
    if (!(flags & HLL_FLAG_SPARSE)) {
        if (n16 != stored_n(full)) return WEXIL_EINVAL;
        n = full;
    } else if (n16 == 0 && full > UINT16_MAX && room >= full) {
        n = full; // a full sparse estimator of precision 16
    } else {
        n = n16;
        if (n > full) return WEXIL_EINVAL;
    }
    if (room < n) return WEXIL_EINVAL;
    v->precision = p;
    v->sparse = (flags & HLL_FLAG_SPARSE) != 0;
    v->n = n;
    return 0;
}

double hll_alpha(size_t m) noexcept {
    switch (m) {
    case 16: return 0.673;
    case 32: return 0.697;
    case 64: return 0.709;
    default: return 0.7213 / (1.0 + 1.079 / static_cast<double>(m));
    }
}

HllSums hll_sums_portable(const uint8_t *regs, size_t m) noexcept {
    double sum = 0;
    size_t zeros = 0;
    for (size_t i = 0; i < m; i++) {
        uint32_t r = load_le32(regs + i * HLL_REGISTER_SIZE);
        zeros += r == 0;
        // Ranks above 61 only come from damaged registers; they still count.
        sum += r < 65 ? neg_pow2.v[r] : std::ldexp(1.0, -static_cast<int>(wexil_min<uint32_t>(r, 2000)));
    }
    return {sum, zeros};
}

// Eight registers per step in four independent double accumulators; 2^-r is
// built directly as the double with exponent field 1023 - r. Summing in this
// order gives the same value as the left-to-right loop only while every
// partial sum is exact: all terms are multiples of 2^-rmax and no sum exceeds
// m <= 2^16, so ranks up to HLL_EXACT_RANK keep every sum inside the 53 bits
// of a double. Above that the caller takes the portable loop.
namespace {
// 2^-r for four registers r <= 1023.
__attribute__((target("avx2"))) inline __m256d neg_pow2_x4(__m128i r) {
    const __m256i bias = _mm256_set1_epi64x(1023);
    return _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_sub_epi64(bias, _mm256_cvtepu32_epi64(r)), 52));
}
} // namespace

__attribute__((target("avx2"))) bool hll_sums_avx2(const uint8_t *regs, size_t m, HllSums *out) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    __m256i zc0 = zero, zc1 = zero, mx = zero;
    size_t i = 0;
    for (; i + 16 <= m; i += 16) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(regs + i * HLL_REGISTER_SIZE));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(regs + (i + 8) * HLL_REGISTER_SIZE));
        mx = _mm256_max_epu32(mx, _mm256_max_epu32(a, b));
        // cmpeq gives -1 per zero register.
        zc0 = _mm256_sub_epi32(zc0, _mm256_cmpeq_epi32(a, zero));
        zc1 = _mm256_sub_epi32(zc1, _mm256_cmpeq_epi32(b, zero));
        s0 = _mm256_add_pd(s0, neg_pow2_x4(_mm256_castsi256_si128(a)));
        s1 = _mm256_add_pd(s1, neg_pow2_x4(_mm256_extracti128_si256(a, 1)));
        s2 = _mm256_add_pd(s2, neg_pow2_x4(_mm256_castsi256_si128(b)));
        s3 = _mm256_add_pd(s3, neg_pow2_x4(_mm256_extracti128_si256(b, 1)));
    }
    alignas(32) uint32_t m8[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(m8), mx);
    uint32_t rmax = 0;
    for (uint32_t v : m8) rmax = wexil_max(rmax, v);
    if (rmax > HLL_EXACT_RANK) return false;
    // Per-lane zero counts stay below 2^32: at most 2^16 / 8 per lane.
    alignas(32) uint32_t z8[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(z8), _mm256_add_epi32(zc0, zc1));
    size_t zeros = 0;
    for (uint32_t v : z8) zeros += v;
    alignas(32) double d4[4];
    _mm256_store_pd(d4, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    double sum = (d4[0] + d4[1]) + (d4[2] + d4[3]);
    for (; i < m; i++) {
        uint32_t r = load_le32(regs + i * HLL_REGISTER_SIZE);
        if (r > HLL_EXACT_RANK) return false;
        zeros += r == 0;
        sum += neg_pow2.v[r];
    }
    *out = {sum, zeros};
    return true;
}

namespace {
const bool g_hll_avx2 = hll_have_avx2();
} // namespace

HllSums hll_sums(const uint8_t *regs, size_t m) noexcept {
    HllSums s;
    if (g_hll_avx2 && m <= HLL_EXACT_MAX_M && hll_sums_avx2(regs, m, &s)) return s;
    return hll_sums_portable(regs, m);
}

uint32_t hll_estimate(const uint8_t *regs, size_t m) noexcept {
    if (m == 0) return 0;
    HllSums s = hll_sums(regs, m);
    double md = static_cast<double>(m);
    double e = hll_alpha(m) * md * md / s.sum;
    if (e <= 2.5 * md && s.zeros > 0) e = md * std::log(md / static_cast<double>(s.zeros));
    return saturate_u32(e);
}

void hll_max_portable(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    for (size_t i = 0; i < n; i++) {
        uint8_t *d = dst + i * HLL_REGISTER_SIZE;
        uint32_t a = load_le32(d), b = load_le32(src + i * HLL_REGISTER_SIZE);
        if (b > a) store_le32(d, b);
    }
}

__attribute__((target("avx2"))) void hll_max_avx2(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        auto *d = reinterpret_cast<__m256i *>(dst + i * HLL_REGISTER_SIZE);
        auto *s = reinterpret_cast<const __m256i *>(src + i * HLL_REGISTER_SIZE);
        __m256i a0 = _mm256_loadu_si256(d), a1 = _mm256_loadu_si256(d + 1);
        __m256i b0 = _mm256_loadu_si256(s), b1 = _mm256_loadu_si256(s + 1);
        _mm256_storeu_si256(d, _mm256_max_epu32(a0, b0));
        _mm256_storeu_si256(d + 1, _mm256_max_epu32(a1, b1));
    }
    for (; i + 8 <= n; i += 8) {
        auto *d = reinterpret_cast<__m256i *>(dst + i * HLL_REGISTER_SIZE);
        auto *s = reinterpret_cast<const __m256i *>(src + i * HLL_REGISTER_SIZE);
        _mm256_storeu_si256(d, _mm256_max_epu32(_mm256_loadu_si256(d), _mm256_loadu_si256(s)));
    }
    hll_max_portable(dst + i * HLL_REGISTER_SIZE, src + i * HLL_REGISTER_SIZE, n - i);
}

bool hll_have_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void hll_max(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    size_t bytes = n * HLL_REGISTER_SIZE;
    // Eight registers are loaded before any is stored, so overlapping ranges
    // go one register at a time.
    bool overlap = dst < src + bytes && src < dst + bytes;
    // The processor check made at load, not one per estimator.
    if (!overlap && n >= 8 && g_hll_avx2)
        hll_max_avx2(dst, src, n);
    else
        hll_max_portable(dst, src, n);
}

extern "C" WEXIL_EXPORT WexilHllHeader *hll_init(wexil_string *str, int precision, int sparse) noexcept {
    if (!str) {
        printf("Error: Getting NULL wexil string during HLL initialization.\n");
        exit(1);
    }
    if (precision < HLL_PRECISION_MIN || precision > HLL_PRECISION_MAX) {
        printf("Precision must be between %d and %d", HLL_PRECISION_MIN, HLL_PRECISION_MAX);
        exit(1);
    }
    size_t len;
    char *c = writable_content(str, &len);
    if (!c || len < HLL_HEADER_SIZE) return nullptr;
    size_t full = size_t{1} << precision;
    if (!sparse) {
        if (wexil_string_append(str, nullptr, full * HLL_REGISTER_SIZE)) return nullptr;
        c = wexil_string_to_mstr(str, &len);
        // A host string longer than the header puts its extra bytes where the
        // first registers go; a new estimator starts from zero registers.
        memset(registers(c), 0, full * HLL_REGISTER_SIZE);
    }
    auto *h = reinterpret_cast<WexilHllHeader *>(c);
    h->flags = static_cast<uint8_t>((precision << HLL_PRECISION_SHIFT) | (h->flags & HLL_FLAG_STALE) |
                                    (sparse ? HLL_FLAG_SPARSE : 0));
    h->n = sparse ? 0 : stored_n(full);
    return h;
}

namespace {

// Index and rank of a hash at precision p.
inline size_t hash_index(uint64_t hash, unsigned p) { return static_cast<size_t>(hash >> (64 - p)); }
inline uint32_t hash_rank(uint64_t hash, unsigned p) {
    uint64_t w = (hash << p) | (uint64_t{1} << (p - 1));
    return static_cast<uint32_t>(__builtin_clzll(w)) + 1;
}

// The stale bit is written only when it is clear: a store on every add would
// make each add wait for the previous one's store before it can read the
// header again.
inline void mark_stale(char *c, uint8_t flags) {
    if (!(flags & HLL_FLAG_STALE)) [[unlikely]]
        c[0] = static_cast<char>(flags | HLL_FLAG_STALE);
}

inline void raise_register(char *c, size_t index, uint32_t rank) {
    uint8_t *r = registers(c) + index * HLL_REGISTER_SIZE;
    if (rank > load_le32(r)) store_le32(r, rank);
}

} // namespace

namespace {

// The last (string header word, first estimator word) pair that passed every
// check of hll_add below, per thread. Those checks depend on nothing else,
// so a string whose two words equal the pair passes them too and the next
// add can skip them: it still reads both words, but compares them instead of
// decoding them. Only mutable strings (content behind p) are remembered.
// A zero header is never valid, so the zero-initialised pair matches nothing.
struct AddMemo {
    uint64_t hdr;
    uint32_t head;
    // What the add needs of the precision p, ready to use: the index is
    // hash >> shift, and the rank is clz(((hash << 1) | 1) & mask) + bias.
    uint32_t shift;
    uint64_t mask;
    int64_t bias;
};
// Default TLS model, not initial-exec: one initial-exec access anywhere puts
// the library's whole TLS block (the allocator's thread state included,
// about 2.7 KiB) into the static TLS reserve, and a late dlopen then fails.
thread_local AddMemo add_memo;

// The rank of hash_rank without shifting by p: (hash << 1) | 1 keeps the
// 64 - p bits below the index, moved up by one, with a 1 below them; masked
// to those 65 - p bits, its leading zeros are p - 1 more than those of
// hash_rank's word, the 1 standing in for that word's stop bit.
inline uint32_t memo_rank(uint64_t hash, uint64_t mask, int64_t bias) {
    return static_cast<uint32_t>(__builtin_clzll(((hash << 1) | 1) & mask) + bias);
}

AddMemo memo_for(uint64_t hdr, uint32_t head, unsigned p) {
    return {hdr, head, 64 - p, (uint64_t{1} << (65 - p)) - 1, 2 - static_cast<int64_t>(p)};
}

// Every add that the memo does not cover: the full checks of the string and
// the estimator, then the add itself, then the memo for the next one.
__attribute__((noinline)) int add_checked(wexil_string *str, uint64_t hash) {
    // The string access of wexil_string_to_mstr, inline: the parity-checked
    // length, then mutable content only.
    size_t len = string_checked_len(str);
    unsigned sflags = string_flags(str);
    if (!(sflags & (WEXIL_STRING_MUTABLE | WEXIL_STRING_MUTABLE_FIXED)))
        DB_PANIC("Failed to convert wexil_string to HyperLogLogPlusPlus");
    if (sflags & WEXIL_STRING_COMPRESS) return WEXIL_EINVAL;
    char *c = string_content(str);
    if (!c) DB_PANIC("Failed to convert wexil_string to HyperLogLogPlusPlus");

    HllView v;
    if (int rc = hll_view(c, len, &v)) return rc;

    unsigned p = v.precision;
    size_t index = hash_index(hash, p);
    uint32_t rank = hash_rank(hash, p);

    if (v.sparse && index >= v.n) {
        size_t need = HLL_HEADER_SIZE + (index + 1) * HLL_REGISTER_SIZE;
        size_t start = HLL_HEADER_SIZE + v.n * HLL_REGISTER_SIZE;
        // Bytes past register n that the string already holds are not
        // registers yet; they become zero registers like the appended ones.
        memset(c + start, 0, wexil_min(len, need) - start);
        if (need > len) {
            if (int rc = wexil_string_append(str, nullptr, need - len)) return rc;
            c = wexil_string_to_mstr(str, &len);
        }
        v.n = index + 1;
        store_le16(c + 2, stored_n(v.n));
    }
    mark_stale(c, static_cast<uint8_t>(c[0]));
    raise_register(c, index, rank);
    // Dense estimators only: a sparse one's n, and so its checks, change
    // with the adds.
    if (!v.sparse && (sflags & WEXIL_STRING_MUTABLE)) add_memo = memo_for(str->hdr, load_le32(c), p);
    return 0;
}

} // namespace

extern "C" WEXIL_EXPORT int hll_add(wexil_string *str, uint64_t hash) noexcept {
    if (!str || hash == 0) [[unlikely]]
        DB_PANIC("Error: Unable to read stored value.");
    char *c = str->p; // read early; used only once the header word says mutable
    const AddMemo &m = add_memo;
    if (str->hdr == m.hdr && c) [[likely]] {
        if (load_le32(c) == m.head) [[likely]] {
            // Dense, precision in range, all its registers inside the
            // content, and the stale bit already set.
            raise_register(c, hash >> m.shift, memo_rank(hash, m.mask, m.bias));
            return 0;
        }
    }
    return add_checked(str, hash);
}

namespace {

// The register updates of a batch over an estimator that holds every index
// the batch names: one load, one compare and at most one store per hash, and
// nothing carried from one hash to the next but the registers themselves.
// A zero hash stops the process; the registers it leaves behind do not
// matter then.
inline void raise_all(uint8_t *regs, const uint64_t *hashes, size_t n, unsigned p) {
    const unsigned shift = 64 - p;
    const uint64_t stop = uint64_t{1} << (p - 1);
    for (size_t i = 0; i < n; i++) {
        const uint64_t h = hashes[i];
        if (h == 0) [[unlikely]]
            DB_PANIC("Error: Unable to read stored value.");
        uint8_t *r = regs + (h >> shift) * HLL_REGISTER_SIZE;
        const uint32_t rank = static_cast<uint32_t>(__builtin_clzll((h << p) | stop)) + 1;
        if (rank > load_le32(r)) store_le32(r, rank);
    }
}

} // namespace

extern "C" WEXIL_EXPORT int hll_add_many(wexil_string *str, const uint64_t *hashes, size_t n) noexcept {
    if (!str || (n && !hashes)) [[unlikely]]
        DB_PANIC("Error: Unable to read stored value.");
    if (n == 0) return 0;
    // The checks of add_checked, once for the batch.
    size_t len = string_checked_len(str);
    const unsigned sflags = string_flags(str);
    if (!(sflags & (WEXIL_STRING_MUTABLE | WEXIL_STRING_MUTABLE_FIXED)))
        DB_PANIC("Failed to convert wexil_string to HyperLogLogPlusPlus");
    if (sflags & WEXIL_STRING_COMPRESS) return WEXIL_EINVAL;
    char *c = string_content(str);
    if (!c) DB_PANIC("Failed to convert wexil_string to HyperLogLogPlusPlus");
    HllView v;
    if (int rc = hll_view(c, len, &v)) return rc;
    const unsigned p = v.precision;

    if (v.sparse) {
        // The index order follows the hash order, so the largest hash has
        // the highest index: grow once to it, as the single adds would have
        // one by one.
        uint64_t top = 0;
        for (size_t i = 0; i < n; i++) top = wexil_max(top, hashes[i]);
        const size_t index = hash_index(top, p);
        if (index >= v.n) {
            const size_t need = HLL_HEADER_SIZE + (index + 1) * HLL_REGISTER_SIZE;
            const size_t start = HLL_HEADER_SIZE + v.n * HLL_REGISTER_SIZE;
            memset(c + start, 0, wexil_min(len, need) - start);
            if (need > len) {
                if (int rc = wexil_string_append(str, nullptr, need - len)) return rc;
                c = wexil_string_to_mstr(str, &len);
            }
            store_le16(c + 2, stored_n(index + 1));
        }
    }
    mark_stale(c, static_cast<uint8_t>(c[0]));
    raise_all(registers(c), hashes, n, p);
    return 0;
}

extern "C" WEXIL_EXPORT uint32_t *hll_count(wexil_string *str) noexcept {
    if (!str) return nullptr;
    size_t len;
    char *c = writable_content(str, &len);
    if (!c) return nullptr;
    HllView v;
    if (hll_view(c, len, &v)) return nullptr;
    auto *h = reinterpret_cast<WexilHllHeader *>(c);
    if (h->flags & HLL_FLAG_STALE) {
        h->card = hll_estimate(registers(c), v.n);
        h->flags = static_cast<uint8_t>(h->flags & ~HLL_FLAG_STALE);
    }
    return &h->card;
}

extern "C" WEXIL_EXPORT wexil_string hll_array_union(const wexil_string *strs, size_t count) noexcept {
    if (count == 0) return empty_result();
    wexil_assert(strs != nullptr);

    size_t len;
    HllView first;
    const char *c = wexil_string_to_str(&strs[0], &len);
    if (string_has(&strs[0], WEXIL_STRING_COMPRESS) || hll_view(c, len, &first)) return empty_result();
    size_t full = size_t{1} << first.precision;

    wexil_string out;
    if (wexil_string_init(&out, nullptr, HLL_HEADER_SIZE + full * HLL_REGISTER_SIZE, WEXIL_STRING_MUTABLE))
        return empty_result();
    auto *h = reinterpret_cast<WexilHllHeader *>(out.p);
    h->flags = static_cast<uint8_t>((first.precision << HLL_PRECISION_SHIFT) | HLL_FLAG_STALE);
    h->n = stored_n(full);
    memcpy(registers(out.p), registers(c), first.n * HLL_REGISTER_SIZE);

    for (size_t i = 1; i < count; i++) {
        HllView v;
        c = wexil_string_to_str(&strs[i], &len);
        if (string_has(&strs[i], WEXIL_STRING_COMPRESS) || hll_view(c, len, &v) ||
            v.precision != first.precision) {
            wexil_string_free(&out);
            return empty_result();
        }
        // Registers an estimator does not hold are 0 and change nothing.
        hll_max(registers(out.p), registers(c), v.n);
    }
    return out;
}
