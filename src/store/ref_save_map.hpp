// The reference save map: for each two-way reference pair, which side writes
// the data the two sides share into dumps. The first side parsed saves.
#pragma once

#include <cstdint>

#include "util/rbtree.hpp"

struct ref_save_map_item {
    rb_node link;
    int64_t key;
};

struct ref_save_map {
    rb_root root;
};

// Key of the pair (src_type, src_field) <-> (dst_type, dst_field); the same from both sides.
int64_t ref_save_map_key(uint16_t src_type, uint16_t dst_type, uint8_t src_field, uint8_t dst_field) noexcept;

void ref_save_map_init(ref_save_map *map) noexcept;
// 1 when the pair was new and is now stored (*item_out set), 0 when it was already
// present, WEXIL_ENOMEM when no item could be allocated.
int ref_save_map_insert(ref_save_map *map, uint16_t src_type, uint16_t dst_type, uint8_t src_field,
                        uint8_t dst_field, ref_save_map_item **item_out = nullptr) noexcept;
// Unlinks and frees one item (used to undo the inserts of a failed parse).
void ref_save_map_remove(ref_save_map *map, ref_save_map_item *item) noexcept;
bool ref_save_map_contains(const ref_save_map *map, int64_t key) noexcept;
// Unlinks and frees the item of a key, if there is one.
void ref_save_map_remove_key(ref_save_map *map, int64_t key) noexcept;
void ref_save_map_destroy(ref_save_map *map) noexcept;
