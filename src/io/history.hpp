// The open history log and the byte layout of its file, shared with the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wexil/wexil_history.h"

struct WexilHistory {
    uint64_t bsize;
    FILE *file; // "a+": every write lands at the end, reads are positioned
    int fd;
    uint32_t crc; // running CRC of the chain
    char *stdio_buf;   // the stream's buffer, from the library heap
    bool write_failed; // an append did not reach the stream whole
};

constexpr size_t HISTORY_MAGIC_SIZE = 16;
constexpr size_t HISTORY_VERSION_OFFSET = 16;
constexpr size_t HISTORY_RESERVED_OFFSET = 20;
constexpr size_t HISTORY_BSIZE_OFFSET = 24;
constexpr size_t HISTORY_CRC_OFFSET = 28;

// CRC-32C of a 32-byte file header taken with its CRC field zero.
uint32_t history_header_crc(const uint8_t *hdr) noexcept;
