// History logs (doc/history_format.md): the header, and every record read
// in order along its CRC chain.
#pragma once

#include <cstdint>
#include <vector>

#include "reader.hpp"
#include "util.hpp"

namespace wexil_tool {

struct HistoryHeader {
    uint32_t version, reserved, bsize, crc;
    bool crc_ok;
};

HistoryHeader read_history_header(const InFile &f);

struct HistoryFilter {
    bool from_set = false, to_set = false, node_set = false;
    int64_t from = 0, to = 0;
    uint32_t node = 0;
};

struct HistoryScan {
    uint64_t records = 0, shown = 0, bad_crc = 0, restarts = 0, tail = 0;
    int64_t first_time = 0, last_time = 0;
    uint64_t out_of_order = 0;
};

// Reads every record, following the CRC chain; reports the ones the filter
// keeps when mode is not Quiet.
HistoryScan scan_history(const InFile &f, const HistoryHeader &hh, const HistoryFilter &flt, Mode mode);

} // namespace wexil_tool
