// Internal view of the popular-top list: the entry order used by maintenance.
#pragma once

#include "wexil/wexil_poptop.h"

// Free entries after used ones; used entries by their score difference rounded
// to the nearest integer (halves away from zero), so scores less than 0.5
// apart compare equal.
int poptop_list_el_compare(const poptop_list_el *a, const poptop_list_el *b) noexcept;
