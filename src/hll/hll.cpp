// HyperLogLog estimators inside wexil_string: initialisation, adding, the
// cached count and the union. Estimators are checked before every use because
// a string read back from a dump is outside input.
#include "hll/hll.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common.hpp"
#include "wexil_string.hpp"

// hll_view reads this layout from raw byte offsets (flags at 0, n at 2), while hll_init, hll_count
// and the union use the struct. These asserts keep the two views of the same stored bytes in step.
static_assert(sizeof(WexilHllHeader) == HLL_HEADER_SIZE);
static_assert(offsetof(WexilHllHeader, flags) == 0);
static_assert(offsetof(WexilHllHeader, unused) == 1);
static_assert(offsetof(WexilHllHeader, n) == 2);
static_assert(offsetof(WexilHllHeader, card) == 4);

namespace {

// The precision sits in the bits above HLL_PRECISION_SHIFT, and the sparse and stale flags share
// the same byte below it.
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
    // Repeated halving gives exact powers of two: v[0] is 1, v[3] is 0.125. The last index is 64,
    // which is why hll_estimate looks up only ranks below 65.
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
    // Tested before the cast, because converting a double outside the range of uint32_t is
    // undefined. Values in range lose their fraction: 177.4 becomes 177.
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

// A zero-length string without content. The union returns it both for no input and for each
// failure, so a caller cannot tell these apart by the result.
wexil_string empty_result() {
    wexil_string r;
    r.hdr = string_make_hdr(0, WEXIL_STRING_MUTABLE | WEXIL_STRING_STATIC);
    r.p = nullptr;
    return r;
}

} // namespace

// Checks the header against the bytes present and fills *v only on success. A dense estimator must
// hold exactly 2^precision registers; a sparse one holds a prefix of them, and registers past its
// n are implicitly zero.
int hll_view(const char *content, size_t len, HllView *v) noexcept {
    if (len < HLL_HEADER_SIZE) return WEXIL_EINVAL;
    uint8_t flags = static_cast<uint8_t>(content[0]);
    unsigned p = flags_precision(flags);
    if (p < HLL_PRECISION_MIN || p > HLL_PRECISION_MAX) return WEXIL_EINVAL;
    size_t full = size_t{1} << p;
    // The length check above keeps this subtraction from wrapping. Trailing bytes that do not make
    // a whole register are ignored.
    size_t room = (len - HLL_HEADER_SIZE) / HLL_REGISTER_SIZE;
    uint16_t n16 = load_le16(content + 2);
    size_t n;
    if (!(flags & HLL_FLAG_SPARSE)) {
        if (n16 != stored_n(full)) return WEXIL_EINVAL;
        n = full;
    } else if (n16 == 0 && full > UINT16_MAX && room >= full) {
        // With precision 16 a stored 0 can mean no registers or all 65536; the string having room
        // for all of them decides for the latter.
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

// The bias correction of the HyperLogLog estimate for m registers; for m = 128 the formula gives
// about 0.7153.
double hll_alpha(size_t m) noexcept {
    switch (m) {
    case 16: return 0.673;
    case 32: return 0.697;
    case 64: return 0.709;
    default: return 0.7213 / (1.0 + 1.079 / static_cast<double>(m));
    }
}

// Takes the harmonic-mean estimate over m registers and switches to linear counting when it is
// small and some registers are still zero. If every register is damaged so far that its term
// underflows to 0, the division gives infinity and the result saturates at UINT32_MAX.
uint32_t hll_estimate(const uint8_t *regs, size_t m) noexcept {
    if (m == 0) return 0;
    double sum = 0;
    size_t zeros = 0;
    for (size_t i = 0; i < m; i++) {
        uint32_t r = load_le32(regs + i * HLL_REGISTER_SIZE);
        zeros += r == 0;
        // Ranks above 61 only come from damaged registers; they still count.
        sum += r < 65 ? neg_pow2.v[r] : std::ldexp(1.0, -static_cast<int>(wexil_min<uint32_t>(r, 2000)));
    }
    double md = static_cast<double>(m);
    double e = hll_alpha(m) * md * md / sum;
    // With m = 256, 128 registers at 0 and 128 at 1, sum is 192 and e about 245. That is below
    // 640, so linear counting applies: 256 * ln(256 / 128) is about 177.4, returned as 177.
    if (e <= 2.5 * md && zeros > 0) e = md * std::log(md / static_cast<double>(zeros));
    return saturate_u32(e);
}

void hll_max_portable(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    for (size_t i = 0; i < n; i++) {
        uint8_t *d = dst + i * HLL_REGISTER_SIZE;
        uint32_t a = load_le32(d), b = load_le32(src + i * HLL_REGISTER_SIZE);
        if (b > a) store_le32(d, b);
    }
}

// Call only on a CPU with AVX2 and with ranges that do not overlap; hll_max checks both. For n =
// 29 the first loop takes 16 registers, the second 8 and the portable code the last 5. Loads and
// stores are the unaligned kind, since the registers follow a header inside a string.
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

// The larger rank per register is what one estimator fed both inputs would hold, so this is the
// union step. Fewer than 8 registers cannot fill a vector and go straight to the portable loop.
void hll_max(uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    size_t bytes = n * HLL_REGISTER_SIZE;
    // Eight registers are loaded before any is stored, so overlapping ranges
    // go one register at a time.
    bool overlap = dst < src + bytes && src < dst + bytes;
    if (!overlap && n >= 8 && hll_have_avx2())
        hll_max_avx2(dst, src, n);
    else
        hll_max_portable(dst, src, n);
}

// The string must be writable and already hold at least a header, otherwise the result is null; a
// null string or a bad precision ends the process. The returned header points into the string, so
// a later append, including one made by hll_add, can leave it dangling.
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
    // Of the old flags only the stale bit survives, and card is not touched: an estimator started
    // in a zeroed header counts 0 until the first add.
    h->flags = static_cast<uint8_t>((precision << HLL_PRECISION_SHIFT) | (h->flags & HLL_FLAG_STALE) |
                                    (sparse ? HLL_FLAG_SPARSE : 0));
    h->n = sparse ? 0 : stored_n(full);
    return h;
}

// Splits the hash into a register index and a rank, and raises that register if the rank is
// higher. A null string or a zero hash panics, while a malformed estimator or a failed append
// returns an error code.
extern "C" WEXIL_EXPORT int hll_add(wexil_string *str, uint64_t hash) noexcept {
    if (!str || hash == 0) DB_PANIC("Error: Unable to read stored value.");
    size_t len;
    char *c = wexil_string_to_mstr(str, &len);
    if (!c) DB_PANIC("Failed to convert wexil_string to HyperLogLogPlusPlus");
    HllView v;
    if (string_has(str, WEXIL_STRING_COMPRESS)) return WEXIL_EINVAL;
    if (int rc = hll_view(c, len, &v)) return rc;

    unsigned p = v.precision;
    size_t index = static_cast<size_t>(hash >> (64 - p));
    // The index bits are shifted out and a guard bit is set just below the remaining ones, so clz
    // never sees 0. With p = 14, remaining bits starting 001 give rank 3, and all zeros give the
    // maximum, 51.
    uint64_t w = (hash << p) | (uint64_t{1} << (p - 1));
    uint32_t rank = static_cast<uint32_t>(__builtin_clzll(w)) + 1;

    // A sparse estimator grows just far enough to hold the index: with n = 3 and index 7,
    // registers 3 to 7 start at zero and n becomes 8. A dense one never gets here, as its n is
    // 2^p.
    if (v.sparse && index >= v.n) {
        size_t need = HLL_HEADER_SIZE + (index + 1) * HLL_REGISTER_SIZE;
        size_t start = HLL_HEADER_SIZE + v.n * HLL_REGISTER_SIZE;
        // Bytes past register n that the string already holds are not
        // registers yet; they become zero registers like the appended ones.
        memset(c + start, 0, wexil_min(len, need) - start);
        if (need > len) {
            // n is written only after the append succeeds, so a failure leaves the estimator with
            // its old registers. The content pointer is fetched again because the append may move
            // it.
            if (int rc = wexil_string_append(str, nullptr, need - len)) return rc;
            c = wexil_string_to_mstr(str, &len);
        }
        v.n = index + 1;
        store_le16(c + 2, stored_n(v.n));
    }
    c[0] = static_cast<char>(static_cast<uint8_t>(c[0]) | HLL_FLAG_STALE);
    uint8_t *r = registers(c) + index * HLL_REGISTER_SIZE;
    if (rank > load_le32(r)) store_le32(r, rank);
    return 0;
}

// Recomputes the cached count only when an add or a union marked it stale. It writes to the string
// even though it only reports a count, and the returned pointer is into the header, valid only
// while the content stays in place.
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

// The first estimator sets the precision, and the result is dense even if every input is sparse.
// The caller owns the returned string.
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
    // card is not set here, so the stale flag is what makes the first hll_count compute it.
    h->flags = static_cast<uint8_t>((first.precision << HLL_PRECISION_SHIFT) | HLL_FLAG_STALE);
    h->n = stored_n(full);
    memcpy(registers(out.p), registers(c), first.n * HLL_REGISTER_SIZE);

    for (size_t i = 1; i < count; i++) {
        HllView v;
        c = wexil_string_to_str(&strs[i], &len);
        // Equal precision matters twice: register indexes only correspond then, and hll_view's
        // limit of 2^precision on v.n keeps the merge inside out.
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
