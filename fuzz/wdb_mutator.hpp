// A libFuzzer mutator for WDB containers: the body of a sound compressed
// container is inflated, its logical bytes mutated and deflated back into a
// sound container, so that mutations reach the records behind the
// compression. Anything else is mutated as raw bytes. Include it in one
// harness file: it defines LLVMFuzzerCustomMutator.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "deflate/deflate.hpp"
#include "io/wdb.hpp"

// Weak: the seed writer links the harness without libFuzzer and never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size) __attribute__((weak));

namespace wdb_mutator {

// Logical bodies the mutator works on; larger ones are mutated as raw bytes.
constexpr size_t MAX_BODY = 4 * ZBLOCK_BUF_SIZE;

uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The logical body of a sound compressed container, or false.
bool inflate_body(const uint8_t *data, size_t size, std::string *body) {
    if (size < WDB_HEADER_SIZE + WDB_FOOTER_SIZE) return false;
    if (memcmp(data, WDB_MAGIC_START, 8) || !(data[92] == 0 && data[93] == 1)) return false;
    const uint8_t *foot = data + size - WDB_FOOTER_SIZE;
    if (memcmp(foot, WDB_MAGIC_END, 8) || le64(foot + 16) != 0) return false;
    uint64_t count = le64(foot + 8);
    if (count < 104 || count - 104 > MAX_BODY) return false;
    const size_t len = static_cast<size_t>(count - 104);
    static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    const uint8_t *in = data + WDB_HEADER_SIZE;
    size_t in_left = size - WDB_HEADER_SIZE - WDB_FOOTER_SIZE;
    body->assign((len + ZBLOCK_BUF_SIZE - 1) / ZBLOCK_BUF_SIZE * ZBLOCK_BUF_SIZE, '\0');
    for (size_t off = 0; off < len; off += ZBLOCK_BUF_SIZE) {
        size_t used = 0;
        if (libdeflate_decompress_ex(d, in, in_left, &(*body)[off], ZBLOCK_BUF_SIZE, &used, nullptr) !=
            LIBDEFLATE_SUCCESS)
            return false;
        in += used;
        in_left -= used;
    }
    if (in_left) return false;
    body->resize(len);
    return true;
}

// Header, body deflated block by block as the writer does, footer; 0 when it
// does not fit in max_size.
size_t deflate_container(const uint8_t *header, const uint8_t *body, size_t len, uint8_t *out,
                         size_t max_size) {
    static libdeflate_compressor *c = libdeflate_alloc_compressor(WDB_COMPRESSION_LEVEL);
    static std::string block(ZBLOCK_BUF_SIZE, '\0');
    if (max_size < WDB_HEADER_SIZE + WDB_FOOTER_SIZE) return 0;
    memcpy(out, header, WDB_HEADER_SIZE);
    size_t pos = WDB_HEADER_SIZE;
    for (size_t off = 0; off < len; off += ZBLOCK_BUF_SIZE) {
        size_t n = std::min(ZBLOCK_BUF_SIZE, len - off);
        memcpy(block.data(), body + off, n);
        memset(block.data() + n, 0, ZBLOCK_BUF_SIZE - n);
        size_t room = max_size - WDB_FOOTER_SIZE - pos;
        size_t z = libdeflate_compress(c, block.data(), ZBLOCK_BUF_SIZE, out + pos, room);
        if (z == 0) return 0;
        pos += z;
    }
    memcpy(out + pos, WDB_MAGIC_END, 8);
    put_le64(out + pos + 8, static_cast<uint64_t>(len) + 104);
    put_le64(out + pos + 16, 0);
    return pos + WDB_FOOTER_SIZE;
}

} // namespace wdb_mutator

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    static std::string body;
    // Now and then a raw mutation, so that damaged containers are tried too.
    if (seed % 16 != 0 && wdb_mutator::inflate_body(data, size, &body)) {
        const size_t len = body.size();
        const size_t cap = std::min(wdb_mutator::MAX_BODY, len + len / 4 + 64);
        body.resize(cap);
        size_t n = LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(body.data()), len, cap);
        static std::string out;
        out.resize(max_size);
        size_t n_out = wdb_mutator::deflate_container(data, reinterpret_cast<const uint8_t *>(body.data()), n,
                                         reinterpret_cast<uint8_t *>(out.data()), max_size);
        if (n_out) {
            memcpy(data, out.data(), n_out);
            return n_out;
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

