// Find: the skip/offset/limit window over the breadth-first order, field
// paths per node type, and the caller's record left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/find.hpp"
#include "store/trx.hpp"
#include "walk_fixture.hpp"

namespace {

using Path = std::vector<uint8_t>;

// Encodes a field path as a count byte, then three bytes per entry: type low byte, type high byte,
// field. {0x0201, 3} alone becomes 01 01 02 03. The count is cut to one byte, so a path holds at
// most 255 entries.
Path path(std::initializer_list<std::pair<uint16_t, uint8_t>> entries) {
    Path p{static_cast<uint8_t>(entries.size())};
    for (auto [type, field] : entries) {
        p.push_back(type & 0xff);
        p.push_back(type >> 8);
        p.push_back(field);
    }
    return p;
}

struct Find : WalkDb {
    // Appends each reported node as type:id@depth, so one string comparison checks the choice of
    // nodes, their order and their depth.
    static int report(WexilDb *, const WexilTraverseMeta *m, WexilNode *nd, void *arg) {
        auto *s = static_cast<std::string *>(arg);
        if (!s->empty()) *s += ' ';
        *s += std::to_string(wexil_get_node_type(nd)) + ':' + std::to_string(wexil_get_node_id(nd)) + '@' +
              std::to_string(m->depth);
        return 0;
    }
    std::string find(WexilNode *head, const Path &p, int64_t skip, int64_t offset, int64_t limit, int *r = nullptr) {
        std::string out;
        const WexilFindCb f = {report, &out, p.data(), skip, offset, limit};
        const WexilFindCb before = f;
        const int res = wexil_find(db, head, &f);
        if (r) *r = res;
        // The window must be counted down elsewhere than in the caller's record, which stays byte
        // for byte the same and can be used again.
        EXPECT_EQ(memcmp(&f, &before, sizeof f), 0);
        return out;
    }
};

TEST_F(Find, WindowOverTheBreadthFirstOrder) {
    six();
    const Path out = path({{PERSON, OUT}});
    // Skip and offset add up: {1, 2, 2} passes over 1, 2 and 3, then reports 4 and 5. Nodes passed
    // over are still expanded and keep their depth from the head. A negative skip or offset counts
    // as zero and a negative limit means no limit, while limit 0 reports nothing. The INT64_MIN
    // row would overflow if the two were summed before being raised to zero.
    struct Case {
        int64_t skip, offset, limit;
        const char *found;
    } cases[] = {
        {0, 0, -1, "1:1@0 1:2@1 1:3@1 1:4@2 1:5@2 1:6@3"},
        {1, 0, -1, "1:2@1 1:3@1 1:4@2 1:5@2 1:6@3"},
        {0, 0, 3, "1:1@0 1:2@1 1:3@1"},
        {1, 2, 2, "1:4@2 1:5@2"},
        {0, 5, 1, "1:6@3"},
        {0, 5, 10, "1:6@3"},
        {2, 4, -1, ""},
        {100, 0, -1, ""},
        {0, 0, 0, ""},
        {3, 0, 0, ""},
        {0, 0, -7, "1:1@0 1:2@1 1:3@1 1:4@2 1:5@2 1:6@3"},
        {0, 0, INT64_MIN, "1:1@0 1:2@1 1:3@1 1:4@2 1:5@2 1:6@3"},
        {-4, -1, 2, "1:1@0 1:2@1"},
        {INT64_MIN, INT64_MIN, INT64_MAX, "1:1@0 1:2@1 1:3@1 1:4@2 1:5@2 1:6@3"},
    };
    for (const Case &c : cases) {
        // Starts at a value other than success, so the check below proves that the result was
        // written.
        int r = -1;
        EXPECT_EQ(find(n(1), out, c.skip, c.offset, c.limit, &r), c.found)
            << c.skip << ' ' << c.offset << ' ' << c.limit;
        EXPECT_EQ(r, 0);
    }
}

TEST_F(Find, FieldPathChoosesTheFieldPerType) {
    six();
    // Person 1 works at company 100, which employs 1, 7 and 8; 7 -> 9 along OUT.
    for (uint32_t p : {1u, 7u, 8u})
        ASSERT_EQ(wexil_fields_set(db, n(p), fs(EMPLOYER), wexil_upsert_node(company, 100), sizeof(void *)), 0);
    // 9 must not turn up below: once the path names EMPLOYER for persons, OUT is not followed from
    // 7.
    link(7, {9});
    struct Case {
        const char *name;
        Path p;
        const char *found;
    } cases[] = {
        {"empty path", path({}), "1:1@0"},
        {"other types only", path({{COMPANY, STAFF}, {7, 0}}), "1:1@0"},
        {"one type", path({{PERSON, OUT}}), "1:1@0 1:2@1 1:3@1 1:4@2 1:5@2 1:6@3"},
        {"first entry wins", path({{PERSON, IN}, {PERSON, OUT}}), "1:1@0 1:4@1 1:2@2 1:3@2"},
        {"companies not expanded", path({{PERSON, EMPLOYER}}), "1:1@0 2:100@1"},
        {"across types", path({{PERSON, EMPLOYER}, {COMPANY, STAFF}}), "1:1@0 2:100@1 1:7@2 1:8@2"},
        {"weak field in the path", path({{PERSON, WREFS}}), "1:1@0 1:2@1"},
    };
    // Set before the loop, so it is present for all the cases, yet only the path naming WREFS
    // reaches 2 through it.
    const uint32_t weak[] = {2};
    ASSERT_EQ(wexil_fields_set(db, n(1), fs(WREFS), weak, sizeof weak), 0);
    for (const Case &c : cases) EXPECT_EQ(find(n(1), c.p, 0, 0, -1), c.found) << c.name;
    EXPECT_EQ(find_path_field(path({{COMPANY, 3}, {PERSON, 5}, {PERSON, 6}}).data(), PERSON), 5);
    // The type is stored as 01 02; reading those bytes in the wrong order would give 0x0102 and a
    // false match.
    EXPECT_EQ(find_path_field(path({{0x0201, 3}}).data(), 0x0102), -1);
}

TEST_F(Find, PathNamingABadFieldEndsWithItsError) {
    six();
    int r = 0;
    // The head is reported before its field is looked up, so the output already holds it when the
    // error comes back. The two bad fields give different codes.
    EXPECT_EQ(find(n(1), path({{PERSON, MB}}), 0, 0, -1, &r), "1:1@0");
    EXPECT_EQ(r, WEXIL_EINTYPE);
    EXPECT_EQ(find(n(1), path({{PERSON, 42}}), 0, 0, -1, &r), "1:1@0");
    EXPECT_EQ(r, WEXIL_EINVAL);
}

// A walk needs a mark of its own. With seven held, the find fails before it reports even the head,
// and once they are ended the same call works again.
TEST_F(Find, RefusedWhenSevenWalksHaveBegun) {
    six();
    trx marks[7];
    for (trx &m : marks) ASSERT_EQ(Trx_Begin(db, &m), 0);
    int r = 0;
    EXPECT_EQ(find(n(1), path({{PERSON, OUT}}), 0, 0, -1, &r), "");
    EXPECT_EQ(r, WEXIL_ETRXFULL);
    for (trx &m : marks) Trx_End(db, &m);
    EXPECT_EQ(find(n(1), path({{PERSON, OUT}}), 0, 0, 2, &r), "1:1@0 1:2@1");
    EXPECT_EQ(r, 0);
}

} // namespace
