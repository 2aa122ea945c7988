// Popular-top list: a flat array of (score, pointer) entries with a cut limit
// that moves to the median when the list fills up.
#include <cmath>
#include <cstddef>

#include "base/common.hpp"
#include "util/poptop.hpp"
#include "wexil/wexil_poptop.h"

static_assert(sizeof(poptop_list_el) == 16);
static_assert(offsetof(poptop_list_el, score) == 0);
static_assert(offsetof(poptop_list_el, p) == 8);
static_assert(sizeof(poptop) == 24);
static_assert(offsetof(poptop, max_size) == 0);
static_assert(offsetof(poptop, current_size) == 4);
static_assert(offsetof(poptop, cut_limit) == 8);
static_assert(offsetof(poptop, list) == 16);

int poptop_list_el_compare(const poptop_list_el *a, const poptop_list_el *b) noexcept {
    if (a->p == nullptr || b->p == nullptr) return (a->p == nullptr) - (b->p == nullptr);
    // The difference is rounded in double so that no score pair can overflow
    // an integer; a NaN difference compares equal.
    double d = std::round(static_cast<double>(a->score) - static_cast<double>(b->score));
    return (d > 0) - (d < 0);
}

namespace {

// Heapsort: the comparator treats scores closer than 0.5 as equal, which is
// not transitive, and a sort that trusts transitivity may run off the array.
// Every index here stays below n whatever the comparator answers.
void sift_down(poptop_list_el *v, size_t root, size_t n) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && poptop_list_el_compare(&v[child], &v[child + 1]) < 0) child++;
        if (poptop_list_el_compare(&v[root], &v[child]) >= 0) return;
        poptop_list_el t = v[root];
        v[root] = v[child];
        v[child] = t;
        root = child;
    }
}

void sort_entries(poptop_list_el *v, size_t n) {
    for (size_t i = n / 2; i-- > 0;) sift_down(v, i, n);
    for (size_t end = n; end > 1; end--) {
        poptop_list_el t = v[0];
        v[0] = v[end - 1];
        v[end - 1] = t;
        sift_down(v, 0, end - 1);
    }
}

} // namespace

extern "C" WEXIL_EXPORT int poptop_init(poptop *pt, uint32_t max_size, float cut_limit) noexcept {
    pt->list = static_cast<poptop_list_el *>(wexil_calloc(max_size ? max_size : 1, sizeof(poptop_list_el)));
    if (pt->list == nullptr) {
        pt->max_size = 0;
        pt->current_size = 0;
        pt->cut_limit = 0;
        return 1;
    }
    pt->max_size = max_size;
    pt->current_size = 0;
    pt->cut_limit = cut_limit;
    return 0;
}

extern "C" WEXIL_EXPORT void poptop_deinit(poptop *pt) noexcept {
    wexil_free(pt->list);
    pt->list = nullptr;
    pt->max_size = 0;
    pt->current_size = 0;
    pt->cut_limit = 0;
}

extern "C" WEXIL_EXPORT void poptop_maybe_add(poptop *pt, void *p, float score) noexcept {
    // NULL is the free-entry mark: storing it would count an entry that stays free.
    if (p == nullptr) return;
    poptop_list_el *free_el = nullptr;
    for (uint32_t i = 0; i < pt->max_size; i++) {
        poptop_list_el *el = &pt->list[i];
        if (el->p == p) {
            el->score = score;
            return;
        }
        if (el->p == nullptr && free_el == nullptr) free_el = el;
    }
    if (free_el == nullptr) return;
    if (!(score >= pt->cut_limit)) return;
    free_el->score = score;
    free_el->p = p;
    pt->current_size++;
}

extern "C" WEXIL_EXPORT void poptop_remove(poptop *pt, void *p) noexcept {
    if (p == nullptr) return;
    for (uint32_t i = 0; i < pt->max_size; i++) {
        if (pt->list[i].p == p) {
            pt->list[i].p = nullptr;
            pt->current_size--;
            return;
        }
    }
}

extern "C" WEXIL_EXPORT int poptop_maintenance(poptop *pt) noexcept {
    if (pt->max_size == 0 || pt->current_size != pt->max_size) return 0;
    size_t n = pt->current_size;
    sort_entries(pt->list, n);
    double median = n % 2 ? pt->list[n / 2].score
                          : (static_cast<double>(pt->list[n / 2 - 1].score) + pt->list[n / 2].score) / 2;
    pt->cut_limit = static_cast<float>(median);
    return 1;
}

extern "C" WEXIL_EXPORT void *poptop_maintenance_drop(poptop *pt) noexcept {
    for (uint32_t i = 0; i < pt->max_size; i++) {
        poptop_list_el *el = &pt->list[i];
        if (el->p != nullptr && el->score < pt->cut_limit) {
            void *p = el->p;
            el->p = nullptr;
            pt->current_size--;
            return p;
        }
    }
    return nullptr;
}
