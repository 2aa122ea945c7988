// Breadth-first walks along reference fields and the walk over a type's nodes.
//
// The walk's visited set is the node labels (trx.hpp); its only memory is the
// queue, kept as two SVector queues side by side: the nodes and the edge
// metadata each was reached through.
#include "traverse.hpp"

#include "common.hpp"
#include "db.hpp"
#include "svector.hpp"
#include "trx.hpp"
#include "wexil/wexil_fields.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"

#include <cstddef>

// Host records: layouts the host reads member by member.
static_assert(sizeof(WexilTraverseMeta) == 16 && offsetof(WexilTraverseMeta, edge_meta) == 0 &&
              offsetof(WexilTraverseMeta, depth) == 8);
static_assert(sizeof(WexilTraverseCb) == 48 && offsetof(WexilTraverseCb, head_cb) == 0 &&
              offsetof(WexilTraverseCb, head_arg) == 8 && offsetof(WexilTraverseCb, node_cb) == 16 &&
              offsetof(WexilTraverseCb, node_arg) == 24 && offsetof(WexilTraverseCb, child_cb) == 32 &&
              offsetof(WexilTraverseCb, child_arg) == 40);
static_assert(sizeof(WexilFindCb) == 48 && offsetof(WexilFindCb, node_cb) == 0 &&
              offsetof(WexilFindCb, node_arg) == 8 && offsetof(WexilFindCb, fields) == 16 &&
              offsetof(WexilFindCb, skip) == 24 && offsetof(WexilFindCb, offset) == 32 &&
              offsetof(WexilFindCb, limit) == 40);

int head_callback_stub(WexilDb *, const WexilTraverseMeta *, WexilNode *, void *) noexcept { return 0; }
int node_callback_stub(WexilDb *, const WexilTraverseMeta *, WexilNode *, void *) noexcept { return 0; }
int child_callback_stub(WexilDb *, const WexilTraverseMeta *, WexilNode *, void *) noexcept { return 0; }

namespace {

constexpr size_t BFS_QUEUE_INITIAL = 100;
constexpr uint32_t BFS_PREFETCH = 8;

// Outcome of offering neighbours: go on, or a callback ended the walk.
enum : int { WALK_ON = 0, WALK_STOPPED = 1 };

struct Walk {
    WexilDb *db;
    trx mark;
    SVector nodes;
    SVector metas;
    WexilTraverseCallback child_cb;
    void *child_arg;
    int64_t depth; // of the node being expanded
    size_t next;   // nodes queued for depth + 1 so far
};

int offer(Walk *w, WexilNode *dst, WexilFields *edge_meta) {
    if (!Trx_Visit(&w->mark, &dst->trx_label)) return WALK_ON;
    const WexilTraverseMeta meta = {edge_meta, w->depth};
    const int r = w->child_cb(w->db, &meta, dst, w->child_arg);
    if (r == WEXIL_TRAVERSE_STOP) return WALK_STOPPED;
    if (r == WEXIL_TRAVERSE_SKIP) return WALK_ON;
    SVector_Insert(&w->nodes, dst);
    SVector_Insert(&w->metas, edge_meta);
    w->next++;
    return WALK_ON;
}

// A weak reference names its target by id in the field's destination type; an
// id that names no node (none yet, deleted, or a type never registered) is
// passed over like an empty reference slot.
WexilNode *weak_target(WexilTypeEntry *dst_te, uint32_t id) {
    return dst_te && id ? wexil_find_node(dst_te, id) : nullptr;
}

// Offers the neighbours of node along one field: WALK_ON, WALK_STOPPED or an
// error code.
int expand(Walk *w, WexilNode *node, uint8_t field) {
    WexilDb *db = w->db;
    WexilFieldSchema *fs = wexil_get_fs_by_node(db, node, field);
    if (!fs) return WEXIL_EINVAL;
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_REFERENCE: {
        const WexilNodeReference *ref = wexil_fields_get_reference(db, node, fs);
        if (ref && ref->dst) return offer(w, ref->dst, ref->meta);
        return WALK_ON;
    }
    case WEXIL_FIELD_TYPE_REFERENCES: {
        const WexilNodeReferences *refs = wexil_fields_get_references(db, node, fs);
        if (!refs) return WALK_ON;
        const uint32_t nr = refs->nr_refs;
        // The labels are read at random places: ask for them a few
        // destinations ahead, while the reference array is read in order.
        for (uint32_t i = 0; i < nr && i < BFS_PREFETCH; i++) __builtin_prefetch(refs->refs[i].dst, 1);
        for (uint32_t i = 0; i < nr; i++) {
            if (i + BFS_PREFETCH < nr) __builtin_prefetch(refs->refs[i + BFS_PREFETCH].dst, 1);
            const WexilNodeReference *ref = &refs->refs[i];
            if (ref->dst && offer(w, ref->dst, ref->meta) == WALK_STOPPED) return WALK_STOPPED;
        }
        return WALK_ON;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE: {
        const WexilNodeWeakReference wr = wexil_fields_get_weak_reference(db, &node->fields, field);
        WexilTypeEntry *dst_te = wexil_get_type_by_index(db, fs->edge_constraint.dst_node_type);
        if (WexilNode *dst = weak_target(dst_te, wr.dst_id)) return offer(w, dst, nullptr);
        return WALK_ON;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        const WexilNodeWeakReferences wr = wexil_fields_get_weak_references(db, &node->fields, field);
        WexilTypeEntry *dst_te = wexil_get_type_by_index(db, fs->edge_constraint.dst_node_type);
        for (uint32_t i = 0; i < wr.nr_refs; i++) {
            WexilNode *dst = weak_target(dst_te, wr.refs[i]);
            if (dst && offer(w, dst, nullptr) == WALK_STOPPED) return WALK_STOPPED;
        }
        return WALK_ON;
    }
    default:
        return WEXIL_EINTYPE;
    }
}

int walk_queue(Walk *w, const WexilTraverseCb *cb) {
    WexilTraverseCallback node_cb = cb->node_cb ? cb->node_cb : node_callback_stub;
    size_t remaining = 1; // nodes of the current depth still queued
    while (SVector_Size(&w->nodes)) {
        auto *node = static_cast<WexilNode *>(SVector_Shift(&w->nodes));
        auto *edge_meta = static_cast<WexilFields *>(SVector_Shift(&w->metas));
        const WexilTraverseMeta meta = {edge_meta, w->depth};
        const int r = node_cb(w->db, &meta, node, cb->node_arg);
        if (r == WEXIL_TRAVERSE_STOP) return 0;
        if (r >= 0) {
            const int e = expand(w, node, static_cast<uint8_t>(r & 0xff));
            if (e == WALK_STOPPED) return 0;
            if (e < 0) return e;
        }
        // Every node taken counts towards its depth, expanded or not.
        if (--remaining == 0) {
            w->depth++;
            remaining = w->next;
            w->next = 0;
        }
    }
    return 0;
}

} // namespace

extern "C" WEXIL_EXPORT int wexil_traverse_field_bfs(WexilDb *db, WexilNode *head,
                                                     const WexilTraverseCb *cb) noexcept {
    wexil_assert(db && head && cb);
    Walk w;
    w.db = db;
    if (Trx_Begin(db, &w.mark) != 0) return WEXIL_ETRXFULL;
    SVector_Init(&w.nodes, BFS_QUEUE_INITIAL, nullptr);
    SVector_Init(&w.metas, BFS_QUEUE_INITIAL, nullptr);
    w.child_cb = cb->child_cb ? cb->child_cb : child_callback_stub;
    w.child_arg = cb->child_arg;
    w.depth = 0;
    w.next = 0;

    Trx_Visit(&w.mark, &head->trx_label);
    SVector_Insert(&w.nodes, head);
    SVector_Insert(&w.metas, nullptr);

    int err = 0;
    WexilTraverseCallback head_cb = cb->head_cb ? cb->head_cb : head_callback_stub;
    const WexilTraverseMeta head_meta = {nullptr, 0};
    if (head_cb(db, &head_meta, head, cb->head_arg) >= 0) err = walk_queue(&w, cb);

    Trx_End(db, &w.mark);
    SVector_Destroy(&w.nodes);
    SVector_Destroy(&w.metas);
    return err;
}

extern "C" WEXIL_EXPORT int wexil_traverse_type(WexilDb *db, WexilTypeEntry *te, WexilTraverseCallback callback,
                                                void *arg) noexcept {
    wexil_assert(db && te && callback);
    static const WexilTraverseMeta meta = {nullptr, 0};
    WexilTypeBlocks *blocks = te->blocks;
    // Blocks past the greatest node are empty; the bound is read again after
    // every block, since callbacks may add or delete nodes.
    for (uint32_t i = 0; i < blocks->len; i++) {
        if (!te->max_node || i > (te->max_node->node_id - 1) / blocks->block_capacity) break;
        if (wexil_block_empty(blocks, i)) continue;
        WexilNode *node = WexilNodeIndex::min(wexil_block(blocks, i));
        while (node) {
            // Taken first: the callback may delete the node it is given.
            WexilNode *next = WexilNodeIndex::next(node);
            const int r = callback(db, &meta, node, arg);
            if (r < 0) return r;
            node = next;
        }
    }
    return 0;
}
