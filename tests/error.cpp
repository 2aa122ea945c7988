// Error texts and the fatal stop.
#include <gtest/gtest.h>

#include "base/common.hpp"

// Both a positive code (1) and a negative one outside the named set (-31) must fall back to the
// WEXIL_EGENERAL text.
TEST(WexilError, TextsByCode) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "ERR_WEXIL No Error"},
        {WEXIL_EGENERAL, "ERR_WEXIL EGENERAL Unknown error"},
        {WEXIL_EIO, "ERR_WEXIL Input/output error"},
        {WEXIL_ETRXFULL, "ERR_WEXIL ETRXFULL Too many traversals in progress"},
        {WEXIL_PROTO_EPIPE, "ERR_PROTO EPIPE The local end has been shutdown"},
        {WEXIL_INVALID_ERROR, "ERR_WEXIL Invalid error code"},
        {1, "ERR_WEXIL EGENERAL Unknown error"},
        {-31, "ERR_WEXIL EGENERAL Unknown error"},
    };
    for (const auto &c : cases) EXPECT_STREQ(wexil_strerror(c.code), c.text) << c.code;
}

TEST(WexilErrorDeathTest, PanicWritesWhereFunctionAndMessage) {
    // The death-test pattern may match anywhere in the child's stderr, so the anchors pin the
    // whole output: one line, with the newline added by the panic function.
    EXPECT_DEATH(db_panic_fn("fields.c:1054", "fn", "bad %d", 7), "^fields.c:1054:fn: bad 7\n$");
    // A message already ending in a newline must not gain a second.
    EXPECT_DEATH(db_panic_fn("x.c:1", "g", "ends\n"), "^x.c:1:g: ends\n$");
}
