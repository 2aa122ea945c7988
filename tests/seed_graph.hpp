// The graph that the dump tests and the dump fuzz seeds both save: a person
// type with every field kind (micro buffer, string, fixed string, text, weak
// reference(s), alias sets, references with edge metadata, a single
// reference) and a group type holding the inverse sides, filled over two node
// blocks of `cap` ids, with expiry entries. Person fields 8 and 9 save their
// references; the group's inverse sides skip them (type 1 is registered first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema_builder.hpp"
#include "wexil/wexil.h"
#include "wexil/wexil_refs.h"

namespace seed_graph {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t NR_PERSONS = 13;
// Persons 1 .. 6 in the first block, the others in the second.
constexpr uint32_t person_id(uint32_t cap, uint32_t k) { return k <= 6 ? k : cap + k; }

// A string or text value in its wire form: language, marker, payload, CRC.
inline Bytes wire(uint8_t lang, const std::string &payload, uint32_t crc, uint8_t marker = 0) {
    Bytes b;
    b.reserve(payload.size() + 6);
    b.push_back(lang);
    b.push_back(marker);
    for (char c : payload) b.push_back(static_cast<uint8_t>(c));
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
}

inline SchemaBuf person(uint32_t cap) {
    const Bytes edge = SchemaBuf(0, 3, 0).micro_buffer(4).string(0).weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, 1).bytes();
    return SchemaBuf(cap, 10, 1)
        .micro_buffer(4)                                 // 0, fixed
        .string(0)                                       // 1
        .string(12)                                      // 2, fixed length
        .text()                                          // 3
        .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCE, 1)        // 4
        .weak(WEXIL_FIELD_TYPE_WEAK_REFERENCES, 1)       // 5
        .alias()                                         // 6
        .aliases()                                       // 7
        .ref(WEXIL_FIELD_TYPE_REFERENCES, 2, 0, 0, edge) // 8
        .ref(WEXIL_FIELD_TYPE_REFERENCE, 2, 1);          // 9
}
inline SchemaBuf group(uint32_t cap) {
    return SchemaBuf(cap, 3, 0)
        .ref(WEXIL_FIELD_TYPE_REFERENCES, 1, 8) // 0
        .ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 9)  // 1
        .string(0);                             // 2
}

// Fills db (person type 1 and group type 2 registered with blocks of cap
// ids) with every kind of value. Stops at the first step that fails, with
// fail(step text) called, and returns false then.
template <class Fail>
bool populate(WexilDb *db, uint32_t cap, Fail fail) {
#define SEED_STEP(cond)                                                                                                \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fail(#cond);                                                                                               \
            return false;                                                                                              \
        }                                                                                                              \
    } while (0)
    WexilTypeEntry *p = wexil_get_type_by_index(db, 1), *g = wexil_get_type_by_index(db, 2);
    SEED_STEP(p && g);
    auto pfs = [&](uint8_t i) { return wexil_get_fs_by_te_field(p, i); };
    WexilNode *groups[5] = {};
    for (uint32_t i = 1; i <= 4; i++) {
        groups[i] = wexil_upsert_node(g, i);
        SEED_STEP(groups[i]);
        Bytes v = wire(0, "group " + std::to_string(i), 1000 + i);
        SEED_STEP(wexil_fields_set(db, groups[i], wexil_get_fs_by_te_field(g, 2), v.data(), v.size()) == 0);
    }
    for (uint32_t k = 1; k < NR_PERSONS; k++) {
        const uint32_t i = person_id(cap, k);
        WexilNode *n = wexil_upsert_node(p, i);
        SEED_STEP(n);
        uint8_t mb[4] = {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3)};
        SEED_STEP(wexil_fields_set(db, n, pfs(0), mb, 4) == 0);
        if (k == 11) { // storage, but no string: saved with length 0
            SEED_STEP(wexil_fields_ensure(wexil_get_node_fields(n), pfs(1)) != nullptr);
            continue;
        }
        Bytes s = wire(0, "name of person " + std::to_string(i), i * 7, i == 3 ? 1 : 0);
        SEED_STEP(wexil_fields_set(db, n, pfs(1), s.data(), s.size()) == 0);
        Bytes fx = wire(0, "f" + std::to_string(i), i);
        SEED_STEP(wexil_fields_set(db, n, pfs(2), fx.data(), fx.size()) == 0);
        Bytes en = wire(WEXIL_LANG_EN, "text " + std::to_string(i), 2 * i), de = wire(WEXIL_LANG_DE, "Text", i);
        SEED_STEP(wexil_fields_set_text(n, pfs(3), en.data(), en.size()) == 0);
        if (i % 2) SEED_STEP(wexil_fields_set_text(n, pfs(3), de.data(), de.size()) == 0);
        WexilNodeWeakReference w{i % 5};
        SEED_STEP(wexil_fields_set(db, n, pfs(4), &w, sizeof w) == 0);
        uint32_t ids[] = {i, 40, i + 1};
        SEED_STEP(wexil_fields_set(db, n, pfs(5), ids, sizeof ids) == 0);
        std::string name = "p-" + std::to_string(i);
        wexil_set_alias(wexil_get_aliases(p, 6), i, name.data(), name.size());
        for (const char *suffix : {"-x", "-y", "-z"}) {
            if (i % 3) break;
            std::string a = name + suffix;
            wexil_set_alias(wexil_get_aliases(p, 7), i, a.data(), a.size());
        }
        // Two groups, the first with edge metadata; with i % 4 == 0 the
        // second is inserted in front so list order differs from id order.
        WexilNode *ga = groups[i % 4 + 1], *gb = groups[(i + 1) % 4 + 1];
        WexilNodeReference *ref = nullptr;
        SEED_STEP(wexil_fields_references_insert(db, n, pfs(8), -1, 0, g, ga, &ref) == 0);
        EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(pfs(8));
        uint8_t m[4] = {9, 8, 7, uint8_t(i)};
        SEED_STEP(wexil_fields_set_reference_meta(db, n, ref, efc, 0, m, 4) == 0);
        Bytes ms = wire(0, "edge " + std::to_string(i), 77);
        SEED_STEP(wexil_fields_set_reference_meta(db, n, ref, efc, 1, ms.data(), ms.size()) == 0);
        uint32_t wids[] = {5, i};
        SEED_STEP(wexil_fields_set_reference_meta(db, n, ref, efc, 2, wids, sizeof wids) == 0);
        SEED_STEP(wexil_fields_references_insert(db, n, pfs(8), i % 4 ? -1 : 0, 0, g, gb, nullptr) == 0);
        if (i <= 4) SEED_STEP(wexil_fields_reference_set(db, n, pfs(9), groups[i], nullptr) == 0);
    }
    SEED_STEP(wexil_expire_node(db, 1, 3, 100) == 0);
    SEED_STEP(wexil_expire_node(db, 1, 5, 50) == 0);
    SEED_STEP(wexil_expire_node(db, 2, 1, 100) == 0);
    SEED_STEP(wexil_expire_node(db, 1, 99, -7) == 0);
#undef SEED_STEP
    return true;
}

} // namespace seed_graph
