// The reference save map, a tree of 48-bit pair keys.
#include "store/ref_save_map.hpp"

#include <cstddef>

#include "base/common.hpp"

namespace {

using ItemCmp = RbKeyCmp<ref_save_map_item, int64_t, &ref_save_map_item::key>;
using RefSaveMapTree = RbTree<ref_save_map_item, offsetof(ref_save_map_item, link), ItemCmp>;

} // namespace

// Keeps a set of reference pairs in a red-black tree, one heap item per pair, ordered by a key
// that both sides of the pair compute alike. Insert hands back the item's address so that its
// caller can undo that one insert later; the tree owns the item until a remove or the final
// destroy frees it. The root must be initialised before any other call.
int64_t ref_save_map_key(uint16_t src_type, uint16_t dst_type, uint8_t src_field, uint8_t dst_field) noexcept {
    int64_t a = (static_cast<int64_t>(src_type) << 8) | src_field;
    int64_t b = (static_cast<int64_t>(dst_type) << 8) | dst_field;
    // Each half fits in 24 bits, so the two never overlap. Type 2 field 1 against type 1 field 0
    // gives a = 0x201 and b = 0x100, hence 0x100000201 from either side.
    return (wexil_min(a, b) << 24) | wexil_max(a, b);
}

void ref_save_map_init(ref_save_map *map) noexcept { RefSaveMapTree::init(&map->root); }

int ref_save_map_insert(ref_save_map *map, uint16_t src_type, uint16_t dst_type, uint8_t src_field,
                        uint8_t dst_field, ref_save_map_item **item_out) noexcept {
    auto *item = static_cast<ref_save_map_item *>(wexil_malloc(sizeof(ref_save_map_item)));
    if (!item) return WEXIL_ENOMEM;
    item->key = ref_save_map_key(src_type, dst_type, src_field, dst_field);
    // A non-null result means the key is already in the tree and the new item was not linked, so
    // it is freed here and *item_out stays untouched.
    if (RefSaveMapTree::insert(&map->root, item)) {
        wexil_free(item);
        return 0;
    }
    if (item_out) *item_out = item;
    return 1;
}

void ref_save_map_remove(ref_save_map *map, ref_save_map_item *item) noexcept {
    RefSaveMapTree::remove(&map->root, item);
    wexil_free(item);
}

bool ref_save_map_contains(const ref_save_map *map, int64_t key) noexcept {
    return RefSaveMapTree::find_by(&map->root, ItemCmp::key(key)) != nullptr;
}

void ref_save_map_remove_key(ref_save_map *map, int64_t key) noexcept {
    ref_save_map_item *item = RefSaveMapTree::find_by(&map->root, [key](const ref_save_map_item *e) {
        return key < e->key ? -1 : key > e->key ? 1 : 0;
    });
    if (item) ref_save_map_remove(map, item);
}

void ref_save_map_destroy(ref_save_map *map) noexcept {
    rb_release_all(&map->root, [](rb_node *n) { wexil_free(RefSaveMapTree::elem(n)); });
}
