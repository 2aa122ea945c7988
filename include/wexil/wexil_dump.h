/*
 * Dumps: a database saved as WDB container files (doc/wdb_format.md) with the
 * bodies of doc/dump_format.md.
 *
 * One common dump holds every node type's schema buffer and the expiry queue;
 * any number of range dumps each hold the nodes of one type whose ids lie in a
 * closed range, with their fields, references, edge metadata and aliases.
 * Save ranges per node block: start = 1 + k x wexil_get_block_capacity(te),
 * end = start + capacity - 1, because the first node of a range is looked for
 * in the block of `start` only.
 *
 * Loading: the common dump first, into a database without types, then the
 * range dumps in any order. A reference to a node whose range comes later
 * creates that node empty; its own range fills it. Loading into a database
 * that already holds nodes merges: values are set over what is there and
 * nothing is removed.
 *
 * Files are outside input: a damaged or hostile dump is refused with an error
 * code and lines in the caller's error log, never with a crash. Any record
 * that cannot be read or applied fails the load (WEXIL_EINVAL, or
 * WEXIL_ENOMEM): a load that returns 0 loaded exactly what was saved.
 *
 * What a failed load leaves behind: it is not rolled back. Everything applied
 * before the failed record stays: a range load's nodes (those of its records
 * and the reference destinations it created empty), their values, references
 * and edge metadata, and aliases; a common load's types registered and
 * expiry entries queued before it. The record that failed may be applied in
 * part. Such a database is consistent as after any sequence of ordinary
 * calls (every reference it made has both ends, each with its place in the id
 * index and one metadata container shared by the two; a reference whose
 * second end could not be written for want of memory is taken back from the
 * first; every node findable) but not the saved one; to start over, destroy
 * it and load again, or let the next load continue from there.
 *
 * Loads read regular files only: a name that leads to a FIFO, a device, a
 * socket or a directory is refused at once (WEXIL_EINVAL, logged), without
 * waiting for a writer. A dump's container is always block-compressed; one
 * whose header says otherwise is refused (WEXIL_EINVAL, logged).
 *
 * Error log: errlog_buf (may be NULL) receives one line per problem, each
 * "> " + message + "\n", never past errlog_size bytes and without a
 * terminating zero: hand in a zeroed buffer and read up to the first zero.
 *
 * A file that cannot be opened, or whose container header is refused, is
 * logged too ("WDB open failed: <error text>").
 *
 * Saves write a temporary file beside the target and rename it over the
 * target only when the whole container is on disk: a failed save leaves the
 * previous file as it was. The one exception is a failed sync of the
 * directory after the rename: WEXIL_EIO, with the whole new file in place.
 * A save therefore needs write permission on the directory that holds the
 * target (to create the temporary there and rename it), not only on the
 * target: in a directory it may not write, a save fails (WEXIL_EGENERAL)
 * and the target stays as it was.
 *
 * The file keeps its identity: when the name is a symbolic link (or a chain
 * of them), the file the link leads to is replaced (the temporary goes in
 * that file's directory) and the link stays; the new file takes the old
 * one's permission bits, and its owner and group where the process may set
 * them. A target that exists but is no regular file (a FIFO, a device, a
 * directory) is refused (WEXIL_EINVAL) and left alone.
 *
 * A process killed during a save leaves the target whole (old or new) and
 * possibly a temporary "<target>.tmp.<pid>.<tid>.<n>". The next save of the
 * same target removes such temporaries when no running save holds them (a
 * save locks its temporary until the rename); no other file is touched.
 *
 * Threads. The library creates none and takes no locks; these calls may run
 * at the same time on different threads:
 *  - on one database that no thread writes meanwhile (no load, no field,
 *    node, alias or expiry change, no type registration, no walk): any
 *    number of wexil_dump_save_range (of the same or different ranges, into
 *    different files), wexil_dump_save_common, wexil_node_hash,
 *    wexil_node_hash_update (each thread with its own state),
 *    wexil_node_hash_range and wexil_fields_hash. A save or a hash writes
 *    nothing to the database it reads;
 *  - on different databases: any dump call, loads included, each database
 *    used by one thread at a time as above.
 * A load writes its database: nothing else may use that database while it
 * runs. The container's created-with version is kept per database (a save
 * carries the version of the last container loaded into the same database,
 * else the running one), so dump calls on different databases share no
 * state. Two calls must not write the same file at once.
 */
#ifndef WEXIL_DUMP_H
#define WEXIL_DUMP_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"
#include "wexil_hash.h"

WEXIL_BEGIN_DECLS

/* Saves the schemas of every type, in the order they were registered, and
 * the expiry queue. 0, WEXIL_EIO, WEXIL_ENOMEM, or the open's error
 * (WEXIL_ENOENT for a missing directory, WEXIL_EGENERAL for one the process
 * may not write, WEXIL_EINVAL for a target that is no regular file, ...). */
WEXIL_EXPORT int wexil_dump_save_common(WexilDb *db, const char *filename) WEXIL_NOEXCEPT;
/*
 * Saves the nodes of te with ids in [start, end] (start >= 1). range_hash (may
 * be NULL) receives the range's content hash on every successful open: the
 * same value as wexil_node_hash_range, except that an empty range gives the
 * never-zero digest of no input instead of 0. Results as for the common dump.
 */
WEXIL_EXPORT int wexil_dump_save_range(WexilDb *db, WexilTypeEntry *te, const char *filename, uint32_t start,
                                       uint32_t end, WexilHash128 *range_hash) WEXIL_NOEXCEPT;
/*
 * Registers the dump's types (wexil_db_create_type) and queues its expiry
 * entries. 0; the open's error; WEXIL_EINVAL for a damaged dump, also for a
 * type id that is already registered (with the same or other schema bytes);
 * WEXIL_ENOMEM.
 */
WEXIL_EXPORT int wexil_dump_load_common(WexilDb *db, const char *filename, char *errlog_buf,
                                        size_t errlog_size) WEXIL_NOEXCEPT;
/*
 * Loads one range dump. 0; the open's error; WEXIL_EINVAL for a damaged dump
 * (any record refused) or one whose type is not registered; WEXIL_ENOMEM.
 * When it returns, both sides of every reference it loaded are linked (also
 * when it fails), and a later range, in any order, adds to the same lists.
 */
WEXIL_EXPORT int wexil_dump_load_range(WexilDb *db, const char *filename, char *errlog_buf,
                                       size_t errlog_size) WEXIL_NOEXCEPT;
/*
 * Loads n range dumps, in their order, as one load: the database ends up
 * exactly as after wexil_dump_load_range of each in the same order (the same
 * nodes, values, lists and their order, metadata shared by both ends, hashes
 * and saved bytes), but the other side of every two-way reference is written
 * once for all the ranges, each destination list grown once to its size,
 * instead of once per range that names it. This is the call for a restart:
 * the snapshot load uses it for its range files.
 *
 * The pending other sides are bounded: at most 2^23 of them wait (16 bytes
 * each and as much again to sort them, 256 MiB, plus 8 bytes for each that
 * carries edge metadata); a load with more writes them out as it goes, with
 * the same result.
 *
 * Stops at the first range that fails and returns its error (as for
 * wexil_dump_load_range, with the error log's lines after those of the
 * ranges before it); the ranges after it are not opened. What a failed load
 * leaves behind: the ranges before the failed one are in, whole; the failed
 * one as a failed wexil_dump_load_range leaves it; and, as there, every
 * reference made has both ends (the other sides are written before the call
 * returns, also when it fails; one whose list could not grow is taken back
 * from its first end). A shortage met only while writing the other sides
 * gives WEXIL_ENOMEM with every range read. filenames[i] must not be NULL
 * (WEXIL_EINVAL, nothing loaded); n = 0 loads nothing.
 */
WEXIL_EXPORT int wexil_dump_load_ranges(WexilDb *db, const char *const *filenames, size_t n, char *errlog_buf,
                                        size_t errlog_size) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_DUMP_H */
