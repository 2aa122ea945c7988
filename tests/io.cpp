// The dump stream's error log: each message one "> text\n" line, never a byte
// past the caller's buffer, whatever the sizes.
#include <gtest/gtest.h>

#include <string>

#include "base/common.hpp"
#include "io/io.hpp"

TEST(IoErrlog, LineFormatAndBounds) {
    const struct {
        size_t size;
        const char *first, *second;
        std::string expect;
    } cases[] = {
        {64, "Type not found: 7", "Invalid schema magic", "> Type not found: 7\n> Invalid schema magic\n"},
        {1, "abc", nullptr, "\n"},
        {2, "abc", nullptr, "> "},
        {3, "abc", nullptr, "> \n"},
        {6, "abc", nullptr, "> abc\n"},              // exactly fills the buffer
        {8, "abcdefgh", nullptr, "> abcde\n"},       // cut, still one line
        {7, "", nullptr, "> \n"},
        {12, "abc", "defghijk", "> abc\n> def\n"},    // the second line is cut
        {6, "abc", "more", "> abc\n"},               // no room left: dropped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        std::string buf(c.size + 8, '\0');
        memset(buf.data() + c.size, '#', 8);
        wexil_io io{};
        wexil_io_set_errlog(&io, buf.data(), c.size);
        wexil_io_errlog(&io, "%s", c.first);
        if (c.second) wexil_io_errlog(&io, "%s", c.second);
        EXPECT_EQ(std::string(buf.data(), strnlen(buf.data(), c.size)), c.expect);
        EXPECT_EQ(buf.substr(c.size), std::string(8, '#'));
        EXPECT_EQ(io.errlog_buf - buf.data() + io.errlog_left, c.size);
    }

    wexil_io io{}; // no buffer: messages are dropped
    wexil_io_errlog(&io, "Type not found: %d", 3);
    EXPECT_EQ(io.errlog_buf, nullptr);
}

// ---- Opening and replacing files -----------------------------------------------------
//
// What a dump's file may be: loads and history logs take only regular files
// and refuse anything else at once; a save replaces the file a link leads to,
// keeps its mode and owner, and clears the temporaries a killed save of the
// same target left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "reliability_util.hpp"
#include "wexil/wexil.h"

namespace {

using rel::ScratchDir;

class IoFiles : public testing::Test {
protected:
    void SetUp() override {
        saved_versions_ = wexil_db_version_info;
        db_ = wexil_db_create();
    }
    void TearDown() override {
        wexil_db_destroy(db_);
        wexil_db_version_info = saved_versions_;
    }

    std::string path(const std::string &n) const { return dir_.path(n); }
    int save(const std::string &n) { return wexil_dump_save_common(db_, path(n).c_str()); }
    struct Load {
        int rc;
        std::string log;
    };
    static Load load(const std::string &file) {
        std::vector<char> log(1024, '\0');
        WexilDb *db = wexil_db_create();
        int rc = wexil_dump_load_common(db, file.c_str(), log.data(), log.size());
        wexil_db_destroy(db);
        return Load{rc, log.data()};
    }
    // Number of types of the common dump in a file, or -1 when it does not load.
    static int types_in(const std::string &file) {
        WexilDb *db = wexil_db_create();
        int n = wexil_dump_load_common(db, file.c_str(), nullptr, 0) ? -1 : 0;
        for (uint16_t t = 1; n >= 0 && t < 8; t++) n += wexil_get_type_by_index(db, t) != nullptr;
        wexil_db_destroy(db);
        return n;
    }
    void add_type(uint16_t id) {
        SchemaBuf sb = SchemaBuf(100, 1, 0).string(0);
        ASSERT_EQ(wexil_db_create_type(db_, id, sb.data(), sb.size()), 0);
    }

    // Runs fn in a child and reports whether it ended by itself within the
    // time, with exit status 0; a child that blocks is killed.
    static bool ends_in_time(const std::function<bool()> &fn) {
        pid_t pid = fork();
        if (pid == 0) _exit(fn() ? 0 : 1);
        for (int i = 0; i < 500; i++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }

    ScratchDir dir_;
    WexilDb *db_ = nullptr;
    wexil_db_version_info_t saved_versions_;
};

TEST_F(IoFiles, OnlyRegularFilesAreReadAndNothingBlocks) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", path("to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    for (const char *name : {"fifo", "to-fifo", "dir"}) {
        SCOPED_TRACE(name);
        const std::string file = path(name);
        EXPECT_TRUE(ends_in_time([&] {
            Load l = load(file);
            return l.rc == WEXIL_EINVAL && l.log.find(file + " is") != std::string::npos &&
                   l.log.find("WDB open failed: ") != std::string::npos;
        }));
        EXPECT_TRUE(ends_in_time([&] {
            WexilHistory *h = nullptr;
            int rc = wexil_history_create(file.c_str(), 16, &h);
            return h == nullptr && (rc == WEXIL_EINVAL || (rc == WEXIL_EIO && std::string(file).ends_with("dir")));
        }));
    }
    // A save does not put a dump in a FIFO's place.
    EXPECT_EQ(save("fifo"), WEXIL_EINVAL);
    struct stat st;
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir_.list(), (std::vector<std::string>{"dir", "fifo", "to-fifo"}));
    rmdir(path("dir").c_str());
}

TEST_F(IoFiles, ASaveReplacesTheFileALinkLeadsTo) {
    ASSERT_EQ(save("real"), 0);
    ASSERT_EQ(symlink("real", path("link").c_str()), 0);
    ASSERT_EQ(symlink(path("link").c_str(), path("link2").c_str()), 0); // absolute, to a link
    ASSERT_EQ(symlink("later", path("dangling").c_str()), 0);
    const struct {
        const char *saved, *file;
    } cases[] = {{"link", "real"}, {"link2", "real"}, {"dangling", "later"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.saved);
        ASSERT_NO_FATAL_FAILURE(add_type(static_cast<uint16_t>(&c - cases + 1)));
        ASSERT_EQ(save(c.saved), 0);
        struct stat st;
        ASSERT_EQ(lstat(path(c.saved).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(types_in(path(c.file)), &c - cases + 1);
    }
    EXPECT_EQ(dir_.list(), (std::vector<std::string>{"dangling", "later", "link", "link2", "real"}));
}

TEST_F(IoFiles, ASaveKeepsTheModeAndOwner) {
    ASSERT_EQ(save("d"), 0);
    ASSERT_EQ(chmod(path("d").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("d").c_str(), 4321, 4322), 0);
    }
    ASSERT_NO_FATAL_FAILURE(add_type(1));
    ASSERT_EQ(save("d"), 0);
    struct stat st;
    ASSERT_EQ(stat(path("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(types_in(path("d")), 1);
}

// Temporaries of the target that no running save holds go; one a save holds
// (its lock) stays, and so does every other name.
TEST_F(IoFiles, ASaveRemovesStaleTemporariesOfItsTarget) {
    const std::vector<std::string> kept = {"d.tmp.1", "d.tmp.1.2", "d.tmp.1.2.3.4", "d.tmp.1.2.x", "e.tmp.1.2.3",
                                           "xd.tmp.1.2.3"};
    for (const std::string &n : kept) ASSERT_TRUE(rel::write_file(path(n), "x"));
    ASSERT_TRUE(rel::write_file(path("d.tmp.99999.99999.0"), "left by a killed save"));
    ASSERT_TRUE(rel::write_file(path("d.tmp.1.1.1"), "held"));
    int held = open(path("d.tmp.1.1.1").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    ASSERT_EQ(save("d"), 0);
    close(held);
    std::vector<std::string> expect = kept;
    expect.push_back("d");
    expect.push_back("d.tmp.1.1.1");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(dir_.list(), expect);
}

// A dump is always block-compressed: a container whose header says
// otherwise is refused, whatever its body.
TEST_F(IoFiles, AnUncompressedContainerIsNoDump) {
    ASSERT_EQ(save("d"), 0);
    std::string bytes = rel::read_file(path("d"));
    ASSERT_EQ(uint8_t(bytes[93]), 1u); // flags 0x100
    // The same file saying "uncompressed", and the body it would then hold.
    std::string flagless = bytes;
    flagless[93] = 0;
    ASSERT_TRUE(rel::write_file(path("flags0"), flagless));
    std::string plain = bytes.substr(0, 92) + std::string(4, '\0');
    const std::string body = std::string("\x7d\x10\x50\xc8\0\0\0\0\xff\xff\xff\x7f\0\0\0\0", 16);
    plain += body + "DNELIXEW";
    std::string count(16, '\0');
    count[0] = static_cast<char>(96 + body.size() + 8);
    plain += count;
    ASSERT_TRUE(rel::write_file(path("plain"), plain));
    for (const char *name : {"flags0", "plain"}) {
        Load l = load(path(name));
        EXPECT_EQ(l.rc, WEXIL_EINVAL) << name;
        EXPECT_NE(l.log.find("WDB container is not compressed"), std::string::npos) << name << ": " << l.log;
    }
    EXPECT_EQ(load(path("d")).rc, 0);
}

} // namespace
