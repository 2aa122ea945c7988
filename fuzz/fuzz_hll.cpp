// HyperLogLog estimators read from outside: the fuzzed bytes are the content
// of the string. An estimator whose header or register area is damaged is
// refused by count, add and union alike and left as it was; a sound one
// counts, takes an element without losing a register, and unites with a
// sound estimator of its precision into the register-wise maximum.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "wexil/wexil_error.h"
#include "wexil/wexil_hll.h"
#include "wexil/wexil_string.h"

namespace {

struct Shape {
    bool ok;
    unsigned p;
    bool sparse;
    size_t n; // registers present
};

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// What the header promises, checked against the length: precision 4 ... 16;
// dense: n is 2^p modulo 2^16; sparse: n <= 2^p, where 0 with room for all
// 65536 registers of p = 16 means all of them; n registers fit.
Shape shape(const uint8_t *c, size_t len) {
    Shape s{false, 0, false, 0};
    if (len < HLL_HEADER_SIZE) return s;
    s.p = c[0] >> HLL_PRECISION_SHIFT;
    s.sparse = c[0] & HLL_FLAG_SPARSE;
    if (s.p < HLL_PRECISION_MIN || s.p > HLL_PRECISION_MAX) return s;
    const size_t full = size_t{1} << s.p, room = (len - HLL_HEADER_SIZE) / 4, n16 = le16(c + 2);
    if (!s.sparse) {
        if (n16 != (full & 0xFFFF)) return s;
        s.n = full;
    } else if (n16 == 0 && full == 65536 && room >= full) {
        s.n = full;
    } else {
        if (n16 > full) return s;
        s.n = n16;
    }
    s.ok = room >= s.n;
    return s;
}

uint32_t reg(const uint8_t *c, const Shape &s, size_t i) {
    return i < s.n ? le32(c + HLL_HEADER_SIZE + 4 * i) : 0;
}

std::vector<uint8_t> content(wexil_string *str) {
    size_t len = 0;
    const char *c = wexil_string_to_buf(str, &len);
    return std::vector<uint8_t>(c, c + len);
}

wexil_string *make(const void *bytes, size_t len) {
    wexil_string *s = wexil_string_create(bytes, len, WEXIL_STRING_MUTABLE);
    FUZZ_CHECK(s != nullptr);
    return s;
}

// A sound estimator of precision p with a few elements.
wexil_string *sound(unsigned p, bool sparse) {
    wexil_string *s = make("\0\0\0\0\0\0\0\0", HLL_HEADER_SIZE);
    FUZZ_CHECK(hll_init(s, static_cast<int>(p), sparse) != nullptr);
    for (uint64_t h = 1; h < 40; h++) FUZZ_CHECK(hll_add(s, h * 0x9E3779B97F4A7C15ull) == 0);
    return s;
}

void check_union(wexil_string *fz, const std::vector<uint8_t> &fz_bytes, const Shape &fs, wexil_string *other,
                 bool fuzzed_first) {
    wexil_string strs[2] = {fuzzed_first ? *fz : *other, fuzzed_first ? *other : *fz};
    wexil_string u = hll_array_union(strs, 2);
    const std::vector<uint8_t> ob = content(other);
    const Shape os = shape(ob.data(), ob.size());
    const bool expect = fs.ok && fs.p == os.p;
    size_t ulen = 0;
    const uint8_t *uc = reinterpret_cast<const uint8_t *>(wexil_string_to_buf(&u, &ulen));
    FUZZ_CHECK((ulen != 0) == expect);
    if (expect) {
        const Shape us = shape(uc, ulen);
        FUZZ_CHECK(us.ok && !us.sparse && us.p == fs.p && (uc[0] & HLL_FLAG_STALE));
        for (size_t i = 0; i < us.n; i++) {
            uint32_t a = reg(fz_bytes.data(), fs, i), b = reg(ob.data(), os, i);
            FUZZ_CHECK(reg(uc, us, i) == (a > b ? a : b));
        }
    }
    // The inputs are read, never written.
    FUZZ_CHECK(content(fz) == fz_bytes);
    wexil_string_free(&u);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The element to add comes from the end of the input; the rest is the estimator.
    uint64_t hash = 0x5bd1e995u;
    if (size > 8 && (data[size - 1] & 1)) {
        memcpy(&hash, data + size - 8, 8);
        size -= 8;
    }
    if (hash == 0) hash = 1;

    const Shape s = shape(data, size);
    wexil_string *str = make(data, size);

    // Union before anything changes the estimator, with sound ones of its
    // precision (or of the minimum) on either side.
    const unsigned p = s.p >= HLL_PRECISION_MIN && s.p <= HLL_PRECISION_MAX ? s.p : HLL_PRECISION_MIN;
    wexil_string *dense = sound(p, false), *sparse = sound(p, true);
    const std::vector<uint8_t> before = content(str);
    check_union(str, before, s, dense, true);
    check_union(str, before, s, sparse, false);
    wexil_string_free(dense);
    wexil_string_free(sparse);

    uint32_t *card = hll_count(str);
    FUZZ_CHECK((card != nullptr) == s.ok);
    if (!s.ok) {
        FUZZ_CHECK(content(str) == before);
        FUZZ_CHECK(hll_add(str, hash) == WEXIL_EINVAL);
        FUZZ_CHECK(content(str) == before);
        wexil_string_free(str);
        return 0;
    }
    // A count that was cached is kept; a stale one is computed and cached.
    if (!(before[0] & HLL_FLAG_STALE)) FUZZ_CHECK(*card == le32(before.data() + 4));
    const uint32_t first = *card;
    std::vector<uint8_t> now = content(str);
    FUZZ_CHECK(!(now[0] & HLL_FLAG_STALE));
    FUZZ_CHECK(*hll_count(str) == first);

    int rc = hll_add(str, hash);
    FUZZ_CHECK(rc == 0 || (s.sparse && (rc == WEXIL_ENOMEM || rc == WEXIL_ENOTSUP)));
    std::vector<uint8_t> after = content(str);
    const Shape as = shape(after.data(), after.size());
    FUZZ_CHECK(as.ok && as.p == s.p && as.sparse == s.sparse && as.n >= s.n);
    if (rc == 0) {
        FUZZ_CHECK(after[0] & HLL_FLAG_STALE);
        // Registers only grow; exactly the hashed one may change.
        size_t changed = 0;
        for (size_t i = 0; i < as.n; i++) {
            uint32_t a = reg(now.data(), s, i), b = reg(after.data(), as, i);
            FUZZ_CHECK(b >= a);
            changed += b != a;
        }
        FUZZ_CHECK(changed <= 1);
        FUZZ_CHECK(hll_count(str) != nullptr);
    }
    wexil_string_free(str);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    struct Seed {
        const char *name;
        unsigned p;
        bool sparse;
        bool counted;
    } seeds[] = {
        {"dense_p4", 4, false, true},    {"dense_p10_stale", 10, false, false}, {"sparse_p8", 8, true, true},
        {"dense_p12", 12, false, true},
    };
    for (const Seed &sd : seeds) {
        wexil_string *s = sound(sd.p, sd.sparse);
        if (sd.counted) FUZZ_CHECK(hll_count(s) != nullptr);
        std::vector<uint8_t> b = content(s);
        // An even last byte: the whole seed is the estimator.
        if (b.size() > 8 && (b.back() & 1)) b.push_back(0);
        sink.add(sd.name, b.data(), b.size());
        wexil_string_free(s);
    }
    wexil_string *s = make("\0\0\0\0\0\0\0\0", HLL_HEADER_SIZE);
    FUZZ_CHECK(hll_init(s, 6, 1) != nullptr);
    std::vector<uint8_t> b = content(s);
    sink.add("sparse_empty", b.data(), b.size());
    wexil_string_free(s);
}
