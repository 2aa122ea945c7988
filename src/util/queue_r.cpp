// Ring-buffer queue over caller storage: index arithmetic and element copies.
// Nothing here allocates; the record is the whole state.
#include <cstddef>

#include "base/common.hpp"
#include "wexil/wexil_queue.h"

// Keeps a FIFO of fixed-size elements in a caller's buffer, with write_i naming the next slot to
// fill and read_i the oldest unread one. Equal indices mean empty, so one slot stays unused to
// tell a full ring from an empty one. Elements go in by queue_push, or in place by queue_alloc_get
// and then queue_alloc_commit; they leave by queue_pop, or by queue_peek and then queue_skip.
// There is no locking or atomic access here.
static_assert(sizeof(void *) == 8, "record layouts below are pinned for LP64");
static_assert(sizeof(queue_ring) == 40);
static_assert(offsetof(queue_ring, buf) == 0);
static_assert(offsetof(queue_ring, elem_size) == 8);
static_assert(offsetof(queue_ring, nr_slots) == 16);
static_assert(offsetof(queue_ring, write_i) == 24);
static_assert(offsetof(queue_ring, read_i) == 32);

namespace {

inline size_t advance(const queue_ring *q, size_t i) { return i + 1 == q->nr_slots ? 0 : i + 1; }

inline unsigned char *slot(const queue_ring *q, size_t i) {
    return static_cast<unsigned char *>(q->buf) + i * q->elem_size;
}

// When write_i has wrapped behind read_i, the two stretches are added: 8 slots, read_i 6 and
// write_i 1 give 8 - 6 + 1 = 3.
inline size_t queued(const queue_ring *q) {
    return q->write_i >= q->read_i ? q->write_i - q->read_i : q->nr_slots - q->read_i + q->write_i;
}

inline bool is_full(const queue_ring *q) { return advance(q, q->write_i) == q->read_i; }

} // namespace

// Bytes past the last whole element go unused: 100 bytes of 24-byte elements make 4 slots, which
// hold at most 3 elements.
extern "C" WEXIL_EXPORT queue_ring queue_create(void *buf, size_t elem_size, size_t buf_size) noexcept {
    wexil_assert(buf != nullptr && elem_size > 0 && buf_size / elem_size >= 2);
    queue_ring q;
    q.buf = buf;
    q.elem_size = elem_size;
    q.nr_slots = buf_size / elem_size;
    q.write_i = 0;
    q.read_i = 0;
    return q;
}

extern "C" WEXIL_EXPORT int queue_push(queue_ring *q, const void *elem) noexcept {
    if (is_full(q)) return 0;
    memcpy(slot(q, q->write_i), elem, q->elem_size);
    q->write_i = advance(q, q->write_i);
    return 1;
}

// The slot stays outside the queue until queue_alloc_commit, so a second call before that returns
// the same slot.
extern "C" WEXIL_EXPORT void *queue_alloc_get(queue_ring *q) noexcept {
    if (is_full(q)) return nullptr;
    return slot(q, q->write_i);
}

extern "C" WEXIL_EXPORT int queue_alloc_commit(queue_ring *q) noexcept {
    // Advancing a full queue would make write_i meet read_i and turn every
    // unread element into free space.
    if (is_full(q)) return 0;
    q->write_i = advance(q, q->write_i);
    return 1;
}

extern "C" WEXIL_EXPORT int queue_pop(queue_ring *q, void *dest) noexcept {
    if (q->write_i == q->read_i) return 0;
    memcpy(dest, slot(q, q->read_i), q->elem_size);
    q->read_i = advance(q, q->read_i);
    return 1;
}

// The pointer leads into the ring itself, and once the element is consumed a later push may
// overwrite it.
extern "C" WEXIL_EXPORT int queue_peek(queue_ring *q, void **out) noexcept {
    if (q->write_i == q->read_i) return 0;
    *out = slot(q, q->read_i);
    return 1;
}

extern "C" WEXIL_EXPORT size_t queue_skip(queue_ring *q, size_t n) noexcept {
    size_t k = wexil_min(n, queued(q));
    size_t r = q->read_i + k; // k < nr_slots, so one wrap at most
    q->read_i = r >= q->nr_slots ? r - q->nr_slots : r;
    return k;
}

// Copies the i-th unread element, 0 being the oldest, without consuming it.
extern "C" WEXIL_EXPORT int seek(const queue_ring *q, size_t i, void *dest) noexcept {
    if (i >= queued(q)) return 0;
    size_t s = q->read_i + i;
    if (s >= q->nr_slots) s -= q->nr_slots;
    memcpy(dest, slot(q, s), q->elem_size);
    return 1;
}

// Drops all unread elements by moving write_i alone, whereas queue_clear_from_pop_end moves only
// read_i.
extern "C" WEXIL_EXPORT void queue_clear_from_push_end(queue_ring *q) noexcept { q->write_i = q->read_i; }

extern "C" WEXIL_EXPORT void queue_clear_from_pop_end(queue_ring *q) noexcept { q->read_i = q->write_i; }

extern "C" WEXIL_EXPORT int queue_isempty(const queue_ring *q) noexcept { return q->write_i == q->read_i; }

extern "C" WEXIL_EXPORT int queue_isfull(const queue_ring *q) noexcept { return is_full(q); }
