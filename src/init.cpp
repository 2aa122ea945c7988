// Load-time initialisation. The steps run in a fixed order when the library is
// loaded: the version block, then the language table with its fallback locale,
// then the loading thread's codec pair and its release at process exit.
#include "base/version.hpp"
#include "text/lang.hpp"
#include "deflate/worker_ctx.hpp"

namespace {

__attribute__((constructor)) void wexil_library_init() {
    wexil_version_init();
    load_langs();
    worker_ctx_load_init();
    worker_ctx_register_exit();
}

} // namespace
