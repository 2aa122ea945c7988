// Find: a breadth-first walk that follows one field per node type and reports
// a window (skip, offset, limit) of the nodes it reaches.
#pragma once

#include <cstdint>

#include "wexil/wexil_traverse.h"

// The field a field path names for nodes of `type`, or -1 when no entry does.
int find_path_field(const uint8_t *path, uint16_t type) noexcept;

// The node callback of wexil_find; arg is the caller's WexilFindCb copy, whose
// counters it runs down.
int find_node_cb(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) noexcept;
