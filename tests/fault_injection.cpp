// Failures injected into saves and allocations.
//
// Saves: every write, flush, sync, close and rename a common or range save
// makes fails in turn, once and from then on. Each save reports WEXIL_EIO,
// leaves no temporary file and the previous dump byte for byte, the database
// keeps its range hashes, and the next save succeeds. Only the sync of the
// directory comes after the rename: the target then already is the new file.
//
// Allocations (sanitizer builds, whose allocator wrappers can fail on
// demand): every allocation of a few operations that report WEXIL_ENOMEM
// fails in turn. Each ends in an error code, the database stays consistent,
// and operations that promise to change nothing on failure change nothing.
#include <gtest/gtest.h>

#include <functional>

#include <sys/wait.h>

#include "store/expire.hpp"
#include "store/db.hpp"
#include "io_seam.hpp"
#include "mem/alloc.hpp"
#include "reliability_util.hpp"

namespace {

using namespace rel;

// What the tests compare a database by: range hashes of both types, alias
// and expiry counts.
struct Fingerprint {
    WexilHash128 persons, groups;
    uint64_t aliases, expiry;
    size_t nodes;
    bool operator==(const Fingerprint &o) const {
        return same(persons, o.persons) && same(groups, o.groups) && aliases == o.aliases && expiry == o.expiry &&
               nodes == o.nodes;
    }
};
Fingerprint fingerprint(WexilDb *db) {
    WexilTypeEntry *p = wexil_get_type_by_index(db, PERSON), *g = wexil_get_type_by_index(db, GROUP);
    return Fingerprint{wexil_node_hash_range(db, p, 1, CAP), wexil_node_hash_range(db, g, 1, CAP),
                       wexil_alias_count(wexil_get_aliases(p, pf::ALIAS)) +
                           wexil_alias_count(wexil_get_aliases(p, pf::ALIASES)),
                       wexil_expire_count(&db->expire), wexil_node_count(p) + wexil_node_count(g)};
}

// ---- Save failures -------------------------------------------------------------------

class SaveFailure : public testing::Test {
public:
    void SetUp() override {
        saved_versions_ = wexil_db_version_info;
        db_ = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(add_graph_types(db_));
        // Two container blocks, so a range save writes more than once.
        ASSERT_NO_FATAL_FAILURE(build_graph(db_, 1600, 20, 700, 1));
        ASSERT_EQ(save(), 0);
        old_range_ = read_file(dir_.path("range"));
        old_common_ = read_file(dir_.path("common"));
        // The database moves on; saves of it would change both files.
        WexilTypeEntry *p = wexil_get_type_by_index(db_, PERSON);
        Bytes name = wire(0, "renamed", 5);
        ASSERT_EQ(wexil_fields_set(db_, wexil_find_node(p, 7), wexil_get_fs_by_te_field(p, pf::NAME), name.data(),
                                   name.size()),
                  0);
        ASSERT_EQ(wexil_expire_node(db_, PERSON, 9, 77), 0);
        now_ = fingerprint(db_);
    }
    void TearDown() override {
        wexil_db_destroy(db_);
        wexil_db_version_info = saved_versions_;
    }

    int save_common() { return wexil_dump_save_common(db_, dir_.path("common").c_str()); }
    int save_range() {
        return wexil_dump_save_range(db_, wexil_get_type_by_index(db_, PERSON), dir_.path("range").c_str(), 1, CAP,
                                     nullptr);
    }
    int save() {
        int rc = save_common();
        return rc ? rc : save_range();
    }

    // The files load into a fresh database; its fingerprint.
    Fingerprint load_files() {
        WexilDb *db = wexil_db_create();
        Load c = load(wexil_dump_load_common, db, dir_.path("common"));
        EXPECT_EQ(c.rc, 0) << c.log;
        Load r = load(wexil_dump_load_range, db, dir_.path("range"));
        EXPECT_EQ(r.rc, 0) << r.log;
        Fingerprint f = dumped(fingerprint(db));
        wexil_db_destroy(db);
        return f;
    }
    // Groups are in no dump here (their loads create them empty): the part
    // of a fingerprint that the files carry.
    static Fingerprint dumped(Fingerprint f) {
        f.groups = {};
        f.nodes = 0;
        return f;
    }

    ScratchDir dir_;
    WexilDb *db_ = nullptr;
    std::string old_range_, old_common_;
    Fingerprint now_{};
    wexil_db_version_info_t saved_versions_;
};

TEST_F(SaveFailure, EveryCallFailsOnceAndForGood) {
    struct Target {
        const char *name;
        int (SaveFailure::*save)();
        std::string SaveFailure::*old;
        const char *file;
    } targets[] = {{"common", &SaveFailure::save_common, &SaveFailure::old_common_, "common"},
                   {"range", &SaveFailure::save_range, &SaveFailure::old_range_, "range"}};
    unsigned tried = 0;
    uint64_t offered = 0; // for sweep::keeps()
    for (const Target &t : targets) {
        // A clean run learns the calls the save makes, in order.
        seam::State clean;
        {
            seam::Hooks hooks;
            ASSERT_EQ((this->*t.save)(), 0);
            clean = seam::state;
        }
        ASSERT_TRUE(write_file(dir_.path(t.file), this->*t.old));
        ASSERT_GE(clean.counts[seam::WRITE], 3u) << t.name;
        ASSERT_EQ(clean.counts[seam::RENAME], 1u);
        const size_t rename_at = std::find(clean.order.begin(), clean.order.end(), seam::RENAME) - clean.order.begin();
        const std::vector<std::string> files = dir_.list();

        for (int kind = 0; kind < seam::NR_CALLS; kind++) {
            for (unsigned n = 1; n <= clean.counts[kind]; n++) {
                for (bool persistent : {false, true}) {
                    if (!sweep::keeps(offered++)) continue;
                    SCOPED_TRACE(testing::Message() << t.name << ": " << seam::call_name(kind) << " #" << n
                                                    << (persistent ? " and later" : " once"));
                    // Where in the save the failing call comes.
                    size_t pos = 0;
                    for (unsigned seen = 0; pos < clean.order.size(); pos++)
                        if (clean.order[pos] == kind && ++seen == n) break;
                    const bool after_rename = pos > rename_at;
                    int rc;
                    {
                        seam::State s;
                        s.fail_kind = kind;
                        s.fail_at = n;
                        s.persistent = persistent;
                        seam::Hooks hooks(s);
                        rc = (this->*t.save)();
                    }
                    tried++;
                    EXPECT_EQ(rc, WEXIL_EIO);
                    EXPECT_EQ(dir_.list(), files) << "a temporary was left";
                    EXPECT_TRUE(fingerprint(db_) == now_) << "the save changed the database";
                    const std::string bytes = read_file(dir_.path(t.file));
                    if (after_rename) {
                        // The new file is in place; only its durability is in doubt.
                        EXPECT_TRUE(bytes != this->*t.old);
                    } else {
                        EXPECT_TRUE(bytes == this->*t.old) << "the previous dump was touched";
                    }
                    (void)load_files(); // whichever it is, it loads without an error
                    // Without the failure saves go through.
                    ASSERT_EQ(save(), 0);
                    EXPECT_TRUE(load_files() == dumped(now_));
                    ASSERT_TRUE(write_file(dir_.path("common"), old_common_));
                    ASSERT_TRUE(write_file(dir_.path("range"), old_range_));
                }
            }
        }
    }
    printf("[inject] %u failing save calls tried\n", tried);
}

// ---- Allocation failures -------------------------------------------------------------

#ifdef WEXIL_SYSTEM_ALLOCATOR

// Turns injection off even when an assertion returns early.
struct FailAfter {
    FailAfter(unsigned long n, bool persistent) { wexil_alloc_fail_after(n, persistent); }
    ~FailAfter() { wexil_alloc_fail_after(0, false); }
};

class AllocFailure : public testing::Test {
public:
    void SetUp() override {
        saved_versions_ = wexil_db_version_info;
        db_ = wexil_db_create();
        ASSERT_NO_FATAL_FAILURE(add_graph_types(db_));
        ASSERT_NO_FATAL_FAILURE(build_graph(db_, 8, 3, 40, 1));
        ASSERT_EQ(wexil_dump_save_common(db_, dir_.path("common").c_str()), 0);
        ASSERT_EQ(wexil_dump_save_range(db_, te(PERSON), dir_.path("range").c_str(), 1, CAP, nullptr), 0);
        ASSERT_EQ(wexil_dump_save_range(db_, te(GROUP), dir_.path("groups").c_str(), 1, CAP, nullptr), 0);
    }
    void TearDown() override {
        wexil_db_destroy(db_);
        wexil_db_version_info = saved_versions_;
    }
    WexilTypeEntry *te(uint16_t t) { return wexil_get_type_by_index(db_, t); }
    WexilNode *person(uint32_t id) { return wexil_upsert_node(te(PERSON), id); }
    WexilFieldSchema *pfs(uint8_t f) { return wexil_get_fs_by_te_field(te(PERSON), f); }

    ScratchDir dir_;
    WexilDb *db_ = nullptr;
    wexil_db_version_info_t saved_versions_;
    unsigned rounds_ = 0;
    bool persistent_ = false;

    struct Op {
        const char *name;
        bool unchanged;
        std::function<int(AllocFailure &)> run;
        std::function<void(AllocFailure &)> prepare = nullptr; // runs before the failures are armed
    };

    // In the child: runs the operation with its n-th allocation failing and
    // checks the database after it. The exit code says how it went.
    int run_case(const Op &op, unsigned long n, bool persistent) {
        const Fingerprint before = fingerprint(db_);
        const size_t nr_types = SVector_Size(&db_->types);
        const std::vector<std::string> files = dir_.list();
        const unsigned long failed = wexil_alloc_failures();
        const long blocks = wexil_alloc_live_blocks();
        int rc;
        {
            FailAfter inject(n, persistent);
            rc = op.run(*this);
        }
        const bool hit = wexil_alloc_failures() != failed;
        check_db(db_, {PERSON, GROUP});
        EXPECT_EQ(dir_.list(), files);
        if (!hit) {
            EXPECT_TRUE(rc == 0 || rc == WEXIL_EEXIST) << rc;
            return HasFailure() ? 12 : 11;
        }
        EXPECT_LT(rc, 0) << "a failed allocation went unreported";
        if (op.unchanged && rc < 0) {
            EXPECT_TRUE(fingerprint(db_) == before) << "a failed operation changed the database";
            EXPECT_EQ(SVector_Size(&db_->types), nr_types);
            EXPECT_EQ(wexil_alloc_live_blocks(), blocks) << "a failed operation leaked";
        }
        return HasFailure() ? 12 : 10;
    }
};

// Each operation runs with its n-th allocation failing, for n = 1, 2, ...
// until it gets through untouched. `unchanged`: a failure must leave the
// database as it was.
TEST_F(AllocFailure, OperationsReportItAndStayConsistent) {
    const std::string big(5000, 'x');
    const Op ops[] = {
        {"create a type", true,
         [](AllocFailure &f) {
             SchemaBuf s = SchemaBuf(100, 3, 1).string(8).text().aliases();
             return wexil_db_create_type(f.db_, f.persistent_ ? 8 : 7, s.data(), s.size());
         }},
        {"set a string", true,
         [&](AllocFailure &f) {
             Bytes v = wire(0, big, 1);
             return wexil_fields_set(f.db_, f.person(2), f.pfs(pf::NAME), v.data(), v.size());
         }},
        {"set a text language", true,
         [&](AllocFailure &f) {
             Bytes v = wire(WEXIL_LANG_FR, big, 2);
             return wexil_fields_set_text(f.person(2), f.pfs(pf::TEXT), v.data(), v.size());
         }},
        {"append weak references", true,
         [](AllocFailure &f) {
             std::vector<uint32_t> ids(300, 5);
             return wexil_fields_set(f.db_, f.person(3), f.pfs(pf::WEAKS), ids.data(), ids.size() * 4);
         }},
        {"set a field of a new node", false,
         [&](AllocFailure &f) {
             Bytes v = wire(0, big, 3);
             WexilNode *n = f.person(300); // NULL when its field container cannot be made
             return n ? wexil_fields_set(f.db_, n, f.pfs(pf::NAME), v.data(), v.size()) : WEXIL_ENOMEM;
         }},
        // Storage is never given back: with both fields' storage in place a
        // failure must change nothing; without, one side may keep its new,
        // empty storage.
        {"insert a reference", true,
         [](AllocFailure &f) {
             return wexil_fields_references_insert(f.db_, f.person(4), f.pfs(pf::GROUPS), 0, 0, f.te(GROUP),
                                                   wexil_upsert_node(f.te(GROUP), 3), nullptr);
         },
         [](AllocFailure &f) { ASSERT_EQ(wexil_fields_del_ref(f.db_, f.person(4), f.pfs(pf::GROUPS), 3), 0); }},
        {"insert a reference into fields without storage", false,
         [](AllocFailure &f) {
             WexilNode *g = wexil_upsert_node(f.te(GROUP), 40 + f.rounds_);
             return wexil_fields_references_insert(f.db_, f.person(50 + f.rounds_), f.pfs(pf::GROUPS), -1, 0,
                                                   f.te(GROUP), g, nullptr);
         },
         [](AllocFailure &f) {
             ASSERT_NE(wexil_upsert_node(f.te(GROUP), 40 + f.rounds_ + 1), nullptr);
             ASSERT_NE(f.person(50 + f.rounds_ + 1), nullptr);
         }},
        {"set a reference", true,
         [](AllocFailure &f) {
             WexilNode *dst = wexil_upsert_node(f.te(GROUP), 1 + f.rounds_ % 3);
             return wexil_fields_reference_set(f.db_, f.person(5), f.pfs(pf::LEADS), dst, nullptr);
         },
         [](AllocFailure &f) {
             ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(f.person(5)), f.pfs(pf::LEADS)), nullptr);
             for (uint32_t g = 1; g <= 3; g++) {
                 WexilTypeEntry *te = f.te(GROUP);
                 ASSERT_NE(wexil_fields_ensure(wexil_get_node_fields(wexil_upsert_node(te, g)),
                                               wexil_get_fs_by_te_field(te, gf::LEADER)),
                           nullptr);
             }
         }},
        {"set edge metadata", true,
         [](AllocFailure &f) {
             WexilNodeReferences *r = wexil_fields_get_references(f.db_, f.person(6), f.pfs(pf::GROUPS));
             if (!r || !r->nr_refs) return WEXIL_ENOENT;
             Bytes v = wire(0, "an edge note of some length", 9);
             return wexil_fields_set_reference_meta(f.db_, f.person(6), &r->refs[0],
                                                    wexil_get_edge_field_constraint(f.pfs(pf::GROUPS)), ef::NOTE,
                                                    v.data(), v.size());
         }},
        // A registration that fails leaves no save-map pair behind: once both
        // sides are registered, the first saves the pair and the other skips it.
        {"create a type sharing a pair, then its partner", false,
         [](AllocFailure &f) {
             const SchemaBuf a = SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 21, 0);
             const SchemaBuf b = SchemaBuf(100, 1, 0).ref(WEXIL_FIELD_TYPE_REFERENCES, 20, 0);
             int rc = wexil_db_create_type(f.db_, 20, a.data(), a.size());
             wexil_alloc_fail_after(0, false);
             if (rc == 0) return 0;
             EXPECT_EQ(wexil_db_create_type(f.db_, 20, a.data(), a.size()), 0);
             EXPECT_EQ(wexil_db_create_type(f.db_, 21, b.data(), b.size()), 0);
             auto skips = [&](uint16_t t) {
                 const EdgeFieldConstraint *efc =
                     wexil_get_edge_field_constraint(wexil_get_fs_by_te_field(f.te(t), 0));
                 return (efc->flags & EDGE_FIELD_CONSTRAINT_FLAG_SKIP_DUMP) != 0;
             };
             EXPECT_FALSE(skips(20));
             EXPECT_TRUE(skips(21));
             return rc;
         }},
        {"queue an expiry", true, [](AllocFailure &f) { return wexil_expire_node(f.db_, PERSON, 6, 5000); }},
        {"load the dumps into a fresh database", false,
         [](AllocFailure &f) {
             const long blocks = wexil_alloc_live_blocks();
             WexilDb *db = wexil_db_create();
             if (!db) return WEXIL_ENOMEM;
             Load c = load(wexil_dump_load_common, db, f.dir_.path("common"));
             Load r = c.rc ? c : load(wexil_dump_load_range, db, f.dir_.path("range"));
             wexil_alloc_fail_after(0, false);
             check_db(db, {PERSON, GROUP});
             wexil_db_destroy(db);
             EXPECT_EQ(wexil_alloc_live_blocks(), blocks) << "a load leaked";
             if (r.rc) {
                 EXPECT_NE(r.log, "") << r.rc;
             }
             return r.rc;
         }},
        {"load ranges of two types together", false,
         [](AllocFailure &f) {
             const long blocks = wexil_alloc_live_blocks();
             WexilDb *db = wexil_db_create();
             if (!db) return WEXIL_ENOMEM;
             Load c = load(wexil_dump_load_common, db, f.dir_.path("common"));
             const std::string a = f.dir_.path("groups"), b = f.dir_.path("range");
             const char *names[] = {a.c_str(), b.c_str()};
             std::vector<char> buf(4096, '\0');
             const int rc = c.rc ? c.rc : wexil_dump_load_ranges(db, names, 2, buf.data(), buf.size());
             wexil_alloc_fail_after(0, false);
             check_db(db, {PERSON, GROUP});
             wexil_db_destroy(db);
             EXPECT_EQ(wexil_alloc_live_blocks(), blocks) << "a load leaked";
             if (rc && !c.rc) {
                 EXPECT_NE(std::string(buf.data()), "") << rc;
             }
             return rc;
         }},
        {"save a range", true,
         [](AllocFailure &f) {
             return wexil_dump_save_range(f.db_, f.te(PERSON), f.dir_.path("range").c_str(), 1, CAP, nullptr);
         }},
    };
    // Each case runs in a child process: growing an SVector has no way to
    // report a failure and stops the process ("out of memory"), which is
    // the documented end of such a case.
    enum Outcome { REPORTED = 10, THROUGH = 11, BROKEN = 12 };
    unsigned long points = 0, stops = 0;
    std::string stopped_in;
    for (const Op &op : ops) {
        for (bool persistent : {false, true}) {
            persistent_ = persistent;
            for (unsigned long n = 1;; n++) {
                SCOPED_TRACE(testing::Message() << op.name << ", allocation " << n << (persistent ? " on" : ""));
                ASSERT_LT(n, 20000u) << "never got through";
                if (op.prepare) {
                    ASSERT_NO_FATAL_FAILURE(op.prepare(*this));
                }
                rounds_++;
                int out[2];
                ASSERT_EQ(pipe(out), 0);
                fflush(stdout);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    dup2(out[1], 1);
                    dup2(out[1], 2);
                    close(out[0]);
                    _exit(run_case(op, n, persistent) );
                }
                close(out[1]);
                std::string log;
                char buf[4096];
                for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) log.append(buf, size_t(got));
                close(out[0]);
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && log.find("out of memory") != std::string::npos) {
                    points++;
                    stops++;
                    stopped_in += std::string(stopped_in.empty() ? "" : ", ") + op.name;
                    continue;
                }
                ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ": " << log;
                if (WEXITSTATUS(status) == THROUGH) break;
                ASSERT_EQ(WEXITSTATUS(status), REPORTED) << log;
                points++;
            }
        }
    }
    printf("[inject] %lu failing allocations tried, %lu of them ended in the out-of-memory stop (%s)\n", points,
           stops, stopped_in.c_str());
}

#else

TEST(AllocFailure, OperationsReportItAndStayConsistent) {
    GTEST_SKIP() << "allocation failures are injected in the sanitizer build only";
}

#endif

} // namespace
