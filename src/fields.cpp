// Field containers: the data block of a node's values and the field map that
// places each field's storage in it.
#include "fields.hpp"

#include "common.hpp"
#include "node.hpp"
#include "schema.hpp"

int wexil_fields_init(WexilFields *fields, const WexilFieldsSchema *fields_schema) noexcept {
    uint8_t nr_fields = fields_schema->nr_fields;
    fields->data = 0;
    fields->len_nr = static_cast<uint32_t>(nr_fields) << 24;
    if (nr_fields) memcpy(fields->fields_map, fields_schema->field_map_template, 2u * nr_fields);
    size_t fixed = fields_schema->fixed_data_size;
    if (fixed) {
        void *data = wexil_calloc(1, fixed);
        if (!data) return WEXIL_ENOMEM;
        fields->data = reinterpret_cast<uintptr_t>(data);
        fields->len_nr |= static_cast<uint32_t>(fixed);
    }
    return 0;
}

void wexil_fields_destroy(WexilDb *, WexilNode *node) noexcept {
    WexilFields *fields = &node->fields;
    wexil_free(wexil_fields_data(fields));
    fields->data = 0;
    fields->len_nr &= 0xff000000u;
}
