// Four-probe linear searches: each pass looks at both ends and at both sides
// of the middle, so that keys near the ends or the middle are found in a few
// passes; the first probe that matches wins.
#include "store/fast_linear_search.hpp"

#include "base/common.hpp"
#include "store/node.hpp"

namespace {

template <typename T, typename Eq>
ptrdiff_t four_probe(const T *a, size_t n, Eq eq) {
    if (n == 0) return -1;
    // mid and 2 * mid cover the array: 2 * mid is n - 1 or n - 2.
    size_t mid = (n & 1) ? n / 2 : n / 2 - 1;
    for (size_t i = 0; i <= mid; i++) {
        if (eq(a[i])) return static_cast<ptrdiff_t>(i);
        if (eq(a[n - 1 - i])) return static_cast<ptrdiff_t>(n - 1 - i);
        if (eq(a[mid - i])) return static_cast<ptrdiff_t>(mid - i);
        if (eq(a[mid + i])) return static_cast<ptrdiff_t>(mid + i);
    }
    return -1;
}

} // namespace

extern "C" WEXIL_EXPORT ptrdiff_t fast_linear_search_uint32(const uint32_t *a, size_t n, uint32_t v) noexcept {
    return four_probe(a, n, [v](uint32_t x) { return x == v; });
}

extern "C" WEXIL_EXPORT ptrdiff_t fast_linear_search_node_id(const uint32_t *ids, size_t n, uint32_t id) noexcept {
    return fast_linear_search_uint32(ids, n, id);
}

extern "C" WEXIL_EXPORT ptrdiff_t fast_linear_search_node(WexilNode *const *nodes, size_t n,
                                                          const WexilNode *key) noexcept {
    uint32_t id = key->node_id;
    return four_probe(nodes, n, [id](const WexilNode *x) { return x->node_id == id; });
}

extern "C" WEXIL_EXPORT ptrdiff_t fast_linear_search_references(const WexilNodeReference *refs, size_t n,
                                                                const WexilNode *dst) noexcept {
    return four_probe(refs, n, [dst](const WexilNodeReference &r) { return r.dst == dst; });
}
