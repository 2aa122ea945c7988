// Breadth-first walks along reference fields and the walk over a type's nodes.
#pragma once

#include "wexil/wexil_traverse.h"

// Stand-ins for the callbacks a caller leaves NULL; each returns 0.
int head_callback_stub(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) noexcept;
int node_callback_stub(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) noexcept;
int child_callback_stub(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) noexcept;

// wexil_find's walk: the breadth-first walk with the find's node callback
// inlined (find_step on *find, whose counters run down), no head or child
// callback.
int traverse_find(WexilDb *db, WexilNode *head, WexilFindCb *find) noexcept;
