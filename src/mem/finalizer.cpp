// Finalizer lists and the per-thread pool of spare list items.
#include "mem/finalizer.hpp"

#include "base/common.hpp"

namespace {

// Spare items of this thread. They are reused for the thread's lifetime and
// released when the thread ends, so short-lived host threads leak nothing.
struct SpareItems {
    finalizer_item *head = nullptr;
    size_t count = 0;

    ~SpareItems() {
        while (head) {
            finalizer_item *it = head;
            head = it->next;
            wexil_free(it);
        }
        count = 0;
    }
};

thread_local SpareItems free_list;

finalizer_item *take_item() {
    finalizer_item *it = free_list.head;
    if (it) {
        free_list.head = it->next;
        free_list.count--;
        return it;
    }
    it = static_cast<finalizer_item *>(wexil_malloc(sizeof(*it)));
    if (!it) DB_PANIC("out of memory for a finalizer item");
    return it;
}

void put_item(finalizer_item *it) {
    it->p = nullptr;
    it->dtor = nullptr;
    it->next = free_list.head;
    free_list.head = it;
    free_list.count++;
}

} // namespace

void finalizer_init(finalizer *fin) noexcept { fin->head = nullptr; }

void finalizer_add(finalizer *fin, void *p, finalizer_dtor dtor) noexcept {
    wexil_assert(dtor);
    finalizer_item *it = take_item();
    it->p = p;
    it->dtor = dtor;
    it->next = fin->head;
    fin->head = it;
}

void finalizer_forget(finalizer *fin, void *p) noexcept {
    for (finalizer_item **link = &fin->head; *link; link = &(*link)->next) {
        finalizer_item *it = *link;
        if (it->p == p) {
            *link = it->next;
            put_item(it);
            return;
        }
    }
}

void finalizer_run(finalizer *fin) noexcept {
    // Unlink before calling, so a destructor that adds to this finalizer
    // pushes onto a consistent list.
    while (finalizer_item *it = fin->head) {
        fin->head = it->next;
        void *p = it->p;
        finalizer_dtor dtor = it->dtor;
        put_item(it);
        dtor(p);
    }
}

void _wrap_finalizer_run(finalizer *fin) noexcept { finalizer_run(fin); }

size_t finalizer_spare_count() noexcept { return free_list.count; }
