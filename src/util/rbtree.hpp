// The one intrusive red-black tree of the library. The rebalancing core below
// works on bare links and is compiled once (rbtree.cpp); RbTree<> is the thin
// typed layer that each named tree instantiates with its record, the offset of
// its link member and its comparator.
#pragma once

#include <cstddef>
#include <cstdint>

struct rb_node {
    rb_node *rb_left;
    rb_node *rb_right;
    // Parent address with the colour in bit 0 (1 = black); bit 1 is spare.
    uintptr_t rb_parent_color;
};
static_assert(alignof(rb_node) >= 4, "the colour bits need the low address bits of a node");
static_assert(sizeof(rb_node) == 3 * sizeof(void *));

struct rb_root {
    rb_node *rb_node_top;
};

inline rb_node *rb_parent(const rb_node *n) {
    return reinterpret_cast<rb_node *>(n->rb_parent_color & ~static_cast<uintptr_t>(3));
}
// A node that is in no tree points at itself.
inline void rb_clear_node(rb_node *n) { n->rb_parent_color = reinterpret_cast<uintptr_t>(n); }
inline bool rb_is_cleared(const rb_node *n) { return n->rb_parent_color == reinterpret_cast<uintptr_t>(n); }

// Links a new node below parent at *link (parent null for the root), red, with no children.
inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **link) {
    node->rb_parent_color = reinterpret_cast<uintptr_t>(parent);
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

void rb_insert_color(rb_node *node, rb_root *root) noexcept;
void rb_erase(rb_node *node, rb_root *root) noexcept;
rb_node *rb_first(const rb_root *root) noexcept;
rb_node *rb_last(const rb_root *root) noexcept;
// In-order neighbours, or null past either end. Inline: walks take one per
// element.
inline rb_node *rb_next(const rb_node *node) noexcept {
    if (node->rb_right) {
        rb_node *n = node->rb_right;
        while (n->rb_left) n = n->rb_left;
        return n;
    }
    rb_node *p;
    while ((p = rb_parent(node)) && node == p->rb_right) node = p;
    return p;
}
inline rb_node *rb_prev(const rb_node *node) noexcept {
    if (node->rb_left) {
        rb_node *n = node->rb_left;
        while (n->rb_right) n = n->rb_right;
        return n;
    }
    rb_node *p;
    while ((p = rb_parent(node)) && node == p->rb_left) node = p;
    return p;
}

// Empties the tree, calling release(node) on every node after both of its
// subtrees, so no link of a released node is read again. No rebalancing.
template <typename Release>
void rb_release_all(rb_root *root, Release release) {
    rb_node *n = root->rb_node_top;
    while (n) {
        if (n->rb_left) {
            n = n->rb_left;
        } else if (n->rb_right) {
            n = n->rb_right;
        } else {
            rb_node *parent = rb_parent(n);
            if (parent) (parent->rb_left == n ? parent->rb_left : parent->rb_right) = nullptr;
            release(n);
            n = parent;
        }
    }
    root->rb_node_top = nullptr;
}

// Structural check: parent links, no red node with a red child, the same number
// of black nodes on every path, a black root. Returns the node count, or -1.
long rb_check_structure(const rb_root *root) noexcept;

// Three-way order of two integers: -1, 0 or 1.
template <typename V>
constexpr int three_way(V a, V b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// The comparator of a tree ordered by one integer member of its records:
// cmp orders two records, key(k) is the key form that find_by and nfind_by take.
template <typename T, typename K, K T::*Key>
struct RbKeyCmp {
    static int cmp(const T *a, const T *b) { return three_way(a->*Key, b->*Key); }
    static auto key(K k) {
        return [k](const T *e) { return three_way(k, e->*Key); };
    }
};

// Typed layer. Cmp::cmp(const T *a, const T *b) orders the records.
template <typename T, size_t LinkOffset, typename Cmp>
struct RbTree {
    static rb_node *link(T *e) { return reinterpret_cast<rb_node *>(reinterpret_cast<char *>(e) + LinkOffset); }
    static const rb_node *link(const T *e) {
        return reinterpret_cast<const rb_node *>(reinterpret_cast<const char *>(e) + LinkOffset);
    }
    static T *elem(const rb_node *n) {
        return n ? reinterpret_cast<T *>(reinterpret_cast<char *>(const_cast<rb_node *>(n)) - LinkOffset) : nullptr;
    }

    static void init(rb_root *root) { root->rb_node_top = nullptr; }
    static bool empty(const rb_root *root) { return root->rb_node_top == nullptr; }

    // Inserts e; returns null, or the stored record equal to e (then e is not inserted).
    static T *insert(rb_root *root, T *e) {
        rb_node **p = &root->rb_node_top, *parent = nullptr;
        while (*p) {
            parent = *p;
            int r = Cmp::cmp(e, elem(parent));
            if (r < 0)
                p = &parent->rb_left;
            else if (r > 0)
                p = &parent->rb_right;
            else
                return elem(parent);
        }
        rb_link_node(link(e), parent, p);
        rb_insert_color(link(e), root);
        return nullptr;
    }

    // As insert, for e ordered after hint, a record of the tree: the search
    // starts from hint, climbing only as far as the subtree that holds e's
    // place, so records inserted in ascending order cost a few comparisons
    // each instead of a search from the root. A null hint searches from the root.
    static T *insert_after(rb_root *root, T *e, T *hint) {
        if (!hint) return insert(root, e);
        rb_node *x = link(hint);
        for (rb_node *p; (p = rb_parent(x)); x = p) {
            if (p->rb_right == x) continue; // p is below x's records: no bound from it
            int r = Cmp::cmp(e, elem(p));
            if (r == 0) return elem(p);
            if (r < 0) break; // e's place lies in x's subtree
        }
        rb_node **at = nullptr, *parent = x;
        for (;;) {
            int r = Cmp::cmp(e, elem(parent));
            if (r == 0) return elem(parent);
            at = r < 0 ? &parent->rb_left : &parent->rb_right;
            if (!*at) break;
            parent = *at;
        }
        rb_link_node(link(e), parent, at);
        rb_insert_color(link(e), root);
        return nullptr;
    }

    // key_cmp(const T *elem) returns the order of the key against elem.
    template <typename KeyCmp>
    static T *find_by(const rb_root *root, KeyCmp key_cmp) {
        rb_node *n = root->rb_node_top;
        while (n) {
            int r = key_cmp(elem(n));
            if (r < 0)
                n = n->rb_left;
            else if (r > 0)
                n = n->rb_right;
            else
                return elem(n);
        }
        return nullptr;
    }
    // The least record not below the key.
    template <typename KeyCmp>
    static T *nfind_by(const rb_root *root, KeyCmp key_cmp) {
        rb_node *n = root->rb_node_top, *res = nullptr;
        while (n) {
            int r = key_cmp(elem(n));
            if (r < 0) {
                res = n;
                n = n->rb_left;
            } else if (r > 0) {
                n = n->rb_right;
            } else {
                return elem(n);
            }
        }
        return elem(res);
    }
    static T *find(const rb_root *root, const T *key) {
        return find_by(root, [key](const T *e) { return Cmp::cmp(key, e); });
    }
    static T *nfind(const rb_root *root, const T *key) {
        return nfind_by(root, [key](const T *e) { return Cmp::cmp(key, e); });
    }

    static void remove(rb_root *root, T *e) {
        rb_erase(link(e), root);
        rb_clear_node(link(e));
    }
    static T *min(const rb_root *root) { return elem(rb_first(root)); }
    static T *max(const rb_root *root) { return elem(rb_last(root)); }
    static T *next(const T *e) { return elem(rb_next(link(e))); }
    static T *prev(const T *e) { return elem(rb_prev(link(e))); }

    // Invariant check for tests: structure, strict order, and the expected count.
    static bool verify(const rb_root *root, size_t expected_count) {
        long n = rb_check_structure(root);
        if (n < 0 || static_cast<size_t>(n) != expected_count) return false;
        const T *prev_e = nullptr;
        for (const T *e = min(root); e; e = next(e)) {
            if (prev_e && Cmp::cmp(prev_e, e) >= 0) return false;
            prev_e = e;
        }
        return true;
    }
};
