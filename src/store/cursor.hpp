// Cursors: up to ten numbered positions per node type, each standing on a
// node, kept in a tree by id and in per-node lists so that node deletion can
// hand a node's cursors to its successor in one splice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/rbtree.hpp"
#include "wexil/wexil_cursor.h"

struct WexilNode;
struct WexilTypeEntry;
struct WexilNodeCursors;

struct WexilCursor {
    rb_node by_id;
    WexilCursor *list_next;
    WexilCursor **list_prev;         // previous cursor's list_next, or the list head
    WexilNodeCursors *node_cursors;  // null while the cursor stands nowhere
    WexilNode *node;                 // null while the cursor stands nowhere
    int32_t cursor_id;
    uint16_t type;
};

// The cursors standing on one node, in arrival order. Exists only while it
// holds a cursor.
struct WexilNodeCursors {
    rb_node by_node_id;
    WexilCursor *first;
    WexilCursor **last; // the last cursor's list_next, or &first
    uint32_t node_id;
};

using WexilCursor_cmp = RbKeyCmp<WexilCursor, int32_t, &WexilCursor::cursor_id>;
using WexilNodeCursors_cmp = RbKeyCmp<WexilNodeCursors, uint32_t, &WexilNodeCursors::node_id>;
using WexilCursorsById = RbTree<WexilCursor, offsetof(WexilCursor, by_id), WexilCursor_cmp>;
using WexilCursorsByNodeId = RbTree<WexilNodeCursors, offsetof(WexilNodeCursors, by_node_id), WexilNodeCursors_cmp>;

// Sets up the empty cursor state of a type. Returns 0 or WEXIL_ENOMEM.
int wexil_cursors_init(WexilTypeEntry *te) noexcept;
// Releases the id allocator; the cursors are destroyed before.
void wexil_cursors_deinit(WexilTypeEntry *te) noexcept;

void wexil_cursor_destroy(WexilTypeEntry *te, WexilCursor *cursor) noexcept;
// Hands the cursors of old_node, in order, to new_node (its successor in id
// order). With no successor they stay allocated but stand nowhere.
void wexil_cursors_move_node(WexilTypeEntry *te, WexilNode *old_node, WexilNode *new_node) noexcept;
// The cursor list of a node id, or null.
WexilNodeCursors *wexil_cursors_find_list(const WexilTypeEntry *te, uint32_t node_id) noexcept;

// A new empty list for node_id in the tree, or null when memory runs out.
WexilNodeCursors *create_cursors_struct(WexilTypeEntry *te, uint32_t node_id) noexcept;
// Removes and frees the list if it holds no cursor.
void maybe_destroy_cursors(WexilTypeEntry *te, WexilNodeCursors *list) noexcept;
