// Builds schema buffers for tests, record by record.
#pragma once

#include <cstdint>
#include <vector>

#include "wexil/wexil_db.h"

// Each call appends its record to one byte vector and returns the builder for chaining. Records
// are not checked against the counts given here, so a test can declare three fields, add two and
// get a malformed buffer.
class SchemaBuf {
  public:
    SchemaBuf(uint32_t block_capacity, uint8_t nr_fields, uint8_t nr_fixed) {
        u32(block_capacity);
        b_.push_back(nr_fields);
        b_.push_back(nr_fixed);
    }
    SchemaBuf &micro_buffer(uint16_t len) { b_.push_back(WEXIL_FIELD_TYPE_MICRO_BUFFER); u16(len); return *this; }
    SchemaBuf &string(uint8_t fixed_len) { b_.push_back(WEXIL_FIELD_TYPE_STRING); b_.push_back(fixed_len); return *this; }
    SchemaBuf &text() { b_.push_back(WEXIL_FIELD_TYPE_TEXT); return *this; }
    SchemaBuf &alias() { b_.push_back(WEXIL_FIELD_TYPE_ALIAS); return *this; }
    SchemaBuf &aliases() { b_.push_back(WEXIL_FIELD_TYPE_ALIASES); return *this; }
    // Has the 9-byte layout of a reference without edge schema; junk sits where ref() puts the
    // edge length.
    SchemaBuf &weak(uint8_t type, uint16_t dst_type, uint32_t junk = 0) {
        b_.push_back(type);
        b_.push_back(0);
        u16(dst_type);
        b_.push_back(0);
        u32(junk);
        return *this;
    }
    // Reference or references record with an optional edge schema.
    SchemaBuf &ref(uint8_t type, uint16_t dst_type, uint8_t inverse, uint8_t flags = 0,
                   const std::vector<uint8_t> &edge = {}) {
        b_.push_back(type);
        b_.push_back(flags);
        u16(dst_type);
        b_.push_back(inverse);
        // An edge schema is a whole buffer with its own 6-byte header, so one without fields still
        // gives 6 here, an omitted one 0.
        u32(static_cast<uint32_t>(edge.size()));
        b_.insert(b_.end(), edge.begin(), edge.end());
        return *this;
    }
    SchemaBuf &raw(std::vector<uint8_t> bytes) { b_.insert(b_.end(), bytes.begin(), bytes.end()); return *this; }
    // Refers to the builder's own storage, so copy it before a temporary builder is destroyed.
    const std::vector<uint8_t> &bytes() const { return b_; }
    const uint8_t *data() const { return b_.data(); }
    size_t size() const { return b_.size(); }

  private:
    void u16(uint16_t v) { b_.push_back(v & 0xff); b_.push_back(v >> 8); }
    // Lowest byte first on any host: 65536 becomes 0, 0, 1, 0.
    void u32(uint32_t v) { for (int i = 0; i < 4; i++) b_.push_back((v >> (8 * i)) & 0xff); }
    std::vector<uint8_t> b_;
};
