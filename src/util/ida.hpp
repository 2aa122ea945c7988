// Id allocator: hands out the lowest free id of 0 to n - 1, over a bitmap in
// which a set bit marks a free id.
#pragma once

struct ida;

// A new allocator with ids 0 to n - 1 free (none for n < 1); null when memory runs out.
ida *ida_init(int n) noexcept;
// The lowest free id, now in use; WEXIL_ENOBUFS when every id is in use.
int ida_alloc(ida *ida) noexcept;
// Makes id free again; ids outside 0 to n - 1 are ignored.
void ida_free(ida *ida, int id) noexcept;
// Releases the allocator; null does nothing.
void ida_destroy(ida *ida) noexcept;
