// Find: a breadth-first walk that follows one field per node type and reports
// a window (skip, offset, limit) of the nodes it reaches.
#pragma once

#include <cstdint>

#include "base/common.hpp"
#include "store/node.hpp"
#include "wexil/wexil_traverse.h"

// The field a field path names for nodes of `type`, or -1 when no entry does.
inline int find_path_field(const uint8_t *path, uint16_t type) noexcept {
    const unsigned n = path[0];
    for (unsigned i = 0; i < n; i++) {
        const uint8_t *e = path + 1 + 3 * i;
        if (load_le16(e) == type) return e[2];
    }
    return -1;
}

// One node taken by a find's walk: counts it against the window, reports it
// when inside, and names the field to follow (a walk callback result).
inline int find_step(WexilFindCb *find, WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node) noexcept {
    // A limit of 0 asks for nothing; counting it down from 0 would pass below
    // zero and read as "no limit".
    if (find->limit == 0) return WEXIL_TRAVERSE_STOP;
    if (find->skip > 0) {
        find->skip--;
    } else if (find->offset > 0) {
        find->offset--;
    } else {
        if (find->node_cb) find->node_cb(db, meta, node, find->node_arg);
        // Any negative limit is "no limit": it is never counted down, so it
        // cannot wrap.
        if (find->limit > 0 && --find->limit == 0) return WEXIL_TRAVERSE_STOP;
    }
    return find_path_field(find->fields, node->type);
}

// The node callback of wexil_find; arg is the caller's WexilFindCb copy, whose
// counters it runs down.
int find_node_cb(WexilDb *db, const WexilTraverseMeta *meta, WexilNode *node, void *arg) noexcept;
