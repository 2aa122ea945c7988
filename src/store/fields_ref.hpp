// The points where the field container hands reference and references fields
// (two-way, with inverse fields and edge metadata) to the reference module,
// and what the reference and edge-metadata modules share.
#pragma once

#include <cstddef>

#include "store/fields.hpp"
#include "wexil/wexil_refs.h"

// The set dispatch for fs->type REFERENCE or REFERENCES. value is the
// destination WexilNode (for REFERENCE len >= 8 is already checked); fields is
// the container the caller named, but references always act on node->fields.
// The field may have no storage yet. Returns 0 or a negative code.
int wexil_fields_set_ref_dispatch(WexilDb *db, WexilNode *node, const WexilFieldSchema *fs, WexilFields *fields,
                                  const void *value, size_t len) noexcept;

// Empties a REFERENCE or REFERENCES field that has storage: every reference
// and its inverse go, the arrays are freed and the storage is zeroed; the
// entry stays in use. A non-zero result stops wexil_fields_destroy.
int wexil_fields_del_ref_field(WexilDb *db, WexilNode *node, WexilFields *fields,
                               const WexilFieldSchema *fs) noexcept;

// Lets go of one slot's hold on its metadata container: the first of the two
// holders only clears the shared mark, the second deletes the values and frees
// the container. ref->meta is null afterwards.
void reference_meta_destroy(WexilDb *db, EdgeFieldConstraint *efc, WexilNodeReference *ref) noexcept;
