// Node id sets: sorted arrays of distinct node ids with a separate count, the
// id index of every references field.
#pragma once

#include "wexil/wexil_refs.h"
