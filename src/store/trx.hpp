// Walk marks. The database keeps one small generation state; every node keeps a
// 16-bit label. A walk's mark is (generation, one bit); a label is (generation,
// the bits of that generation's walks that have visited the node). Labels of an
// older generation are stale, so ending the last walk forgets every visit at
// once, without touching the nodes.
#pragma once

#include <cstdint>

struct WexilDb;

// Held by the database handle, zero when it is created.
struct trx_state {
    uint8_t id;     // current generation
    uint8_t active; // bits of the walks begun in this generation (0..6)
    uint8_t ended;  // bits of those that have ended
};
static_assert(sizeof(trx_state) == 3);

// A walk's mark and a node's label share one 16-bit word, LSB first:
// bits 0-7 the generation, bits 8-15 the walk bits. The node record reaches it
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

inline uint8_t trx_id(trx t) { return static_cast<uint8_t>((t.label & TRX_ID_MASK) >> TRX_ID_SHIFT); }
inline uint8_t trx_bits(trx t) { return static_cast<uint8_t>((t.label & TRX_BITS_MASK) >> TRX_BITS_SHIFT); }
inline trx trx_make(uint8_t id, uint8_t bits) {
    return trx{static_cast<uint16_t>((id << TRX_ID_SHIFT) | (bits << TRX_BITS_SHIFT))};
}

// 0 and a new mark, or -1 when 7 walks have begun in this generation.
int Trx_Begin(WexilDb *db, trx *mark) noexcept;

// 1 on this walk's first visit of the node whose label this is, else 0.
inline int Trx_Visit(const trx *mark, trx *label) {
    if (trx_id(*label) != trx_id(*mark)) {
        *label = *mark;
        return 1;
    }
    if (label->label & mark->label & TRX_BITS_MASK) return 0;
    label->label = static_cast<uint16_t>(label->label | (mark->label & TRX_BITS_MASK));
    return 1;
}

// Ends the walk; when it was the last one of its generation a new generation
// begins and every label is stale.
void Trx_End(WexilDb *db, const trx *mark) noexcept;
