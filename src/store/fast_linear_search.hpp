// Four-probe linear searches over unsorted arrays of ids, nodes and references.
#pragma once

#include "wexil/wexil_refs.h"
