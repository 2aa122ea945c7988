// crc32c against one stream of the SSE4.2 CRC32 instruction, 8 bytes at a
// time: on 1 MiB, where the long-buffer kernel should pay off, and on short
// records, where the call and the tail dominate. Each long-buffer kernel is
// also shown on its own (not judged), with the one the calibration at load
// picked named in its label; so is the cost of the harness and the call
// alone on 16-byte records, the floor under the records line.
#include <immintrin.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ratio.hpp"
#include "util/crc32c.hpp"
#include "wexil/wexil_string.h"

namespace {

// Not inlined, so that it pays for a call as crc32c does.
__attribute__((target("sse4.2"), noinline)) uint32_t crc32c_single_stream(uint32_t crc, const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    uint64_t c = ~crc;
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    for (; len; p++, len--) c32 = _mm_crc32_u8(c32, *p);
    return ~c32;
}

// Records of len bytes packed in a 64 KiB buffer, checksummed in turn.
struct Records {
    std::vector<uint8_t> buf;
    size_t len, count, i = 0;
    Records(size_t record_len, size_t total) : buf(total), len(record_len), count(total / record_len) {
        std::mt19937 rng(9);
        for (auto &b : buf) b = static_cast<uint8_t>(rng());
    }
};

using CrcFn = uint32_t (*)(uint32_t, const void *, size_t);

// A side that checksums one record per operation. The cursor lives in
// registers for the whole batch and wraps with a compare: kept in the
// Records object it would be stored and reloaded around every call (a
// chain of store forwarding as long as the checksum of a 16-byte record),
// and a division would cost as much again; either would hide the difference
// under test.
wbench::Side records_side(std::string name, std::shared_ptr<Records> r, CrcFn fn) {
    wbench::Side s;
    s.name = std::move(name);
    s.run = [r, fn](uint64_t k) {
        const size_t len = r->len;
        const uint8_t *const base = r->buf.data(), *const end = base + r->count * len;
        const uint8_t *p = base + r->i * len;
        for (uint64_t j = 0; j < k; j++) {
            benchmark::DoNotOptimize(fn(0, p, len));
            p += len;
            if (p == end) p = base;
        }
        r->i = static_cast<size_t>(p - base) / len;
    };
    return s;
}

// What the harness and a call through a pointer cost by themselves: the
// floor under any out-of-line checksum of a record.
__attribute__((noinline)) uint32_t no_checksum(uint32_t crc, const void *buf, size_t len) {
    asm volatile("" : : "r"(buf), "r"(len));
    return crc;
}

void add_crc(int64_t len, size_t total, wbench::Target target, int64_t target_size, CrcFn fn = crc32c,
             const char *name = nullptr) {
    wbench::Pair p;
    p.id = 9;
    p.name = name ? name : len >= 4096 ? "crc32c/buffer" : "crc32c/records";
    p.peer = "crc32_u64_loop";
    p.sizes = {len};
    p.target = std::move(target);
    p.target_size = target_size;
    p.setup = [total, fn](int64_t n) {
        auto e = std::make_shared<Records>(static_cast<size_t>(n), total);
        auto q = std::make_shared<Records>(static_cast<size_t>(n), total);
        wbench::check(fn == no_checksum ||
                          fn(0, e->buf.data(), e->len) == crc32c_single_stream(0, q->buf.data(), q->len),
                      "crc32c against the single stream");
        return wbench::Contest{records_side(fn == no_checksum ? "call only" : "crc32c", e, fn),
                               records_side("_mm_crc32_u64 loop", q, crc32c_single_stream)};
    };
    wbench::add(std::move(p));
}

WEXIL_RATIO_PAIR(crc32c) {
    add_crc(1 << 20, 1 << 20, wbench::ratio_at_most(1 / 2.8, ">= 2.8 x single stream"), -1);
    if (crc32c_hw_available()) {
        static std::string chosen[4];
        const Crc32cLong k = crc32c_long_kernel();
        chosen[0] = std::string("crc32c/lanes") + (k == CRC32C_LONG_LANES ? "_chosen" : "");
        chosen[1] = std::string("crc32c/fold") + (k == CRC32C_LONG_FOLD ? "_chosen" : "");
        chosen[2] = std::string("crc32c/hybrid") + (k == CRC32C_LONG_HYBRID ? "_chosen" : "");
        chosen[3] = std::string("crc32c/vfold") + (k == CRC32C_LONG_VFOLD ? "_chosen" : "");
        add_crc(1 << 20, 1 << 20, wbench::no_target(), -1, crc32c_hw, chosen[0].c_str());
        add_crc(1 << 20, 1 << 20, wbench::no_target(), -1, crc32c_fold, chosen[1].c_str());
        add_crc(1 << 20, 1 << 20, wbench::no_target(), -1, crc32c_hybrid, chosen[2].c_str());
        if (crc32c_vfold_available())
            add_crc(1 << 20, 1 << 20, wbench::no_target(), -1, crc32c_vfold, chosen[3].c_str());
    }
    add_crc(16, 1 << 16, wbench::engine_ns_at_most(2.2, "<= 2.2 ns"), -1);
    add_crc(16, 1 << 16, wbench::no_target(), -1, no_checksum, "crc32c/records_call_floor");
    for (int64_t len : {24, 32, 48, 64}) add_crc(len, 1 << 16, wbench::no_target(), -1);
}

} // namespace
