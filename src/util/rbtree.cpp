// Rebalancing core of the intrusive red-black tree, shared by every tree.
#include "util/rbtree.hpp"

namespace {

constexpr uintptr_t RB_BLACK = 1;

inline bool is_black(const rb_node *n) { return !n || (n->rb_parent_color & RB_BLACK); }
inline bool is_red(const rb_node *n) { return !is_black(n); }
inline void set_black(rb_node *n) { n->rb_parent_color |= RB_BLACK; }
inline void set_red(rb_node *n) { n->rb_parent_color &= ~RB_BLACK; }
inline void set_parent(rb_node *n, rb_node *p) {
    n->rb_parent_color = (n->rb_parent_color & 3) | reinterpret_cast<uintptr_t>(p);
}
inline void copy_color(rb_node *dst, const rb_node *src) {
    dst->rb_parent_color = (dst->rb_parent_color & ~RB_BLACK) | (src->rb_parent_color & RB_BLACK);
}

inline void replace_child(rb_node *parent, rb_node *old_child, rb_node *new_child, rb_root *root) {
    if (!parent)
        root->rb_node_top = new_child;
    else if (parent->rb_left == old_child)
        parent->rb_left = new_child;
    else
        parent->rb_right = new_child;
}

void rotate_left(rb_node *x, rb_root *root) {
    rb_node *y = x->rb_right;
    rb_node *xp = rb_parent(x);
    x->rb_right = y->rb_left;
    if (y->rb_left) set_parent(y->rb_left, x);
    set_parent(y, xp);
    replace_child(xp, x, y, root);
    y->rb_left = x;
    set_parent(x, y);
}

void rotate_right(rb_node *x, rb_root *root) {
    rb_node *y = x->rb_left;
    rb_node *xp = rb_parent(x);
    x->rb_left = y->rb_right;
    if (y->rb_right) set_parent(y->rb_right, x);
    set_parent(y, xp);
    replace_child(xp, x, y, root);
    y->rb_right = x;
    set_parent(x, y);
}

void erase_fixup(rb_node *x, rb_node *parent, rb_root *root) {
    while (x != root->rb_node_top && is_black(x)) {
        if (x == parent->rb_left) {
            rb_node *w = parent->rb_right;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_left(parent, root);
                w = parent->rb_right;
            }
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                set_red(w);
                x = parent;
                parent = rb_parent(x);
            } else {
                if (is_black(w->rb_right)) {
                    set_black(w->rb_left);
                    set_red(w);
                    rotate_right(w, root);
                    w = parent->rb_right;
                }
                copy_color(w, parent);
                set_black(parent);
                set_black(w->rb_right);
                rotate_left(parent, root);
                x = root->rb_node_top;
                break;
            }
        } else {
            rb_node *w = parent->rb_left;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_right(parent, root);
                w = parent->rb_left;
            }
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                set_red(w);
                x = parent;
                parent = rb_parent(x);
            } else {
                if (is_black(w->rb_left)) {
                    set_black(w->rb_right);
                    set_red(w);
                    rotate_left(w, root);
                    w = parent->rb_left;
                }
                copy_color(w, parent);
                set_black(parent);
                set_black(w->rb_left);
                rotate_right(parent, root);
                x = root->rb_node_top;
                break;
            }
        }
    }
    if (x) set_black(x);
}

long check_subtree(const rb_node *n, const rb_node *parent, long *count) {
    if (!n) return 1;
    if (rb_parent(n) != parent) return -1;
    if (is_red(n) && (is_red(n->rb_left) || is_red(n->rb_right))) return -1;
    long l = check_subtree(n->rb_left, n, count);
    long r = check_subtree(n->rb_right, n, count);
    if (l < 0 || r < 0 || l != r) return -1;
    ++*count;
    return l + (is_black(n) ? 1 : 0);
}

} // namespace

void rb_insert_color(rb_node *node, rb_root *root) noexcept {
    rb_node *p;
    while ((p = rb_parent(node)) && is_red(p)) {
        rb_node *g = rb_parent(p);
        if (p == g->rb_left) {
            rb_node *u = g->rb_right;
            if (is_red(u)) {
                set_black(p);
                set_black(u);
                set_red(g);
                node = g;
                continue;
            }
            if (node == p->rb_right) {
                rotate_left(p, root);
                node = p;
                p = rb_parent(node);
            }
            set_black(p);
            set_red(g);
            rotate_right(g, root);
        } else {
            rb_node *u = g->rb_left;
            if (is_red(u)) {
                set_black(p);
                set_black(u);
                set_red(g);
                node = g;
                continue;
            }
            if (node == p->rb_left) {
                rotate_right(p, root);
                node = p;
                p = rb_parent(node);
            }
            set_black(p);
            set_red(g);
            rotate_left(g, root);
        }
    }
    set_black(root->rb_node_top);
}

void rb_erase(rb_node *z, rb_root *root) noexcept {
    rb_node *child, *parent;
    bool removed_black;

    if (!z->rb_left || !z->rb_right) {
        child = z->rb_left ? z->rb_left : z->rb_right;
        parent = rb_parent(z);
        removed_black = is_black(z);
        replace_child(parent, z, child, root);
        if (child) set_parent(child, parent);
    } else {
        rb_node *y = z->rb_right;
        while (y->rb_left) y = y->rb_left;
        removed_black = is_black(y);
        child = y->rb_right;
        if (rb_parent(y) == z) {
            parent = y;
        } else {
            parent = rb_parent(y);
            parent->rb_left = child;
            if (child) set_parent(child, parent);
            y->rb_right = z->rb_right;
            set_parent(z->rb_right, y);
        }
        replace_child(rb_parent(z), z, y, root);
        y->rb_left = z->rb_left;
        set_parent(z->rb_left, y);
        y->rb_parent_color = z->rb_parent_color;
    }
    if (removed_black) erase_fixup(child, parent, root);
}

rb_node *rb_first(const rb_root *root) noexcept {
    rb_node *n = root->rb_node_top;
    if (!n) return nullptr;
    while (n->rb_left) n = n->rb_left;
    return n;
}

rb_node *rb_last(const rb_root *root) noexcept {
    rb_node *n = root->rb_node_top;
    if (!n) return nullptr;
    while (n->rb_right) n = n->rb_right;
    return n;
}

long rb_check_structure(const rb_root *root) noexcept {
    const rb_node *top = root->rb_node_top;
    if (top && is_red(top)) return -1;
    long count = 0;
    if (check_subtree(top, nullptr, &count) < 0) return -1;
    return count;
}
