/*
 * Database handle, node types and field schemas.
 *
 * A WexilDb is created with wexil_db_create() and released with
 * wexil_db_destroy(), which also releases every type, node and field of it.
 * Node types are registered from binary schema buffers with
 * wexil_db_create_type() and live until the database is destroyed; the
 * WexilTypeEntry and WexilFieldSchema pointers handed out below stay valid
 * that long.
 *
 * Ids. A type id is any u16, 0 to 65535; a type is registered once and never
 * changed. A node id is a u32 from 1 up to the type's last block: ids run in
 * blocks of `block capacity` consecutive ids (block i holds i * capacity + 1
 * to (i + 1) * capacity) and a type has floor(4294967295 / capacity) blocks,
 * so the largest node id is floor(4294967295 / capacity) * capacity:
 * 4294967295 itself when the capacity divides it (3, 5, 15, 17, 51, 85, 255,
 * 257, 65535, ...), 4294966272 for a capacity of 1024. Id 0 is never a node;
 * wexil_upsert_node refuses ids beyond the last block (NULL).
 *
 * Schema buffer (all integers little-endian, no padding):
 *   offset 0, u32: block capacity (node ids per block), at least 2; dumps
 *                  and range hashes work block by block
 *   offset 4, u8 : number of field records that follow (below 128); field i
 *                  is the i-th record
 *   offset 5, u8 : number of fixed fields, at most the above: fields 0 to
 *                  n - 1 (of any type) have storage, zeroed, from the moment
 *                  a node is created, at offsets fixed by the schema, so
 *                  setting them never grows the node's data block; the
 *                  others get storage when first set (wexil_fields.h)
 *   offset 6     : the field records, back to back; the first byte of each is
 *                  its WEXIL_FIELD_TYPE_* value (0 and above 9: WEXIL_EINTYPE):
 *     1 micro buffer     3 bytes: type, u16 length
 *     2 string           2 bytes: type, u8 fixed length (1..48; 0 or >48: not fixed)
 *     3 text             1 byte
 *     4 reference,
 *     5 references       9 + m bytes: type, u8 flags, u16 destination type,
 *                        u8 inverse field, u32 m, then an edge schema of m
 *                        bytes (m is 0 or at least 6; the same format, its
 *                        block capacity ignored; a field count of 0 means no
 *                        edge metadata)
 *     6 weak reference,
 *     7 weak references  9 bytes: type, unused byte, u16 destination type, 5 unused bytes
 *     8 alias, 9 aliases 1 byte
 *
 * Flags byte of a reference record, bit by bit:
 *   0x01  EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT: the node depends on what the
 *         field references; when the field loses its last reference, the
 *         node is queued for expiry at time 0 (wexil_expire.h)
 *   0x02 to 0x80: not used; they are dropped without a word (a buffer that
 *         sets them registers as if they were 0, and the schema stored in
 *         dumps keeps the bytes as given).
 * In particular the host cannot set the two other bits that
 * EdgeFieldConstraint.flags shows: the library sets them itself.
 *   0x40  EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED: the edge schema was
 *         taken from the inverse field (only one side need declare it).
 *   0x80  EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP: given, at registration, to
 *         the field whose partner (destination type, inverse field) was
 *         registered first (within one type, to the higher field index).
 *         Dumps store what the two sides share (edge metadata, and a single
 *         reference) on the side without the flag: the side registered
 *         first. A one-way reference always saves.
 * The inverse field names the field of the destination type that holds the
 * other side; both fields must name each other (a field may be its own
 * inverse, when it points at its own type).
 */
#ifndef WEXIL_DB_H
#define WEXIL_DB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

typedef struct WexilDb WexilDb;
typedef struct WexilTypeEntry WexilTypeEntry;
typedef struct WexilNode WexilNode;
typedef struct WexilNodeSchema WexilNodeSchema;
typedef struct WexilFieldsSchema WexilFieldsSchema;

#define WEXIL_FIELD_TYPE_NULL 0
#define WEXIL_FIELD_TYPE_MICRO_BUFFER 1
#define WEXIL_FIELD_TYPE_STRING 2
#define WEXIL_FIELD_TYPE_TEXT 3
#define WEXIL_FIELD_TYPE_REFERENCE 4
#define WEXIL_FIELD_TYPE_REFERENCES 5
#define WEXIL_FIELD_TYPE_WEAK_REFERENCE 6
#define WEXIL_FIELD_TYPE_WEAK_REFERENCES 7
#define WEXIL_FIELD_TYPE_ALIAS 8
#define WEXIL_FIELD_TYPE_ALIASES 9

/* EdgeFieldConstraint.flags */
#define EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT 0x01
#define EDGE_FIELD_CONSTRAINT_FLAG_SCHEMA_BORROWED 0x40
#define EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP 0x80

/* The constraint of a reference field (16 bytes). */
typedef struct EdgeFieldConstraint {
    uint8_t flags;
    uint8_t inverse_field;
    uint16_t dst_node_type;
    uint32_t reserved_;
    /* edge-metadata schema: owned, borrowed (flag 0x40) or NULL */
    WexilFieldsSchema *fields_schema;
} EdgeFieldConstraint;

typedef struct WexilFieldSchemaSmb {
    uint16_t len;
} WexilFieldSchemaSmb;

typedef struct WexilFieldSchemaString {
    size_t fixed_len; /* 1..48 for a fixed-length string, else 0 */
} WexilFieldSchemaString;

/* The schema of one field (24 bytes); read-only for the host. */
typedef struct WexilFieldSchema {
    uint8_t field; /* index within its fields schema */
    uint8_t type;  /* WEXIL_FIELD_TYPE_* */
    uint8_t scope_; /* internal: which schema holds the field (memory accounting) */
    union {
        WexilFieldSchemaSmb smb;              /* micro buffer */
        WexilFieldSchemaString string;        /* string */
        EdgeFieldConstraint edge_constraint;  /* (weak) reference(s) */
        size_t alias_index;                   /* alias, aliases */
    };
} WexilFieldSchema;

/* New empty database; NULL when out of memory. */
WEXIL_EXPORT WexilDb *wexil_db_create(void) WEXIL_NOEXCEPT;
/* Releases the database and everything in it; db is invalid afterwards. */
WEXIL_EXPORT void wexil_db_destroy(WexilDb *db) WEXIL_NOEXCEPT;
/*
 * Registers node type `type` from a schema buffer (copied). Returns 0,
 * WEXIL_EEXIST when the type exists with the same bytes, WEXIL_EINVAL or
 * WEXIL_EINTYPE for a malformed buffer, WEXIL_ENOBUFS when the type has too
 * many fields, WEXIL_ENOMEM. Registering an existing type id with other bytes
 * stops the process ("Schema update not supported").
 * Two-way fields must pair: a REFERENCE or REFERENCES field of type A naming
 * type B and inverse field f needs B's field f to be a REFERENCE or
 * REFERENCES field naming A and this field back. The pair is checked when the
 * second of its two types registers (a type naming itself at once); a type
 * that breaks a pair is refused with WEXIL_EINVAL and leaves no trace.
 */
WEXIL_EXPORT int wexil_db_create_type(WexilDb *db, uint16_t type, const void *schema_buf, size_t len) WEXIL_NOEXCEPT;

/* The type entry of a type id, or NULL. */
WEXIL_EXPORT WexilTypeEntry *wexil_get_type_by_index(WexilDb *db, uint16_t type) WEXIL_NOEXCEPT;
/* The type entry of a node; its type must be registered. */
WEXIL_EXPORT WexilTypeEntry *wexil_get_type_by_node(WexilDb *db, const WexilNode *node) WEXIL_NOEXCEPT;
WEXIL_EXPORT uint16_t wexil_get_type_id(const WexilTypeEntry *te) WEXIL_NOEXCEPT;
WEXIL_EXPORT uint32_t wexil_get_block_capacity(const WexilTypeEntry *te) WEXIL_NOEXCEPT;
WEXIL_EXPORT WexilNodeSchema *wexil_get_ns_by_te(WexilTypeEntry *te) WEXIL_NOEXCEPT;
/* Number of fields of a fields schema. */
WEXIL_EXPORT unsigned wexil_get_nr_fields(const WexilFieldsSchema *fields_schema) WEXIL_NOEXCEPT;
/* The fields schema of a node type. */
WEXIL_EXPORT WexilFieldsSchema *wexil_get_fields_schema_by_te(WexilTypeEntry *te) WEXIL_NOEXCEPT;

/* Field schema number `field`, or NULL when field >= the number of fields. */
WEXIL_EXPORT WexilFieldSchema *get_fs_by_fields_schema_field(WexilFieldsSchema *fields_schema, uint8_t field) WEXIL_NOEXCEPT;
WEXIL_EXPORT WexilFieldSchema *wexil_get_fs_by_te_field(WexilTypeEntry *te, uint8_t field) WEXIL_NOEXCEPT;
WEXIL_EXPORT WexilFieldSchema *wexil_get_fs_by_ns_field(WexilNodeSchema *ns, uint8_t field) WEXIL_NOEXCEPT;
/* The node's type must be registered. */
WEXIL_EXPORT WexilFieldSchema *wexil_get_fs_by_node(WexilDb *db, const WexilNode *node, uint8_t field) WEXIL_NOEXCEPT;
WEXIL_EXPORT uint8_t wexil_get_fs_type(const WexilFieldSchema *fs) WEXIL_NOEXCEPT;
/* The constraint of a reference or references field, else NULL. */
WEXIL_EXPORT EdgeFieldConstraint *wexil_get_edge_field_constraint(WexilFieldSchema *fs) WEXIL_NOEXCEPT;
/*
 * The edge-metadata schema of a reference field, or NULL when neither side
 * declares one. The answer is cached in the constraint.
 */
WEXIL_EXPORT WexilFieldsSchema *wexil_get_edge_field_fields_schema(WexilDb *db, EdgeFieldConstraint *efc) WEXIL_NOEXCEPT;

WEXIL_EXPORT bool wexil_is_valid_field_type(unsigned type) WEXIL_NOEXCEPT;
/* Name of a field type ("null", "string", ...; "invalid" above 9). Static. */
WEXIL_EXPORT const char *wexil_str_field_type(unsigned type) WEXIL_NOEXCEPT;

/* ---- Memory statistics ----------------------------------------------------
 *
 * What a database holds, counted as the bytes come and go (no call walks the
 * nodes, so these are cheap enough to ask every second). Bytes are the
 * allocator's usable sizes of the blocks held, and whole slabs for the pools
 * (node records, sort items), which are mapped memory rather than heap.
 *
 * bytes[] is split by holder, indexed by the WEXIL_STATS_* values below.
 * Holders are only ever added at the end: a caller built against an older
 * header sets `size` to its own sizeof(WexilDbStats) and gets the members it
 * knows; slots of bytes[] beyond nr_holders read 0.
 */
#define WEXIL_STATS_NODES 0     /* node records (pool slabs, whole) and block index chunks */
#define WEXIL_STATS_FIELDS 1    /* field data blocks of nodes */
#define WEXIL_STATS_STRINGS 2   /* string contents on the heap, text entry arrays */
#define WEXIL_STATS_REFS 3      /* reference lists with their id index, weak-reference arrays */
#define WEXIL_STATS_EDGE_META 4 /* edge-metadata containers, their data blocks and values */
#define WEXIL_STATS_ALIASES 5   /* alias records and head tables */
#define WEXIL_STATS_SORT 6      /* sort indices attached with wexil_sort_attach_db */
#define WEXIL_STATS_EXPIRE 7    /* expiry queue entries */
#define WEXIL_STATS_TYPES 8     /* type entries, schema copies and parsed schemas, block tables, cursors, change marks */
#define WEXIL_STATS_OTHER 9     /* the handle, type registry, save map, loaders' node cache, walk queue, snapshot state */
#define WEXIL_STATS_NR_HOLDERS 10
#define WEXIL_STATS_MAX_HOLDERS 16

typedef struct WexilDbStats {
    uint32_t size;       /* in: sizeof(WexilDbStats) as the caller was built with */
    uint32_t nr_holders; /* out: holders the library counts (WEXIL_STATS_NR_HOLDERS) */
    uint32_t nr_types;   /* registered types (1 for wexil_type_stats) */
    uint32_t reserved_;
    uint64_t nr_nodes;
    uint64_t nr_blocks;    /* node blocks that hold at least one node */
    uint64_t total_bytes;  /* the sum of bytes[] */
    uint64_t mapped_bytes; /* of total_bytes: pool slabs, mapped outside the heap */
    uint64_t bytes[WEXIL_STATS_MAX_HOLDERS];
} WexilDbStats;

/*
 * Fills out (up to out->size bytes) for the whole database: its types and
 * what the database itself holds. Returns 0, or WEXIL_EINVAL when out->size
 * is below offsetof(WexilDbStats, bytes) (nothing is written then).
 */
WEXIL_EXPORT int wexil_db_stats(const WexilDb *db, WexilDbStats *out) WEXIL_NOEXCEPT;
/*
 * The same for one type: its nodes and what they hold, its aliases and its
 * own records (the database's holders, WEXIL_STATS_EXPIRE, _SORT and _OTHER,
 * read 0). Edge metadata counts with the type whose field declares its schema.
 */
WEXIL_EXPORT int wexil_type_stats(const WexilTypeEntry *te, WexilDbStats *out) WEXIL_NOEXCEPT;
/* Name of a holder ("nodes", "fields", ...; "invalid" beyond the last). Static. */
WEXIL_EXPORT const char *wexil_stats_holder_name(unsigned holder) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_DB_H */
