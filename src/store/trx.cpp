// Walk marks: the generation state of the database handle.
#include "store/trx.hpp"

#include "base/common.hpp"
#include "store/db.hpp"
#include "store/node.hpp"

namespace {

// With the round bit the generation is 9 bits: 512 generations on, a label
// that nobody touched since would carry the current id and round again and
// its old bits would pass for visits of the new walks. So when the id comes
// round to 0 in round 0 every label goes back to its state at creation (id
// 0, round 0, no bits), which is never a visit. Labels of round 1 need no
// clearing then: none can have been written since the clear before.
// This runs only when no walk is under way.
// Every node record of a type lives in its node pool, so the slabs are read in
// address order rather than the node trees in id order.
void clear_all_labels(WexilDb *db) {
    SVectorIterator it;
    SVector_ForeachBegin(&it, &db->types);
    while (void *word = SVector_Foreach(&it)) {
        mempool *pool = &tagged_type_entry(word)->nodepool;
        const mempool_geometry g = mempool_slab_info(pool);
        ptrdiff_t obj_off = -1; // from a chunk to its object, the same for every chunk of the pool
        for (mempool_slab *slab = pool->slabs; slab; slab = slab->next) {
            if (slab->nr_free == g.nr_total) continue;
            for (size_t i = 0; i < g.nr_total; i++) {
                mempool_chunk *c = mempool_slab_chunk(g, slab, i);
                if (!mempool_chunk_in_use(c)) continue;
                if (obj_off < 0)
                    obj_off = static_cast<char *>(mempool_get_obj(pool, c)) - reinterpret_cast<char *>(c);
                trx *label = &reinterpret_cast<WexilNode *>(reinterpret_cast<char *>(c) + obj_off)->trx_label;
                // The whole pool is read once per 256 generations: leave the
                // lines that need no change clean.
                if (label->label) label->label = 0;
            }
        }
    }
}

} // namespace

int Trx_Begin(WexilDb *db, trx *mark) noexcept {
    trx_state *s = &db->trx_state;
    const unsigned begun = static_cast<unsigned>(__builtin_popcount(s->active));
    if (begun >= TRX_MAX_WALKS) return -1;
    const uint8_t bit = static_cast<uint8_t>(1u << begun);
    s->active = static_cast<uint8_t>(s->active | bit);
    *mark = trx_make(s->id, static_cast<uint8_t>(bit | db->walk.round));
    return 0;
}

void Trx_End(WexilDb *db, const trx *mark) noexcept {
    trx_state *s = &db->trx_state;
    const uint8_t bit = static_cast<uint8_t>(trx_bits(*mark) & TRX_ALL_WALKS);
    wexil_assert(trx_id(*mark) == s->id && (s->active & bit));
    s->ended = static_cast<uint8_t>(s->ended | bit);
    if (s->ended != s->active) return;
    s->id = static_cast<uint8_t>(s->id + 1);
    s->active = 0;
    s->ended = 0;
    if (s->id != 0) return;
    db->walk.round ^= TRX_ROUND;
    if (db->walk.round == 0) clear_all_labels(db);
}
