// History logs through the package against the C searches.
const std = @import("std");
const wexil = @import("wexil");
const util = @import("util.zig");
const c = wexil.c;
const testing = std.testing;

test "records come back by time and node as the C search gives them" {
    var scratch = try util.Scratch.init();
    defer scratch.deinit();
    var pb: [std.fs.MAX_PATH_BYTES]u8 = undefined;
    const path = try scratch.path(&pb, "logins.hist");

    const h = try wexil.History.open(path, 16);
    var t: i64 = 100;
    while (t < 110) : (t += 1) {
        var data: [16]u8 = [_]u8{0} ** 16;
        std.mem.writeIntLittle(i64, data[0..8], t * 7);
        h.append(t, @intCast(@mod(t, 3) + 1), &data);
    }
    try h.sync();

    const Case = struct { from: i64, to: i64, node: ?u32, want: ?[]const i64 };
    const cases = [_]Case{
        .{ .from = 102, .to = 104, .node = null, .want = &.{ 102, 103, 104 } },
        .{ .from = 0, .to = 1000, .node = 2, .want = &.{ 100, 103, 106, 109 } },
        .{ .from = 105, .to = 101, .node = null, .want = &.{} }, // from > to: empty
        .{ .from = 0, .to = 50, .node = null, .want = null }, // every record is later
    };
    for (cases) |k| {
        const got = if (k.node) |n| h.findRangeNode(k.from, k.to, n) else h.findRange(k.from, k.to);
        var n: usize = 0;
        const raw = if (k.node) |id| c.wexil_history_find_range_node(h.ptr, k.from, k.to, id, &n) else c.wexil_history_find_range(h.ptr, k.from, k.to, &n);
        defer c.wexil_history_free_range(raw);
        const want = k.want orelse {
            try testing.expect(got == null and raw == null);
            continue;
        };
        const recs = got.?;
        defer recs.deinit();
        try testing.expectEqualSlices(u8, util.bytesOf(@ptrCast(raw), n), recs.bytes);
        try testing.expectEqual(want.len, recs.len());
        for (want, 0..) |time, i| {
            const r = recs.at(i);
            try testing.expectEqual(time, r.time);
            try testing.expectEqual(@as(u32, @intCast(@mod(time, 3) + 1)), r.node_id);
            try testing.expectEqual(time * 7, std.mem.readIntLittle(i64, r.data[0..8]));
        }
    }
    h.deinit();

    // Reopened with another record size, or with a size that is no multiple of 16.
    for ([_]usize{ 32, 17 }) |bsize| {
        var out: ?*c.WexilHistory = null;
        const rc = c.wexil_history_create(path.ptr, bsize, &out);
        try testing.expect(rc < 0);
        try util.expectSame(if (wexil.History.open(path, bsize)) |x| x.deinit() else |e| e, rc);
    }
    var nb: [std.fs.MAX_PATH_BYTES]u8 = undefined;
    const nowhere = try scratch.path(&nb, "no/dir/x.hist");
    try testing.expectError(error.NotFound, wexil.History.open(nowhere, 16));
}
