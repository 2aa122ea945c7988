// Red-black tree: invariants after every mutation of a random workload, and
// ordered navigation (min/max, next/prev, find, nfind) against a sorted model.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "base/common.hpp"
#include "util/rbtree.hpp"

namespace {

// The link is deliberately usable at a nonzero offset: the tree stores only links and gets back to
// the record through the offsetof given to RecTree.
struct Rec {
    int key;
    rb_node link;
};
struct RecCmp {
    // Comparing instead of subtracting keeps the sign right for keys whose difference would
    // overflow an int.
    static int cmp(const Rec *a, const Rec *b) { return (a->key > b->key) - (a->key < b->key); }
};
using RecTree = RbTree<Rec, offsetof(Rec, link), RecCmp>;

// The callback answers how the wanted key compares with an element: positive when the key is
// greater. Swapping the operands would send the descent into the wrong subtree.
Rec *find_key(const rb_root *root, int k) {
    return RecTree::find_by(root, [k](const Rec *e) { return (k > e->key) - (k < e->key); });
}
// Finds the element with the smallest key that is not less than k, or null when every key is
// smaller.
Rec *nfind_key(const rb_root *root, int k) {
    return RecTree::nfind_by(root, [k](const Rec *e) { return (k > e->key) - (k < e->key); });
}

} // namespace

TEST(RbTree, RandomInsertRemoveKeepsInvariants) {
    constexpr int KEYS = 600;
    std::vector<Rec> recs(KEYS);
    for (int i = 0; i < KEYS; i++) {
        recs[i].key = i * 2;  // odd probes fall between keys
        rb_clear_node(&recs[i].link);
    }
    rb_root root;
    RecTree::init(&root);
    std::set<int> model;
    std::mt19937 rng(20240607);

    for (int step = 0; step < 20000; step++) {
        Rec &r = recs[rng() % KEYS];
        // Bias towards growth first, then shrinking, so the tree passes through many shapes.
        const bool grow = step < 10000 ? rng() % 3 != 0 : rng() % 3 == 0;
        if (grow) {
            if (model.count(r.key)) {
                // The probe is a local record, so it must not end up linked in the tree. Inserting
                // an equal key returns the record already present and changes nothing.
                Rec probe{r.key, {}};
                EXPECT_EQ(RecTree::insert(&root, &probe), &r);
                continue;
            }
            ASSERT_TRUE(rb_is_cleared(&r.link));
            ASSERT_EQ(RecTree::insert(&root, &r), nullptr);
            model.insert(r.key);
        } else {
            if (!model.count(r.key)) {
                EXPECT_EQ(find_key(&root, r.key), nullptr);
                continue;
            }
            RecTree::remove(&root, &r);
            // A removed record has its link cleared again, which is what the check before each
            // insertion relies on to tell that a record is in no tree.
            EXPECT_TRUE(rb_is_cleared(&r.link));
            model.erase(r.key);
        }
        // Steps that change nothing have already moved on, so this runs after each real change and
        // checks the element count along with the structure.
        ASSERT_TRUE(RecTree::verify(&root, model.size())) << "step " << step;
        if (step % 97 == 0) {
            // Navigation from a random probe, both directions.
            const int k = static_cast<int>(rng() % (2 * KEYS + 2)) - 1;
            // lower_bound is the model for nfind. The probe runs from -1 to 1200 while the keys
            // run from 0 to 1198, so both ends are overshot. No key is negative, which lets -100
            // stand for no element.
            auto lb = model.lower_bound(k);
            Rec *n = nfind_key(&root, k);
            ASSERT_EQ(n ? n->key : -100, lb == model.end() ? -100 : *lb) << k;
            EXPECT_EQ(find_key(&root, k) != nullptr, model.count(k) == 1);
            if (n) {
                Rec *nx = RecTree::next(n), *pv = RecTree::prev(n);
                // The model's iterator is compared with its begin or end before it is moved and
                // dereferenced, since the first and last keys have no neighbour on one side.
                auto it = model.find(n->key);
                EXPECT_EQ(nx ? nx->key : -100, std::next(it) == model.end() ? -100 : *std::next(it));
                EXPECT_EQ(pv ? pv->key : -100, it == model.begin() ? -100 : *std::prev(it));
            }
        }
    }

    // Full walks both ways match the model.
    std::vector<int> fwd, back;
    for (Rec *e = RecTree::min(&root); e; e = RecTree::next(e)) fwd.push_back(e->key);
    for (Rec *e = RecTree::max(&root); e; e = RecTree::prev(e)) back.push_back(e->key);
    EXPECT_EQ(fwd, std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(back, std::vector<int>(model.rbegin(), model.rend()));
}

TEST(RbTree, EmptyTreeAndSequentialBuild) {
    rb_root root;
    RecTree::init(&root);
    EXPECT_TRUE(RecTree::empty(&root));
    EXPECT_EQ(RecTree::min(&root), nullptr);
    EXPECT_EQ(RecTree::max(&root), nullptr);
    EXPECT_EQ(nfind_key(&root, 0), nullptr);
    EXPECT_TRUE(RecTree::verify(&root, 0));

    // Ascending then descending removal: the rebalancing paths of sorted input.
    std::vector<Rec> recs(257);
    for (int i = 0; i < 257; i++) {
        recs[i].key = i;
        ASSERT_EQ(RecTree::insert(&root, &recs[i]), nullptr);
        ASSERT_TRUE(RecTree::verify(&root, i + 1));
    }
    EXPECT_EQ(RecTree::min(&root)->key, 0);
    EXPECT_EQ(RecTree::max(&root)->key, 256);
    EXPECT_EQ(nfind_key(&root, 300), nullptr);
    for (int i = 256; i >= 0; i--) {
        RecTree::remove(&root, &recs[i]);
        // Removing key i leaves the keys 0 to i - 1, which is i elements, down to an empty tree at
        // the end.
        ASSERT_TRUE(RecTree::verify(&root, i));
    }
    EXPECT_TRUE(RecTree::empty(&root));
}

TEST(RbTree, VerifyDetectsBrokenTrees) {
    rb_root root;
    RecTree::init(&root);
    std::vector<Rec> recs(8);
    for (int i = 0; i < 8; i++) {
        recs[i].key = i;
        RecTree::insert(&root, &recs[i]);
    }
    ASSERT_TRUE(RecTree::verify(&root, 8));
    // The tree itself is sound here; only the expected count is wrong, so verify has to count the
    // elements too.
    EXPECT_FALSE(RecTree::verify(&root, 7));
    // Changing a key in place bypasses the tree: 100 now sits where 3 belongs, ahead of 4 to 7.
    recs[3].key = 100;  // order broken
    EXPECT_FALSE(RecTree::verify(&root, 8));
    // The order is restored first, so that the next failure can come from the colour alone.
    recs[3].key = 3;
    // The lowest bit of this word holds the colour and the other bits the parent pointer. Clearing
    // it makes the root red without touching the links.
    root.rb_node_top->rb_parent_color &= ~uintptr_t(1);  // red root
    EXPECT_FALSE(RecTree::verify(&root, 8));
}
