// Byte helpers against the C library's memmem and memcmp (peers), and
// xxHash64 against the packaged XXH64.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include <xxhash.h>

#include "string/fast_memmem.hpp"
#include "wexil/wexil_bytes.h"
#include "wexil/wexil_alloc.h"

namespace {

// A haystack of English-like text with the needle only at the very end.
// rare: the needle starts with a byte the text never has, so the first-byte
// scan carries the search; common: it starts with text words, so every
// candidate window is tried.
struct Hay {
    std::string hay, needle;
    Hay(size_t len, size_t nl, bool rare) {
        std::mt19937 rng(4);
        const char *words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ", "lazy ", "dog "};
        while (hay.size() < len) hay += words[rng() % 9];
        hay.resize(len);
        const char *src = rare ? "Quick brown fox jumps ov" : "the fox jumps over a cat";
        needle.assign(src, nl);
        if (!rare) needle.back() = '!';
        hay.replace(len - nl, nl, needle);
    }
};

template <void *(*F)(const void *, size_t, const void *, size_t) noexcept, bool rare>
void memmem_run(benchmark::State &state) {
    Hay h(1 << 16, static_cast<size_t>(state.range(0)), rare);
    for (auto _ : state) benchmark::DoNotOptimize(F(h.hay.data(), h.hay.size(), h.needle.data(), h.needle.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.hay.size()));
}
void *libc_memmem(const void *h, size_t hl, const void *n, size_t nl) noexcept { return memmem(h, hl, n, nl); }
BENCHMARK(memmem_run<fast_memmem, true>)->Arg(1)->Arg(3)->Arg(8)->Arg(24);
BENCHMARK(memmem_run<libc_memmem, true>)->Arg(1)->Arg(3)->Arg(8)->Arg(24);
BENCHMARK(memmem_run<fast_memmem, false>)->Arg(2)->Arg(4)->Arg(8)->Arg(24);
BENCHMARK(memmem_run<libc_memmem, false>)->Arg(2)->Arg(4)->Arg(8)->Arg(24);

// Long needles: a piece of the same text with its last byte changed, so that
// near matches of the whole length are common, placed at the very end.
struct LongHay {
    std::string hay, needle;
    explicit LongHay(size_t nl) {
        Hay text(1 << 16, 24, false);
        hay = text.hay;
        needle = hay.substr(1000, nl);
        needle.back() = '!';
        hay.replace(hay.size() - nl, nl, needle);
    }
};

// Periodic: a haystack of one repeated period and a needle that follows the
// period up to its last byte, the classic worst case of a naive search.
struct PeriodicHay {
    std::string hay, needle;
    PeriodicHay(size_t nl, size_t period) {
        for (size_t i = 0; i < (1 << 16); i++) hay.push_back(static_cast<char>('a' + i % period));
        needle = hay.substr(0, nl);
        needle.back() = 'z';
        hay.replace(hay.size() - nl, nl, needle);
    }
};

template <void *(*F)(const void *, size_t, const void *, size_t) noexcept>
void memmem_long(benchmark::State &state) {
    LongHay h(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(F(h.hay.data(), h.hay.size(), h.needle.data(), h.needle.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.hay.size()));
}
BENCHMARK(memmem_long<fast_memmem>)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(memmem_long<libc_memmem>)->Arg(64)->Arg(256)->Arg(1024);

template <void *(*F)(const void *, size_t, const void *, size_t) noexcept>
void memmem_periodic(benchmark::State &state) {
    PeriodicHay h(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(F(h.hay.data(), h.hay.size(), h.needle.data(), h.needle.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.hay.size()));
}
BENCHMARK(memmem_periodic<fast_memmem>)->ArgNames({"len", "period"})->Args({8, 1})->Args({64, 1})->Args({64, 3})->Args({512, 2});
BENCHMARK(memmem_periodic<libc_memmem>)->ArgNames({"len", "period"})->Args({8, 1})->Args({64, 1})->Args({64, 3})->Args({512, 2});

template <bool (*F)(const void *, const void *, size_t) noexcept>
void equal_run(benchmark::State &state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::string a(n, 'x'), b(n, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(F(a.data(), b.data(), n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
bool libc_equal(const void *a, const void *b, size_t n) noexcept { return memcmp(a, b, n) == 0; }
BENCHMARK(equal_run<fast_memcmp>)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(equal_run<fast_memcmp_portable>)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(equal_run<libc_equal>)->Arg(16)->Arg(256)->Arg(4096);

template <uint64_t (*F)(const void *, size_t) noexcept>
void hash64_run(benchmark::State &state) {
    std::string in(static_cast<size_t>(state.range(0)), '\0');
    std::mt19937 rng(5);
    for (char &c : in) c = static_cast<char>(rng());
    for (auto _ : state) benchmark::DoNotOptimize(F(in.data(), in.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
uint64_t packaged_xxh64(const void *p, size_t n) noexcept { return XXH64(p, n, 0); }
BENCHMARK(hash64_run<xxHash64>)->Arg(8)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(hash64_run<packaged_xxh64>)->Arg(8)->Arg(64)->Arg(4096)->Arg(1 << 20);

void base64_round_trip(benchmark::State &state) {
    std::string in(static_cast<size_t>(state.range(0)), '\x7f');
    for (auto _ : state) {
        size_t n = 0, m = 0;
        char *text = base64_encode(in.data(), in.size(), &n);
        unsigned char *back = base64_decode(text, n, &m);
        benchmark::DoNotOptimize(back);
        wexil_free(back);
        wexil_free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(base64_round_trip)->Arg(64)->Arg(4096);

} // namespace
