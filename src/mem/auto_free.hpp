// Scope-exit frees: a pointer variable declared with WEXIL_AUTO_FREE has what
// it points to released with wexil_free() when it goes out of scope.
#pragma once

// Takes the address of a pointer variable (any object pointer type) and frees
// the block it holds; a null pointer is fine. The variable is set to null.
void _wrap_wexil_free(void *pp) noexcept;

#define WEXIL_AUTO_FREE __attribute__((cleanup(_wrap_wexil_free)))
