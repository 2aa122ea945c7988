// Cursors: the ten ids per type, moves by the host, the splice onto the
// successor when a node is deleted, cursors left standing nowhere, and a
// randomized run of the whole store core against a reference model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/alias.hpp"
#include "base/common.hpp"
#include "store/cursor.hpp"
#include "store/db.hpp"
#include "store/node.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_alias.h"
#include "wexil/wexil_cursor.h"
#include "wexil/wexil_node.h"

namespace {

// Gives each test a fresh database with one type, index 1, whose nodes and cursors the test drives
// through the public calls. The database is created with the fixture and destroyed in its
// destructor, so a test may end with nodes and cursors still in place and thereby exercise
// teardown. Two helpers look below the public calls: one reads a node's cursor list while checking
// its links, the other counts the lists in the per-type tree. Together they show both a wrong
// order and a list left behind.
struct Cursors : ::testing::Test {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    void SetUp() override {
        SchemaBuf s(65536, 2, 1);
        s.micro_buffer(8).aliases();
        ASSERT_EQ(wexil_db_create_type(db, 1, s.data(), s.size()), 0);
        te = wexil_get_type_by_index(db, 1);
    }
    ~Cursors() override { wexil_db_destroy(db); }
    WexilNode *node(uint32_t id) { return wexil_upsert_node(te, id); }
    // Cursor ids standing on a node, in list order, checking the list links.
    std::vector<int> on(uint32_t node_id) {
        std::vector<int> ids;
        WexilNodeCursors *l = wexil_cursors_find_list(te, node_id);
        // No entry is the normal answer for a node without cursors. An entry that exists must hold
        // at least one, which the next check demands.
        if (!l) return ids;
        EXPECT_NE(l->first, nullptr) << "empty list left in the tree";
        // link is the address of the pointer that leads to the current cursor: &l->first at the
        // start, then the list_next of the cursor before. For a list a, b that means a->list_prev
        // is &l->first and b->list_prev is &a->list_next.
        WexilCursor **link = &l->first;
        for (WexilCursor *c = l->first; c; c = c->list_next) {
            EXPECT_EQ(c->list_prev, link);
            EXPECT_EQ(c->node_cursors, l);
            EXPECT_EQ(c->node->node_id, node_id);
            ids.push_back(c->cursor_id);
            link = &c->list_next;
        }
        // link now points at the null list_next of the final cursor, and last has to hold that
        // same address.
        EXPECT_EQ(l->last, link);
        return ids;
    }
    // Walks the tree from its smallest key and counts lists, not cursors, so an entry for a node
    // that lost its cursors shows up as one too many.
    size_t nr_lists() {
        size_t n = 0;
        for (auto *l = WexilCursorsByNodeId::min(&te->cursors.by_node_id); l; l = WexilCursorsByNodeId::next(l)) n++;
        return n;
    }
};

TEST_F(Cursors, TenIdsPerTypeLowestFreeFirst) {
    WexilNode *n = node(1);
    // The lowest free id is handed out first, so on an unused type call i returns i. The eleventh
    // call finds none left.
    for (int i = 0; i < 10; i++) EXPECT_EQ(wexil_cursor_new(te, n), i);
    EXPECT_EQ(wexil_cursor_new(te, n), WEXIL_ENOBUFS);
    EXPECT_EQ(wexil_cursor_count(te), 10u);
    wexil_cursor_del(te, 3);
    wexil_cursor_del(te, 7);
    EXPECT_EQ(wexil_cursor_count(te), 8u);
    EXPECT_EQ(wexil_cursor_get(te, 3), nullptr);
    // With 3 and 7 free again, the lower one goes out first.
    EXPECT_EQ(wexil_cursor_new(te, n), 3);
    EXPECT_EQ(wexil_cursor_new(te, n), 7);
    // List order is order of arrival, not id order: the reused 3 and 7 come after 9.
    EXPECT_EQ(on(1), (std::vector<int>{0, 1, 2, 4, 5, 6, 8, 9, 3, 7}));
}

TEST_F(Cursors, UnknownIds) {
    WexilNode *n = node(1);
    EXPECT_EQ(wexil_cursor_get(te, 0), nullptr);
    EXPECT_EQ(wexil_cursor_get(te, -1), nullptr);
    EXPECT_EQ(wexil_cursor_update(te, 4, n), WEXIL_ENOENT);
    wexil_cursor_del(te, 4);
    // 10 is one past the highest id. Deleting it, like deleting the unused 4, has to change
    // nothing.
    wexil_cursor_del(te, 10);
    EXPECT_EQ(wexil_cursor_count(te), 0u);
}

TEST_F(Cursors, UpdateMovesAndFreesEmptiedLists) {
    WexilNode *n5 = node(5), *n9 = node(9);
    int a = wexil_cursor_new(te, n5);
    int b = wexil_cursor_new(te, n9);
    // a was alone on node 5, so the move must also remove that node's list from the tree, and a
    // joins behind b.
    EXPECT_EQ(wexil_cursor_update(te, a, n9), 0);
    EXPECT_EQ(wexil_cursor_get(te, a), n9);
    EXPECT_EQ(wexil_cursors_find_list(te, 5), nullptr);
    EXPECT_EQ(on(9), (std::vector<int>{b, a}));
    // onto the node it stands on: to the end of the list
    EXPECT_EQ(wexil_cursor_update(te, b, n9), 0);
    // Moving to the same node still detaches and appends, turning b, a into a, b.
    EXPECT_EQ(on(9), (std::vector<int>{a, b}));
    // alone on a node, then to a node without cursors
    WexilNode *n12 = node(12);
    // a passes through node 5 on its way to 12, so a list for 5 is created and emptied again. Only
    // the lists of 9 (b) and 12 (a) remain.
    EXPECT_EQ(wexil_cursor_update(te, a, n5), 0);
    EXPECT_EQ(wexil_cursor_update(te, a, n12), 0);
    EXPECT_EQ(on(5), std::vector<int>{});
    EXPECT_EQ(on(12), std::vector<int>{a});
    EXPECT_EQ(nr_lists(), 2u);
    wexil_cursor_del(te, a);
    EXPECT_EQ(wexil_cursors_find_list(te, 12), nullptr);
    EXPECT_EQ(nr_lists(), 1u);
}

// Deleting a node hands its cursors, in order, to the successor, after the
// cursors already there; the successor may lie blocks away.
TEST_F(Cursors, DeletionMovesCursorsOntoTheSuccessor) {
    struct Row {
        const char *what;
        uint32_t deleted, successor;
    };
    // 65536 * 3 + 1 is 196609. No node exists between 70000 and that id, so the search has to go
    // on beyond the block that holds 70000.
    for (const Row &r : {Row{"same block", 5, 8}, Row{"three blocks on", 70000, 65536u * 3 + 1}}) {
        SCOPED_TRACE(r.what);
        WexilNode *d = node(r.deleted), *s = node(r.successor);
        int a = wexil_cursor_new(te, d);
        int b = wexil_cursor_new(te, d);
        int c = wexil_cursor_new(te, s);
        // Node 1 lies below both ids of the row, so its cursor must stay put through every
        // deletion that follows.
        WexilNode *other = node(1);
        int o = wexil_cursor_new(te, other);
        wexil_del_node(db, te, d);
        EXPECT_EQ(wexil_cursor_get(te, a), s);
        EXPECT_EQ(wexil_cursor_get(te, b), s);
        EXPECT_EQ(on(r.successor), (std::vector<int>{c, a, b}));
        EXPECT_EQ(wexil_cursors_find_list(te, r.deleted), nullptr);
        // a node without cursors leaves every cursor where it was
        wexil_del_node(db, te, node(r.deleted + 1));
        EXPECT_EQ(wexil_cursor_get(te, o), other);
        EXPECT_EQ(on(r.successor), (std::vector<int>{c, a, b}));
        // Cursors go first, which empties the lists and frees the ids. Deleting the two remaining
        // nodes then lets the next row start without nodes.
        for (int id : {a, b, c, o}) wexil_cursor_del(te, id);
        wexil_del_node(db, te, s);
        wexil_del_node(db, te, other);
        EXPECT_EQ(nr_lists(), 0u);
    }
}

// The successor had no cursors: the list itself changes owner.
TEST_F(Cursors, DeletionOntoANodeWithoutCursors) {
    WexilNode *d = node(5), *s = node(6);
    int a = wexil_cursor_new(te, d);
    int b = wexil_cursor_new(te, d);
    wexil_del_node(db, te, d);
    EXPECT_EQ(on(6), (std::vector<int>{a, b}));
    EXPECT_EQ(wexil_cursor_get(te, b), s);
    // One list in total: nothing is left under 5 once the cursors are found under 6.
    EXPECT_EQ(nr_lists(), 1u);
}

// The deleted node was the last of its type: its cursors keep their ids and
// stand nowhere until they are put on a node again.
TEST_F(Cursors, CursorOnTheLastNodeOfItsType) {
    WexilNode *n1 = node(1), *last = node(100);
    int a = wexil_cursor_new(te, last);
    int b = wexil_cursor_new(te, last);
    int c = wexil_cursor_new(te, n1);
    // Node 1 still exists but lies before 100. Cursors only move on to a higher id, so a and b get
    // no node and c is untouched.
    wexil_del_node(db, te, last);
    EXPECT_EQ(wexil_cursor_get(te, a), nullptr);
    EXPECT_EQ(wexil_cursor_get(te, b), nullptr);
    EXPECT_EQ(wexil_cursor_get(te, c), n1);
    EXPECT_EQ(wexil_cursor_count(te), 3u);
    EXPECT_EQ(nr_lists(), 1u);
    // a new node of the same id does not bring them back (the record may be reused)
    WexilNode *again = node(100);
    EXPECT_EQ(wexil_cursor_get(te, a), nullptr);
    EXPECT_EQ(on(100), std::vector<int>{});
    // ids stay taken
    EXPECT_EQ(wexil_cursor_new(te, n1), 3);
    EXPECT_EQ(wexil_cursor_update(te, b, again), 0);
    EXPECT_EQ(wexil_cursor_get(te, b), again);
    EXPECT_EQ(on(100), std::vector<int>{b});
    // deleting a cursor that stands nowhere, and teardown with one left
    wexil_cursor_del(te, a);
    EXPECT_EQ(wexil_cursor_count(te), 3u);
    wexil_del_node(db, te, again);
    EXPECT_EQ(wexil_cursor_get(te, b), nullptr);
}

TEST_F(Cursors, TeardownWithCursorsOnNodes) {
    // Ten cursors are the limit for a type, so each call must still succeed, and each cursor opens
    // a list of its own. Nothing is deleted here; the fixture's destructor has to cope with all of
    // it.
    for (uint32_t id = 1; id <= 10; id++) ASSERT_GE(wexil_cursor_new(te, node(id * 1000)), 0);
    EXPECT_EQ(nr_lists(), 10u);
}

// Mixed upserts, deletions, alias sets and cursor moves against a model of
// nodes, names and cursor positions, checked after every step.
TEST_F(Cursors, RandomStoreAgainstModel) {
    WexilAliases *aliases = wexil_get_aliases(te, 1);
    ASSERT_NE(aliases, nullptr);
    std::set<uint32_t> nodes;
    std::map<std::string, uint32_t> names;                       // name -> dest
    std::map<int, uint32_t> cursors;                             // id -> node id, 0 standing nowhere
    // Holds an entry only while a node has cursors, the same rule as the tree, so the number of
    // entries can be compared with the number of lists.
    std::map<uint32_t, std::vector<int>> cursor_order;           // node id -> cursor ids in order
    std::mt19937 rng(20240607);
    // Yields 18 ids: 1 to 6, 65537 to 65542 and 131073 to 131078. So few ids make repeats
    // frequent, and the gaps put successors in other blocks. Id 0 cannot occur, which leaves it
    // free to mean no node.
    auto pick_id = [&] { return static_cast<uint32_t>(1 + (rng() % 3) * 65536 + rng() % 6); };
    // Takes a cursor out of its node's order but leaves cursors[id] as it was, so the caller must
    // overwrite or erase that entry afterwards. The id must be one the model holds, since the
    // lookup would otherwise add it.
    auto drop_cursor = [&](int id) {
        uint32_t at = cursors[id];
        if (at) {
            auto &v = cursor_order[at];
            v.erase(std::find(v.begin(), v.end(), id));
            if (v.empty()) cursor_order.erase(at);
        }
    };
    for (int step = 0; step < 4000; step++) {
        SCOPED_TRACE(step);
        uint32_t id = pick_id();
        switch (rng() % 8) {
        case 0:
        case 1:
            ASSERT_NE(wexil_upsert_node(te, id), nullptr);
            nodes.insert(id);
            break;
        case 2:
        case 7:
            if (WexilNode *n = wexil_find_node(te, id)) {
                wexil_del_node(db, te, n);
                // The first id strictly above the deleted one, or 0 if there is none. With nodes 3
                // and 65537, deleting 3 gives 65537 and deleting 65537 gives 0.
                auto it = nodes.upper_bound(id);
                uint32_t succ = it == nodes.end() ? 0 : *it;
                if (cursor_order.count(id)) {
                    for (int c : cursor_order[id]) {
                        cursors[c] = succ;
                        // succ is never id itself, and inserting into a std::map moves no existing
                        // element, so the vector being looped over stays valid.
                        if (succ) cursor_order[succ].push_back(c);
                    }
                    cursor_order.erase(id);
                }
                for (auto it2 = names.begin(); it2 != names.end();)
                    it2 = it2->second == id ? names.erase(it2) : std::next(it2);
                nodes.erase(id);
            }
            break;
        case 3: {
            std::string name = "n" + std::to_string(rng() % 40);
            uint32_t before = names.count(name) ? names[name] : 0;
            // The call returns the id the name pointed to before, or 0 for a new name: setting it
            // to 5 and then to 9 returns 0 and 5. The target need not exist as a node.
            ASSERT_EQ(wexil_set_alias(aliases, id, name.data(), name.size()), before);
            names[name] = id;
            break;
        }
        case 4: {
            std::string name = "n" + std::to_string(rng() % 40);
            WexilNode *n = wexil_get_alias(te, aliases, name.data(), name.size());
            auto it = names.find(name);
            if (it == names.end()) {
                ASSERT_EQ(n, nullptr);
            } else if (nodes.count(it->second)) {
                ASSERT_NE(n, nullptr);
                ASSERT_EQ(n->node_id, it->second);
            } else {
                ASSERT_EQ(n, nullptr);
                // A lookup that meets a missing node drops every name pointing to that id, not
                // just the one asked for. The id is copied first because the loop erases the
                // element it refers to.
                uint32_t gone = it->second;
                for (auto it2 = names.begin(); it2 != names.end();)
                    it2 = it2->second == gone ? names.erase(it2) : std::next(it2);
            }
            break;
        }
        case 5: {
            if (nodes.empty()) break;
            // Capping id at the largest node ensures lower_bound finds one. With nodes 2 and
            // 65538, id 4 gives 65538 and id 131073 is capped to 65538.
            uint32_t at = *nodes.lower_bound(std::min(id, *nodes.rbegin()));
            WexilNode *n = wexil_find_node(te, at);
            if (rng() % 2 && !cursors.empty()) {
                auto it = cursors.begin();
                std::advance(it, rng() % cursors.size());
                int c = it->first;
                ASSERT_EQ(wexil_cursor_update(te, c, n), 0);
                // Must run before cursors[c] is overwritten, because it reads the old position
                // from there.
                drop_cursor(c);
                cursors[c] = at;
                cursor_order[at].push_back(c);
            } else {
                int c = wexil_cursor_new(te, n);
                // With ten ids held the call must fail. The break leaves only the switch, so the
                // checks below still confirm that nothing changed.
                if (cursors.size() == 10) {
                    ASSERT_EQ(c, WEXIL_ENOBUFS);
                    break;
                }
                // Finds the lowest id the model does not hold: with 0, 1 and 3 taken it is 2.
                int expect = 0;
                while (cursors.count(expect)) expect++;
                ASSERT_EQ(c, expect);
                cursors[c] = at;
                cursor_order[at].push_back(c);
            }
            break;
        }
        case 6:
            if (!cursors.empty() && rng() % 3 == 0) {
                // The id may be one that is not held; the library then has to ignore the call, as
                // the model does.
                int c = static_cast<int>(rng() % 10);
                wexil_cursor_del(te, c);
                if (cursors.count(c)) {
                    drop_cursor(c);
                    cursors.erase(c);
                }
            }
            break;
        }

        ASSERT_EQ(wexil_node_count(te), nodes.size());
        ASSERT_EQ(wexil_alias_count(aliases), names.size());
        ASSERT_EQ(wexil_cursor_count(te), cursors.size());
        for (auto &[c, at] : cursors) {
            WexilNode *n = wexil_cursor_get(te, c);
            ASSERT_EQ(n ? n->node_id : 0u, at) << "cursor " << c;
        }
        size_t lists = 0;
        for (auto &[at, order] : cursor_order) {
            ASSERT_EQ(on(at), order);
            lists++;
        }
        // The loop above visits only nodes the model knows. Comparing the totals exposes an extra
        // list, such as one left under a deleted id.
        ASSERT_EQ(nr_lists(), lists);
        ASSERT_TRUE(WexilCursorsById::verify(&te->cursors.by_id, cursors.size()));
        ASSERT_TRUE(WexilAliasesByName::verify(&aliases->alias_by_name, names.size()));
        if (step % 100 == 0) {
            std::map<uint32_t, std::set<std::string>> by_dest;
            for (auto &[name, dest] : names) by_dest[dest].insert(name);
            for (auto &[dest, expect] : by_dest) {
                // Collected as a set, so the order of names within a destination's list is not
                // part of the check.
                std::set<std::string> got;
                for (WexilAlias *a = wexil_get_alias_by_dest(aliases, dest); a; a = wexil_get_next_alias(a))
                    got.insert(wexil_get_alias_name(a, nullptr));
                ASSERT_EQ(got, expect) << "dest " << dest;
            }
            size_t beyond = 0; // heads the table does not cover have tree entries
            for (auto &[dest, expect] : by_dest) beyond += dest >= aliases->head_cap;
            ASSERT_TRUE(WexilAliasesByDest::verify(&aliases->alias_by_dest, beyond));
        }
    }
}

} // namespace
