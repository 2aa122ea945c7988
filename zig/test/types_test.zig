const std = @import("std");
const wexil = @import("wexil");
test "placeholder" {
    _ = wexil.Schema(.{ .fields = .{ .a = .text } });
}
