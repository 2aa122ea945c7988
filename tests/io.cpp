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
