// The node record. Its size depends on the type: the field map at its end has
// one 16-bit entry per field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/fields.hpp"
#include "util/rbtree.hpp"
#include "store/trx.hpp"

struct WexilNode {
    uint32_t node_id;
    uint16_t type;
    trx trx_label;
    rb_node index_link;
    WexilFields fields; // last
};
static_assert(offsetof(WexilNode, fields) == 32);
static_assert(offsetof(WexilNode, fields) + offsetof(WexilFields, fields_map) == 44);

// Object size of the node records of a type with nr_fields fields.
inline constexpr size_t wexil_node_obj_size(size_t nr_fields) {
    return 44 + 2 * nr_fields > 48 ? 44 + 2 * nr_fields : 48;
}

struct WexilTypeEntry;

struct WexilNode_cmp {
    static int cmp(const WexilNode *a, const WexilNode *b) {
        return a->node_id < b->node_id ? -1 : a->node_id > b->node_id ? 1 : 0;
    }
};
// The per-block index of a type's nodes, ordered by id.
using WexilNodeIndex = RbTree<WexilNode, offsetof(WexilNode, index_link), WexilNode_cmp>;
