// Block marks since the last snapshot, and the record of that snapshot.
#include "store/change_marks.hpp"

#include <atomic>

#include "base/common.hpp"
#include "store/db.hpp"
#include "wexil/wexil_db.h"

namespace {

// The bitmap has whole 64-bit words only, so it covers each block of a chunk just when
// WEXIL_BLOCKS_PER_CHUNK is a multiple of 64.
constexpr size_t WORDS_PER_CHUNK = WEXIL_BLOCKS_PER_CHUNK / 64;

// Ids count from 1, so id 1 is the first of block 0. Id 0 is answered with block 0, as node_id - 1
// would wrap to the largest uint32_t.
uint32_t block_of(const WexilTypeBlocks *blocks, uint32_t node_id) {
    return node_id ? wexil_block_quot(blocks, node_id - 1) : 0;
}

// Zero until the first snapshot of the process: until then no stamp is needed.
std::atomic<uint32_t> epoch_now{0};
// Stamps hold the epoch of the last write, not a flag, so nothing has to be reset after a
// snapshot: once the epoch moves on, old stamps are simply smaller.
std::atomic<uint32_t> any_written{0};
std::atomic<uint32_t> type_written[UINT16_MAX + 1];

} // namespace

void wexil_mark_type_written(uint16_t type) noexcept {
    const uint32_t e = epoch_now.load(std::memory_order_relaxed);
    // Testing before storing keeps repeated writes in one epoch from dirtying a cache line that
    // other threads may share.
    if (e && type_written[type].load(std::memory_order_relaxed) != e) type_written[type].store(e, std::memory_order_relaxed);
}

void wexil_mark_any_written() noexcept {
    const uint32_t e = epoch_now.load(std::memory_order_relaxed);
    if (e && any_written.load(std::memory_order_relaxed) != e) any_written.store(e, std::memory_order_relaxed);
}

// fetch_add gives the old value, hence the + 1: the first call returns 1, which also turns
// stamping on.
uint32_t snapshot_epoch_advance() noexcept { return epoch_now.fetch_add(1, std::memory_order_relaxed) + 1; }

// With a snapshot committed at epoch 3, a later write stamps 3 or more and counts as changed,
// while a stamp of 2 came before it and does not.
bool snapshot_type_written_since(uint16_t type, uint32_t epoch) noexcept {
    return type_written[type].load(std::memory_order_relaxed) >= epoch ||
           any_written.load(std::memory_order_relaxed) >= epoch;
}

void change_marks_set_slow(WexilTypeBlocks *blocks, uint32_t node_id) noexcept {
    WexilChangeMarks *m = blocks->marks;
    if (!m || m->all) return;
    const uint32_t i = block_of(blocks, node_id);
    if (i >= blocks->len) return;
    // A reference to the slot, so that a bitmap allocated below lands in the chunk table itself.
    uint64_t *&bits = m->chunks[i / WEXIL_BLOCKS_PER_CHUNK];
    if (!bits) {
        bits = static_cast<uint64_t *>(wexil_calloc(WORDS_PER_CHUNK, sizeof(uint64_t)));
        // Losing a mark would lose data at the next snapshot; losing all of
        // them costs one full snapshot.
        if (!bits) {
            m->all = true;
            return;
        }
        stats_add_block(&blocks->stats, WEXIL_STATS_TYPES, bits);
    }
    const uint32_t b = i % WEXIL_BLOCKS_PER_CHUNK;
    // Block 70 of a chunk is bit 6 of word 1.
    bits[b / 64] |= uint64_t{1} << (b % 64);
}

void wexil_mark_id_changed(WexilDb *db, uint16_t type, uint32_t node_id) noexcept {
    if (__builtin_expect(!db->snapshot, 1)) return;
    if (WexilTypeEntry *te = wexil_get_type_by_index(db, type)) wexil_mark_changed(te, node_id);
}

void wexil_mark_common_changed(WexilDb *db) noexcept {
    if (db->snapshot) db->snapshot->common_changed = true;
}

bool change_marks_test(const WexilTypeBlocks *blocks, uint32_t block_i) noexcept {
    const WexilChangeMarks *m = blocks->marks;
    // Whatever cannot be known counts as changed, including blocks past the table's end, for which
    // change_marks_set_slow records nothing.
    if (!m || m->all || block_i >= blocks->len) return true;
    const uint64_t *bits = m->chunks[block_i / WEXIL_BLOCKS_PER_CHUNK];
    const uint32_t b = block_i % WEXIL_BLOCKS_PER_CHUNK;
    // A chunk without a bitmap had no block marked.
    return bits && (bits[b / 64] >> (b % 64) & 1);
}

int change_marks_start(WexilTypeBlocks *blocks) noexcept {
    if (blocks->marks) {
        change_marks_clear(blocks);
        return 0;
    }
    auto *m = static_cast<WexilChangeMarks *>(wexil_calloc(1, sizeof(WexilChangeMarks)));
    if (!m) return WEXIL_ENOMEM;
    m->chunks = static_cast<uint64_t **>(wexil_calloc(blocks->nr_chunks, sizeof(uint64_t *)));
    if (!m->chunks) {
        wexil_free(m);
        return WEXIL_ENOMEM;
    }
    m->nr_chunks = blocks->nr_chunks;
    // Attached only once both allocations succeeded: after a failure marks stays null, and
    // change_marks_test goes on answering true.
    blocks->marks = m;
    stats_add_block(&blocks->stats, WEXIL_STATS_TYPES, m);
    stats_add_block(&blocks->stats, WEXIL_STATS_TYPES, m->chunks);
    return 0;
}

// Bitmaps are freed rather than zeroed, so a chunk costs memory again only after its next change.
// The chunk table stays for reuse.
void change_marks_clear(WexilTypeBlocks *blocks) noexcept {
    WexilChangeMarks *m = blocks->marks;
    if (!m) return;
    for (uint32_t c = 0; c < m->nr_chunks; c++) {
        stats_sub_block(&blocks->stats, WEXIL_STATS_TYPES, m->chunks[c]);
        wexil_free(m->chunks[c]);
        m->chunks[c] = nullptr;
    }
    m->all = false;
}

void change_marks_free(WexilTypeBlocks *blocks) noexcept {
    if (!blocks || !blocks->marks) return;
    // The bitmaps go first, as they are reached only through the chunk table freed below.
    change_marks_clear(blocks);
    stats_sub_block(&blocks->stats, WEXIL_STATS_TYPES, blocks->marks->chunks);
    stats_sub_block(&blocks->stats, WEXIL_STATS_TYPES, blocks->marks);
    wexil_free(blocks->marks->chunks);
    wexil_free(blocks->marks);
    blocks->marks = nullptr;
}

void snapshot_base_free(WexilSnapshotBase *base) noexcept {
    if (!base) return;
    wexil_free(base->entries);
    wexil_free(base);
}
