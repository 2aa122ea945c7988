// Walk marks. The database keeps one small generation state; every node keeps a
// 16-bit label. A walk's mark is (generation, one bit); a label is (generation,
// the bits of that generation's walks that have visited the node). Labels of an
// older generation are stale, so ending the last walk forgets every visit at
// once, without touching the nodes.
#pragma once

#include <cstddef>
#include <cstdint>

struct WexilDb;

// Held by the database handle, zero when it is created.
struct trx_state {
    uint8_t id;     // current generation
    uint8_t active; // bits of the walks begun in this generation (0..6)
    uint8_t ended;  // bits of those that have ended
};
static_assert(sizeof(trx_state) == 3);

// The rest of the walks' state in the database handle, zero when it is
// created: the round of generations (below) and the queue buffer that the
// walks hand on to each other (traverse.cpp). The outermost walk takes the
// buffer; walks nested inside it keep their own.
struct walk_state {
    void *queue_buf;      // null until a walk outgrew its first places
    size_t queue_cap;     // places in queue_buf
    uint32_t small_walks; // walks in a row that used less than a quarter of it
    bool queue_busy;      // a walk holds queue_buf
    uint8_t round;        // TRX_ROUND or 0: which half of 512 generations runs
};
// Frees the queue buffer; for the database's teardown.
void walk_state_release(walk_state *w) noexcept;

// A walk's mark and a node's label share one 16-bit word, LSB first:
// bits 0-7 the generation, bits 8-14 the walk bits, bit 15 the round.
//
// Seven walks leave the top walk bit free. It tells the rounds of 256
// generations apart, so that a label is current only when both its
// generation and its round are: the generation then is 9 bits wide, and a
// label only passes for current again 512 generations after it was
// written. Every label is cleared once per 512 generations instead of once
// per 256, at half the cost. The node record reaches it
// through a plain word so that creating a node can zero it in one store.
struct trx {
    uint16_t label;
};
static_assert(sizeof(trx) == 2);

inline constexpr unsigned TRX_ID_SHIFT = 0;
inline constexpr uint16_t TRX_ID_MASK = 0x00ff;
inline constexpr unsigned TRX_BITS_SHIFT = 8;
inline constexpr uint16_t TRX_BITS_MASK = 0xff00;
// Walks that may be under way in one generation, one bit each.
inline constexpr unsigned TRX_MAX_WALKS = 7;
inline constexpr uint8_t TRX_ALL_WALKS = (1u << TRX_MAX_WALKS) - 1;
// The round bit in the bits byte, and in the whole word.
inline constexpr uint8_t TRX_ROUND = 0x80;
inline constexpr uint16_t TRX_ROUND_MASK = TRX_ROUND << TRX_BITS_SHIFT;
inline constexpr uint16_t TRX_WALKS_MASK = TRX_ALL_WALKS << TRX_BITS_SHIFT;
// What must match for a label to be current: generation and round.
inline constexpr uint16_t TRX_GEN_MASK = TRX_ID_MASK | TRX_ROUND_MASK;

inline uint8_t trx_id(trx t) { return static_cast<uint8_t>((t.label & TRX_ID_MASK) >> TRX_ID_SHIFT); }
inline uint8_t trx_bits(trx t) { return static_cast<uint8_t>((t.label & TRX_BITS_MASK) >> TRX_BITS_SHIFT); }
inline trx trx_make(uint8_t id, uint8_t bits) {
    return trx{static_cast<uint16_t>((id << TRX_ID_SHIFT) | (bits << TRX_BITS_SHIFT))};
}

// 0 and a new mark, or -1 when 7 walks have begun in this generation.
int Trx_Begin(WexilDb *db, trx *mark) noexcept;

// 1 on this walk's first visit of the node whose label this is, else 0.
inline int Trx_Visit(const trx *mark, trx *label) {
    if ((label->label ^ mark->label) & TRX_GEN_MASK) {
        *label = *mark;
        return 1;
    }
    if (label->label & mark->label & TRX_WALKS_MASK) return 0;
    label->label = static_cast<uint16_t>(label->label | (mark->label & TRX_WALKS_MASK));
    return 1;
}

// Ends the walk; when it was the last one of its generation a new generation
// begins and every label is stale.
void Trx_End(WexilDb *db, const trx *mark) noexcept;
