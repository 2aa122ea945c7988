// Breadth-first walks along reference fields and the walk over a type's nodes.
//
// The walk's visited set is the node labels (trx.hpp); its only memory is the
// queue of (node, edge metadata it was reached through) places, kept in the
// database from one walk to the next.
#include "store/traverse.hpp"

#include "base/common.hpp"
#include "store/db.hpp"
#include "store/fields_ref.hpp"
#include "store/find.hpp"
#include "store/trx.hpp"
#include "wexil/wexil_fields.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"

#include <cstddef>
#include <cstring>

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

// Prefetch distances, in queue places ahead of the node being taken. A node's
// neighbours are two dependent loads past its record (the field's storage in
// its data block, the reference array) and then each neighbour's label; the
// queue says which nodes come next, so each of those loads is asked for at its
// own distance and has arrived by the time the node is expanded. The node
// records themselves are not asked for: their labels were written when they
// were queued, and measured, prefetching them did not pay.
constexpr size_t PF_STORAGE = 10; // the field's storage (references record)
constexpr size_t PF_ARRAY = 5;    // the reference array
constexpr size_t PF_LABELS = 2;   // the destinations' labels
// Destinations asked for ahead inside one reference array.
constexpr uint32_t PF_REFS = 16;
// Cache lines of a reference array asked for ahead.
constexpr size_t PF_ARRAY_LINES = 4;

// Outcome of offering neighbours: go on, or a callback ended the walk.
enum : int { WALK_ON = 0, WALK_STOPPED = 1 };

// One queue place: a node and the edge metadata it was reached through.
struct QEntry {
    WexilNode *node;
    WexilFields *meta;
};

// First-in first-out over one array: taken from head, added at tail. The
// outermost walk of a database runs on the buffer the walk before it left in
// the database (walk_state), so that steady walks of one size neither
// allocate nor grow: growing is a copy of the whole queue each time, which
// cost a sixth of a walk's instructions. Until a walk outgrows them, and in
// nested walks, the first places live in the walk itself.
struct Queue {
    QEntry *buf;
    size_t cap;
    size_t head;
    size_t tail;
    walk_state *cache; // the database's, when this walk holds its buffer
    bool compacted;          // the places were moved down at least once
    QEntry local[BFS_QUEUE_INITIAL];
};

// A kept buffer is given back once this many walks in a row used less than a
// quarter of it, and then remade at twice what the last one used.
constexpr uint32_t QUEUE_SHRINK_WALKS = 16;
constexpr size_t QUEUE_SHRINK_MIN = 4096; // places; smaller buffers are kept as they are

void queue_init(Queue *q, walk_state *c) {
    q->buf = q->local;
    q->cap = BFS_QUEUE_INITIAL;
    q->head = 0;
    q->tail = 0;
    q->cache = nullptr;
    q->compacted = false;
    if (c->queue_busy) return; // nested: the outer walk holds the buffer
    c->queue_busy = true;
    q->cache = c;
    if (c->queue_buf) {
        q->buf = static_cast<QEntry *>(c->queue_buf);
        q->cap = c->queue_cap;
        c->queue_buf = nullptr;
    }
}

void queue_destroy(Queue *q) {
    walk_state *c = q->cache;
    if (!c) {
        if (q->buf != q->local) wexil_free(q->buf);
        return;
    }
    c->queue_busy = false;
    if (q->buf == q->local) return;
    // Places this walk needed at most: all of them once it had to move them.
    const size_t used = q->compacted ? q->cap : q->tail;
    if (q->cap >= QUEUE_SHRINK_MIN && used < q->cap / 4) {
        if (++c->small_walks >= QUEUE_SHRINK_WALKS) {
            c->small_walks = 0;
            wexil_free(q->buf);
            const size_t n = wexil_max(2 * used, BFS_QUEUE_INITIAL);
            // Without it the next walk starts on its own places and grows.
            c->queue_buf = wexil_malloc(n * sizeof(QEntry));
            c->queue_cap = c->queue_buf ? n : 0;
            return;
        }
    } else {
        c->small_walks = 0;
    }
    c->queue_buf = q->buf;
    c->queue_cap = q->cap;
}

// Makes room for one more place: the taken places are given back when they
// are at least half of the array, else the array grows by half again plus one.
[[gnu::noinline]] void queue_grow(Queue *q) {
    if (q->head >= q->cap / 2) {
        memmove(q->buf, q->buf + q->head, (q->tail - q->head) * sizeof(QEntry));
        q->tail -= q->head;
        q->head = 0;
        q->compacted = true;
        return;
    }
    const size_t n = (q->cap + 1) + (q->cap + 1) / 2;
    QEntry *b;
    if (q->buf == q->local) {
        b = static_cast<QEntry *>(wexil_malloc(n * sizeof(QEntry)));
        if (b) memcpy(b, q->local, q->tail * sizeof(QEntry));
    } else {
        b = static_cast<QEntry *>(wexil_realloc(q->buf, n * sizeof(QEntry)));
    }
    if (!b) DB_PANIC("walk queue: out of memory for %zu places", n);
    q->buf = b;
    q->cap = n;
}

// Makes room for n more places.
inline void queue_reserve(Queue *q, size_t n) {
    while (q->cap - q->tail < n) [[unlikely]]
        queue_grow(q);
}

inline void queue_push(Queue *q, WexilNode *node, WexilFields *meta) {
    if (q->tail == q->cap) queue_grow(q);
    q->buf[q->tail++] = {node, meta};
}

struct Walk {
    WexilDb *db;
    trx mark;
    WexilTraverseCallback child_cb;
    void *child_arg;
    int64_t depth; // of the node being expanded
    size_t next;   // nodes queued for depth + 1 so far
    // The field last followed and its schema: nodes of one type mostly name
    // the same field, and the prefetches take it as their guess.
    const WexilFieldSchema *fs;
    uint16_t fs_type;
    uint8_t fs_field;
    // Whether the node taken last was expanded: nodes past a depth limit are
    // not, and asking for their reference arrays would only waste bandwidth.
    bool expanding;
    Queue q;
};

WexilFieldSchema *walk_field(Walk *w, const WexilNode *node, uint8_t field) {
    if (w->fs && node->type == w->fs_type && field == w->fs_field) return const_cast<WexilFieldSchema *>(w->fs);
    WexilFieldSchema *fs = wexil_get_fs_by_node(w->db, node, field);
    if (fs) {
        w->fs = fs;
        w->fs_type = node->type;
        w->fs_field = field;
    }
    return fs;
}

// Where the storage of field fs of node lies, read from the node record alone
// (the container's map), or null when the field has none.
inline uint8_t *storage_of(WexilNode *node, const WexilFieldSchema *fs) { return field_storage(&node->fields, fs); }

// The references record of the node the prefetches guess at, or null. Always
// read afresh through the node's container: callbacks may have changed it.
inline const WexilNodeReferences *guess_refs(Walk *w, WexilNode *node) {
    if (node->type != w->fs_type || w->fs->type != WEXIL_FIELD_TYPE_REFERENCES) return nullptr;
    return reinterpret_cast<const WexilNodeReferences *>(storage_of(node, w->fs));
}

// Asks for what the nodes a few places ahead in the queue will need, each
// load at its distance. Prefetches never fault; only records of live nodes
// are read, and every address is derived from them afresh. Beware: GCC takes
// a function that only loads and prefetches for one without effects and drops
// the calls to it; always_inline keeps the prefetches in the walk's loop.
[[gnu::always_inline]] inline void prefetch_ahead(Walk *w) {
    const Queue *q = &w->q;
    const size_t h = q->head, t = q->tail;
    if (!w->fs || !w->expanding) return;
    if (h + PF_STORAGE < t) {
        WexilNode *n = q->buf[h + PF_STORAGE].node;
        if (n->type == w->fs_type)
            if (const uint8_t *p = storage_of(n, w->fs)) __builtin_prefetch(p);
    }
    if (h + PF_ARRAY < t) {
        WexilNode *n = q->buf[h + PF_ARRAY].node;
        if (n->type == w->fs_type && w->fs->type == WEXIL_FIELD_TYPE_REFERENCE) {
            const auto *ref = reinterpret_cast<const WexilNodeReference *>(storage_of(n, w->fs));
            if (ref && ref->dst) __builtin_prefetch(ref->dst, 1);
        } else if (const WexilNodeReferences *refs = guess_refs(w, n)) {
            const char *a = reinterpret_cast<const char *>(refs->refs);
            const size_t bytes = size_t{refs->nr_refs} * sizeof(WexilNodeReference);
            for (size_t off = 0; off < bytes && off < PF_ARRAY_LINES * 64; off += 64) __builtin_prefetch(a + off);
        }
    }
    if (h + PF_LABELS < t) {
        if (const WexilNodeReferences *refs = guess_refs(w, q->buf[h + PF_LABELS].node)) {
            const uint32_t nr = refs->nr_refs < PF_REFS ? refs->nr_refs : PF_REFS;
            for (uint32_t i = 0; i < nr; i++) __builtin_prefetch(refs->refs[i].dst, 1);
        }
    }
}

// Offers one neighbour: WALK_ON or WALK_STOPPED.
template <bool kChildCb>
inline int offer(Walk *w, WexilNode *dst, WexilFields *edge_meta) {
    if (!Trx_Visit(&w->mark, &dst->trx_label)) return WALK_ON;
    if constexpr (kChildCb) {
        const WexilTraverseMeta meta = {edge_meta, w->depth};
        const int r = w->child_cb(w->db, &meta, dst, w->child_arg);
        if (r == WEXIL_TRAVERSE_STOP) return WALK_STOPPED;
        if (r == WEXIL_TRAVERSE_SKIP) return WALK_ON;
    }
    queue_push(&w->q, dst, edge_meta);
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
template <bool kChildCb>
int expand(Walk *w, WexilNode *node, uint8_t field) {
    WexilDb *db = w->db;
    WexilFieldSchema *fs = walk_field(w, node, field);
    if (!fs) return WEXIL_EINVAL;
    switch (fs->type) {
    case WEXIL_FIELD_TYPE_REFERENCES: {
        const auto *refs = reinterpret_cast<const WexilNodeReferences *>(storage_of(node, fs));
        if (!refs) return WALK_ON;
        const uint32_t nr = refs->nr_refs;
        // Labels are read at random places: ask for them a few destinations
        // ahead, while the reference array is read in order. The first ones
        // were asked for by prefetch_ahead; asking again here cost more than
        // it saved for the nodes it had missed.
        if constexpr (kChildCb) {
            // The child callback may change this very field: read it afresh
            // for every reference, as far as the count taken at the start.
            for (uint32_t i = 0; i < nr; i++) {
                if (i + PF_REFS < nr) __builtin_prefetch(refs->refs[i + PF_REFS].dst, 1);
                const WexilNodeReference *ref = &refs->refs[i];
                if (ref->dst && offer<true>(w, ref->dst, ref->meta) == WALK_STOPPED) return WALK_STOPPED;
            }
        } else {
            // Nothing runs between the references: one pass over the array,
            // the visits and the queue inline. Room for every reference is
            // made first, so the queue's end can stay in a register.
            const WexilNodeReference *r = refs->refs;
            const trx mark = w->mark;
            queue_reserve(&w->q, nr);
            QEntry *const buf = w->q.buf;
            const size_t start = w->q.tail;
            size_t tail = start;
            auto visit = [&](uint32_t i) {
                WexilNode *dst = r[i].dst;
                if (!dst || !Trx_Visit(&mark, &dst->trx_label)) return;
                buf[tail++] = {dst, r[i].meta};
            };
            uint32_t i = 0;
            for (; i + PF_REFS < nr; i++) {
                __builtin_prefetch(r[i + PF_REFS].dst, 1);
                visit(i);
            }
            for (; i < nr; i++) visit(i);
            w->q.tail = tail;
            w->next += tail - start;
        }
        return WALK_ON;
    }
    case WEXIL_FIELD_TYPE_REFERENCE: {
        const auto *ref = reinterpret_cast<const WexilNodeReference *>(storage_of(node, fs));
        if (ref && ref->dst) return offer<kChildCb>(w, ref->dst, ref->meta);
        return WALK_ON;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCE: {
        const WexilNodeWeakReference wr = wexil_fields_get_weak_reference(db, &node->fields, field);
        WexilTypeEntry *dst_te = wexil_get_type_by_index(db, fs->edge_constraint.dst_node_type);
        if (WexilNode *dst = weak_target(dst_te, wr.dst_id)) return offer<kChildCb>(w, dst, nullptr);
        return WALK_ON;
    }
    case WEXIL_FIELD_TYPE_WEAK_REFERENCES: {
        const WexilNodeWeakReferences wr = wexil_fields_get_weak_references(db, &node->fields, field);
        WexilTypeEntry *dst_te = wexil_get_type_by_index(db, fs->edge_constraint.dst_node_type);
        for (uint32_t i = 0; i < wr.nr_refs; i++) {
            WexilNode *dst = weak_target(dst_te, wr.refs[i]);
            if (dst && offer<kChildCb>(w, dst, nullptr) == WALK_STOPPED) return WALK_STOPPED;
        }
        return WALK_ON;
    }
    default:
        return WEXIL_EINTYPE;
    }
}

template <bool kChildCb, class NodeFn>
int walk_queue(Walk *w, NodeFn &node_fn) {
    Queue *q = &w->q;
    size_t remaining = 1; // nodes of the current depth still queued
    while (q->head < q->tail) {
        prefetch_ahead(w);
        const QEntry e = q->buf[q->head++];
        const WexilTraverseMeta meta = {e.meta, w->depth};
        const int r = node_fn(w->db, &meta, e.node);
        if (r == WEXIL_TRAVERSE_STOP) return 0;
        w->expanding = r >= 0;
        if (r >= 0) {
            const int x = expand<kChildCb>(w, e.node, static_cast<uint8_t>(r & 0xff));
            if (x == WALK_STOPPED) return 0;
            if (x < 0) return x;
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

// The node callback of a walk: the caller's, or the find's own inlined.
struct HostNodeFn {
    WexilTraverseCallback cb;
    void *arg;
    int operator()(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node) const {
        return cb(db, meta, node, arg);
    }
};
struct FindNodeFn {
    WexilFindCb *find;
    int operator()(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node) const {
        return find_step(find, db, meta, node);
    }
};

template <class NodeFn>
int run_walk(WexilDb *db, WexilNode *head, WexilTraverseCallback head_cb, void *head_arg, NodeFn node_fn,
             WexilTraverseCallback child_cb, void *child_arg) {
    Walk w;
    w.db = db;
    if (Trx_Begin(db, &w.mark) != 0) return WEXIL_ETRXFULL;
    queue_init(&w.q, &db->walk);
    w.child_cb = child_cb;
    w.child_arg = child_arg;
    w.depth = 0;
    w.next = 0;
    w.fs = nullptr;
    w.fs_type = 0;
    w.fs_field = 0;
    w.expanding = true;

    Trx_Visit(&w.mark, &head->trx_label);
    queue_push(&w.q, head, nullptr);

    int err = 0;
    const WexilTraverseMeta head_meta = {nullptr, 0};
    if (!head_cb || head_cb(db, &head_meta, head, head_arg) >= 0)
        // A missing child callback accepts every neighbour: the walk then
        // calls nothing per neighbour.
        err = child_cb ? walk_queue<true>(&w, node_fn) : walk_queue<false>(&w, node_fn);

    Trx_End(db, &w.mark);
    queue_destroy(&w.q);
    return err;
}

} // namespace

void walk_state_release(walk_state *w) noexcept {
    wexil_free(w->queue_buf);
    w->queue_buf = nullptr;
    w->queue_cap = 0;
}

extern "C" WEXIL_EXPORT int wexil_traverse_field_bfs(WexilDb *db, WexilNode *head,
                                                     const WexilTraverseCb *cb) noexcept {
    wexil_assert(db && head && cb);
    const HostNodeFn node_fn = {cb->node_cb ? cb->node_cb : node_callback_stub, cb->node_arg};
    return run_walk(db, head, cb->head_cb, cb->head_arg, node_fn, cb->child_cb, cb->child_arg);
}

int traverse_find(WexilDb *db, WexilNode *head, WexilFindCb *find) noexcept {
    wexil_assert(db && head && find);
    return run_walk(db, head, nullptr, nullptr, FindNodeFn{find}, nullptr, nullptr);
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
