/*
 * Popular-top list: a bounded set of opaque pointers with float scores.
 *
 * New pointers are admitted only at or above the cut limit. When the list is
 * full, poptop_maintenance() sorts it and lifts the cut limit to the median
 * score; the host then calls poptop_maintenance_drop() until it returns NULL,
 * releasing each returned pointer itself. The list never dereferences or
 * frees the pointers it stores. A flat array scanned linearly: for small
 * sizes. Not synchronised.
 */
#ifndef WEXIL_POPTOP_H
#define WEXIL_POPTOP_H

#include <stdint.h>

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/* One entry; p == NULL marks a free entry. Layout on LP64: score at 0, p at 8; 16 bytes. */
typedef struct poptop_list_el {
    float score;
    void *p;
} poptop_list_el;

/*
 * The list record, kept by the caller. Layout on LP64: max_size at 0,
 * current_size at 4, cut_limit at 8, list at 16; 24 bytes.
 */
typedef struct poptop {
    uint32_t max_size;     /* number of entries */
    uint32_t current_size; /* entries in use */
    float cut_limit;       /* lowest score admitted for a new entry */
    poptop_list_el *list;  /* max_size entries, owned by the list */
} poptop;

/*
 * Allocates max_size zero-filled entries and sets the cut limit: 0 on
 * success, 1 when the allocation failed (pt is then empty with max_size 0).
 * Release with poptop_deinit().
 */
WEXIL_EXPORT int poptop_init(poptop *pt, uint32_t max_size, float cut_limit) WEXIL_NOEXCEPT;

/* Frees the entries (not the pointers in them) and zeroes the record. */
WEXIL_EXPORT void poptop_deinit(poptop *pt) WEXIL_NOEXCEPT;

/*
 * If p is already in the list, sets its score (whatever the cut limit).
 * Otherwise adds (score, p) in the first free entry when there is one and
 * score >= cut_limit (an unordered comparison refuses). A NULL p is ignored.
 */
WEXIL_EXPORT void poptop_maybe_add(poptop *pt, void *p, float score) WEXIL_NOEXCEPT;

/* Frees the entry holding p, if any (its score stays). A NULL p matches nothing. */
WEXIL_EXPORT void poptop_remove(poptop *pt, void *p) WEXIL_NOEXCEPT;

/*
 * When the list is full: sorts it ascending by score (scores less than 0.5
 * apart compare equal, so their order is unspecified), sets the cut limit to
 * the median score and returns 1. Otherwise changes nothing and returns 0.
 */
WEXIL_EXPORT int poptop_maintenance(poptop *pt) WEXIL_NOEXCEPT;

/*
 * Frees the first entry whose score is below the cut limit and returns its
 * pointer (now owned by the caller again); NULL when there is none.
 */
WEXIL_EXPORT void *poptop_maintenance_drop(poptop *pt) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_POPTOP_H */
