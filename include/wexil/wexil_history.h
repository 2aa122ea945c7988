/*
 * History logs: append-only files of fixed-size records, each stamped with a
 * time and a node id, found again by time range. The library stores and
 * finds the records; it does not interpret their data.
 *
 * File format (all integers little-endian; doc/history_format.md):
 *   a 32-byte header (WexilHistoryFileHeader), then records back to back,
 *   record i at offset 32 + i * (16 + bsize): a 16-byte WexilHistoryRecord
 *   followed by bsize data bytes. bsize is a multiple of 16, so records in a
 *   buffer returned by the searches are 16-aligned relative to its start.
 *
 * CRC chain: a log's running CRC starts at the header's CRC field whenever
 * the log is opened and becomes each appended record's CRC, which is the
 * CRC-32C of that record's data continued from the running CRC. The library
 * writes the CRCs and does not verify records; readers of the file may.
 *
 * The host appends records in non-decreasing time order: the searches are
 * binary searches over the file.
 *
 * A WexilHistory is opaque and belongs to one thread at a time. No file lock
 * is taken: two logs on one file interleave their appends unpredictably.
 * Appends are buffered; they reach the file when the buffer fills, when a
 * search runs, at wexil_history_fsync() or at wexil_history_destroy(), and
 * only the last two force them to storage.
 */
#ifndef WEXIL_HISTORY_H
#define WEXIL_HISTORY_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/* The first 16 header bytes: this text and its terminating zero byte. */
#define WEXIL_HISTORY_MAGIC "^WEXIL_HISTORY^"
#define WEXIL_HISTORY_VERSION 1u
#define WEXIL_HISTORY_HEADER_SIZE 32
#define WEXIL_HISTORY_RECORD_HEADER_SIZE 16
/* Largest data size of a record: a multiple of 16 that fits the header. */
#define WEXIL_HISTORY_MAX_BSIZE 0xFFFFFFF0u

typedef struct WexilHistoryFileHeader {
    char magic[16];    /* WEXIL_HISTORY_MAGIC */
    uint32_t version;  /* WEXIL_HISTORY_VERSION */
    uint32_t reserved; /* 0 when written */
    uint32_t bsize;    /* data bytes of every record */
    uint32_t crc;      /* CRC-32C of the 32 header bytes with this field 0 */
} WexilHistoryFileHeader;

/* Header of one record; bsize data bytes follow it. */
typedef struct WexilHistoryRecord {
    int64_t time;     /* the host's unit */
    uint32_t node_id;
    uint32_t crc;     /* CRC-32C of the data, continued from the running CRC */
} WexilHistoryRecord;

typedef struct WexilHistory WexilHistory;

/*
 * Opens the history file at path for appending and searching, creating it
 * (with its header) when missing or empty. An existing file must have the
 * magic, version 1, this bsize and a header CRC that matches; an incomplete
 * record left at its end by an interrupted append is cut off, so that new
 * records stay at their places.
 *
 * The path must name a regular file (or nothing); a FIFO, a device or a
 * socket is refused at once, without waiting for a writer.
 *
 * Returns 0 and stores the log in *out, or: WEXIL_EINVAL for a bsize that is
 * not a multiple of 16 or above WEXIL_HISTORY_MAX_BSIZE (the file is not
 * touched), a header that does not match, or a path that names no regular
 * file; WEXIL_ENOENT when a part of the path is missing; WEXIL_EACCES when
 * permission is denied; WEXIL_ENOMEM when memory runs out; WEXIL_EIO for a
 * file shorter than its header and any other failure (a directory, a full
 * disk). On failure nothing stays open, a file the call created is removed
 * again, and an empty file it was to give a header is left empty.
 */
WEXIL_EXPORT int wexil_history_create(const char *path, size_t bsize, WexilHistory **out) WEXIL_NOEXCEPT;

/* Flushes, syncs to storage, closes and frees the log. Null does nothing. */
WEXIL_EXPORT void wexil_history_destroy(WexilHistory *h) WEXIL_NOEXCEPT;

/*
 * Flushes the buffered appends and syncs the file to storage. 0 on success;
 * -1 when the flush or the sync fails, or when any append since the log was
 * opened did not reach the stream whole (the failure stays reported).
 */
WEXIL_EXPORT int wexil_history_fsync(WexilHistory *h) WEXIL_NOEXCEPT;

/*
 * Appends one record with bsize bytes of data (data may be null only when
 * bsize is 0). Reports nothing; a failed write surfaces at
 * wexil_history_fsync().
 */
WEXIL_EXPORT void wexil_history_append(WexilHistory *h, int64_t time, uint32_t node_id,
                                       const void *data) WEXIL_NOEXCEPT;

/*
 * A new buffer holding, as stored, every record with from <= time <= to, and
 * its length in *size_out (a whole number of records; may be null). Null,
 * with *size_out untouched, when the file holds no record, when every record
 * is later than to, or when a read fails. When some record is at or before
 * to but none lies in the range (also when from > to), the buffer is an
 * allocation of length 0. Free it with wexil_history_free_range(); it does
 * not depend on the log.
 */
WEXIL_EXPORT void *wexil_history_find_range(WexilHistory *h, int64_t from, int64_t to,
                                            size_t *size_out) WEXIL_NOEXCEPT;

/* The same, keeping only the records of node_id, in file order. */
WEXIL_EXPORT void *wexil_history_find_range_node(WexilHistory *h, int64_t from, int64_t to, uint32_t node_id,
                                                 size_t *size_out) WEXIL_NOEXCEPT;

/* Frees a buffer returned by the searches. Null does nothing. */
WEXIL_EXPORT void wexil_history_free_range(void *buf) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_HISTORY_H */
