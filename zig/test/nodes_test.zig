// Nodes, cursors and aliases.
const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;
const testing = std.testing;

const Thing = wexil.Schema(.{
    .block_capacity = 4,
    .fields = .{ .name = .alias, .nicks = .aliases, .note = .text },
});

fn cId(n: ?*c.WexilNode) u32 {
    return if (n) |p| c.wexil_get_node_id(p) else 0;
}

fn idOf(n: ?wexil.Node) u32 {
    return if (n) |x| x.id() else 0;
}

test "node lookups and walks agree with the C interface across blocks" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(3, Thing.bytes);
    const ids = [_]u32{ 9, 1, 2, 5, 33, 10, 4 };
    for (ids) |id| {
        const n = te.upsert(id).?;
        try testing.expectEqual(id, n.id());
        try testing.expectEqual(@as(u16, 3), n.typeId());
        try testing.expect(n.getType().ptr == te.ptr);
    }
    try testing.expect(te.upsert(5).?.ptr == c.wexil_find_node(te.ptr, 5));
    te.find(2).?.delete();
    try testing.expectEqual(c.wexil_node_count(te.ptr), te.nodeCount());
    try testing.expectEqual(@as(usize, 6), te.nodeCount());

    // Every lookup by id, against the C answer.
    var id: u32 = 1;
    while (id <= 40) : (id += 1) {
        try testing.expectEqual(cId(c.wexil_find_node(te.ptr, id)), idOf(te.find(id)));
        try testing.expectEqual(cId(c.wexil_nfind_node(te.ptr, id)), idOf(te.findInBlock(id)));
    }
    // Forward and backward, with the C walk beside.
    var it = te.iterator();
    var cn = c.wexil_min_node(te.ptr);
    var seen: usize = 0;
    while (it.next()) |n| : (cn = c.wexil_next_node(te.ptr, cn)) {
        try testing.expectEqual(cId(cn), n.id());
        seen += 1;
    }
    try testing.expect(cn == null);
    try testing.expectEqual(@as(usize, 6), seen);
    try testing.expectEqual(@as(u32, 33), te.last().?.id());
    try testing.expectEqual(@as(u32, 10), te.prev(te.last().?).?.id());
    try testing.expect(te.prev(te.first().?) == null);

    // Deleting from inside the iterator is allowed for the node just returned.
    var del = te.iterator();
    while (del.next()) |n| if (n.id() % 2 == 1) n.delete();
    try testing.expectEqual(@as(usize, 2), te.nodeCount());
    try testing.expectEqual(@as(u32, 4), te.first().?.id());
}

test "each stops where the callback says and may delete its node" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(3, Thing.bytes);
    var id: u32 = 1;
    while (id <= 10) : (id += 1) _ = te.upsert(id).?;
    const Ctx = struct {
        seen: u32 = 0,
        stop_at: u32,
        fn visit(self: *@This(), n: wexil.Node) bool {
            self.seen += 1;
            if (n.id() % 3 == 0) n.delete();
            return n.id() != self.stop_at;
        }
    };
    var all = Ctx{ .stop_at = 0 };
    try testing.expect(te.each(&all, Ctx.visit));
    try testing.expectEqual(@as(u32, 10), all.seen);
    try testing.expectEqual(@as(usize, 7), te.nodeCount());
    var part = Ctx{ .stop_at = 5 };
    try testing.expect(!te.each(&part, Ctx.visit));
    try testing.expectEqual(@as(u32, 4), part.seen); // 1 2 4 5
}

test "cursors follow deletions; the eleventh is refused" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(3, Thing.bytes);
    const a = te.upsert(1).?;
    _ = te.upsert(2).?;
    const k = try te.cursor(a);
    defer k.deinit();
    try testing.expectEqual(@as(i32, 0), k.id);
    a.delete();
    try testing.expectEqual(@as(u32, 2), k.get().?.id());
    te.find(2).?.delete();
    try testing.expect(k.get() == null);
    const b = te.upsert(3).?;
    try k.moveTo(b);
    try testing.expect(k.get().?.eql(b));

    var more: [9]wexil.Cursor = undefined;
    for (&more) |*m| m.* = try te.cursor(b);
    try testing.expectEqual(@as(usize, 10), te.cursorCount());
    try testing.expectError(error.NoBufferSpace, te.cursor(b));
    try testing.expectEqual(@as(c_int, c.WEXIL_ENOBUFS), c.wexil_cursor_new(te.ptr, b.ptr));
    for (more) |m| m.deinit();
    try testing.expectEqual(@as(usize, 1), te.cursorCount());
}

test "aliases set, resolve, list and drop as the C interface does" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(3, Thing.bytes);
    try testing.expect(te.aliases(Thing.F.note) == null);
    const names = te.aliases(Thing.F.name).?;
    const nicks = te.aliases(Thing.F.nicks).?;
    try testing.expect(names.ptr == c.wexil_get_aliases(te.ptr, 0));
    const ada = te.upsert(1).?;

    try testing.expect(names.set(1, "ada") == null);
    try testing.expectEqual(@as(?u32, 1), names.set(2, "ada")); // the name moves
    try testing.expect(names.set(1, "lovelace") == null);
    // A name for an id without node: resolving it drops the id's aliases.
    try testing.expect(names.get("ada") == null);
    try testing.expectEqual(@as(u64, 1), names.count());
    try testing.expect(names.get("lovelace").?.eql(ada));

    // Names end at their first zero byte, as the C side reads them.
    try testing.expect(nicks.set(1, "a\x00ignored") == null);
    _ = nicks.set(1, "b");
    _ = nicks.set(1, "c");
    try testing.expect(nicks.get("a").?.eql(ada));
    var want: [3][]const u8 = .{ "a", "c", "b" }; // the first, then newest first
    var it = nicks.names(1);
    var ca = c.wexil_get_alias_by_dest(nicks.ptr, 1);
    for (&want) |w| {
        const got = it.next().?;
        try testing.expectEqualStrings(w, got);
        try testing.expectEqualStrings(std.mem.span(@as([*:0]const u8, @ptrCast(c.wexil_get_alias_name(ca, null)))), got);
        ca = c.wexil_get_next_alias(ca);
    }
    try testing.expect(it.next() == null);
    try testing.expectEqual(@as(?u32, 1), nicks.remove("b"));
    try testing.expect(nicks.remove("b") == null);
    nicks.removeAll(1);
    try testing.expectEqual(@as(u64, 0), nicks.count());
    ada.delete();
    try testing.expectEqual(@as(u64, 0), names.count());
}

test "expiry deletes at the tick that reaches its time" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(3, Thing.bytes);
    _ = te.upsert(1).?;
    _ = te.upsert(2).?;
    try db.expire(3, 1, 100);
    try db.expire(3, 2, 100);
    db.cancelExpire(3, 2);
    db.expireTick(99);
    try testing.expectEqual(@as(usize, 2), te.nodeCount());
    db.expireTick(100);
    try testing.expect(te.find(1) == null);
    try testing.expect(te.find(2) != null);
}
