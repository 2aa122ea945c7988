// The expiry queue of a database: entries naming a node by type and id, due
// at a host-given time, in a sorted vector of chain heads (one per distinct
// time; later entries of the same time hang off the head in queueing order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/svector.hpp"

struct WexilDb;

struct WexilExpireEntry {
    int64_t time;
    WexilExpireEntry *next; // next entry of the same time
    WexilDb *db;
    uint32_t node_id;
    uint16_t type;
    // In a chain head: the chain's last entry, so that queueing many entries
    // of one time appends in constant time.
    WexilExpireEntry *chain_last;
};

// Called for a fired or a cancelled entry; must free it.
using wexil_expire_fn = void (*)(WexilExpireEntry *entry);

struct WexilExpire {
    SVector list;
    // Never above the earliest queued time, so a tick that finds it in the
    // future is done after one comparison.
    int64_t next_expire;
    wexil_expire_fn expire_cb;
    wexil_expire_fn cancel_cb;
};

inline constexpr int64_t WEXIL_EXPIRE_NEVER = INT64_MAX;

int compar_expire(const void *a, const void *b) noexcept;

void wexil_expire_init(WexilExpire *expire, wexil_expire_fn expire_cb, wexil_expire_fn cancel_cb) noexcept;
// Hands every queued entry, in time order, to cancel_cb and empties the queue.
void wexil_expire_deinit(WexilExpire *expire) noexcept;
void wexil_expire_insert(WexilExpire *expire, WexilExpireEntry *entry) noexcept;
// Cancels the first entry in time order that match(entry, key) accepts;
// returns whether there was one.
bool wexil_expire_remove(WexilExpire *expire, bool (*match)(const WexilExpireEntry *, const void *),
                         const void *key) noexcept;
// Hands every entry due at or before now, in time order, to expire_cb.
void wexil_expire_tick(WexilExpire *expire, int64_t now) noexcept;
// Queued entries, chains included.
size_t wexil_expire_count(const WexilExpire *expire) noexcept;
