// The scope-exit action behind WEXIL_AUTO_FREE.
#include "mem/auto_free.hpp"

#include "base/common.hpp"

void _wrap_wexil_free(void *pp) noexcept {
    void **slot = static_cast<void **>(pp);
    wexil_free(*slot);
    *slot = nullptr;
}
