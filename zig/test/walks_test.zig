// Breadth-first walks and finds with Zig callbacks, against the same walks
// driven through C callbacks.
const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;
const testing = std.testing;

const Edge = wexil.Schema(.{ .fields = .{ .since = .{ .micro_buffer = 2 } } });
const Person = wexil.Schema(.{
    .block_capacity = 16,
    .fields = .{
        .name = .{ .string = 0 },
        .friends = .{ .references = .{ .to = 1, .inverse = 1, .edge = Edge.bytes } },
    },
});
const P = Person.F;

const Seen = struct {
    ids: [32]u32 = undefined,
    depths: [32]i64 = undefined,
    n: usize = 0,

    fn add(self: *Seen, id: u32, depth: i64) void {
        self.ids[self.n] = id;
        self.depths[self.n] = depth;
        self.n += 1;
    }
};

// The C host's node callback: follow field 1 everywhere.
fn cNode(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, node: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
    _ = db;
    const s: *Seen = @ptrCast(@alignCast(arg.?));
    s.add(c.wexil_get_node_id(node), meta.*.depth);
    return 1;
}

// 1 - {2, 3}, 2 - 4, 3 - 5, 4 - 6; the edge 1-2 carries "since".
fn tree(db: wexil.Db) !wexil.Type {
    const te = try db.createType(1, Person.bytes);
    const pairs = [_][2]u32{ .{ 1, 2 }, .{ 1, 3 }, .{ 2, 4 }, .{ 3, 5 }, .{ 4, 6 } };
    for (pairs) |p| {
        const r = try te.upsert(p[0]).?.insertReference(P.friends, null, te.upsert(p[1]).?);
        if (p[1] == 2) try r.setMeta(Edge.F.since, &.{ 0xd0, 0x07 });
    }
    return te;
}

const Walker = struct {
    seen: Seen = .{},
    skip_child: u32 = 0,
    stop_at: u32 = 0,
    follow: u8 = @intFromEnum(P.friends),
    since: ?u16 = null,
    schema: wexil.EdgeSchema,

    fn node(self: *Walker, v: wexil.Visit) wexil.Step {
        self.seen.add(v.node.id(), v.depth);
        if (v.node.id() == self.stop_at) return .stop;
        if (v.meta(self.schema)) |m| {
            const b = m.raw(Edge.F.since) catch unreachable;
            if (b.len == 2) self.since = std.mem.readIntLittle(u16, b[0..2]);
        }
        return .{ .follow = self.follow };
    }

    fn child(self: *Walker, v: wexil.Visit) wexil.Child {
        return if (v.node.id() == self.skip_child) .skip else .queue;
    }

    fn head(self: *Walker, v: wexil.Visit) bool {
        _ = v;
        return self.stop_at != 1000;
    }
};

test "walks visit what a C-driven walk visits, with depths and edge metadata" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try tree(db);
    const schema = te.field(P.friends).?.edgeSchema(db).?;

    var cs = Seen{};
    var cb = std.mem.zeroes(c.WexilTraverseCb);
    cb.node_cb = &cNode;
    cb.node_arg = &cs;
    try testing.expectEqual(@as(c_int, 0), c.wexil_traverse_field_bfs(db.ptr, te.find(1).?.ptr, &cb));

    var w = Walker{ .schema = schema };
    try te.find(1).?.walk(&w, .{ .node = Walker.node, .child = Walker.child, .head = Walker.head });
    try testing.expectEqualSlices(u32, cs.ids[0..cs.n], w.seen.ids[0..w.seen.n]);
    try testing.expectEqualSlices(i64, cs.depths[0..cs.n], w.seen.depths[0..w.seen.n]);
    try testing.expectEqualSlices(u32, &.{ 1, 2, 3, 4, 5, 6 }, w.seen.ids[0..w.seen.n]);
    try testing.expectEqualSlices(i64, &.{ 0, 1, 1, 2, 2, 3 }, w.seen.depths[0..w.seen.n]);
    try testing.expectEqual(@as(?u16, 2000), w.since);

    const Case = struct { name: []const u8, w: Walker, want: []const u32, err: ?wexil.Error = null };
    const cases = [_]Case{
        .{ .name = "a skipped child is not queued", .w = .{ .schema = schema, .skip_child = 3 }, .want = &.{ 1, 2, 4, 6 } },
        .{ .name = "stop ends the walk", .w = .{ .schema = schema, .stop_at = 3 }, .want = &.{ 1, 2, 3 } },
        .{ .name = "a false head ends it at once", .w = .{ .schema = schema, .stop_at = 1000 }, .want = &.{} },
        .{ .name = "following a string field", .w = .{ .schema = schema, .follow = 0 }, .want = &.{1}, .err = error.InvalidType },
        .{ .name = "following a missing field", .w = .{ .schema = schema, .follow = 7 }, .want = &.{1}, .err = error.InvalidArgument },
    };
    for (cases) |k| {
        errdefer std.debug.print("case \"{s}\"\n", .{k.name});
        var x = k.w;
        const got = te.find(1).?.walk(&x, .{ .node = Walker.node, .child = Walker.child, .head = Walker.head });
        if (k.err) |e| try testing.expectError(e, got) else try got;
        try testing.expectEqualSlices(u32, k.want, x.seen.ids[0..x.seen.n]);
    }

    // No node callback: field 0 is followed, which is no reference field.
    var none = Walker{ .schema = schema };
    try testing.expectError(error.InvalidType, te.find(1).?.walk(&none, .{ .head = Walker.head }));
}

fn cFound(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, node: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
    _ = db;
    const s: *Seen = @ptrCast(@alignCast(arg.?));
    s.add(c.wexil_get_node_id(node), meta.*.depth);
    return 0;
}

fn found(s: *Seen, v: wexil.Visit) void {
    s.add(v.node.id(), v.depth);
}

test "find reports the window of a field path that C reports" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try tree(db);
    const path = wexil.findPath(&.{.{ .type = 1, .field = Person.index(.friends) }});
    const Case = struct { opts: wexil.FindOptions, want: []const u32 };
    const cases = [_]Case{
        .{ .opts = .{}, .want = &.{ 1, 2, 3, 4, 5, 6 } },
        .{ .opts = .{ .skip = 1, .limit = 2 }, .want = &.{ 2, 3 } },
        .{ .opts = .{ .skip = 1, .offset = 2, .limit = 10 }, .want = &.{ 4, 5, 6 } },
        .{ .opts = .{ .limit = 0 }, .want = &.{} },
    };
    for (cases) |k| {
        var z = Seen{};
        try te.find(1).?.find(&path, k.opts, &z, found);
        var cs = Seen{};
        const fc = c.WexilFindCb{
            .node_cb = &cFound,
            .node_arg = &cs,
            .fields = &path,
            .skip = k.opts.skip,
            .offset = k.opts.offset,
            .limit = if (k.opts.limit) |l| @intCast(l) else -1,
        };
        try testing.expectEqual(@as(c_int, 0), c.wexil_find(db.ptr, te.find(1).?.ptr, &fc));
        try testing.expectEqualSlices(u32, cs.ids[0..cs.n], z.ids[0..z.n]);
        try testing.expectEqualSlices(u32, k.want, z.ids[0..z.n]);
    }
    // A path naming another type expands nothing from type 1.
    const other = wexil.findPath(&.{.{ .type = 9, .field = 1 }});
    var z = Seen{};
    try te.find(1).?.find(&other, .{}, &z, found);
    try testing.expectEqualSlices(u32, &.{1}, z.ids[0..z.n]);
}
