// Cursors of a node type: creation from the type's id allocator, moves between
// nodes, and the splice that follows a node deletion.
#include "store/cursor.hpp"

#include "base/common.hpp"
#include "store/db.hpp"
#include "store/node.hpp"
#include "util/ida.hpp"

namespace {

WexilCursor *find_cursor(const WexilTypeEntry *te, int32_t cursor_id) {
    return WexilCursorsById::find_by(&te->cursors.by_id, WexilCursor_cmp::key(cursor_id));
}

// last is the address of the link that ends the list, &first when it is empty, so appending needs
// no case for an empty list.
void list_append(WexilNodeCursors *list, WexilCursor *c) {
    c->list_next = nullptr;
    c->list_prev = list->last;
    *list->last = c;
    list->last = &c->list_next;
    c->node_cursors = list;
}

// list_prev is the address of whichever link points at c, so the first cursor needs no special
// case. Removing the final one moves last back to that link. The list may be left empty, and the
// caller then has to pass it to maybe_destroy_cursors.
void list_unlink(WexilCursor *c) {
    WexilNodeCursors *list = c->node_cursors;
    *c->list_prev = c->list_next;
    if (c->list_next)
        c->list_next->list_prev = c->list_prev;
    else
        list->last = c->list_prev;
    c->list_next = nullptr;
    c->list_prev = nullptr;
    c->node_cursors = nullptr;
}

// Takes a cursor off its node, freeing the node's list if it empties.
void cursor_detach(WexilTypeEntry *te, WexilCursor *c) {
    WexilNodeCursors *list = c->node_cursors;
    if (!list) return;
    list_unlink(c);
    maybe_destroy_cursors(te, list);
}

// A list that gets a new owner is moved in the tree under the new id.
void list_rekey(WexilTypeEntry *te, WexilNodeCursors *list, uint32_t node_id) {
    // The tree is ordered by node_id, so the list has to leave it before the id changes; otherwise
    // the removal would work on a tree whose order no longer holds.
    WexilCursorsByNodeId::remove(&te->cursors.by_node_id, list);
    list->node_id = node_id;
    if (WexilCursorsByNodeId::insert(&te->cursors.by_node_id, list))
        DB_PANIC("two cursor lists for node %u", node_id);
}

} // namespace

int wexil_cursors_init(WexilTypeEntry *te) noexcept {
    // The one step that can fail comes first, so an error leaves nothing to undo.
    te->cursors.ida = ida_init(WEXIL_CURSORS_PER_TYPE);
    if (!te->cursors.ida) return WEXIL_ENOMEM;
    WexilCursorsById::init(&te->cursors.by_id);
    WexilCursorsByNodeId::init(&te->cursors.by_node_id);
    te->cursors.nr_cursors = 0;
    return 0;
}

void wexil_cursors_deinit(WexilTypeEntry *te) noexcept {
    ida_destroy(te->cursors.ida);
    te->cursors.ida = nullptr;
}

WexilNodeCursors *wexil_cursors_find_list(const WexilTypeEntry *te, uint32_t node_id) noexcept {
    return WexilCursorsByNodeId::find_by(&te->cursors.by_node_id, WexilNodeCursors_cmp::key(node_id));
}

WexilNodeCursors *create_cursors_struct(WexilTypeEntry *te, uint32_t node_id) noexcept {
    auto *list = static_cast<WexilNodeCursors *>(wexil_malloc(sizeof(WexilNodeCursors)));
    if (!list) return nullptr;
    stats_add_block(&te->blocks->stats, WEXIL_STATS_TYPES, list);
    list->first = nullptr;
    // last points into the list struct itself, so a list must stay at its address while it is in
    // use.
    list->last = &list->first;
    list->node_id = node_id;
    // insert returns non-null when the id already has a list. Callers look for one with
    // wexil_cursors_find_list first, so a hit here means the tree is corrupt.
    if (WexilCursorsByNodeId::insert(&te->cursors.by_node_id, list))
        DB_PANIC("two cursor lists for node %u", node_id);
    return list;
}

void maybe_destroy_cursors(WexilTypeEntry *te, WexilNodeCursors *list) noexcept {
    if (list->first) return;
    WexilCursorsByNodeId::remove(&te->cursors.by_node_id, list);
    stats_sub_block(&te->blocks->stats, WEXIL_STATS_TYPES, list);
    wexil_free(list);
}

// The cursor leaves its node's list and the id tree while its memory is still valid, and its id is
// given back before the free because it is read from the cursor.
void wexil_cursor_destroy(WexilTypeEntry *te, WexilCursor *cursor) noexcept {
    cursor_detach(te, cursor);
    WexilCursorsById::remove(&te->cursors.by_id, cursor);
    ida_free(te->cursors.ida, cursor->cursor_id);
    stats_sub_block(&te->blocks->stats, WEXIL_STATS_TYPES, cursor);
    wexil_free(cursor);
    te->cursors.nr_cursors--;
}

// Reads old_node's id, so the node's record must still be intact when this is called. The lists
// are joined by a few link changes, but each moved cursor is still visited to update its own
// pointers.
void wexil_cursors_move_node(WexilTypeEntry *te, WexilNode *old_node, WexilNode *new_node) noexcept {
    WexilNodeCursors *old_list = wexil_cursors_find_list(te, old_node->node_id);
    if (!old_list) return;
    wexil_assert(old_node != new_node);
    if (!new_node) {
        // Nothing follows the node: its cursors keep their ids and stand nowhere
        // rather than on a record that goes back to the pool.
        WexilCursor *c = old_list->first;
        while (c) {
            // Saved first, since the link is cleared in the next step.
            WexilCursor *next = c->list_next;
            c->list_next = nullptr;
            c->list_prev = nullptr;
            c->node_cursors = nullptr;
            c->node = nullptr;
            c = next;
        }
        // The cursors were cut loose without list_unlink, so the list is emptied by hand;
        // maybe_destroy_cursors frees only a list whose first is null.
        old_list->first = nullptr;
        old_list->last = &old_list->first;
        maybe_destroy_cursors(te, old_list);
        return;
    }
    wexil_assert(new_node->type == old_node->type);
    WexilNodeCursors *new_list = wexil_cursors_find_list(te, new_node->node_id);
    if (!new_list) {
        // The successor has no cursors yet: the whole list changes owner.
        list_rekey(te, old_list, new_node->node_id);
        // The cursors' links and node_cursors stay right, as the list struct is the same; only the
        // node pointer is stale.
        for (WexilCursor *c = old_list->first; c; c = c->list_next) c->node = new_node;
        return;
    }
    for (WexilCursor *c = old_list->first; c; c = c->list_next) {
        c->node_cursors = new_list;
        c->node = new_node;
    }
    *new_list->last = old_list->first;
    // With A on the new node and B, C on the old one, A's link now leads to B and the order
    // becomes A, B, C. B's list_prev still pointed into old_list, which is about to be freed.
    // Reading first without a test relies on a list in the tree never being empty.
    old_list->first->list_prev = new_list->last;
    new_list->last = old_list->last;
    old_list->first = nullptr;
    old_list->last = &old_list->first;
    maybe_destroy_cursors(te, old_list);
}

extern "C" WEXIL_EXPORT int wexil_cursor_new(WexilTypeEntry *te, WexilNode *node) noexcept {
    wexil_assert(node && te->type == node->type);
    WexilNodeCursors *list = wexil_cursors_find_list(te, node->node_id);
    // The id is taken before any memory, so a type with no free id fails without allocating.
    int id = ida_alloc(te->cursors.ida);
    if (id < 0) return WEXIL_ENOBUFS;
    auto *c = static_cast<WexilCursor *>(wexil_calloc(1, sizeof(WexilCursor)));
    if (!c) {
        ida_free(te->cursors.ida, id);
        return WEXIL_ENOMEM;
    }
    // The list is created last of all that can fail, so no error path leaves an empty list in the
    // tree. From here on the call succeeds.
    if (!list && !(list = create_cursors_struct(te, node->node_id))) {
        wexil_free(c);
        ida_free(te->cursors.ida, id);
        return WEXIL_ENOMEM;
    }
    stats_add_block(&te->blocks->stats, WEXIL_STATS_TYPES, c);
    c->cursor_id = id;
    c->type = te->type;
    c->node = node;
    if (WexilCursorsById::insert(&te->cursors.by_id, c)) DB_PANIC("cursor_id already in use");
    list_append(list, c);
    te->cursors.nr_cursors++;
    return id;
}

// Null means either an unknown id or a cursor that stands nowhere; the result does not tell them
// apart.
extern "C" WEXIL_EXPORT WexilNode *wexil_cursor_get(WexilTypeEntry *te, int32_t cursor_id) noexcept {
    WexilCursor *c = find_cursor(te, cursor_id);
    return c ? c->node : nullptr;
}

extern "C" WEXIL_EXPORT int wexil_cursor_update(WexilTypeEntry *te, int32_t cursor_id, WexilNode *node) noexcept {
    WexilCursor *c = find_cursor(te, cursor_id);
    if (!c) return WEXIL_ENOENT;
    wexil_assert(node && node->type == c->type);
    WexilNodeCursors *list = wexil_cursors_find_list(te, node->node_id);
    WexilNodeCursors *cur = c->node_cursors;
    if (!list) {
        if (cur && cur->first == c && !c->list_next) {
            // Alone on its node: its list moves with it, nothing to allocate.
            list_rekey(te, cur, node->node_id);
            c->node = node;
            return 0;
        }
        // Allocated before the cursor is touched, so when memory runs out it keeps its old node
        // and its place in that list.
        if (!(list = create_cursors_struct(te, node->node_id))) return WEXIL_ENOMEM;
    }
    c->node = node;
    if (cur) {
        list_unlink(c);
        // When the cursor is set to the node it already stands on, cur and list are the same and
        // may be empty for a moment. Freeing it here would leave list_append writing to freed
        // memory. The cursor then simply moves to the end of the list.
        if (cur != list) maybe_destroy_cursors(te, cur);
    }
    list_append(list, c);
    return 0;
}

extern "C" WEXIL_EXPORT void wexil_cursor_del(WexilTypeEntry *te, int32_t cursor_id) noexcept {
    if (WexilCursor *c = find_cursor(te, cursor_id)) wexil_cursor_destroy(te, c);
}

// Includes cursors that stand nowhere, since the count changes only when a cursor is created or
// destroyed.
extern "C" WEXIL_EXPORT size_t wexil_cursor_count(const WexilTypeEntry *te) noexcept {
    return te->cursors.nr_cursors;
}
