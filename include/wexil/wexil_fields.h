/*
 * Field values of nodes: the per-node field container, fixed-size values
 * (null, micro buffer, weak reference, weak references), strings and texts.
 *
 * A field is always addressed by its WexilFieldSchema (wexil_get_fs_by_*), which
 * must belong to the node's own type (or, for a container given explicitly, to
 * the fields schema that container was made for).
 *
 * Container. Every node keeps its values in one WexilFields container (an
 * opaque record: use the accessors below). All values of one container live in
 * one heap block, the data block; a field that has a value owns a fixed slice
 * of it, its storage. The first fields of a type (its fixed fields) have
 * storage from the node's creation; every other field gets storage the first
 * time it is set or ensured, appended at the end of the block. Storage is never
 * given back before the node is deleted: deleting a value empties it in place.
 *
 * Packed words of the container, least significant bit first:
 *   data word:        bits 0-1 tags (bit 0: shared by both sides of a
 *                     two-way reference), the rest the 8-aligned block address
 *   length word:      bits 0-23 data_len (bytes of the block in use),
 *                     bits 24-31 nr_fields
 *   WexilFieldInfo:   bit 0 in_use (the field has storage), bits 1-15 off (the
 *                     storage's byte offset in the block divided by 8). An
 *                     entry without storage is 0.
 *
 * Limits: storage offsets are multiples of 8 and at most 262136, and a block
 * holds less than 2^24 bytes. A field that would need storage beyond that is
 * refused with WEXIL_ENOBUFS; nothing is written.
 *
 * Lifetimes: an address into a node's data block (wexil_fields_nfo2p, a raw
 * view of a record, a string record of a string field, a text record) stays
 * valid until a field of the same container next receives storage. A separately
 * allocated buffer (a mutable string's content, a text's entry array, a weak
 * references array) stays valid until that value next changes.
 *
 * Wire form of string and text values (len bytes, len >= 6):
 *   byte 0           language id for a text entry (WEXIL_LANG_*); not
 *                    interpreted for a string
 *   byte 1           compression marker: 1 when the host compressed the payload;
 *                    marks a string WEXIL_STRING_COMPRESS (the mark is only ever
 *                    added); not interpreted for a text entry
 *   bytes 2..len-5   payload
 *   bytes len-4..    CRC32C computed by the caller, least significant byte
 *                    first; stored as given, never verified
 * The stored string's content is the first len - 4 bytes, markers included;
 * reading it back with wexil_string_to_buf yields the wire form again.
 *
 * What the CRC covers: the host computes crc32c(0, value, len - 4), the
 * standard CRC-32C of bytes 0 to len - 5 of the wire value, the language and
 * marker bytes included (for a compressed value: the compressed payload as
 * sent). That is what hashes, dumps and wexil_string_get_crc carry.
 * wexil_string_verify_crc checks it against the stored content, which for a
 * plain string and a text entry is exactly those bytes (a compressed
 * string's CRC is taken on trust and always passes). A fixed-length
 * string (fixed_len F) stores them zero-padded to F bytes and the CRC as
 * given, and reads back as F + 4 bytes (the padded content and the CRC).
 */
#ifndef WEXIL_FIELDS_H
#define WEXIL_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"
#include "wexil_string.h"

WEXIL_BEGIN_DECLS

typedef struct WexilFields WexilFields;

typedef uint16_t WexilFieldInfo;
#define WEXIL_FIELD_INFO_IN_USE 0x0001u
#define WEXIL_FIELD_INFO_OFF_SHIFT 1
#define WEXIL_FIELD_INFO_OFF_MASK 0x7FFFu /* after shifting */

#define WEXIL_FIELDS_DATA_TAG_MASK 0x3u
#define WEXIL_FIELDS_DATA_TAG_SHARED 0x1u
#define WEXIL_FIELDS_DATA_LEN_MASK 0x00FFFFFFu
#define WEXIL_FIELDS_NR_FIELDS_SHIFT 24
/* Largest storage offset, and the data length from which no storage starts. */
#define WEXIL_FIELDS_MAX_OFFSET 0x3FFF8u
#define WEXIL_FIELDS_OFFSET_LIMIT 0x40000u

/* Value of a weak reference field (4 bytes): 0 means none. The destination's
 * type is the field's edge_constraint.dst_node_type; nothing is kept on the
 * destination node, so a deleted destination simply no longer resolves. */
typedef struct WexilNodeWeakReference {
    uint32_t dst_id;
} WexilNodeWeakReference;

/* Value of a weak references field (16 bytes): nr_refs node ids at refs, in the
 * order they were added, duplicates kept. The heap allocation begins `offset`
 * ids before refs. */
typedef struct WexilNodeWeakReferences {
    uint32_t nr_refs;
    uint32_t offset;
    uint32_t *refs;
} WexilNodeWeakReferences;

/* A raw view of a field: its bytes are len bytes at base + off. */
typedef struct WexilFieldsPointer {
    uint8_t *base;
    size_t off;
    size_t len;
} WexilFieldsPointer;

#if defined(__GNUC__) || defined(__clang__)
/*
 * The text record, the 9-byte storage of a text field: tl points to len
 * wexil_string records (16 bytes each), one per language in the order the
 * languages were first set; each is a WEXIL_STRING_CRC | WEXIL_STRING_MUTABLE
 * string whose content is one wire value less its CRC. It is packed and not
 * aligned: reach it only through a pointer (the raw view of the field).
 */
typedef struct __attribute__((packed)) WexilText {
    wexil_string *tl;
    uint8_t len;
} WexilText;
#else
#error "WexilText needs a packed record"
#endif

/* ---- Container ----------------------------------------------------------- */

/* The field container of a node. */
WEXIL_EXPORT WexilFields *wexil_get_node_fields(WexilNode *node) WEXIL_NOEXCEPT;
/*
 * Storage bytes of a field of this schema in a data block: a micro buffer its
 * length, a string max(16, fixed_len + 13) (16 when not fixed), a text 9, a
 * reference 16, references 24, a weak reference 4, weak references 16; null,
 * alias and aliases fields 0.
 */
WEXIL_EXPORT size_t wexil_fields_get_data_size(const WexilFieldSchema *fs) WEXIL_NOEXCEPT;
/*
 * Initialises a container for fields_schema: the fixed fields get zeroed
 * storage at their template offsets, every other field none. Every node's
 * container is initialised when wexil_upsert_node creates the node; a call on
 * a container that holds values loses them (nothing is released). 0, or
 * WEXIL_ENOMEM, after which the container must not be used.
 */
WEXIL_EXPORT int wexil_fields_init(const WexilFieldsSchema *fields_schema, WexilFields *fields) WEXIL_NOEXCEPT;
/*
 * Deletes every value of the node in field order (references leave their
 * destinations first, which may queue dependent nodes for expiry), then frees
 * the data block: the node keeps its id and place with no fields at all.
 * wexil_del_node does this itself.
 */
WEXIL_EXPORT void wexil_fields_destroy(WexilDb *db, WexilNode *node) WEXIL_NOEXCEPT;
/* Bytes of the data block in use (the length word's data_len). */
WEXIL_EXPORT uint32_t wexil_fields_get_data_len(const WexilFields *fields) WEXIL_NOEXCEPT;
/* Number of field map entries (the length word's nr_fields). */
WEXIL_EXPORT unsigned wexil_fields_get_nr_fields(const WexilFields *fields) WEXIL_NOEXCEPT;
/* The map entry of a field index; 0 when field >= nr_fields. */
WEXIL_EXPORT WexilFieldInfo wexil_fields_get_info(const WexilFields *fields, uint8_t field) WEXIL_NOEXCEPT;
/*
 * Address of a field's storage: block address + off * 8. nfo is an entry of
 * this container's map. An offset beyond the data in use stops the process
 * ("Invalid field data access").
 */
WEXIL_EXPORT void *wexil_fields_nfo2p(WexilFields *fields, const WexilFieldInfo *nfo) WEXIL_NOEXCEPT;
/*
 * The map entry of the field, after giving it zeroed storage if it had none;
 * NULL when no storage can be given (block limits or memory).
 */
WEXIL_EXPORT WexilFieldInfo *wexil_fields_ensure(WexilFields *fields, const WexilFieldSchema *fs) WEXIL_NOEXCEPT;

/* ---- Values --------------------------------------------------------------- */

/*
 * Sets the field from a value, by the field's type:
 *   NULL              value ignored; gives the field its (empty) storage
 *   MICRO_BUFFER      len <= fs->smb.len raw bytes, copied; the rest of the
 *                     storage is zeroed. Longer: WEXIL_EINVAL
 *   STRING, TEXT      the wire form above (wexil_fields_set_string and
 *                     wexil_fields_set_text)
 *   REFERENCE         value is the destination WexilNode, len >= 8
 *                     (shorter: WEXIL_EINVAL)
 *   REFERENCES        value is the destination WexilNode, appended at the end;
 *                     WEXIL_EEXIST when it is already there
 *   WEAK_REFERENCE    a WexilNodeWeakReference, len exactly 4 (else
 *                     WEXIL_EINVAL)
 *   WEAK_REFERENCES   len / 4 node ids, appended after the present ones;
 *                     len not a multiple of 4: WEXIL_EINVAL; len 0: no change
 *   ALIAS, ALIASES    always WEXIL_ENOTSUP (aliases are set with wexil_set_alias)
 * Returns 0 or a negative code; a refused value leaves the field unchanged.
 * Also WEXIL_ENOBUFS when the field needs storage the block cannot address,
 * WEXIL_ENOMEM when memory runs out.
 */
WEXIL_EXPORT int wexil_fields_set(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, const void *value,
                                  size_t len) WEXIL_NOEXCEPT;
/*
 * Raw view of the node's field:
 *   no storage, or NULL   base = block address (may be NULL), off, len 0
 *   MICRO_BUFFER          the smb.len bytes of the storage
 *   STRING                base = the string's bytes, off 0, len = content
 *                         length + 4 when it carries a CRC (the wire form)
 *   TEXT, (WEAK_)REFERENCE(S)  the record in the storage (9, 16, 24, 4, 16 bytes)
 *   ALIAS, ALIASES        base NULL, off 0, len 0
 * Valid as long as the addresses it holds are (see Lifetimes).
 */
WEXIL_EXPORT WexilFieldsPointer wexil_fields_get_raw(WexilNode *node, const WexilFieldSchema *fs) WEXIL_NOEXCEPT;
/* The same on an explicit container (an edge-metadata container). */
WEXIL_EXPORT WexilFieldsPointer wexil_fields_get_raw2(WexilFields *fields, const WexilFieldSchema *fs) WEXIL_NOEXCEPT;
/*
 * Deletes the field's value; its storage stays reserved and a later set
 * reuses it. 0 also for a field without storage (so for an alias field,
 * which only has storage when wexil_fields_ensure gave it some); WEXIL_ENOENT
 * when the field index is beyond the node's fields; WEXIL_ENOTSUP for an alias
 * field with storage.
 * Deleting a reference field removes the other side of its references too.
 */
WEXIL_EXPORT int wexil_fields_del(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs) WEXIL_NOEXCEPT;

/* ---- Weak references ------------------------------------------------------ */

/*
 * The weak reference stored in field number `field`, by value; dst_id 0 when
 * the index is not below nr_fields or the field has no storage. The field's
 * type is not checked. db is not used.
 */
WEXIL_EXPORT WexilNodeWeakReference wexil_fields_get_weak_reference(WexilDb *db, const WexilFields *fields,
                                                                    uint8_t field) WEXIL_NOEXCEPT;
/* The same for a weak references field: a copy of the record sharing its id
 * array (valid until the field next changes); all zero in the same cases. */
WEXIL_EXPORT WexilNodeWeakReferences wexil_fields_get_weak_references(WexilDb *db, const WexilFields *fields,
                                                                      uint8_t field) WEXIL_NOEXCEPT;
/*
 * The node a weak reference names, looked up anew in the field's destination
 * type; NULL for id 0, for a node that does not exist (or no longer), and for
 * field types other than (weak) reference(s).
 */
WEXIL_EXPORT WexilNode *wexil_fields_resolve_weak_reference(WexilDb *db, const WexilFieldSchema *fs,
                                                            const WexilNodeWeakReference *weak_ref) WEXIL_NOEXCEPT;

/* ---- Strings -------------------------------------------------------------- */

/*
 * A string field with fs->string.fixed_len F = 0 holds a mutable string (heap
 * content, any length); with F > 0 a fixed string of exactly F bytes (content
 * zero-padded, inline in the node's data block, no allocation on set). The
 * string record is built on the first writable request.
 *
 * wexil_fields_set_string: sets the field from a wire value. The field must
 * have storage already: nfo is its in-use entry as wexil_fields_ensure returns
 * it. Returns 0, WEXIL_EINVAL for len < 6, WEXIL_ENOBUFS when F != 0 and the
 * whole wire length exceeds F (a fixed field takes at most F - 4 content bytes
 * this way), WEXIL_ENOMEM.
 */
WEXIL_EXPORT int wexil_fields_set_string(WexilNode *node, const WexilFieldSchema *fs, WexilFieldInfo *nfo,
                                         const void *value, size_t len) WEXIL_NOEXCEPT;
/*
 * The writable string of the field in *out, built with len zero bytes when the
 * field held none; a string already built is returned as it is, whatever its
 * length (read it with wexil_string_to_mstr before writing into it). Returns 0,
 * WEXIL_EINTYPE when the field is not a string, WEXIL_ENOBUFS when F != 0 and
 * len > F, WEXIL_ENOBUFS or WEXIL_ENOMEM when no storage can be given,
 * WEXIL_EINVAL when the string cannot be built. A new mutable string allocates
 * len + 4 bytes: bound len by the bytes you have.
 */
WEXIL_EXPORT int wexil_fields_get_mutable_string(WexilNode *node, const WexilFieldSchema *fs, size_t len,
                                                 wexil_string **out) WEXIL_NOEXCEPT;
/* The same without the error code: the string, or NULL when the field is not a
 * string, len exceeds F, or storage or the string cannot be made. */
WEXIL_EXPORT wexil_string *wexil_fields_ensure_string(WexilNode *node, const WexilFieldSchema *fs,
                                                      size_t len) WEXIL_NOEXCEPT;
/*
 * The string record of the field, or NULL when the field index is beyond the
 * container or the field has no storage. A record that was never built reads
 * as an empty string without CRC. fs must be a string field.
 */
WEXIL_EXPORT wexil_string *wexil_fields_get_wexil_string(WexilNode *node, const WexilFieldSchema *fs) WEXIL_NOEXCEPT;
WEXIL_EXPORT wexil_string *wexil_fields_get_wexil_string2(WexilFields *fields,
                                                          const WexilFieldSchema *fs) WEXIL_NOEXCEPT;

/* ---- Texts ---------------------------------------------------------------- */

/*
 * Sets the entry of the wire value's language (byte 0): the first entry of
 * that language with at least 3 content bytes is replaced, else an entry is
 * appended. Entries of 2 content bytes (6-byte wire values) are kept but never
 * found, so setting such a value always appends. Returns 0; WEXIL_EINVAL when
 * the field is not a text, for len < 6, or for a language id beyond the
 * language table (WEXIL_LANG_* ids are below 133); WEXIL_ENOBUFS when the text
 * already holds 255 entries; WEXIL_ENOMEM.
 */
WEXIL_EXPORT int wexil_fields_set_text(WexilNode *node, const WexilFieldSchema *fs, const void *value,
                                       size_t len) WEXIL_NOEXCEPT;
/*
 * The entry of a language in its wire form: *buf_out (when not NULL) receives
 * the content address, *len_out (when not NULL) the content length + 4 (the
 * CRC follows the content). The buffer stays valid until that language is
 * next set or the field is deleted. Returns 0, WEXIL_EINVAL when the field is not a text,
 * WEXIL_ENOENT when no findable entry has that language. db is not used.
 */
WEXIL_EXPORT int wexil_fields_get_text(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, uint32_t lang,
                                       const char **buf_out, size_t *len_out) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_FIELDS_H */
