// Dumps of a database: the common dump (node type schemas, expiry queue) and
// range dumps (the nodes of one type in an id range with every field value,
// references with their edge metadata on the saving side, and aliases), their
// writers and the loaders that rebuild through the public operations. The
// body layouts are described in doc/dump_format.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wexil/wexil_dump.h"

// Section markers, u32 in the body.
inline constexpr uint32_t DUMP_SCHEMA_MAGIC = 0xC850107D;
inline constexpr uint32_t DUMP_EXPIRE_MAGIC = 0x7FFFFFFF;
inline constexpr uint32_t DUMP_RANGE_MAGIC = 0xD3A691BF;
inline constexpr uint32_t DUMP_NODE_MAGIC = 0xC61FF8B9;
inline constexpr uint32_t DUMP_FIELDS_MAGIC = 0xBA55A6FB;
inline constexpr uint32_t DUMP_FIELD_END_MAGIC = 0xAF82352B;
inline constexpr uint32_t DUMP_ALIASES_MAGIC = 0xEF8FD699;

// The string flags a value record keeps: WEXIL_STRING_CRC | WEXIL_STRING_COMPRESS.
inline constexpr uint8_t DUMP_STRING_FLAGS_MASK = 0x21;

// Smallest encodings, used to bound counts read from a file by the bytes the
// stream can still deliver before anything is allocated or looped over.
inline constexpr uint64_t DUMP_MIN_TYPE_BYTES = 2 + 4 + 6;     // id, length, schema header
inline constexpr uint64_t DUMP_MIN_EXPIRE_BYTES = 2 + 4 + 8;   // type, node id, time
inline constexpr uint64_t DUMP_MIN_NODE_BYTES = 4 + 4 + 8 + 4 + 8; // markers, id, counts
inline constexpr uint64_t DUMP_MIN_FIELD_BYTES = 2 + 4;        // index, type, end marker
inline constexpr uint64_t DUMP_MIN_REF_BYTES = 4 + 1;          // id, metadata flag
inline constexpr uint64_t DUMP_MIN_ALIAS_BYTES = 4;            // name length

struct WexilDb;
struct WexilTypeEntry;

// The body loaders and writers over memory: a bare body (what a container
// holds between its header and footer), with no codec and no file system,
// for the fuzz harnesses. Results and log lines are those of the file
// functions, except that a body not read to its end is refused with its own
// line where a container's byte count would differ.
int dump_load_common_memory(WexilDb *db, const void *body, size_t len, char *errlog_buf,
                            size_t errlog_size) noexcept;
int dump_load_range_memory(WexilDb *db, const void *body, size_t len, char *errlog_buf,
                           size_t errlog_size) noexcept;
// 0 with the body in *out (free with wexil_free) and its length in *len, or
// an error with *out null.
// Tests: at most n links (and n ranges' spans) wait before a range load
// writes them out; 0 restores the default.
void dump_set_pending_link_bound(size_t n) noexcept;
// Range bodies loaded together, as wexil_dump_load_ranges loads files.
int dump_load_ranges_memory(WexilDb *db, const void *const *bodies, const size_t *lens, size_t n, char *errlog_buf,
                            size_t errlog_size) noexcept;
int dump_save_common_memory(WexilDb *db, unsigned char **out, size_t *len) noexcept;
int dump_save_range_memory(WexilDb *db, WexilTypeEntry *te, uint32_t start, uint32_t end, WexilHash128 *range_hash,
                           unsigned char **out, size_t *len) noexcept;
