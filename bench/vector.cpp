// Vector similarity kernels against the plain left-to-right loop the compiler
// makes of the same sum, on one pair of vectors in cache; and, streaming over
// pairs far larger than the caches, against reading the same bytes as fast as
// the machine can (the memory bandwidth).
#include <immintrin.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "analytics/vector_common.hpp"
#include "analytics/vsc.hpp"
#include "ratio.hpp"
#include "wexil/wexil_vector.h"

namespace {

using Kernel = float (*)(const float *, const float *, size_t) noexcept;

float plain_dot(const float *a, const float *b, size_t n) noexcept {
    float s = 0;
    for (size_t i = 0; i < n; i++) s += a[i] * b[i];
    return s;
}
float plain_l1(const float *a, const float *b, size_t n) noexcept {
    float s = 0;
    for (size_t i = 0; i < n; i++) s += std::fabs(a[i] - b[i]);
    return s;
}
float plain_l2s(const float *a, const float *b, size_t n) noexcept {
    float s = 0;
    for (size_t i = 0; i < n; i++) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}
float plain_sc(const float *a, const float *b, size_t n) noexcept {
    float d = 0, x = 0, y = 0;
    for (size_t i = 0; i < n; i++) {
        d += a[i] * b[i];
        x += a[i] * a[i];
        y += b[i] * b[i];
    }
    return d / std::sqrt(x) / std::sqrt(y);
}

// Touches every byte of a[0..n) and b[0..n) with independent vector loads
// and no arithmetic worth the name: what the memory system delivers.
__attribute__((target("avx2"))) float read_avx2(const float *a, const float *b, size_t n) noexcept {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_or_ps(s0, _mm256_loadu_ps(a + i));
        s1 = _mm256_or_ps(s1, _mm256_loadu_ps(a + i + 8));
        s2 = _mm256_or_ps(s2, _mm256_loadu_ps(b + i));
        s3 = _mm256_or_ps(s3, _mm256_loadu_ps(b + i + 8));
    }
    __m256 s = _mm256_or_ps(_mm256_or_ps(s0, s1), _mm256_or_ps(s2, s3));
    float out[8];
    _mm256_storeu_ps(out, s);
    float r = out[0] + out[7];
    for (; i < n; i++) r += a[i] + b[i];
    return r;
}
float read_sse2(const float *a, const float *b, size_t n) noexcept {
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        s0 = _mm_or_ps(s0, _mm_loadu_ps(a + i));
        s1 = _mm_or_ps(s1, _mm_loadu_ps(a + i + 4));
        s2 = _mm_or_ps(s2, _mm_loadu_ps(b + i));
        s3 = _mm_or_ps(s3, _mm_loadu_ps(b + i + 4));
    }
    float out[4];
    _mm_storeu_ps(out, _mm_or_ps(_mm_or_ps(s0, s1), _mm_or_ps(s2, s3)));
    float r = out[0] + out[3];
    for (; i < n; i++) r += a[i] + b[i];
    return r;
}
Kernel read_bandwidth() { return __builtin_cpu_supports("avx2") ? read_avx2 : read_sse2; }

void fill(float *p, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    for (size_t i = 0; i < n; i++) p[i] = d(rng);
}

// Vector pairs laid end to end over 1 GiB, made once for every streaming
// pair. Both sides of a pair take the next pair from one cursor, so neither
// reads what the other has just brought into the cache.
struct Stream {
    std::vector<float> buf;
    Stream() : buf(size_t{1} << 28) {
        uint32_t x = 3;
        for (auto &f : buf) f = static_cast<float>(static_cast<int32_t>(x = x * 1664525u + 1013904223u)) * 0x1p-31f;
    }
    static Stream &get() {
        static Stream s;
        return s;
    }
};
struct Cursor {
    const float *base;
    size_t total, n, off = 0;
    Cursor(const float *b, size_t t, size_t dims) : base(b), total(t), n(dims) {}
    const float *next() {
        if (off + 2 * n > total) off = 0;
        const float *p = base + off;
        off += 2 * n;
        return p;
    }
};

struct Op {
    const char *name;
    Kernel engine, plain;
};
const Op kOps[] = {{"dot", vector_dot, plain_dot},
                   {"l1", vector_l1, plain_l1},
                   {"l2s", vector_l2s, plain_l2s},
                   {"sc", vector_sc, plain_sc}};
const std::vector<int64_t> kDims = {128, 768, 1536};

// The cosine's kernels pinned, streaming, not judged: on a processor with
// AVX-512 the AVX2 kernel shows what a processor without it gets.
std::vector<Op> sc_kernels() {
    std::vector<Op> k;
    if (vector_have_avx2_fma()) k.push_back({"sc_avx2", vector_sc_fma, plain_sc});
    if (vector_have_avx512()) k.push_back({"sc_avx512", vector_sc_avx512, plain_sc});
    return k;
}

WEXIL_RATIO_PAIR(vector) {
    for (const Op &o : kOps) {
        wbench::Pair p;
        p.id = 12;
        p.name = std::string("vector_") + o.name + "/cached";
        p.peer = "plain_loop";
        p.sizes = kDims;
        p.target = wbench::ratio_at_most(0.25, ">= 4 x plain loop");
        p.setup = [o](int64_t dims) {
            auto v = std::make_shared<std::vector<float>>(2 * static_cast<size_t>(dims));
            fill(v->data(), v->size(), 1);
            const size_t n = static_cast<size_t>(dims);
            return wbench::Contest{
                wbench::op(std::string("vector_") + o.name,
                           [v, n, f = o.engine] { benchmark::DoNotOptimize(f(v->data(), v->data() + n, n)); }),
                wbench::op("plain loop",
                           [v, n, f = o.plain] { benchmark::DoNotOptimize(f(v->data(), v->data() + n, n)); })};
        };
        wbench::add(std::move(p));
    }
    std::vector<Op> streaming(std::begin(kOps), std::end(kOps));
    const size_t judged = streaming.size();
    for (const Op &o : sc_kernels()) streaming.push_back(o);
    for (size_t k = 0; k < streaming.size(); k++) {
        const Op o = streaming[k];
        wbench::Pair p;
        p.id = 12;
        p.name = std::string("vector_") + o.name + "/streaming";
        p.peer = "bandwidth";
        p.sizes = kDims;
        p.target = k < judged ? wbench::ratio_at_most(1 / 0.9, ">= 0.9 x memory bandwidth") : wbench::no_target();
        p.setup = [o](int64_t dims) {
            Stream &s = Stream::get();
            const size_t n = static_cast<size_t>(dims);
            auto c = std::make_shared<Cursor>(s.buf.data(), s.buf.size(), n);
            return wbench::Contest{
                wbench::op(std::string("vector_") + o.name,
                           [c, n, f = o.engine] {
                               const float *a = c->next();
                               benchmark::DoNotOptimize(f(a, a + n, n));
                           }),
                wbench::op("read of both vectors", [c, n, f = read_bandwidth()] {
                    const float *a = c->next();
                    benchmark::DoNotOptimize(f(a, a + n, n));
                })};
        };
        wbench::add(std::move(p));
    }
}

} // namespace
