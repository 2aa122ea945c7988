// Alias sets: names moving between nodes, chain order in ALIASES sets, the
// one-name rule of ALIAS sets, lazy clean-up of names whose id has no node,
// removal on node deletion, and bounded reads of caller name buffers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/alias.hpp"
#include "base/common.hpp"
#include "store/db.hpp"
#include "schema_builder.hpp"
#include "wexil/wexil_alias.h"
#include "wexil/wexil_node.h"

namespace {

// Type 1: field 0 ALIAS, field 1 ALIASES, field 2 text.
struct Aliases : ::testing::Test {
    WexilDb *db = wexil_db_create();
    WexilTypeEntry *te = nullptr;
    WexilAliases *single = nullptr, *multi = nullptr;
    void SetUp() override {
        SchemaBuf s(65536, 3, 0);
        s.alias().aliases().text();
        ASSERT_EQ(wexil_db_create_type(db, 1, s.data(), s.size()), 0);
        te = wexil_get_type_by_index(db, 1);
        single = wexil_get_aliases(te, 0);
        multi = wexil_get_aliases(te, 1);
        ASSERT_NE(single, nullptr);
        ASSERT_NE(multi, nullptr);
    }
    ~Aliases() override { wexil_db_destroy(db); }

    static uint32_t set(WexilAliases *a, uint32_t dest, const std::string &name) {
        return wexil_set_alias(a, dest, name.data(), name.size());
    }
    WexilNode *get(WexilAliases *a, const std::string &name) { return wexil_get_alias(te, a, name.data(), name.size()); }
    // The node's chain, checking the back links on the way.
    static std::vector<std::string> names(WexilAliases *a, uint32_t dest) {
        std::vector<std::string> out;
        const WexilAlias *prev = nullptr;
        for (WexilAlias *al = wexil_get_alias_by_dest(a, dest); al; al = wexil_get_next_alias(al)) {
            EXPECT_EQ(alias_prev(al), prev);
            EXPECT_EQ(al->dest, dest);
            size_t len = 0;
            const char *n = wexil_get_alias_name(al, &len);
            out.emplace_back(n, len);
            prev = al;
        }
        return out;
    }
    // Both trees in order, every head where the set looks for it (table
    // slot or tree entry, never both), every chain member with its back link.
    static bool trees_valid(WexilAliases *a) {
        size_t heads = 0;
        for (WexilAliasHead *e = WexilAliasesByDest::min(&a->alias_by_dest); e; e = WexilAliasesByDest::next(e)) {
            if (e->alias->dest < a->head_cap || alias_prev(e->alias)) return false;
            heads++;
        }
        size_t named = 0;
        for (WexilAlias *n = WexilAliasesByName::min(&a->alias_by_name); n; n = WexilAliasesByName::next(n)) {
            WexilAlias *h = wexil_alias_chain_head(a, n->dest);
            if (!h) return false;
            if (n == h) {
                named++;
                if (n->dest < a->head_cap && a->heads[n->dest] != n) return false;
            } else if (!(n->flags & ALIAS_BACK_LINK) || alias_prev(n)->next != n) {
                return false;
            }
        }
        size_t slots = 0;
        for (uint32_t i = 0; i < a->head_cap; i++) slots += a->heads[i] != nullptr;
        return WexilAliasesByName::verify(&a->alias_by_name, a->nr_aliases) &&
               WexilAliasesByDest::verify(&a->alias_by_dest, heads) && named == heads + slots;
    }
};

TEST_F(Aliases, SetsBelongToAliasFieldsOnly) {
    EXPECT_EQ(single->field, 0);
    EXPECT_EQ(single->single, 1);
    EXPECT_EQ(multi->field, 1);
    EXPECT_EQ(multi->single, 0);
    EXPECT_EQ(wexil_get_aliases(te, 2), nullptr); // text
    EXPECT_EQ(wexil_get_aliases(te, 3), nullptr); // no such field
}

// Alias records inside an edge schema get no set: the type's own alias field
// keeps index 0.
TEST(AliasSetsOfEdgeSchemas, EdgeAliasRecordsTakeNoSet) {
    WexilDb *db = wexil_db_create();
    SchemaBuf edge(0, 1, 0);
    edge.alias();
    SchemaBuf s(65536, 2, 0);
    s.ref(WEXIL_FIELD_TYPE_REFERENCE, 1, 0, 0, edge.bytes()).aliases();
    ASSERT_EQ(wexil_db_create_type(db, 1, s.data(), s.size()), 0);
    WexilTypeEntry *te = wexil_get_type_by_index(db, 1);
    ASSERT_EQ(te->ns.nr_alias_fields, 1u);
    EXPECT_EQ(wexil_get_aliases(te, 0), nullptr);
    EXPECT_EQ(wexil_get_aliases(te, 1), &te->aliases[0]);
    EXPECT_EQ(te->aliases[0].field, 1);
    wexil_db_destroy(db);
}

// Moving a name, in both kinds of set: the old node loses it, the count stays.
TEST_F(Aliases, NameMovesBetweenNodes) {
    for (WexilAliases *a : {single, multi}) {
        SCOPED_TRACE(a->single ? "ALIAS" : "ALIASES");
        EXPECT_EQ(set(a, 5, "alpha"), 0u);
        EXPECT_EQ(set(a, 7, "alpha"), 5u);
        EXPECT_EQ(wexil_alias_count(a), 1u);
        EXPECT_TRUE(names(a, 5).empty());
        EXPECT_EQ(names(a, 7), std::vector<std::string>{"alpha"});
        // the same name to the same node again: one alias, the node's own id back
        EXPECT_EQ(set(a, 7, "alpha"), 7u);
        EXPECT_EQ(wexil_alias_count(a), 1u);
        EXPECT_TRUE(trees_valid(a));
    }
}

TEST_F(Aliases, AliasSetKeepsOneNamePerNode) {
    set(single, 5, "first");
    EXPECT_EQ(set(single, 5, "second"), 0u);
    EXPECT_EQ(names(single, 5), std::vector<std::string>{"second"});
    EXPECT_EQ(wexil_alias_count(single), 1u);
    wexil_upsert_node(te, 5);
    EXPECT_EQ(get(single, "first"), nullptr);
    EXPECT_NE(get(single, "second"), nullptr);
    EXPECT_TRUE(trees_valid(single));
}

// Chains in an ALIASES set: the first name heads, the newest follows it.
// Each row names three aliases in order, removes one, and expects the chain.
TEST_F(Aliases, ChainOrderAndRemovalInAliasesSet) {
    struct Row {
        const char *del;
        std::vector<std::string> before, after;
    };
    const std::vector<Row> rows = {
        {"b", {"a", "c", "b"}, {"a", "c"}}, // the tail
        {"c", {"a", "c", "b"}, {"a", "b"}}, // the middle
        {"a", {"a", "c", "b"}, {"c", "b"}}, // the head: its next becomes the head
    };
    uint32_t dest = 10;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.del);
        std::string p = std::to_string(dest) + ":";
        for (const char *n : {"a", "b", "c"}) set(multi, dest, p + n);
        std::vector<std::string> before, after;
        for (auto &n : r.before) before.push_back(p + n);
        for (auto &n : r.after) after.push_back(p + n);
        EXPECT_EQ(names(multi, dest), before);
        std::string del = p + r.del;
        EXPECT_EQ(wexil_del_alias_by_name(multi, del.data(), del.size()), dest);
        EXPECT_EQ(names(multi, dest), after);
        EXPECT_TRUE(trees_valid(multi));
        dest++;
    }
    EXPECT_EQ(wexil_alias_count(multi), 6u);
    EXPECT_EQ(wexil_del_alias_by_name(multi, "zz", 2), 0u);
    EXPECT_EQ(wexil_alias_count(multi), 6u);
    wexil_del_alias_by_dest(multi, 10);
    EXPECT_TRUE(names(multi, 10).empty());
    EXPECT_EQ(wexil_alias_count(multi), 4u);
    EXPECT_TRUE(trees_valid(multi));
}

// Taking a name from the middle of another node's chain keeps both chains whole.
TEST_F(Aliases, MovingAChainMemberRelinksBothChains) {
    for (const char *n : {"x", "y", "z"}) set(multi, 1, n);
    set(multi, 2, "w");
    EXPECT_EQ(set(multi, 2, "z"), 1u);
    EXPECT_EQ(names(multi, 1), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(names(multi, 2), (std::vector<std::string>{"w", "z"}));
    // and the head of a chain
    EXPECT_EQ(set(multi, 2, "x"), 1u);
    EXPECT_EQ(names(multi, 1), std::vector<std::string>{"y"});
    EXPECT_EQ(names(multi, 2), (std::vector<std::string>{"w", "x", "z"}));
    EXPECT_EQ(wexil_alias_count(multi), 4u);
    EXPECT_TRUE(trees_valid(multi));
}

TEST_F(Aliases, ResolvingANameWithoutNodeDropsThatIdsNames) {
    WexilNode *n1 = wexil_upsert_node(te, 1);
    set(multi, 1, "real");
    set(multi, 42, "ghost");
    set(multi, 42, "ghost2");
    set(multi, 4294967295u, "beyond"); // beyond the last block of capacity 65536
    EXPECT_EQ(wexil_alias_count(multi), 4u);
    EXPECT_EQ(get(multi, "ghost"), nullptr);
    EXPECT_EQ(wexil_alias_count(multi), 2u);
    EXPECT_TRUE(names(multi, 42).empty());
    EXPECT_EQ(get(multi, "beyond"), nullptr);
    EXPECT_EQ(get(multi, "real"), n1);
    EXPECT_EQ(get(multi, "nothing"), nullptr);
    EXPECT_EQ(wexil_alias_count(multi), 1u);
    // the node arriving later makes a name resolve
    set(multi, 42, "late");
    WexilNode *n42 = wexil_upsert_node(te, 42);
    EXPECT_EQ(get(multi, "late"), n42);
    EXPECT_TRUE(trees_valid(multi));
}

TEST_F(Aliases, NodeDeletionRemovesItsNamesFromEverySet) {
    WexilNode *a = wexil_upsert_node(te, 3);
    WexilNode *b = wexil_upsert_node(te, 4);
    set(single, 3, "s3");
    set(multi, 3, "m3a");
    set(multi, 3, "m3b");
    set(single, 4, "s4");
    set(multi, 4, "m4");
    wexil_del_node(db, te, a);
    EXPECT_EQ(wexil_alias_count(single), 1u);
    EXPECT_EQ(wexil_alias_count(multi), 1u);
    EXPECT_EQ(get(single, "s3"), nullptr);
    EXPECT_EQ(get(multi, "m3a"), nullptr);
    EXPECT_EQ(get(single, "s4"), b);
    EXPECT_EQ(get(multi, "m4"), b);
    // a new node of the reused id starts without names
    wexil_upsert_node(te, 3);
    EXPECT_EQ(wexil_get_alias_by_dest(multi, 3), nullptr);
    EXPECT_TRUE(trees_valid(single));
    EXPECT_TRUE(trees_valid(multi));
}

// Names end at their first zero byte; caller buffers carry no terminator and
// are never read past their length (the sanitizer build checks the reads).
TEST_F(Aliases, NamesAreBoundedByLengthAndFirstZero) {
    wexil_upsert_node(te, 9);
    const char embedded[] = {'a', 'b', 0, 'c', 'd'};
    auto exact = [](const std::string &s) {
        auto buf = std::make_unique<char[]>(s.size());
        memcpy(buf.get(), s.data(), s.size());
        return buf;
    };
    EXPECT_EQ(wexil_set_alias(multi, 9, embedded, sizeof embedded), 0u);
    WexilAlias *al = wexil_get_alias_by_dest(multi, 9);
    size_t len = 99;
    EXPECT_STREQ(wexil_get_alias_name(al, &len), "ab");
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(wexil_get_alias_name(al, nullptr), std::string("ab"));
    auto ab = exact("ab");
    EXPECT_NE(wexil_get_alias(te, multi, ab.get(), 2), nullptr);
    auto abc = exact("abc");
    EXPECT_NE(wexil_get_alias(te, multi, abc.get(), 2), nullptr); // only the first two bytes count
    EXPECT_EQ(wexil_get_alias(te, multi, abc.get(), 3), nullptr);
    EXPECT_EQ(wexil_get_alias(te, multi, ab.get(), 1), nullptr);  // a prefix is another name
    // the same name given as "ab" moves it, not a second alias
    EXPECT_EQ(wexil_set_alias(multi, 10, ab.get(), 2), 9u);
    EXPECT_EQ(wexil_alias_count(multi), 1u);
    // the empty name is a name like any other
    EXPECT_EQ(wexil_set_alias(multi, 9, ab.get(), 0), 0u);
    EXPECT_EQ(wexil_set_alias(multi, 9, embedded + 2, 3), 9u);
    EXPECT_EQ(wexil_alias_count(multi), 2u);
    auto big = exact(std::string(5000, 'n'));
    EXPECT_EQ(wexil_set_alias(multi, 9, big.get(), 5000), 0u);
    EXPECT_NE(wexil_get_alias(te, multi, big.get(), 5000), nullptr);
    EXPECT_EQ(wexil_get_alias(te, multi, big.get(), 4999), nullptr);
    EXPECT_TRUE(trees_valid(multi));
}

// Names ordered as strcmp orders bytes: unsigned, shorter first on a common prefix.
TEST_F(Aliases, NameOrderIsUnsignedByteOrder) {
    for (const char *n : {"\xff", "b", "ab", "a", "\x01"}) set(multi, 1, n);
    std::vector<std::string> order;
    for (WexilAlias *a = WexilAliasesByName::min(&multi->alias_by_name); a; a = WexilAliasesByName::next(a))
        order.emplace_back(a->name);
    EXPECT_EQ(order, (std::vector<std::string>{"\x01", "a", "ab", "b", "\xff"}));
}

// Prepared records, as a dump load hands them in.
TEST_F(Aliases, PreparedRecordsMoveNames) {
    set(multi, 1, "n");
    WexilAlias *a = wexil_alias_alloc(multi, 2, "n", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(wexil_set_alias_p(multi, a), 1u);
    EXPECT_EQ(wexil_get_alias_by_dest(multi, 2), a);
    EXPECT_EQ(wexil_alias_count(multi), 1u);
}

// Names of ids that never had a node survive until teardown, which frees them.
TEST_F(Aliases, TeardownFreesNamesWithoutNodes) {
    for (uint32_t id = 1; id <= 300; id++) {
        // Appended, not "m" + std::to_string(id): g++ 12 at -O3 reports a false
        // -Wrestrict overlap in libstdc++'s insert at position 0.
        set(multi, id, std::string("m").append(std::to_string(id)));
        set(single, id, std::string("s").append(std::to_string(id)));
    }
    for (uint32_t id = 1; id <= 300; id += 3) wexil_upsert_node(te, id);
    EXPECT_EQ(wexil_alias_count(multi), 300u);
}

// The head table beside the destination tree: random names set, moved and
// removed over ids inside the table, beyond it and beyond what it may ever
// cover; every chain read through the table is the tree's, in the model's
// order. Dense ids then grow it, filled from the tree.
TEST_F(Aliases, HeadTableFollowsEveryChain) {
    const uint32_t far = ALIAS_HEADS_MAX + 5;
    const uint32_t ids[] = {1, 2, 3, 1023, 1024, 1025, 5000, 70000, ALIAS_HEADS_MAX - 1, ALIAS_HEADS_MAX, far};
    std::map<uint32_t, std::vector<std::string>> chains[2]; // per set: dest -> names in chain order
    uint64_t x = 7;
    auto rnd = [&x](uint64_t n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (x >> 33) % n;
    };
    WexilAliases *sets[2] = {single, multi};
    for (int step = 0; step < 4000; step++) {
        const int k = static_cast<int>(rnd(2));
        WexilAliases *set_k = sets[k];
        auto &model = chains[k];
        const uint32_t dest = ids[rnd(sizeof ids / sizeof ids[0])];
        const std::string name = "n" + std::to_string(rnd(60));
        auto drop = [&model](const std::string &n) {
            for (auto it = model.begin(); it != model.end(); ++it) {
                auto &v = it->second;
                for (size_t i = 0; i < v.size(); i++)
                    if (v[i] == n) {
                        v.erase(v.begin() + static_cast<ptrdiff_t>(i));
                        if (v.empty()) model.erase(it);
                        return;
                    }
            }
        };
        switch (rnd(4)) {
        case 0:
            wexil_del_alias_by_name(set_k, name.data(), name.size());
            drop(name);
            break;
        case 1:
            wexil_del_alias_by_dest(set_k, dest);
            model.erase(dest);
            break;
        default: {
            set(set_k, dest, name);
            drop(name);
            auto &v = model[dest];
            if (k == 0) v.clear(); // one name per node
            if (v.empty())
                v.push_back(name);
            else
                v.insert(v.begin() + 1, name);
        }
        }
        if (step % 50) continue;
        for (int j = 0; j < 2; j++)
            for (uint32_t id : ids) {
                auto it = chains[j].find(id);
                EXPECT_EQ(names(sets[j], id), it == chains[j].end() ? std::vector<std::string>{} : it->second)
                    << "set " << j << " id " << id << " step " << step;
            }
        ASSERT_TRUE(trees_valid(single) && trees_valid(multi));
    }
    for (uint32_t id = 1; id <= 20000; id++) set(multi, id, "d" + std::to_string(id));
    EXPECT_GE(multi->head_cap, 20001u);
    for (uint32_t id : ids) {
        std::vector<std::string> want = chains[1].count(id) ? chains[1][id] : std::vector<std::string>{};
        if (id <= 20000) want.insert(want.empty() ? want.end() : want.begin() + 1, "d" + std::to_string(id));
        EXPECT_EQ(names(multi, id), want) << id;
    }
    // A few names of large ids: the table stays small, the tree serves those.
    EXPECT_GE(multi->head_cap, 1024u);
    EXPECT_LT(multi->head_cap, 1u << 16);
}

// Many names at once (a range load) against the same records set one by one:
// the same chains in the same order, the same count, valid trees. The cases
// take both paths: names sorted into the tree in one pass, and the one-by-one
// fallback for names the set has already, names twice in the list and ids out
// of order; ALIAS and ALIASES sets; ids in the head table and beyond it.
TEST(AliasSetMany, SameSetAsOneByOne) {
    struct Case {
        const char *name;
        bool single;
        uint32_t first_id, id_step;
        int existing;  // names set beforehand: 0 none, 1 on other ids, 2 the list's own names elsewhere
        bool twice;    // one name comes twice in the list
        bool shuffled; // ids out of order
    };
    const Case cases[] = {
        {"fresh ALIASES set", false, 1, 1, 0, false, false},
        {"fresh ALIAS set", true, 1, 1, 0, false, false},
        {"ids beyond the head table", false, ALIAS_HEADS_MAX - 40, 3, 0, false, false},
        {"chains there already", false, 1, 1, 1, false, false},
        {"names there already", false, 1, 1, 2, false, false},
        {"ALIAS set, names there already", true, 1, 2, 2, false, false},
        {"a name twice", false, 1, 1, 0, true, false},
        {"ids out of order", false, 1, 1, 1, false, true},
    };
    for (const Case &c : cases) {
        WexilDb *dbs[2];
        WexilAliases *sets[2];
        for (int k = 0; k < 2; k++) {
            dbs[k] = wexil_db_create();
            SchemaBuf s(65536, 1, 0);
            if (c.single)
                s.alias();
            else
                s.aliases();
            ASSERT_EQ(wexil_db_create_type(dbs[k], 1, s.data(), s.size()), 0);
            sets[k] = wexil_get_aliases(wexil_get_type_by_index(dbs[k], 1), 0);
        }
        uint64_t x = 11;
        auto rnd = [&x](uint64_t n) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            return (x >> 33) % n;
        };
        // 300 ids with 1 to 3 names each, in the order a load sets them.
        std::vector<std::pair<uint32_t, std::string>> list;
        for (uint32_t i = 0; i < 300; i++) {
            const uint32_t id = c.first_id + i * c.id_step;
            for (uint64_t k = 1 + rnd(3); k-- > 0;) {
                std::string name(1 + rnd(12), 'a');
                for (char &ch : name) ch = static_cast<char>('a' + rnd(4)); // shared prefixes
                name += std::to_string(list.size());
                list.emplace_back(id, name);
            }
        }
        if (c.twice) list[200].second = list[10].second;
        if (c.shuffled) std::swap(list[5], list[250]);
        std::vector<WexilAlias *> recs[2];
        for (int k = 0; k < 2; k++) {
            for (size_t i = 0; i < list.size(); i++) {
                const auto &[id, name] = list[i];
                const std::string other = "o" + name;
                if (c.existing == 1 && i % 7 == 0) wexil_set_alias(sets[k], id, other.data(), other.size());
                if (c.existing == 2 && i % 5 == 0) wexil_set_alias(sets[k], id + 1, name.data(), name.size());
            }
            for (size_t i = 0; i < list.size(); i++) {
                const bool behind = i && list[i - 1].first == list[i].first;
                recs[k].push_back(wexil_alias_alloc(sets[k], list[i].first, list[i].second.data(), list[i].second.size(), behind));
            }
        }
        ASSERT_EQ(alias_set_many(sets[0], recs[0].data(), recs[0].size()), 0) << c.name;
        for (WexilAlias *a : recs[1]) wexil_set_alias_p(sets[1], a);
        EXPECT_EQ(wexil_alias_count(sets[0]), wexil_alias_count(sets[1])) << c.name;
        EXPECT_TRUE(Aliases::trees_valid(sets[0])) << c.name;
        for (uint32_t i = 0; i <= 301; i++) {
            const uint32_t id = c.first_id + i * c.id_step;
            for (uint32_t d : {id, id + 1})
                ASSERT_EQ(Aliases::names(sets[0], d), Aliases::names(sets[1], d)) << c.name << " id " << d;
        }
        for (WexilDb *db : dbs) wexil_db_destroy(db);
    }
}

} // namespace
