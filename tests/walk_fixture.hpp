// A small graph database for the walk tests, and callbacks that log what a
// walk reports as text ("h1@0 n1@0 c2@0 ...": head, node, child; id @ depth).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "schema_builder.hpp"
#include "wexil/wexil_db.h"
#include "wexil/wexil_error.h"
#include "wexil/wexil_fields.h"
#include "wexil/wexil_node.h"
#include "wexil/wexil_traverse.h"

// Fields of type PERSON (1).
enum : uint8_t { OUT, IN, NEXT, PREV, WREF, WREFS, MB, WGHOST, EMPLOYER };
// Fields of type COMPANY (2).
enum : uint8_t { STAFF };
// WalkDb creates types 1 and 2 only. GHOST has no schema, so WGHOST gives PERSON a weak field
// whose target type has no entry.
enum : uint16_t { PERSON = 1, COMPANY = 2, GHOST = 9 };

struct WalkDb : ::testing::Test {
    WexilDb *db = wexil_db_create();
    // Looked up once both types exist. The helpers below work through te, so the ids they take are
    // PERSON ids.
    WexilTypeEntry *te = nullptr;
    WexilTypeEntry *company = nullptr;

    WalkDb() {
        // The 9 is the number of fields appended below, and their order must match the first enum,
        // because each enum value is used as a field index.
        SchemaBuf p(1024, 9, 0);
        // The third argument names the inverse field on the target type: OUT pairs with IN, NEXT
        // with PREV, and EMPLOYER with STAFF. NEXT holds one node but PREV holds many, so several
        // nodes can share the same NEXT.
        p.ref(WEXIL_FIELD_TYPE_REFERENCES, PERSON, IN)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, PERSON, OUT)
            .ref(WEXIL_FIELD_TYPE_REFERENCE, PERSON, PREV)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, PERSON, NEXT)
            .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, PERSON)
            .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, PERSON)
            .micro_buffer(4)
            .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, GHOST)
            .ref(WEXIL_FIELD_TYPE_REFERENCES, COMPANY, STAFF);
        // PERSON already points at COMPANY, which is created only afterwards, so this call must
        // accept a target type that is still absent. EXPECT is used because ASSERT returns from
        // its function, which a constructor does not allow.
        EXPECT_EQ(wexil_db_create_type(db, PERSON, p.data(), p.size()), 0);
        SchemaBuf c(1024, 1, 0);
        c.ref(WEXIL_FIELD_TYPE_REFERENCES, PERSON, EMPLOYER);
        EXPECT_EQ(wexil_db_create_type(db, COMPANY, c.data(), c.size()), 0);
        te = wexil_get_type_by_index(db, PERSON);
        company = wexil_get_type_by_index(db, COMPANY);
    }
    ~WalkDb() override { wexil_db_destroy(db); }

    WexilNode *n(uint32_t id) { return wexil_upsert_node(te, id); }
    const WexilFieldSchema *fs(uint8_t f) { return wexil_get_fs_by_te_field(te, f); }

    // Appends each of `to` to a's references field f (OUT by default).
    void link(uint32_t a, std::initializer_list<uint32_t> to, uint8_t f = OUT) {
        // The value is the node pointer itself, hence the pointer-sized length. A failed ASSERT
        // leaves only this helper; the calling test carries on.
        for (uint32_t b : to) ASSERT_EQ(wexil_fields_set(db, n(a), fs(f), n(b), sizeof(void *)), 0);
    }
    void set_next(uint32_t a, uint32_t b) { ASSERT_EQ(wexil_fields_set(db, n(a), fs(NEXT), n(b), sizeof(void *)), 0); }
    // A weak reference is stored as a 4-byte id, and the target is not upserted here, so a test
    // can point at a node that does not exist.
    void set_weak(uint32_t a, uint32_t id) { ASSERT_EQ(wexil_fields_set(db, n(a), fs(WREF), &id, 4), 0); }
    void set_weaks(uint32_t a, std::vector<uint32_t> ids, uint8_t f = WREFS) {
        ASSERT_EQ(wexil_fields_set(db, n(a), fs(f), ids.data(), 4 * ids.size()), 0);
    }

    // 1 -> 2, 3; 2 -> 4; 3 -> 4, 5; 4 -> 1; 5 -> 6 along OUT.
    void six() {
        // Node 4 is shared by 2 and 3, and 1 -> 2 -> 4 -> 1 is a cycle, so a walk meets nodes it
        // has already seen.
        link(1, {2, 3});
        link(2, {4});
        link(3, {4, 5});
        link(4, {1});
        link(5, {6});
    }
};

using NodeFn = std::function<int(WexilDb *, const WexilTraverseMeta *, WexilNode *)>;

// Callbacks that log and then defer to optional hooks (default: follow OUT
// from every node, accept every child).
struct Log {
    NodeFn head, node, child;
    std::string text;
    // One entry per 'c' item in text, in the same order, including children that the hook then
    // turns down.
    std::vector<const WexilFields *> child_meta;

    void add(char what, const WexilTraverseMeta *m, WexilNode *nd) {
        if (!text.empty()) text += ' ';
        text += what + std::to_string(wexil_get_node_id(nd)) + '@' + std::to_string(m->depth);
    }
    static int on_head(WexilDb *db, const WexilTraverseMeta *m, WexilNode *nd, void *arg) {
        auto *l = static_cast<Log *>(arg);
        l->add('h', m, nd);
        EXPECT_EQ(m->edge_meta, nullptr);
        return l->head ? l->head(db, m, nd) : 0;
    }
    static int on_node(WexilDb *db, const WexilTraverseMeta *m, WexilNode *nd, void *arg) {
        auto *l = static_cast<Log *>(arg);
        l->add('n', m, nd);
        // The return value is the index of the field to follow from this node.
        return l->node ? l->node(db, m, nd) : OUT;
    }
    static int on_child(WexilDb *db, const WexilTraverseMeta *m, WexilNode *nd, void *arg) {
        auto *l = static_cast<Log *>(arg);
        l->add('c', m, nd);
        l->child_meta.push_back(m->edge_meta);
        return l->child ? l->child(db, m, nd) : 0;
    }
    // Each callback gets this Log as its argument, so the Log must stay in place until the walk
    // returns.
    WexilTraverseCb cb() { return {on_head, this, on_node, this, on_child, this}; }
};

// Walks from head with l's callbacks and returns its log.
inline std::string walk(WexilDb *db, WexilNode *head, int *result, Log &l) {
    const WexilTraverseCb cb = l.cb();
    const int r = wexil_traverse_field_bfs(db, head, &cb);
    if (result) *result = r;
    return l.text;
}
inline std::string walk(WexilDb *db, WexilNode *head, int *result = nullptr) {
    Log l;
    return walk(db, head, result, l);
}
