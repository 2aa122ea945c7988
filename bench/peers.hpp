// Pieces the peers of several pairs share: a bump arena for standard
// containers, a byte-counting allocator, and a thin SQLite wrapper.
#pragma once

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mem/alloc.hpp"

namespace wbench {

// A bump allocator over 2 MiB mappings that frees nothing until reset():
// a container without the cost of a general-purpose allocator.
struct BumpArena {
    static constexpr size_t kChunk = 2u << 20;
    std::vector<void *> chunks;
    char *cur = nullptr, *end = nullptr;

    void *get(size_t n, size_t align) {
        char *p = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(cur) + align - 1) & ~(align - 1));
        if (!cur || p + n > end) {
            void *c = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (c == MAP_FAILED) abort();
            chunks.push_back(c);
            cur = static_cast<char *>(c);
            end = cur + kChunk;
            p = cur;
        }
        cur = p + n;
        return p;
    }
    void reset() {
        for (void *c : chunks) munmap(c, kChunk);
        chunks.clear();
        cur = end = nullptr;
    }
    ~BumpArena() { reset(); }
};

template <class T>
struct BumpAlloc {
    using value_type = T;
    BumpArena *arena;
    explicit BumpAlloc(BumpArena *a) : arena(a) {}
    template <class U>
    BumpAlloc(const BumpAlloc<U> &o) : arena(o.arena) {}
    T *allocate(size_t n) { return static_cast<T *>(arena->get(n * sizeof(T), alignof(T))); }
    void deallocate(T *, size_t) {}
    template <class U>
    bool operator==(const BumpAlloc<U> &o) const { return arena == o.arena; }
};

// Counts the bytes containers hold on the heap, as the allocator's size
// classes round them (wexil_alloc_good_size), so that it compares with jemalloc's own
// stats.allocated for the engine. One process-wide count (the allocator is
// stateless, so that containers default-construct it).
inline size_t counted_bytes = 0;

template <class T>
struct CountingAlloc {
    using value_type = T;
    CountingAlloc() = default;
    template <class U>
    CountingAlloc(const CountingAlloc<U> &) {}
    T *allocate(size_t n) {
        counted_bytes += wexil_alloc_good_size(n * sizeof(T));
        return static_cast<T *>(malloc(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) {
        counted_bytes -= wexil_alloc_good_size(n * sizeof(T));
        free(p);
    }
    template <class U>
    bool operator==(const CountingAlloc<U> &) const { return true; }
};

// Bytes jemalloc has handed out and not taken back, process-wide.
inline size_t jemalloc_allocated() {
    size_t allocated = wexil_alloc_stats_allocated();
    if (allocated == 0) abort();
    return allocated;
}

// An in-memory SQLite database; statements are prepared once.
struct Sqlite {
    sqlite3 *db = nullptr;
    Sqlite() {
        if (sqlite3_open(":memory:", &db) != SQLITE_OK) abort();
        exec("PRAGMA journal_mode=OFF");
        exec("PRAGMA synchronous=OFF");
    }
    ~Sqlite() { sqlite3_close_v2(db); }
    Sqlite(const Sqlite &) = delete;
    Sqlite &operator=(const Sqlite &) = delete;

    void exec(const char *sql) {
        char *err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
            abort();
        }
    }
    sqlite3_stmt *prepare(const char *sql) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db));
            abort();
        }
        return st;
    }
    // Runs a statement to its end; the last row's first column (or 0).
    static int64_t run(sqlite3_stmt *st) {
        int64_t v = 0;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        if (rc != SQLITE_DONE) abort();
        sqlite3_reset(st);
        return v;
    }
    int64_t scalar(const char *sql) {
        sqlite3_stmt *st = prepare(sql);
        int64_t v = run(st);
        sqlite3_finalize(st);
        return v;
    }
};

} // namespace wbench
