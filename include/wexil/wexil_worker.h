/*
 * Per-thread codec of libwexil. Compressed strings are compressed, decompressed
 * and compared with a compressor and decompressor that belong to the calling
 * thread. The thread that loaded the library has its pair from the library's
 * initialiser (released at process exit); every other host thread calls
 * worker_ctx_init() once before it touches compressed strings and
 * worker_ctx_deinit() before it ends. Nothing is shared between threads.
 */
#ifndef WEXIL_WORKER_H
#define WEXIL_WORKER_H

#include "wexil_export.h"

WEXIL_BEGIN_DECLS

/*
 * Gives the calling thread its codec pair. Calling it on a thread that already
 * has one (including the loading thread) stops the process; so does failing to
 * allocate the pair.
 */
WEXIL_EXPORT void worker_ctx_init(void) WEXIL_NOEXCEPT;

/* Releases the calling thread's codec pair; does nothing when it has none. */
WEXIL_EXPORT void worker_ctx_deinit(void) WEXIL_NOEXCEPT;

WEXIL_END_DECLS

#endif /* WEXIL_WORKER_H */
