/*
 * Nodes of a type, kept in blocks of consecutive ids, ordered by id.
 *
 * A WexilNode pointer stays valid until the node is deleted (by
 * wexil_del_node(), by expiry or by wexil_db_destroy()).
 */
#ifndef WEXIL_NODE_H
#define WEXIL_NODE_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/*
 * The node with this id, created empty when absent. NULL for id 0, for ids
 * beyond the type's last block, and when memory for a new node's fields runs
 * out (nothing is created then).
 */
WEXIL_EXPORT WexilNode *wexil_upsert_node(WexilTypeEntry *te, uint32_t node_id) WEXIL_NOEXCEPT;
/* The node with this id, or NULL (also for ids beyond the last block). node_id must not be 0. */
WEXIL_EXPORT WexilNode *wexil_find_node(WexilTypeEntry *te, uint32_t node_id) WEXIL_NOEXCEPT;
/*
 * The node with the smallest id >= node_id within the block that holds node_id,
 * or NULL; later blocks are not looked at. node_id must not be 0.
 */
WEXIL_EXPORT WexilNode *wexil_nfind_node(WexilTypeEntry *te, uint32_t node_id) WEXIL_NOEXCEPT;
WEXIL_EXPORT WexilNode *wexil_min_node(WexilTypeEntry *te) WEXIL_NOEXCEPT;
WEXIL_EXPORT WexilNode *wexil_max_node(WexilTypeEntry *te) WEXIL_NOEXCEPT;
/* The node of the type with the next greater (smaller) id, across blocks, or NULL. */
WEXIL_EXPORT WexilNode *wexil_next_node(WexilTypeEntry *te, const WexilNode *node) WEXIL_NOEXCEPT;
WEXIL_EXPORT WexilNode *wexil_prev_node(WexilTypeEntry *te, const WexilNode *node) WEXIL_NOEXCEPT;
/*
 * Deletes the node with its aliases and field values (its references are
 * removed from the other side); cursors on it move to its successor, or stand
 * nowhere when it has none (wexil_cursor.h). Expiry entries queued for it stay
 * queued. node is invalid afterwards.
 */
WEXIL_EXPORT void wexil_del_node(WexilDb *db, WexilTypeEntry *te, WexilNode *node) WEXIL_NOEXCEPT;
WEXIL_EXPORT size_t wexil_node_count(const WexilTypeEntry *te) WEXIL_NOEXCEPT;
WEXIL_EXPORT uint32_t wexil_get_node_id(const WexilNode *node) WEXIL_NOEXCEPT;
WEXIL_EXPORT uint16_t wexil_get_node_type(const WexilNode *node) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_NODE_H */
