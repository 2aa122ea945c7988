// The exported questions about field kinds, answered from the kinds table.
#include "store/types.hpp"

#include "wexil/wexil_export.h"

extern "C" WEXIL_EXPORT bool wexil_is_valid_field_type(unsigned type) noexcept { return field_type_valid(type); }

extern "C" WEXIL_EXPORT const char *wexil_str_field_type(unsigned type) noexcept {
    return field_type_valid(type) ? field_kind(type).name : "invalid";
}
