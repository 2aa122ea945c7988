/*
 * Node expiry: nodes queued for deletion at a time of the host's choosing.
 *
 * Times are signed 64-bit numbers in any unit the host likes; the library reads
 * no clock and only compares them with the time given to wexil_db_expire_tick().
 * Entries name a node by type and id: an entry stays queued when its node is
 * deleted by other means, and when it comes due it deletes whatever node has
 * that id then (a node created later with the same id), or nothing.
 */
#ifndef WEXIL_EXPIRE_H
#define WEXIL_EXPIRE_H

#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/*
 * Queues node `node_id` of type `type` for deletion at `time`. Neither needs
 * to exist. Entries of equal time fire in the order they were queued. Returns
 * 0, or WEXIL_ENOMEM (nothing queued).
 */
WEXIL_EXPORT int wexil_expire_node(WexilDb *db, uint16_t type, uint32_t node_id, int64_t time) WEXIL_NOEXCEPT;
/* Cancels the earliest queued entry of that node, if any; later ones stay. */
WEXIL_EXPORT void wexil_expire_node_cancel(WexilDb *db, uint16_t type, uint32_t node_id) WEXIL_NOEXCEPT;
/*
 * Fires every entry whose time is at or before `now`, in time order: each
 * deletes its node as wexil_del_node() does, if the node exists. Pointers to
 * the deleted nodes are invalid afterwards. Costs one comparison when nothing
 * is due.
 */
WEXIL_EXPORT void wexil_db_expire_tick(WexilDb *db, int64_t now) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_EXPIRE_H */
