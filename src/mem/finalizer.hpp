// Finalizer: a caller-owned list of (pointer, destructor) pairs run together
// later, newest first. List items are recycled through a per-thread spare
// list, so steady use allocates nothing and needs no locks.
#pragma once

#include <cstddef>

using finalizer_dtor = void (*)(void *p);

struct finalizer_item {
    void *p;
    finalizer_dtor dtor;
    finalizer_item *next;
};

struct finalizer {
    finalizer_item *head;
};

void finalizer_init(finalizer *fin) noexcept;
// Registers dtor(p) to run with the finalizer. Running out of memory for an
// item is fatal: the caller has no way to release p otherwise.
void finalizer_add(finalizer *fin, void *p, finalizer_dtor dtor) noexcept;
// Drops the most recently added item for p without calling its destructor;
// nothing when p is not registered.
void finalizer_forget(finalizer *fin, void *p) noexcept;
// Calls every destructor, newest first, and leaves the finalizer empty. A
// destructor may add new items to the same finalizer; they run too.
void finalizer_run(finalizer *fin) noexcept;
// finalizer_run for __attribute__((cleanup)) on a finalizer variable.
void _wrap_finalizer_run(finalizer *fin) noexcept;

// Items on this thread's spare list (for tests of the recycling).
size_t finalizer_spare_count() noexcept;

// A finalizer variable that runs when it goes out of scope.
#define WEXIL_AUTO_FINALIZER(name) \
    __attribute__((cleanup(_wrap_finalizer_run))) finalizer name = {nullptr}
