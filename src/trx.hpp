// Walk marks: the traversal state kept in the database handle.
#pragma once

#include <cstdint>

struct trx_state {
    uint8_t state[3];
};
