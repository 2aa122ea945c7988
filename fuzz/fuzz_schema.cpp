// Schema buffers through wexil_db_create_type: buffers reach the parser from
// the host and from dumps. Every buffer gets 0 or an error code; a created type
// is registered with a sound field map and can hold a node; a refused one
// leaves the database as it was.
#include <cstring>
#include <string>
#include <vector>

#include "base/common.hpp"
#include "store/db.hpp"
#include "fuzz_common.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_node.h"

namespace {

// The block table holds one tree head per block, used or not: a capacity of 2
// makes it 16 GiB by design, which only tests the allocator. Small capacities
// are raised so that the run spends its time in the parser.
constexpr uint32_t MIN_FUZZ_CAPACITY = 65536;

bool known_error(int rc) {
    return rc == WEXIL_EINVAL || rc == WEXIL_EINTYPE || rc == WEXIL_ENOBUFS || rc == WEXIL_ENOMEM;
}

void check_fields_schema(const WexilFieldsSchema *fsch) {
    size_t expect = 0;
    for (unsigned j = 0; j < fsch->nr_fields; j++) {
        const WexilFieldSchema *fs = &fsch->field_schemas[j];
        FUZZ_CHECK(fs->field == j);
        FUZZ_CHECK(fs->type >= WEXIL_FIELD_TYPE_MICRO_BUFFER && fs->type <= WEXIL_FIELD_TYPE_ALIASES);
        uint16_t entry = fsch->field_map_template[j];
        if (j < fsch->nr_fixed_fields) {
            FUZZ_CHECK(entry & 1);
            FUZZ_CHECK(size_t(entry >> 1) * 8 == expect);
            expect += ALIGNED_SIZE(wexil_fields_get_data_size(fs), 8);
        } else {
            FUZZ_CHECK(entry == 0);
        }
        if ((fs->type == WEXIL_FIELD_TYPE_REFERENCE || fs->type == WEXIL_FIELD_TYPE_REFERENCES) &&
            fs->edge_constraint.fields_schema)
            check_fields_schema(fs->edge_constraint.fields_schema);
    }
    FUZZ_CHECK(fsch->fixed_data_size == expect);
    FUZZ_CHECK(fsch->field_map_template_len == 2u * fsch->nr_fields);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    if (size >= 4) {
        uint32_t cap = load_le32(buf.data());
        if (cap >= 2 && cap < MIN_FUZZ_CAPACITY) store_le32(buf.data(), MIN_FUZZ_CAPACITY);
    }

    WexilDb *db = wexil_db_create();
    FUZZ_CHECK(db);
    int rc = wexil_db_create_type(db, 1, buf.data(), size);
    FUZZ_CHECK(rc == 0 || known_error(rc));
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    if (rc < 0) {
        FUZZ_CHECK(te == nullptr);
        // A refused schema takes back the reference pairs it had inserted.
        FUZZ_CHECK(db->ref_save_map.root.rb_node_top == nullptr);
        wexil_db_destroy(db);
        return 0;
    }

    FUZZ_CHECK(te != nullptr);
    FUZZ_CHECK(te->schema_len == size && memcmp(te->schema_buf, buf.data(), size) == 0);
    WexilFieldsSchema *fsch = wexil_get_fields_schema_by_te(te);
    FUZZ_CHECK(fsch->nr_fields == buf[4] && fsch->nr_fixed_fields == buf[5]);
    FUZZ_CHECK(wexil_get_fs_by_te_field(te, fsch->nr_fields) == nullptr);
    check_fields_schema(fsch);

    // The same bytes again are no update; the same bytes under another id are
    // a type of their own.
    // (Under id 2 the pairs of two-way fields that name type 1 or 2 change
    // sides, so they may no longer name each other back: then it is refused.)
    FUZZ_CHECK(wexil_db_create_type(db, 1, buf.data(), size) == WEXIL_EEXIST);
    bool pairs_1_or_2 = false;
    for (unsigned j = 0; j < fsch->nr_fields; j++) {
        const WexilFieldSchema *fs = &fsch->field_schemas[j];
        const bool ref = fs->type == WEXIL_FIELD_TYPE_REFERENCE || fs->type == WEXIL_FIELD_TYPE_REFERENCES;
        if (ref && (fs->edge_constraint.dst_node_type == 1 || fs->edge_constraint.dst_node_type == 2)) pairs_1_or_2 = true;
    }
    const int rc2 = wexil_db_create_type(db, 2, buf.data(), size);
    FUZZ_CHECK(rc2 == 0 || (rc2 == WEXIL_EINVAL && pairs_1_or_2));
    FUZZ_CHECK((wexil_get_type_by_index(db, 2) != nullptr) == (rc2 == 0));

    // A node of the type gets its fixed data from the template.
    WexilNode *node = wexil_upsert_node(te, 1);
    FUZZ_CHECK(node != nullptr && wexil_find_node(te, 1) == node);
    FUZZ_CHECK(wexil_node_count(te) == 1);
    wexil_del_node(db, te, node);
    FUZZ_CHECK(wexil_node_count(te) == 0);
    wexil_db_destroy(db);
    return 0;
}

void wexil_fuzz_seeds(const FuzzSeedSink &sink) {
    const std::vector<uint8_t> edge = SchemaBuf(0, 3, 1).micro_buffer(8).string(0).text().bytes();
    const struct {
        const char *name;
        SchemaBuf schema;
    } seeds[] = {
        {"empty", SchemaBuf(100000, 0, 0)},
        {"scalars", SchemaBuf(100000, 4, 3).micro_buffer(12).string(20).string(48).text()},
        {"long_string", SchemaBuf(100000, 2, 1).string(200).text()},
        {"references", SchemaBuf(100000, 4, 2).ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 1)
                           .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 0, EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT)
                           .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, 2)
                           .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, 2)},
        {"edge_metadata", SchemaBuf(65537, 2, 1).ref(WEXIL_FIELD_TYPE_REFERENCES, 3, 1, 0, edge).text()},
        {"aliases", SchemaBuf(1000000, 3, 0).alias().text().aliases()},
    };
    for (const auto &s : seeds) {
        // What is committed is the library's own copy of an accepted schema.
        WexilDb *db = wexil_db_create();
        FUZZ_CHECK(wexil_db_create_type(db, 1, s.schema.data(), s.schema.size()) == 0);
        WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
        sink.add(s.name, te->schema_buf, te->schema_len);
        wexil_db_destroy(db);
    }
}
