// Soak, on demand only (WEXIL_SOAK=1, plain build): ten million mixed graph
// operations over a bounded id space, with the heap in use sampled every
// 100 000 operations (jemalloc's stats.allocated after an epoch). Once warm,
// the heap must stop growing: over the second half it may grow by less than
// 1 %. WEXIL_SOAK_OPS overrides the number of operations.
#include <gtest/gtest.h>

#include "reliability_util.hpp"

namespace {

using namespace rel;

#ifndef WEXIL_SYSTEM_ALLOCATOR
// Built under the same condition as the measuring half of the test below, its sole user, so that a
// build with the system allocator has no unused function here.
uint64_t heap_in_use() { return wexil_alloc_stats_allocated(); }
#endif

TEST(Soak, HeapStaysFlat) {
    const char *on = getenv("WEXIL_SOAK");
    if (!on || strcmp(on, "1") != 0) GTEST_SKIP() << "set WEXIL_SOAK=1 to run";
#ifdef WEXIL_SYSTEM_ALLOCATOR
    GTEST_SKIP() << "measures jemalloc's statistics: run it in the plain build";
#else
    // With the default ten million, the loop samples at operations 0, 100 000 and so on to 9 900
    // 000, which makes 100 samples. The one after the loop is the 101st, so mid is 50 and
    // samples[mid] is the heap at operation 5 000 000.
    const uint64_t total = getenv("WEXIL_SOAK_OPS") ? strtoull(getenv("WEXIL_SOAK_OPS"), nullptr, 10) : 10000000;
    const uint64_t every = 100000;
    // The bounded ids are what make a flat heap a fair demand: upserts beyond them hit existing
    // nodes, so live data has a ceiling and steady growth has to come from memory not given back.
    constexpr uint32_t PERSONS = 20000, GROUPS = 500;
    WexilDb *db = wexil_db_create();
    ASSERT_NO_FATAL_FAILURE(add_graph_types(db));
    WexilTypeEntry *p = wexil_get_type_by_index(db, PERSON), *g = wexil_get_type_by_index(db, GROUP);
    auto pfs = [&](uint8_t f) { return wexil_get_fs_by_te_field(p, f); };
    EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(pfs(pf::GROUPS));
    Rng rng(99);
    // A logical clock that moves one step per tick in case 10. Case 9 sets expiries relative to
    // it, so the run does not depend on the wall clock.
    int64_t now = 0;
    std::vector<uint64_t> samples;
    for (uint64_t op = 0; op < total; op++) {
        if (op % every == 0) samples.push_back(heap_in_use());
        // Persons removed by the default case or by expiry come back here, so each operation has a
        // node to work on.
        WexilNode *n = wexil_upsert_node(p, 1 + rng.below(PERSONS));
        ASSERT_NE(n, nullptr);
        const uint32_t id = wexil_get_node_id(n);
        switch (rng.below(12)) {
        case 0: {
            Bytes v = wire(0, noise_text(rng, 8 + rng.below(200)), uint32_t(op));
            ASSERT_EQ(wexil_fields_set(db, n, pfs(pf::NAME), v.data(), v.size()), 0);
            break;
        }
        case 1: {
            Bytes v = wire(rng.chance(50) ? WEXIL_LANG_EN : WEXIL_LANG_DE, noise_text(rng, 4 + rng.below(60)), 1);
            ASSERT_EQ(wexil_fields_set_text(n, pfs(pf::TEXT), v.data(), v.size()), 0);
            break;
        }
        case 2: {
            if (rng.chance(30)) {
                ASSERT_EQ(wexil_fields_del(db, n, pfs(pf::WEAKS)), 0);
            }
            // The two ids are drawn independently and may be the same group; the set must return 0
            // for that too.
            uint32_t ids[2] = {1 + rng.below(GROUPS), 1 + rng.below(GROUPS)};
            ASSERT_EQ(wexil_fields_set(db, n, pfs(pf::WEAKS), ids, sizeof ids), 0);
            break;
        }
        case 3:
        case 4: {
            // A random pair may be linked already, so WEXIL_EEXIST is an accepted answer. The
            // edge's metadata is written just after a fresh insert, when ref has been filled in.
            WexilNodeReference *ref = nullptr;
            int rc = wexil_fields_references_insert(db, n, pfs(pf::GROUPS), rng.chance(20) ? 0 : -1, 0, g,
                                                    wexil_upsert_node(g, 1 + rng.below(GROUPS)), &ref);
            ASSERT_TRUE(rc == 0 || rc == WEXIL_EEXIST);
            if (rc == 0 && rng.chance(50)) {
                Bytes v = wire(0, "edge", uint32_t(op));
                ASSERT_EQ(wexil_fields_set_reference_meta(db, n, ref, efc, ef::NOTE, v.data(), v.size()), 0);
            }
            break;
        }
        case 5:
            // The random group is often not linked to this person, so the test tolerates other
            // results and fails on WEXIL_EINTYPE alone.
            ASSERT_EQ(wexil_fields_del_ref(db, n, pfs(pf::GROUPS), 1 + rng.below(GROUPS)) == WEXIL_EINTYPE, false);
            break;
        case 6:
            ASSERT_EQ(wexil_fields_reference_set(db, n, pfs(pf::LEADS), wexil_upsert_node(g, 1 + rng.below(GROUPS)), nullptr), 0);
            break;
        case 7: {
            std::string a = "a"; // appended: see rel::build_graph
            a += std::to_string(rng.below(PERSONS * 2));
            wexil_set_alias(wexil_get_aliases(p, rng.chance(50) ? pf::ALIAS : pf::ALIASES), id, a.data(), a.size());
            break;
        }
        case 8: {
            std::string a = "a";
            a += std::to_string(rng.below(PERSONS * 2));
            wexil_del_alias_by_name(wexil_get_aliases(p, pf::ALIASES), a.data(), a.size());
            break;
        }
        case 9:
            ASSERT_EQ(wexil_expire_node(db, PERSON, id, now + 1 + rng.below(1000)), 0);
            break;
        case 10:
            wexil_db_expire_tick(db, ++now);
            break;
        default:
            wexil_del_node(db, p, n);
            break;
        }
    }
    samples.push_back(heap_in_use());
    const size_t mid = samples.size() / 2;
    // A heap of 100 MB at half and 100.5 MB at the end gives 0.005 and passes; 101 MB gives 0.01,
    // which the strict comparison below refuses.
    const double growth = double(samples.back()) / double(samples[mid]) - 1.0;
    printf("[soak] %llu operations, %zu persons at the end; heap in use: start %llu, half %llu, end %llu, max %llu "
           "bytes; growth over the second half %.3f%%\n",
           static_cast<unsigned long long>(total), wexil_node_count(p), static_cast<unsigned long long>(samples[1]),
           static_cast<unsigned long long>(samples[mid]), static_cast<unsigned long long>(samples.back()),
           static_cast<unsigned long long>(*std::max_element(samples.begin(), samples.end())), 100 * growth);
    EXPECT_LT(growth, 0.01);
    // The consistency check runs after the last sample, so whatever it allocates stays out of the
    // measurement.
    ASSERT_NO_FATAL_FAILURE(check_db(db, {PERSON, GROUP}));
    wexil_db_destroy(db);
#endif
}

} // namespace
