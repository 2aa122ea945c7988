/*
 * Ring-buffer queue of fixed-size elements over storage the caller owns.
 *
 * The queue never allocates and never frees: queue_create() only records the
 * storage, which must outlive the queue and hold at least two elements. One
 * slot always stays empty, so a queue over storage for N elements holds at
 * most N - 1. Elements are copied in and out by their byte size.
 *
 * Results: the int-returning operations give 1 when done and 0 when not
 * possible (queue full or empty).
 *
 * Threads: no synchronisation. A single producer (which alone writes write_i)
 * and a single consumer (which alone writes read_i) may run on two threads
 * only when the host provides the memory ordering between them.
 */
#ifndef WEXIL_QUEUE_H
#define WEXIL_QUEUE_H

#include <stddef.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/*
 * The queue record, kept by the caller (by value). Layout on LP64:
 * buf at 0, elem_size at 8, nr_slots at 16, write_i at 24, read_i at 32;
 * 40 bytes. Empty when write_i == read_i; full when
 * (write_i + 1) % nr_slots == read_i.
 */
typedef struct queue_ring {
    void *buf;        /* start of the caller's storage */
    size_t elem_size; /* bytes per element */
    size_t nr_slots;  /* storage size / elem_size */
    size_t write_i;   /* slot the next push fills */
    size_t read_i;    /* slot the next pop reads */
} queue_ring;

/*
 * An empty queue over buf (buf_size bytes) of elements of elem_size bytes.
 * elem_size > 0 and buf_size / elem_size >= 2, else the process stops.
 */
WEXIL_EXPORT queue_ring queue_create(void *buf, size_t elem_size, size_t buf_size) WEXIL_NOEXCEPT;

/* Copies elem_size bytes from elem into the queue: 1, or 0 when full. */
WEXIL_EXPORT int queue_push(queue_ring *q, const void *elem) WEXIL_NOEXCEPT;

/*
 * The address of the slot the next push fills, for the caller to fill in
 * place, or NULL when full. Nothing is queued until queue_alloc_commit().
 * The address stays valid as long as the storage does.
 */
WEXIL_EXPORT void *queue_alloc_get(queue_ring *q) WEXIL_NOEXCEPT;

/*
 * Publishes the slot handed out by queue_alloc_get(): 1, or 0 (and nothing
 * changes) when the queue is full, so a commit without a successful get can
 * never wrap the queue over unread elements.
 */
WEXIL_EXPORT int queue_alloc_commit(queue_ring *q) WEXIL_NOEXCEPT;

/* Copies the oldest element to dest and removes it: 1, or 0 when empty. */
WEXIL_EXPORT int queue_pop(queue_ring *q, void *dest) WEXIL_NOEXCEPT;

/*
 * *out receives the address of the oldest element without removing it: 1,
 * or 0 when empty (*out untouched). The address stays valid until that
 * element is popped or skipped and its slot refilled.
 */
WEXIL_EXPORT int queue_peek(queue_ring *q, void **out) WEXIL_NOEXCEPT;

/* Drops up to n of the oldest elements; returns how many were dropped. */
WEXIL_EXPORT size_t queue_skip(queue_ring *q, size_t n) WEXIL_NOEXCEPT;

/*
 * Copies the element i places after the oldest one (i = 0 is the oldest) to
 * dest without consuming anything: 1, or 0 when fewer than i + 1 are queued.
 */
WEXIL_EXPORT int seek(const queue_ring *q, size_t i, void *dest) WEXIL_NOEXCEPT;

/* Empties the queue from the writer's side (write_i = read_i). */
WEXIL_EXPORT void queue_clear_from_push_end(queue_ring *q) WEXIL_NOEXCEPT;
/* Empties the queue from the reader's side (read_i = write_i). */
WEXIL_EXPORT void queue_clear_from_pop_end(queue_ring *q) WEXIL_NOEXCEPT;

/* 1 when the queue is empty (full), else 0. */
WEXIL_EXPORT int queue_isempty(const queue_ring *q) WEXIL_NOEXCEPT;
WEXIL_EXPORT int queue_isfull(const queue_ring *q) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_QUEUE_H */
