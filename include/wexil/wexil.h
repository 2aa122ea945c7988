/*
 * libwexil: the in-memory storage engine of a graph-shaped database.
 *
 * Conventions of the whole interface:
 * - Handles (WexilDb, WexilTypeEntry, WexilNode, ...) are created and destroyed
 *   by the library; the host never frees them itself.
 * - Operations that can fail return 0 or a negative WEXIL_E* code
 *   (wexil/wexil_error.h); lookups return NULL when nothing is found.
 * - Byte buffers passed in (schema buffers, field values, alias names) are
 *   copied; the caller keeps them. Memory the library hands out for the host to
 *   keep is released with wexil_free() unless the function says otherwise.
 * - A NULL handle is never accepted unless a function says so.
 * - Threads: the library takes no locks. The host serialises every call that
 *   touches one database. Every thread other than the one that loaded the
 *   library calls worker_ctx_init() before it uses compressed strings and
 *   worker_ctx_deinit() before it ends.
 * - Lifetimes: a pointer into a node's data block (a string record, a reference
 *   record) stays valid until a field of the same container next receives
 *   storage; a pointer to a separately allocated buffer stays valid until that
 *   value changes size. Each function states what it hands out.
 */
#ifndef WEXIL_H
#define WEXIL_H

#include "wexil_export.h"
#include "wexil_error.h"
#include "wexil_alloc.h"
#include "wexil_version.h"
#include "wexil_db.h"
#include "wexil_node.h"
#include "wexil_fields.h"
#include "wexil_refs.h"
#include "wexil_cursor.h"
#include "wexil_alias.h"
#include "wexil_expire.h"
#include "wexil_traverse.h"
#include "wexil_bitmap.h"
#include "wexil_string.h"
#include "wexil_worker.h"
#include "wexil_lang.h"
#include "wexil_strsearch.h"
#include "wexil_queue.h"
#include "wexil_poptop.h"
#include "wexil_time.h"
#include "wexil_bytes.h"
#include "wexil_vector.h"
#include "wexil_sort.h"
#include "wexil_hll.h"
#include "wexil_history.h"
#include "wexil_hash.h"
#include "wexil_dump.h"
#include "wexil_snapshot.h"

#endif /* WEXIL_H */
