/*
 * Walks: breadth-first walks along reference fields, the find built on them,
 * and the walk over every node of a type.
 *
 * A breadth-first walk calls three host callbacks: the head callback once for
 * the starting node, the node callback for every node taken from the walk's
 * queue (the head first), and the child callback for every neighbour reached
 * for the first time. The node callback chooses, per node, the field to follow.
 * Every node is taken from the queue at most once per walk.
 *
 * Visits are remembered in the nodes themselves (a 16-bit label per node) and
 * in the database handle, so a walk needs no memory beyond its queue. Up to 7
 * walks can be begun in one generation: walks started from inside callbacks of
 * another walk (nested walks) each get their own mark and see their own visits
 * only. A generation ends when every walk begun in it has ended; walks run one
 * after another each begin a new one. Since a walk's mark is never handed out
 * twice in a generation, walks begun one after another from inside a running
 * walk's callbacks also count towards the 7, even after they have ended.
 *
 * Threads: the marks live in the database and its nodes; all walks of one
 * database run on one thread (with every other call touching it).
 *
 * While a breadth-first walk runs, its callbacks must not delete nodes and must
 * not change the reference, references, weak reference or weak references
 * fields of nodes the walk has queued or is expanding; they may read anything
 * and start nested walks.
 */
#ifndef WEXIL_TRAVERSE_H
#define WEXIL_TRAVERSE_H

#include <stddef.h>
#include <stdint.h>

#include "wexil_db.h"
#include "wexil_export.h"
#include "wexil_fields.h"

WEXIL_BEGIN_DECLS

/* What a callback learns about the node it is given (16 bytes). */
typedef struct WexilTraverseMeta {
    /*
     * The edge-metadata container of the reference through which the node was
     * reached; NULL for the head, for a reference without metadata and for
     * nodes reached through weak references. Valid during the callback.
     */
    WexilFields *edge_meta;
    /*
     * Breadth-first depth: 0 for the head and its node callback; a node
     * queued while a node of depth d is expanded has depth d + 1. The child
     * callback gets the depth of the node being expanded (the parent).
     */
    int64_t depth;
} WexilTraverseMeta;

/* A walk callback; arg is the one given beside it. */
typedef int (*WexilTraverseCallback)(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg);

/* Results of the callbacks. */
#define WEXIL_TRAVERSE_STOP (-2) /* node or child callback: the walk ends (result 0) */
#define WEXIL_TRAVERSE_SKIP (-1) /* node: not expanded; child: not queued */

/*
 * The callbacks of a breadth-first walk (48 bytes). A NULL callback stands for
 * one that always returns 0.
 *   head_cb   negative: the walk ends at once (result 0)
 *   node_cb   WEXIL_TRAVERSE_STOP: the walk ends (result 0); another negative
 *             result: the node is not expanded; 0 or more: its low 8 bits are
 *             the index of the node's field to follow, which must be a
 *             reference, references, weak reference or weak references field
 *             (so a NULL node_cb follows field 0 from every node)
 *   child_cb  WEXIL_TRAVERSE_STOP: the walk ends (result 0);
 *             WEXIL_TRAVERSE_SKIP: the neighbour is not queued and stays
 *             visited for this walk; anything else: it is queued
 */
typedef struct WexilTraverseCb {
    WexilTraverseCallback head_cb;
    void *head_arg;
    WexilTraverseCallback node_cb;
    void *node_arg;
    WexilTraverseCallback child_cb;
    void *child_arg;
} WexilTraverseCb;

/*
 * What wexil_find() reports and follows (48 bytes).
 *
 * fields is a field path: one count byte N, then N entries of 3 bytes: node
 * type (u16, little-endian, unaligned) and field index (u8). The first entry
 * naming a node's type gives the field to follow from nodes of that type;
 * nodes of types without an entry are not expanded. It must hold 1 + 3 N bytes.
 *
 * Of the nodes taken from the walk's queue (head first, breadth-first order),
 * the first `skip` and then `offset` more are passed over, and the following
 * ones are given to node_cb, at most `limit` of them; a negative limit means
 * no limit, and 0 reports nothing.
 */
typedef struct WexilFindCb {
    WexilTraverseCallback node_cb; /* its result is ignored; may be NULL */
    void *node_arg;
    const uint8_t *fields;
    int64_t skip;
    int64_t offset;
    int64_t limit;
} WexilFindCb;

/*
 * Breadth-first walk from head along the fields the node callback names (see
 * WexilTraverseCb). A reference or references field offers its destinations
 * in field order, with their edge metadata. A weak reference or weak references
 * field offers the nodes its ids name in the field's destination type, in
 * field order, without edge metadata; ids that name no node are passed over.
 * A neighbour this walk has already visited is not offered again.
 *
 * Returns 0 (also when a callback ended the walk), WEXIL_ETRXFULL when 7 walks
 * have already begun in this generation (nothing is visited), WEXIL_EINTYPE
 * when a node callback names a field of another kind, WEXIL_EINVAL when it
 * names a field index the node's type does not have. The walk ends at the
 * first error; nodes already reported stay reported.
 */
WEXIL_EXPORT int wexil_traverse_field_bfs(WexilDb *db, WexilNode *head, const WexilTraverseCb *cb) WEXIL_NOEXCEPT;

/*
 * Breadth-first walk from head that follows the field path of find and
 * reports nodes as WexilFindCb says; *find is not changed (the counters run
 * down in a copy). Returns what wexil_traverse_field_bfs() returns.
 */
WEXIL_EXPORT int wexil_find(WexilDb *db, WexilNode *head, const WexilFindCb *find) WEXIL_NOEXCEPT;

/*
 * Calls callback(db, meta, node, arg) for every node of te's type in id order,
 * meta being all zero. The callback may delete the node it is given (and no
 * other). Returns 0, or the first negative callback result, which ends the
 * walk. Uses no mark: it may run inside a breadth-first walk and start them.
 */
WEXIL_EXPORT int wexil_traverse_type(WexilDb *db, WexilTypeEntry *te, WexilTraverseCallback callback,
                                     void *arg) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_TRAVERSE_H */
