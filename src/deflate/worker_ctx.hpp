// The per-thread codec pair that compressed strings use: a level-3 compressor
// and a decompressor per thread, made at library load for the loading thread
// and by worker_ctx_init for every other one.
#pragma once

#include "deflate/deflate.hpp"

inline constexpr int WEXIL_STRING_COMPRESSION_LEVEL = 3;

// This thread's pair; both null until the thread has been given one.
// constinit tells every user that there is no dynamic initialisation to run,
// so the compiler reads the variables directly; without it each use goes
// through a TLS wrapper with a weak reference to an init function
// (_ZTH10compressor), which would be left undefined in the library's
// dynamic symbol table.
extern thread_local constinit libdeflate_compressor *compressor;
extern thread_local constinit libdeflate_decompressor *decompressor;

// Creates this thread's pair. Precondition: it has none. Aborts when a codec
// cannot be allocated.
void wexil_string_init_tls() noexcept;
// Frees this thread's pair and clears both pointers.
void wexil_string_deinit_tls() noexcept;

// Library load, in this order after the language table: route libdeflate's
// memory through the library's heap and give the loading thread its pair ...
void worker_ctx_load_init() noexcept;
// ... then register the release of that pair to run at process exit (or when
// the library is unloaded).
void worker_ctx_register_exit() noexcept;
