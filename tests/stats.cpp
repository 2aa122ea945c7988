// Memory statistics: the counters against the allocator's own figures in a
// process that holds one database, through building, deleting, reloading and
// destroying it; the split by holder; the per-type form; the record's size
// handshake.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mem/alloc.hpp"
#include "mem/mem_stats.hpp"
#include "seed_graph.hpp"
#include "sort/sort.hpp"
#include "store/db.hpp"
#include "store/node.hpp"
#include "wexil/wexil.h"
#include "wexil/wexil_snapshot.h"

namespace {

using seed_graph::Bytes;
using seed_graph::wire;

constexpr uint32_t CAP = 4096;
constexpr uint32_t NR_GROUPS = 300;
constexpr uint32_t NR_PERSONS = 20000;

// What the heap holds for the program, the thread cache's spare blocks not
// included.
size_t heap_allocated() {
    wexil_alloc_flush_thread_cache();
    return wexil_alloc_stats_allocated();
}

WexilDbStats read_stats(const WexilDb *db) {
    WexilDbStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(wexil_db_stats(db, &s), 0);
    return s;
}

size_t pool_slab_bytes(const mempool *pool) {
    size_t n = 0;
    const size_t slab = mempool_slab_info(pool).slab_size;
    for (const mempool_slab *s = pool->slabs; s; s = s->next) n += slab;
    return n;
}

// The slabs the database's pools have mapped, walked: the figure the
// counters' mapped part must equal.
size_t class_slab_bytes(const WexilSortCtx *sort) {
    size_t n = 0;
    if (sort && sort->classes)
        for (const SortClassSlab *s = sort->classes->slabs; s; s = s->next) n += s->size;
    return n;
}

size_t walked_slab_bytes(WexilDb *db, const WexilSortCtx *sort, const WexilSortCtx *text) {
    size_t n = (sort ? pool_slab_bytes(&sort->mempool) : 0) + class_slab_bytes(text);
    SVectorIterator it;
    SVector_ForeachBegin(&it, &db->types);
    while (void *word = SVector_Foreach(&it)) n += pool_slab_bytes(&tagged_type_entry(word)->nodepool);
    if (db->expire.list.vec_mode == SVECTOR_MODE_RBTREE) n += pool_slab_bytes(&db->expire.list.vec_mempool);
    return n;
}

class Stats : public testing::Test {
  protected:
    void SetUp() override {
        if (!wexil_alloc_has_size_classes() || wexil_alloc_stats_allocated() == 0)
            GTEST_SKIP() << "the heap of this build keeps no figures";
        std::string tmpl = testing::TempDir() + "stats_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        baseline_ = heap_allocated();
    }
    void TearDown() override {
        if (sort_) wexil_sort_destroy(sort_);
        if (text_sort_) wexil_sort_destroy(text_sort_);
        if (db_) wexil_db_destroy(db_);
        if (dir_.empty()) return;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }

    WexilTypeEntry *type(uint16_t t) { return wexil_get_type_by_index(db_, t); }
    const WexilFieldSchema *pfs(uint8_t i) { return wexil_get_fs_by_te_field(type(1), i); }

    void create_types() {
        db_ = wexil_db_create();
        ASSERT_NE(db_, nullptr);
        SchemaBuf p = seed_graph::person(CAP), g = seed_graph::group(CAP);
        ASSERT_EQ(wexil_db_create_type(db_, 1, p.data(), p.size()), 0);
        ASSERT_EQ(wexil_db_create_type(db_, 2, g.data(), g.size()), 0);
    }

    // Every kind of value, strings of many sizes (inline, heap, long), lists
    // of many lengths, edge metadata on some references, aliases, expiry
    // entries, cursors, and a sort index attached to the database.
    void build() {
        create_types();
        WexilTypeEntry *p = type(1), *g = type(2);
        std::vector<WexilNode *> groups(NR_GROUPS + 1);
        for (uint32_t i = 1; i <= NR_GROUPS; i++) {
            groups[i] = wexil_upsert_node(g, i);
            Bytes v = wire(0, "group " + std::to_string(i), i);
            ASSERT_EQ(wexil_fields_set(db_, groups[i], wexil_get_fs_by_te_field(g, 2), v.data(), v.size()), 0);
        }
        EdgeFieldConstraint *efc = wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(p, 8));
        sort_ = wexil_sort_init(WEXIL_SORT_ORDER_I64_ASC);
        wexil_sort_attach_db(sort_, db_);
        text_sort_ = wexil_sort_init(WEXIL_SORT_ORDER_TEXT_ASC);
        wexil_sort_set_lang(text_sort_, WEXIL_LANG_DE, WEXIL_LANGS_TRANS_TOLOWER);
        wexil_sort_attach_db(text_sort_, db_);
        for (uint32_t i = 1; i <= NR_PERSONS; i++) {
            // Ids over several blocks, with gaps.
            const uint32_t id = i + (i / 1000) * 3000;
            WexilNode *n = wexil_upsert_node(p, id);
            ASSERT_NE(n, nullptr);
            uint8_t mb[4] = {uint8_t(i), 1, 2, 3};
            ASSERT_EQ(wexil_fields_set(db_, n, pfs(0), mb, 4), 0);
            Bytes s = wire(0, std::string(i % 300, 'n'), i);
            ASSERT_EQ(wexil_fields_set(db_, n, pfs(1), s.data(), s.size()), 0);
            if (i % 7 == 0) { // a second value of another size moves the content
                Bytes s2 = wire(0, std::string(i % 500 + 40, 'm'), i);
                ASSERT_EQ(wexil_fields_set(db_, n, pfs(1), s2.data(), s2.size()), 0);
            }
            Bytes fx = wire(0, "f" + std::to_string(i % 1000), i);
            ASSERT_EQ(wexil_fields_set(db_, n, pfs(2), fx.data(), fx.size()), 0);
            Bytes en = wire(WEXIL_LANG_EN, std::string(i % 90, 't'), i), de = wire(WEXIL_LANG_DE, "Text", i);
            ASSERT_EQ(wexil_fields_set_text(n, pfs(3), en.data(), en.size()), 0);
            if (i % 2) {
                ASSERT_EQ(wexil_fields_set_text(n, pfs(3), de.data(), de.size()), 0);
            }
            if (i % 5 == 0) { // a replaced entry
                Bytes en2 = wire(WEXIL_LANG_EN, std::string(i % 200 + 1, 'u'), i);
                ASSERT_EQ(wexil_fields_set_text(n, pfs(3), en2.data(), en2.size()), 0);
            }
            WexilNodeWeakReference w{i % 5 + 1};
            ASSERT_EQ(wexil_fields_set(db_, n, pfs(4), &w, sizeof w), 0);
            std::vector<uint32_t> wids(i % 13, i);
            ASSERT_EQ(wexil_fields_set(db_, n, pfs(5), wids.data(), wids.size() * 4), 0);
            std::string name = "p-" + std::to_string(id);
            wexil_set_alias(wexil_get_aliases(p, 6), id, name.data(), name.size());
            if (i % 3 == 0) {
                std::string a = name + "-x";
                wexil_set_alias(wexil_get_aliases(p, 7), id, a.data(), a.size());
            }
            for (uint32_t k = 0; k < i % 9; k++) {
                WexilNodeReference *ref = nullptr;
                ASSERT_EQ(wexil_fields_references_insert(db_, n, pfs(8), -1, 0, g, groups[(i + k * 37) % NR_GROUPS + 1],
                                                         &ref),
                          0);
                if ((i + k) % 4 == 0) {
                    Bytes ms = wire(0, "edge " + std::string(i % 70, 'e'), 7);
                    ASSERT_EQ(wexil_fields_set_reference_meta(db_, n, ref, efc, 1, ms.data(), ms.size()), 0);
                    uint32_t mw[] = {5, i};
                    ASSERT_EQ(wexil_fields_set_reference_meta(db_, n, ref, efc, 2, mw, sizeof mw), 0);
                }
            }
            if (i % 11 == 0) {
                ASSERT_EQ(wexil_fields_reference_set(db_, n, pfs(9), groups[i % NR_GROUPS + 1], nullptr), 0);
            }
            if (i % 10 == 0) {
                ASSERT_EQ(wexil_expire_node(db_, 1, id, 1000000 + i), 0);
            }
            sorted_.push_back({int64_t{i} * 7919 % 100003, n});
            wexil_sort_insert_i64(sort_, sorted_.back().first, n);
            // Texts of many lengths: most keys in the size classes, some heap blocks.
            texts_.push_back("Straße " + std::string(i % 7 == 0 ? i % 400 : i % 40, 'x') + std::to_string(i));
            wexil_sort_insert_text(text_sort_, texts_.back().data(), texts_.back().size(), n);
        }
        for (uint32_t c = 1; c <= 5; c++) ASSERT_GE(wexil_cursor_new(p, wexil_find_node(p, c * 100)), 0);
    }

    // The counters against the allocator: the heap part against the bytes
    // the heap holds beyond the baseline, within 1 %, and the mapped part
    // against the slabs the pools hold, exactly.
    void expect_matches(const char *when) {
        SCOPED_TRACE(when);
        const WexilDbStats s = read_stats(db_);
        uint64_t sum = 0;
        for (unsigned h = 0; h < WEXIL_STATS_MAX_HOLDERS; h++) sum += s.bytes[h];
        EXPECT_EQ(sum, s.total_bytes);
        EXPECT_EQ(s.mapped_bytes, walked_slab_bytes(db_, sort_, text_sort_));
        if (text_sort_) {
            // The text index exactly: its record, its size-class pool, the
            // pool's slabs and the items that are heap blocks.
            size_t text_bytes = wexil_sallocx(text_sort_, 0) + class_slab_bytes(text_sort_);
            if (text_sort_->classes) text_bytes += wexil_sallocx(text_sort_->classes, 0);
            for (const WexilSortItem *it = WexilSortTreeNone::min(&text_sort_->tree); it; it = WexilSortTreeNone::next(it))
                if (!text_sort_->classes || !sort_class_fits(sort_item_size(text_sort_, it))) text_bytes += wexil_sallocx(it, 0);
            EXPECT_EQ(text_sort_->held, text_bytes);
            EXPECT_EQ(s.bytes[WEXIL_STATS_SORT], sort_->held + text_sort_->held);
        }
        const double heap = static_cast<double>(heap_allocated()) - static_cast<double>(baseline_);
        const double counted = static_cast<double>(s.total_bytes - s.mapped_bytes);
        printf("[ stats    ] %-14s heap %12.0f counted %12.0f (%+.3f %%), slabs %zu\n", when, heap, counted,
               100.0 * (counted - heap) / heap, static_cast<size_t>(s.mapped_bytes));
        EXPECT_NEAR(counted, heap, heap * 0.01);
    }

    WexilDb *db_ = nullptr;
    WexilSortCtx *sort_ = nullptr;
    WexilSortCtx *text_sort_ = nullptr;
    std::vector<std::string> texts_;
    std::vector<std::pair<int64_t, const void *>> sorted_;
    std::string dir_;
    size_t baseline_ = 0;
};

TEST_F(Stats, CountersFollowTheHeapThroughBuildDeleteReloadAndDestroy) {
    build();
    expect_matches("built");
    const WexilDbStats built = read_stats(db_);
    EXPECT_EQ(built.nr_types, 2u);
    EXPECT_EQ(built.nr_nodes, NR_PERSONS + NR_GROUPS);
    EXPECT_EQ(built.nr_holders, unsigned{WEXIL_STATS_NR_HOLDERS});
    for (unsigned h = 0; h < WEXIL_STATS_NR_HOLDERS; h++) EXPECT_GT(built.bytes[h], 0u) << wexil_stats_holder_name(h);
    for (unsigned h = WEXIL_STATS_NR_HOLDERS; h < WEXIL_STATS_MAX_HOLDERS; h++) EXPECT_EQ(built.bytes[h], 0u);

    // Deletes of every kind: values, references one by one and with their
    // node (the other side's lists shrink, metadata goes), aliases, expiry
    // entries by the tick, whole nodes.
    WexilTypeEntry *p = type(1);
    for (uint32_t i = 1; i <= NR_PERSONS; i += 3) {
        const uint32_t id = i + (i / 1000) * 3000;
        WexilNode *n = wexil_find_node(p, id);
        ASSERT_NE(n, nullptr);
        if (i % 2) {
            wexil_del_node(db_, p, n);
            continue;
        }
        for (uint8_t f : {1, 3, 5}) ASSERT_EQ(wexil_fields_del(db_, n, pfs(f)), 0);
        const WexilNodeReferences *refs = wexil_fields_get_references(db_, n, pfs(8));
        if (refs && refs->nr_refs) {
            ASSERT_EQ(wexil_fields_del_ref(db_, n, pfs(8), wexil_get_node_id(refs->refs[0].dst)), 0);
        }
        wexil_del_alias_by_dest(wexil_get_aliases(p, 6), id);
    }
    wexil_db_expire_tick(db_, 1000000 + NR_PERSONS / 2);
    for (size_t k = 0; k < sorted_.size(); k += 2) {
        wexil_sort_remove_i64(sort_, sorted_[k].first, sorted_[k].second);
        wexil_sort_remove_text(text_sort_, texts_[k].data(), texts_[k].size(), sorted_[k].second);
    }
    expect_matches("after deletes");
    EXPECT_LT(read_stats(db_).nr_nodes, built.nr_nodes);

    // A reload into a new database, after the old one and the sort index are gone.
    char errlog[256] = "";
    ASSERT_EQ(wexil_snapshot_save(db_, dir_.c_str(), errlog, sizeof errlog), 0) << errlog;
    const uint64_t saved_nodes = read_stats(db_).nr_nodes;
    wexil_sort_destroy(sort_);
    sort_ = nullptr;
    wexil_sort_destroy(text_sort_);
    text_sort_ = nullptr;
    wexil_db_destroy(db_);
    db_ = nullptr;
    const double left = static_cast<double>(heap_allocated()) - static_cast<double>(baseline_);
    printf("[ stats    ] destroyed      heap %12.0f\n", left);
    // Back to what the process held before, give or take the per-thread
    // codec buffers a save leaves.
    EXPECT_LT(left, 0.01 * static_cast<double>(built.total_bytes - built.mapped_bytes));

    db_ = wexil_db_create();
    ASSERT_EQ(wexil_snapshot_load(db_, dir_.c_str(), errlog, sizeof errlog), 0) << errlog;
    expect_matches("reloaded");
    EXPECT_EQ(read_stats(db_).nr_nodes, saved_nodes);
    wexil_db_destroy(db_);
    db_ = nullptr;
    EXPECT_LT(static_cast<double>(heap_allocated()) - static_cast<double>(baseline_),
              0.01 * static_cast<double>(built.total_bytes - built.mapped_bytes));
}

TEST_F(Stats, TypesAddUpToTheDatabaseAndCountTheirOwnHolders) {
    build();
    const WexilDbStats all = read_stats(db_);
    WexilDbStats t[2];
    uint64_t blocks = 0, nodes = 0;
    for (uint16_t i = 0; i < 2; i++) {
        memset(&t[i], 0, sizeof t[i]);
        t[i].size = sizeof t[i];
        ASSERT_EQ(wexil_type_stats(type(i + 1), &t[i]), 0);
        EXPECT_EQ(t[i].nr_types, 1u);
        EXPECT_EQ(t[i].nr_nodes, wexil_node_count(type(i + 1)));
        for (unsigned h : {WEXIL_STATS_SORT, WEXIL_STATS_EXPIRE, WEXIL_STATS_OTHER}) EXPECT_EQ(t[i].bytes[h], 0u);
        blocks += t[i].nr_blocks;
        nodes += t[i].nr_nodes;
    }
    EXPECT_EQ(nodes, all.nr_nodes);
    EXPECT_EQ(blocks, all.nr_blocks);
    // Persons: ids 1 .. 20000 spread by 3000 every thousand over 4096-id
    // blocks; groups: one block.
    EXPECT_EQ(t[1].nr_blocks, 1u);
    for (unsigned h : {WEXIL_STATS_NODES, WEXIL_STATS_FIELDS, WEXIL_STATS_STRINGS, WEXIL_STATS_EDGE_META,
                       WEXIL_STATS_ALIASES, WEXIL_STATS_TYPES})
        EXPECT_EQ(t[0].bytes[h] + t[1].bytes[h], all.bytes[h]) << wexil_stats_holder_name(h);
    // The database's block pool is shared by its types: what its slabs hold
    // beyond the blocks in use counts with the database's lists only.
    EXPECT_GE(all.bytes[WEXIL_STATS_REFS], t[0].bytes[WEXIL_STATS_REFS] + t[1].bytes[WEXIL_STATS_REFS]);
    // The groups hold the inverse lists but no metadata of their own (the
    // persons' field declares the edge schema), no aliases, no texts.
    EXPECT_GT(t[1].bytes[WEXIL_STATS_REFS], 0u);
    EXPECT_EQ(t[1].bytes[WEXIL_STATS_EDGE_META], 0u);
    EXPECT_EQ(t[1].bytes[WEXIL_STATS_ALIASES], 0u);

    // Emptying the persons leaves their fixed records and the pool's slabs.
    WexilTypeEntry *p = type(1);
    while (WexilNode *n = wexil_min_node(p)) wexil_del_node(db_, p, n);
    WexilDbStats e;
    memset(&e, 0, sizeof e);
    e.size = sizeof e;
    ASSERT_EQ(wexil_type_stats(p, &e), 0);
    EXPECT_EQ(e.nr_nodes, 0u);
    EXPECT_EQ(e.nr_blocks, 0u);
    for (unsigned h : {WEXIL_STATS_FIELDS, WEXIL_STATS_STRINGS, WEXIL_STATS_REFS, WEXIL_STATS_EDGE_META})
        EXPECT_EQ(e.bytes[h], 0u) << wexil_stats_holder_name(h);
    EXPECT_EQ(e.bytes[WEXIL_STATS_NODES], t[0].bytes[WEXIL_STATS_NODES]);
    // The alias sets keep their head tables and their pools' blocks (names
    // freed go back to the pool, not to the heap); the groups' emptied lists
    // keep their blocks for the next references.
    EXPECT_GT(e.bytes[WEXIL_STATS_ALIASES], 0u);
    EXPECT_LE(e.bytes[WEXIL_STATS_ALIASES], t[0].bytes[WEXIL_STATS_ALIASES]);
    WexilDbStats g;
    memset(&g, 0, sizeof g);
    g.size = sizeof g;
    ASSERT_EQ(wexil_type_stats(type(2), &g), 0);
    EXPECT_LE(g.bytes[WEXIL_STATS_REFS], t[1].bytes[WEXIL_STATS_REFS]);
    expect_matches("persons deleted");
}

TEST(StatsRecord, SizeClassesAreTheHeaps) {
    if (!wexil_alloc_has_size_classes()) GTEST_SKIP() << "the heap of this build has no size classes";
    for (size_t n = 1; n < (size_t{1} << 26); n += n < 4096 ? 1 : n / 61)
        ASSERT_EQ(alloc_size_class(n), wexil_alloc_good_size(n)) << n;
}

TEST(StatsRecord, SizeHandshakeAndNames) {
    WexilDb *db = wexil_db_create();
    // Too small for the fixed members: refused, nothing written.
    WexilDbStats s;
    memset(&s, 0xab, sizeof s);
    s.size = offsetof(WexilDbStats, bytes) - 1;
    EXPECT_EQ(wexil_db_stats(db, &s), WEXIL_EINVAL);
    EXPECT_EQ(s.nr_holders, 0xababababu);
    // A caller that knows four holders gets four, and nothing past them.
    s.size = offsetof(WexilDbStats, bytes) + 4 * sizeof(uint64_t);
    ASSERT_EQ(wexil_db_stats(db, &s), 0);
    EXPECT_EQ(s.size, offsetof(WexilDbStats, bytes) + 4 * sizeof(uint64_t));
    EXPECT_EQ(s.nr_types, 0u);
    EXPECT_EQ(s.nr_nodes, 0u);
    EXPECT_EQ(s.bytes[4], 0xababababababababull);
    // An empty database holds its handle and registry.
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    ASSERT_EQ(wexil_db_stats(db, &s), 0);
    EXPECT_GT(s.bytes[WEXIL_STATS_OTHER], 0u);
    EXPECT_EQ(s.total_bytes, s.bytes[WEXIL_STATS_OTHER]);
    wexil_db_destroy(db);

    EXPECT_STREQ(wexil_stats_holder_name(WEXIL_STATS_NODES), "nodes");
    EXPECT_STREQ(wexil_stats_holder_name(WEXIL_STATS_EDGE_META), "edge metadata");
    EXPECT_STREQ(wexil_stats_holder_name(WEXIL_STATS_OTHER), "other");
    EXPECT_STREQ(wexil_stats_holder_name(WEXIL_STATS_NR_HOLDERS), "invalid");
}

} // namespace
