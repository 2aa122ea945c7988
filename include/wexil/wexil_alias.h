/*
 * Aliases: unique names that resolve to nodes.
 *
 * Every ALIAS or ALIASES field of a node type has its own alias set. Within a
 * set a name is unique and points at one node id; in an ALIAS set a node holds
 * at most one name, in an ALIASES set any number. A name may be set for an id
 * that has no node yet; resolving it while there is no node returns NULL and
 * drops every alias of that id from the set. Deleting a node drops all its
 * aliases.
 *
 * Names are passed as bytes with a length, copied, and end at their first zero
 * byte (or at the length). Names handed out are zero-terminated.
 *
 * Lifetimes: a WexilAliases pointer is valid until the database is destroyed.
 * A WexilAlias pointer, and the name it carries, is valid until the next call
 * that changes its set (setting or deleting an alias, resolving an alias of an
 * id without node, deleting a node of the type).
 */
#ifndef WEXIL_ALIAS_H
#define WEXIL_ALIAS_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"

WEXIL_BEGIN_DECLS

typedef struct WexilAlias WexilAlias;
typedef struct WexilAliases WexilAliases;

/* The alias set of field `field` of the type, or NULL when that field is no alias field. */
WEXIL_EXPORT WexilAliases *wexil_get_aliases(WexilTypeEntry *te, uint8_t field) WEXIL_NOEXCEPT;
/*
 * Points `name` at node id `dest` (not 0), moving the name when it pointed
 * elsewhere; in an ALIAS set the node's previous name goes away. Returns the
 * id the name pointed at before, 0 when the name is new. Stops the process
 * when memory runs out.
 */
WEXIL_EXPORT uint32_t wexil_set_alias(WexilAliases *aliases, uint32_t dest, const char *name,
                                      size_t name_len) WEXIL_NOEXCEPT;
/*
 * The node `name` points at, or NULL. When the name points at an id without
 * node, every alias of that id is removed from the set and NULL is returned.
 * The node pointer is valid until that node is deleted.
 */
WEXIL_EXPORT WexilNode *wexil_get_alias(WexilTypeEntry *te, WexilAliases *aliases, const char *name,
                                        size_t name_len) WEXIL_NOEXCEPT;
/* Removes the name; returns the id it pointed at, 0 when it was not there. */
WEXIL_EXPORT uint32_t wexil_del_alias_by_name(WexilAliases *aliases, const char *name,
                                              size_t name_len) WEXIL_NOEXCEPT;
/* Removes every alias of node id `dest` from the set. */
WEXIL_EXPORT void wexil_del_alias_by_dest(WexilAliases *aliases, uint32_t dest) WEXIL_NOEXCEPT;
/*
 * The first alias of node id `dest` in the set, or NULL. With
 * wexil_get_next_alias() the node's names follow in this order: the first name
 * it received, then the others from the newest to the oldest.
 */
WEXIL_EXPORT WexilAlias *wexil_get_alias_by_dest(WexilAliases *aliases, uint32_t dest) WEXIL_NOEXCEPT;
/* The next alias of the same node, or NULL; NULL gives NULL. */
WEXIL_EXPORT WexilAlias *wexil_get_next_alias(const WexilAlias *alias) WEXIL_NOEXCEPT;
/*
 * The alias's zero-terminated name; *len_out (when not NULL) receives its
 * length without the terminator. Valid as long as the alias.
 */
WEXIL_EXPORT const char *wexil_get_alias_name(const WexilAlias *alias, size_t *len_out) WEXIL_NOEXCEPT;
/* Number of aliases in the set. */
WEXIL_EXPORT uint64_t wexil_alias_count(const WexilAliases *aliases) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_ALIAS_H */
