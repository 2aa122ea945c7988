const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;

test "every code maps to one error and back, with the library's text" {
    var code: c_int = -1;
    var seen = std.StringHashMap(void).init(std.testing.allocator);
    defer seen.deinit();
    while (code >= -30) : (code -= 1) {
        const err = wexil.fromCode(code);
        try std.testing.expectEqual(code, wexil.toCode(err));
        try seen.put(@errorName(err), {});
        const want = std.mem.span(@as([*:0]const u8, @ptrCast(c.wexil_strerror(code))));
        try std.testing.expectEqualStrings(want, wexil.strerror(err));
    }
    try std.testing.expectEqual(@as(usize, 30), seen.count());
    // Codes the table does not hold read as the library reads them.
    try std.testing.expectEqualStrings("ERR_WEXIL EINVAL Invalid argument or input value", wexil.strerror(error.InvalidArgument));
    try wexil.check(0);
    try wexil.check(5);
    try std.testing.expectError(error.Exists, wexil.check(c.WEXIL_EEXIST));
    try std.testing.expectEqual(@as(wexil.Error, error.General), wexil.fromCode(-31));
}
