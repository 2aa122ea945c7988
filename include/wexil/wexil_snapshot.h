/*
 * Snapshots: a whole database in one directory, written and read with one
 * call, verified end to end, and rewritten incrementally.
 *
 * A snapshot is a common dump, one range dump per non-empty node block and a
 * manifest ("MANIFEST", doc/snapshot_format.md) that names every file with its
 * kind, type, id range, size and range hash. A snapshot is only ever read
 * through its manifest, and the manifest is replaced atomically (a temporary
 * beside it, renamed over it) after every file it names is on disk: a save
 * killed at any point leaves the previous snapshot whole. Files of this naming
 * that the new manifest does not name are removed once it is in place; other
 * files in the directory are never touched.
 *
 * Incremental: once a database has saved a snapshot, or was loaded from one,
 * every write marks the node block it changes (both ends of a reference, a
 * node's aliases, a new or deleted node), and type registrations and expiry
 * changes mark the common dump. The next snapshot into the same directory
 * rewrites only what is marked and names the other files of the previous
 * snapshot as they are. Writes through pointers the library handed out
 * (wexil_fields_ensure and the like) are marked when the pointer is handed
 * out. A snapshot into another directory writes everything.
 *
 * Threads: the library creates none. A host that saves on several threads
 * asks for a plan (wexil_snapshot_plan), has its threads call
 * wexil_snapshot_save_file for distinct files of it, then writes the manifest
 * with wexil_snapshot_commit. Nothing may write to the database from the plan
 * to the commit; the save calls of one plan may run side by side.
 *
 * Error log: as for dumps (wexil_dump.h): errlog_buf (may be NULL) receives
 * one "> " + message + "\n" line per problem, never past errlog_size bytes,
 * without a terminating zero; hand in a zeroed buffer.
 */
#ifndef WEXIL_SNAPSHOT_H
#define WEXIL_SNAPSHOT_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"
#include "wexil_hash.h"

WEXIL_BEGIN_DECLS

#define WEXIL_SNAPSHOT_MANIFEST "MANIFEST"
#define WEXIL_SNAPSHOT_FILE_COMMON 0
#define WEXIL_SNAPSHOT_FILE_RANGE 1

/* One file of a snapshot plan. */
typedef struct WexilSnapshotFile {
    char name[64];     /* zero-terminated plain name inside the snapshot directory */
    uint16_t type;     /* range: the node type; common: 0 */
    uint8_t kind;      /* WEXIL_SNAPSHOT_FILE_COMMON or WEXIL_SNAPSHOT_FILE_RANGE */
    uint8_t save;      /* 1: to be written for this snapshot; 0: kept from the previous one */
    uint32_t first_id; /* range: the block's first and last id; common: 0 */
    uint32_t last_id;
    uint32_t reserved;
    uint64_t size;     /* bytes; of a kept file known, of a written one set by the commit */
    WexilHash128 hash; /* range: the save's range hash (set by wexil_snapshot_save_file) */
} WexilSnapshotFile;

/* What a snapshot into one directory consists of. files[0] is the common dump,
 * then the ranges by type and first id. Valid until wexil_snapshot_plan_free. */
typedef struct WexilSnapshotPlan {
    uint64_t generation; /* increases with every snapshot written into the directory */
    uint64_t nr_files;
    WexilSnapshotFile *files;
    void *internal;
} WexilSnapshotPlan;

/*
 * Saves db into the snapshot directory dir (which must exist and be writable):
 * plan, every file to be written, commit. 0, or the first error: that of a
 * dump save, WEXIL_EIO, WEXIL_ENOENT (no such directory), WEXIL_ENOMEM. A
 * failed save leaves the previous snapshot as it was, and the marks of what
 * changed as they were.
 */
WEXIL_EXPORT int wexil_snapshot_save(WexilDb *db, const char *dir, char *errlog_buf,
                                     size_t errlog_size) WEXIL_NOEXCEPT;
/*
 * Loads the snapshot in dir into db, which must hold no types: the manifest is
 * read and checked (CRC, version, plain file names, every file present with
 * its size) before anything is loaded; then the common dump, every range in
 * one wexil_dump_load_ranges, and last every range's hash is compared with
 * the manifest's. 0; WEXIL_ENOENT
 * (no manifest); WEXIL_EINVAL for a damaged or unknown manifest, a missing or
 * resized file, a damaged dump or a hash mismatch (each logged, the range
 * named); WEXIL_ENOTSUP for a manifest of a later format version; WEXIL_ENOMEM.
 * A failed load leaves what it loaded in db, as a failed dump load does (for
 * the ranges: as wexil_dump_load_ranges says).
 */
WEXIL_EXPORT int wexil_snapshot_load(WexilDb *db, const char *dir, char *errlog_buf,
                                     size_t errlog_size) WEXIL_NOEXCEPT;

/* The plan of the next snapshot of db into dir. 0, WEXIL_ENOENT, WEXIL_ENOMEM. */
WEXIL_EXPORT int wexil_snapshot_plan(WexilDb *db, const char *dir, WexilSnapshotPlan **out) WEXIL_NOEXCEPT;
/* Writes file i of the plan when its save flag is set (a no-op otherwise):
 * the dump save for its kind into the snapshot directory, its range hash into
 * files[i].hash. Calls for distinct i may run on several threads at once. */
WEXIL_EXPORT int wexil_snapshot_save_file(WexilDb *db, WexilSnapshotPlan *plan, size_t i) WEXIL_NOEXCEPT;
/* Writes the manifest of the plan once every file with its save flag is
 * written, then removes the directory's snapshot files that it does not name.
 * 0, WEXIL_EINVAL (a file not written, or not of its recorded size), WEXIL_EIO. */
WEXIL_EXPORT int wexil_snapshot_commit(WexilDb *db, WexilSnapshotPlan *plan, char *errlog_buf,
                                       size_t errlog_size) WEXIL_NOEXCEPT;
/* Releases a plan; a plan never committed gives its marks back to db. */
WEXIL_EXPORT void wexil_snapshot_plan_free(WexilDb *db, WexilSnapshotPlan *plan) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_SNAPSHOT_H */
