// Find: a breadth-first walk that follows one field per node type and reports
// a window (skip, offset, limit) of the nodes it reaches.
#include "store/find.hpp"

#include "store/traverse.hpp"

int find_node_cb(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) noexcept {
    return find_step(static_cast<WexilFindCb *>(arg), db, meta, node);
}

extern "C" WEXIL_EXPORT int wexil_find(WexilDb *db, WexilNode *head, const WexilFindCb *find) noexcept {
    wexil_assert(find && find->fields);
    // The counters run down in the copy.
    WexilFindCb state = *find;
    return traverse_find(db, head, &state);
}
