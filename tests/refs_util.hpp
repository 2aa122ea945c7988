// Shared by the reference and edge-metadata tests: readers of reference fields
// and the two-way invariant checked over every node of a database.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "store/db.hpp"
#include "store/fields.hpp"
#include "store/node.hpp"
#include "wexil/wexil_alloc.h"
#include "wexil/wexil_error.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_refs.h"

namespace refs_test {

using Ids = std::vector<uint32_t>;

// Returns destination ids in the order in which the list stores them, which need not be sorted. A
// node without a container for the field gives an empty result, the same as an empty list.
inline Ids list_ids(WexilDb *db, WexilNode *n, const WexilFieldSchema *fs) {
    Ids out;
    if (WexilNodeReferences *r = wexil_fields_get_references(db, n, fs))
        for (uint32_t i = 0; i < r->nr_refs; i++) out.push_back(wexil_get_node_id(r->refs[i].dst));
    return out;
}
// Copies the separate id index that is kept beside the slots. It has one id per slot, so nr_refs
// bounds both, and it is read only when there is at least one reference.
inline Ids index_ids(WexilDb *db, WexilNode *n, const WexilFieldSchema *fs) {
    WexilNodeReferences *r = wexil_fields_get_references(db, n, fs);
    return r && r->nr_refs ? Ids(r->index, r->index + r->nr_refs) : Ids{};
}
// Returns 0 both when the field has no slot and when its slot has no destination. No node can have
// id 0, so the result is not mistaken for a real one.
inline uint32_t single_id(WexilDb *db, WexilNode *n, const WexilFieldSchema *fs) {
    WexilNodeReference *r = wexil_fields_get_reference(db, n, fs);
    return r && r->dst ? wexil_get_node_id(r->dst) : 0;
}

// Collects the pointers first, in ascending id order, so a caller can loop over them without
// walking the tree at the same time.
inline std::vector<WexilNode *> all_nodes(WexilTypeEntry *te) {
    std::vector<WexilNode *> v;
    for (WexilNode *n = wexil_min_node(te); n; n = wexil_next_node(te, n)) v.push_back(n);
    return v;
}

// Every slot of every reference field of every node in `types`: its
// destination is a live node of the field's type, that node's inverse field
// holds a slot pointing back exactly once, both slots share one metadata
// container (marked shared), and each list's index is its sorted ids.
inline void check_two_way(WexilDb *db, const std::vector<uint16_t> &types) {
    // Live nodes of all types are gathered before any slot is checked, because a reference may
    // lead to another type. The caller must list each type that references point to, or a good
    // destination is reported as dangling.
    std::set<const WexilNode *> live;
    for (uint16_t t : types)
        for (WexilNode *n : all_nodes(wexil_get_type_by_index(db, t))) live.insert(n);

    // Returns pointers to the slots themselves, so that the caller can compare their metadata. It
    // gathers all matches instead of stopping at the first, which makes a doubled back reference
    // show up as two hits.
    auto back_slots = [&](WexilNode *dst, const WexilFieldSchema *fs_dst, WexilNode *src) {
        std::vector<WexilNodeReference *> hits;
        if (fs_dst->type == WEXIL_FIELD_TYPE_REFERENCE) {
            WexilNodeReference *r = wexil_fields_get_reference(db, dst, fs_dst);
            if (r && r->dst == src) hits.push_back(r);
        } else if (WexilNodeReferences *r = wexil_fields_get_references(db, dst, fs_dst)) {
            for (uint32_t i = 0; i < r->nr_refs; i++)
                if (r->refs[i].dst == src) hits.push_back(&r->refs[i]);
        }
        return hits;
    };
    auto check_slot = [&](WexilNode *n, const WexilFieldSchema *fs, WexilNodeReference *slot) {
        // This comes before anything is read through the destination pointer. A failed assertion
        // leaves only this lambda, and the loops below go on to the next slot.
        ASSERT_TRUE(live.count(slot->dst)) << "dangling destination from node " << n->node_id;
        // The constraint names the destination type and the field there that points back; together
        // they lead to the schema of the inverse field.
        const EdgeFieldConstraint &efc = fs->edge_constraint;
        ASSERT_EQ(slot->dst->type, efc.dst_node_type);
        WexilFieldSchema *fs_dst =
            wexil_get_fs_by_te_field(wexil_get_type_by_index(db, efc.dst_node_type), efc.inverse_field);
        auto hits = back_slots(slot->dst, fs_dst, n);
        ASSERT_EQ(hits.size(), 1u) << "node " << n->node_id << " field " << int(fs->field) << " -> "
                                   << slot->dst->node_id;
        // Compares the container pointers, not their contents: an edge has one container seen from
        // both ends. Two null pointers are equal, so an edge without metadata passes.
        EXPECT_EQ(hits[0]->meta, slot->meta);
        if (slot->meta) {
            EXPECT_TRUE(fields_is_shared(slot->meta));
        }
    };

    for (uint16_t t : types) {
        WexilTypeEntry *te = wexil_get_type_by_index(db, t);
        WexilFieldsSchema *schema = wexil_get_fields_schema_by_te(te);
        for (WexilNode *n : all_nodes(te)) {
            for (unsigned f = 0; f < schema->nr_fields; f++) {
                const WexilFieldSchema *fs = &schema->field_schemas[f];
                if (fs->type == WEXIL_FIELD_TYPE_REFERENCE) {
                    WexilNodeReference *r = wexil_fields_get_reference(db, n, fs);
                    if (r && r->dst) {
                        check_slot(n, fs, r);
                    } else if (r) {
                        // A slot that exists but points nowhere must not keep the metadata of an
                        // edge that is gone.
                        EXPECT_EQ(r->meta, nullptr);
                    }
                } else if (fs->type == WEXIL_FIELD_TYPE_REFERENCES) {
                    WexilNodeReferences *r = wexil_fields_get_references(db, n, fs);
                    // Nothing has been stored in this field for the node, so there is neither a
                    // slot nor an index to check.
                    if (!r) continue;
                    Ids ids;
                    for (uint32_t i = 0; i < r->nr_refs; i++) {
                        check_slot(n, fs, &r->refs[i]);
                        ids.push_back(r->refs[i].dst->node_id);
                    }
                    // Sorting puts equal ids next to each other for the duplicate check. It also
                    // gives the exact content expected of the index: slots leading to 9, 2, 5
                    // require the index 2, 5, 9.
                    std::sort(ids.begin(), ids.end());
                    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << "duplicate destination";
                    EXPECT_EQ(index_ids(db, n, fs), ids) << "index of node " << n->node_id << " field " << f;
                    EXPECT_EQ(r->reserved, 0);
                }
            }
        }
    }
}

} // namespace refs_test
