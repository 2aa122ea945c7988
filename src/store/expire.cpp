// The expiry queue and the exported expiry calls of a database. The queue
// knows nothing of nodes: the database's callbacks decide what a fired or a
// cancelled entry does.
#include "store/expire.hpp"

#include "base/common.hpp"
#include "store/change_marks.hpp"
#include "store/db.hpp"
#include "wexil/wexil_expire.h"

// Only the time counts, so two entries due at the same time compare equal; wexil_expire_insert
// relies on that to find the chain an entry belongs to.
int compar_expire(const void *a, const void *b) noexcept {
    int64_t ta = (*static_cast<WexilExpireEntry *const *>(a))->time;
    int64_t tb = (*static_cast<WexilExpireEntry *const *>(b))->time;
    return three_way(ta, tb);
}

namespace {

struct NodeKey {
    uint32_t node_id;
    uint16_t type;
};

bool node_expire_cmp(const WexilExpireEntry *e, const void *key) {
    const auto *k = static_cast<const NodeKey *>(key);
    return e->type == k->type && e->node_id == k->node_id;
}

void hand_chain(WexilExpireEntry *e, wexil_expire_fn fn) {
    while (e) {
        // Read before the call, because fn frees the entry.
        WexilExpireEntry *next = e->next;
        fn(e);
        e = next;
    }
}

} // namespace

void wexil_expire_init(WexilExpire *expire, wexil_expire_fn expire_cb, wexil_expire_fn cancel_cb) noexcept {
    SVector_Init(&expire->list, 0, compar_expire);
    expire->next_expire = WEXIL_EXPIRE_NEVER;
    expire->expire_cb = expire_cb;
    expire->cancel_cb = cancel_cb;
}

void wexil_expire_deinit(WexilExpire *expire) noexcept {
    while (auto *head = static_cast<WexilExpireEntry *>(SVector_Shift(&expire->list)))
        hand_chain(head, expire->cancel_cb);
    SVector_Destroy(&expire->list);
    expire->next_expire = WEXIL_EXPIRE_NEVER;
}

void wexil_expire_insert(WexilExpire *expire, WexilExpireEntry *entry) noexcept {
    entry->next = nullptr;
    entry->chain_last = entry;
    // A non-null result is the head already listed for this time, and the new entry was not
    // inserted. With A, B and C all due at 50, only A is in the list: B becomes A's next, C
    // becomes B's, and A's chain_last moves from A to B to C. Followers keep a null chain_last.
    if (auto *head = static_cast<WexilExpireEntry *>(SVector_InsertFast(&expire->list, entry))) {
        head->chain_last->next = entry;
        head->chain_last = entry;
        entry->chain_last = nullptr;
    }
    if (entry->time < expire->next_expire) expire->next_expire = entry->time;
}

bool wexil_expire_remove(WexilExpire *expire, bool (*match)(const WexilExpireEntry *, const void *),
                         const void *key) noexcept {
    SVectorIterator it;
    SVector_ForeachBegin(&it, &expire->list);
    while (auto *head = static_cast<WexilExpireEntry *>(SVector_Foreach(&it))) {
        if (match(head, key)) {
            // The iterator is not used again after the list changes.
            SVector_Remove(&expire->list, head);
            // The second entry takes over as head, so it needs the chain's last entry, which only
            // the old head knew. The old head has to be out of the list first, or the insert would
            // find its equal time and leave the second entry out. next_expire is not raised here;
            // the next tick that reaches it does that.
            if (WexilExpireEntry *second = head->next) {
                second->chain_last = head->chain_last;
                SVector_InsertFast(&expire->list, second);
            }
            expire->cancel_cb(head);
            return true;
        }
        for (WexilExpireEntry *prev = head, *e = head->next; e; prev = e, e = e->next) {
            if (match(e, key)) {
                prev->next = e->next;
                // Without this step back, the next insert at this time would write through the
                // freed entry.
                if (head->chain_last == e) head->chain_last = prev;
                expire->cancel_cb(e);
                return true;
            }
        }
    }
    return false;
}

void wexil_expire_tick(WexilExpire *expire, int64_t now) noexcept {
    if (expire->next_expire > now) return;
    WexilExpireEntry *head;
    // A callback may queue new entries (dependent nodes losing their last
    // reference); the chain being fired is out of the list by then.
    while ((head = static_cast<WexilExpireEntry *>(SVector_Peek(&expire->list))) && head->time <= now) {
        // Taken out before the callbacks free it, so an entry they queue for the same time starts
        // a new chain, which this loop then fires too.
        SVector_Shift(&expire->list);
        hand_chain(head, expire->expire_cb);
    }
    // Raised to the earliest time left, so the next ticks before it cost one comparison.
    expire->next_expire = head ? head->time : WEXIL_EXPIRE_NEVER;
}

size_t wexil_expire_count(const WexilExpire *expire) noexcept {
    size_t n = 0;
    SVectorIterator it;
    SVector_ForeachBegin(&it, &expire->list);
    while (auto *head = static_cast<WexilExpireEntry *>(SVector_Foreach(&it)))
        for (WexilExpireEntry *e = head; e; e = e->next) n++;
    return n;
}

// The node is not looked up here, and a second call for the same node queues a second entry.
extern "C" WEXIL_EXPORT int wexil_expire_node(WexilDb *db, uint16_t type, uint32_t node_id, int64_t time) noexcept {
    auto *e = static_cast<WexilExpireEntry *>(wexil_calloc(1, sizeof(WexilExpireEntry)));
    if (!e) return WEXIL_ENOMEM;
    e->time = time;
    e->db = db;
    e->node_id = node_id;
    e->type = type;
    wexil_expire_insert(&db->expire, e);
    wexil_mark_common_changed(db);
    return 0;
}

// Cancels one entry per call: a node queued for 10 and 20 still expires at 20 after one cancel.
extern "C" WEXIL_EXPORT void wexil_expire_node_cancel(WexilDb *db, uint16_t type, uint32_t node_id) noexcept {
    NodeKey key{node_id, type};
    wexil_mark_common_changed(db);
    wexil_expire_remove(&db->expire, node_expire_cmp, &key);
}

extern "C" WEXIL_EXPORT void wexil_db_expire_tick(WexilDb *db, int64_t now) noexcept {
    // Tested before the tick, which rewrites next_expire. After a cancel the bound may be too low,
    // so this can mark a change although nothing fires.
    if (now >= db->expire.next_expire) wexil_mark_common_changed(db);
    wexil_expire_tick(&db->expire, now);
}
