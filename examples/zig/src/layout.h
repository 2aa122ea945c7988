/*
 * Record layouts as the C compiler lays them out, for the Zig host to compare
 * with its own view of the same records.
 */
#ifndef HOST_LAYOUT_H
#define HOST_LAYOUT_H

#include <stddef.h>

/*
 * One row per record (member NULL: size and alignment of the record) and one
 * per member (offset and size of the member).
 */
struct host_layout {
    const char *record;
    const char *member;
    size_t offset_or_align;
    size_t size;
};

/* The rows, *count receiving their number. */
const struct host_layout *host_layout_rows(size_t *count);

#endif /* HOST_LAYOUT_H */
