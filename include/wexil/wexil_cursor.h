/*
 * Cursors: numbered positions among the nodes of one type that survive node
 * deletion.
 *
 * Each type has at most WEXIL_CURSORS_PER_TYPE cursors at a time, with the ids
 * 0 to 9; a freed id is handed out again, lowest first. A cursor stands on a
 * node. When that node is deleted the cursor moves to the node with the next
 * greater id of the type, after the cursors already standing there. When the
 * deleted node was the last of its type the cursor keeps its id but stands
 * nowhere: wexil_cursor_get() returns NULL for it until wexil_cursor_update()
 * puts it on a node again.
 *
 * Cursors live until wexil_cursor_del() or until the database is destroyed.
 */
#ifndef WEXIL_CURSOR_H
#define WEXIL_CURSOR_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"

WEXIL_BEGIN_DECLS

#define WEXIL_CURSORS_PER_TYPE 10

/*
 * A new cursor on `node` (a node of te's type). Returns its id (0 to 9),
 * WEXIL_ENOBUFS when the type already has 10 cursors, WEXIL_ENOMEM.
 */
WEXIL_EXPORT int wexil_cursor_new(WexilTypeEntry *te, WexilNode *node) WEXIL_NOEXCEPT;
/*
 * The node the cursor stands on; NULL when there is no such cursor or it
 * stands nowhere (its node was deleted and had no successor). The node pointer
 * is valid until that node is deleted.
 */
WEXIL_EXPORT WexilNode *wexil_cursor_get(WexilTypeEntry *te, int32_t cursor_id) WEXIL_NOEXCEPT;
/*
 * Puts the cursor on `node` (not NULL, of the cursor's type), at the end of the
 * cursors standing there. Returns 0, WEXIL_ENOENT when there is no such cursor,
 * WEXIL_ENOMEM (the cursor is then unchanged).
 */
WEXIL_EXPORT int wexil_cursor_update(WexilTypeEntry *te, int32_t cursor_id, WexilNode *node) WEXIL_NOEXCEPT;
/* Destroys the cursor; an unknown id does nothing. */
WEXIL_EXPORT void wexil_cursor_del(WexilTypeEntry *te, int32_t cursor_id) WEXIL_NOEXCEPT;
/* Number of cursors of the type. */
WEXIL_EXPORT size_t wexil_cursor_count(const WexilTypeEntry *te) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_CURSOR_H */
