// Node id sets: bisection, insertion and removal on a sorted id array whose
// allocation grows only when the allocator's usable size is exhausted.
#include "util/node_id_set.hpp"

#include "base/common.hpp"

namespace {

// First position whose id is not below id, over [0, n).
size_t lower_bound(const uint32_t *ids, size_t n, uint32_t id) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ids[mid] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

} // namespace

extern "C" WEXIL_EXPORT ptrdiff_t node_id_set_bsearch(const uint32_t *ids, size_t n, uint32_t id) noexcept {
    if (n == 0) return -1;
    // Both ends first: ids are mostly added in ascending order, so lookups of
    // the newest or oldest are the common case.
    if (ids[0] >= id) return ids[0] == id ? 0 : -1;
    if (ids[n - 1] <= id) return ids[n - 1] == id ? static_cast<ptrdiff_t>(n - 1) : -1;
    size_t lo = 1, hi = n - 2;
    while (lo <= hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ids[mid] == id) return static_cast<ptrdiff_t>(mid);
        if (ids[mid] < id)
            lo = mid + 1;
        else
            hi = mid - 1; // mid >= 1 here: ids[0] < id
    }
    return -1;
}

extern "C" WEXIL_EXPORT int node_id_set_add(uint32_t **ids, size_t *n, uint32_t id) noexcept {
    size_t count = *n;
    uint32_t *a = *ids;
    size_t pos = 0;
    if (count && a[count - 1] < id) {
        pos = count; // ascending additions, the bulk-load case, skip the bisection
    } else if (count) {
        pos = lower_bound(a, count, id);
        if (pos < count && a[pos] == id) return 0;
    }
    // An empty set may still hold an allocation (a preallocated index): it is
    // reused rather than replaced.
    size_t need = (count + 1) * sizeof(uint32_t);
    if (!a || wexil_sallocx(a, 0) < need) {
        auto *na = static_cast<uint32_t *>(wexil_realloc(a, need));
        if (!na) return WEXIL_ENOMEM;
        a = na;
        *ids = a;
    }
    memmove(a + pos + 1, a + pos, (count - pos) * sizeof(uint32_t));
    a[pos] = id;
    *n = count + 1;
    return 1;
}

extern "C" WEXIL_EXPORT int node_id_set_remove(uint32_t **ids, size_t *n, uint32_t id) noexcept {
    size_t count = *n;
    if (count == 0) return 0;
    ptrdiff_t pos = node_id_set_bsearch(*ids, count, id);
    if (pos < 0) return 0;
    if (count == 1) {
        wexil_free(*ids);
        *ids = nullptr;
    } else {
        uint32_t *a = *ids;
        memmove(a + pos, a + pos + 1, (count - static_cast<size_t>(pos) - 1) * sizeof(uint32_t));
    }
    *n = count - 1;
    return 1;
}
