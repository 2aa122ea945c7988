// Dumps saved and loaded through the package, compared by the library's
// range hashes and by the values read back.
const std = @import("std");
const wexil = @import("wexil");
const util = @import("util.zig");
const c = wexil.c;
const testing = std.testing;

const Person = wexil.Schema(.{
    .block_capacity = 8,
    .fields = .{
        .name = .{ .string = 0 },
        .bio = .text,
        .friends = .{ .references = .{ .to = 1, .inverse = 2 } },
        .handle = .alias,
    },
});
const P = Person.F;

test "a saved database loads back equal, range by range" {
    var scratch = try util.Scratch.init();
    defer scratch.deinit();
    var pbuf: [3][std.fs.MAX_PATH_BYTES]u8 = undefined;
    const common = try scratch.path(&pbuf[0], "common.wdb");

    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(1, Person.bytes);
    var id: u32 = 1;
    while (id <= 20) : (id += 1) {
        const n = te.upsert(id).?;
        var name: [16]u8 = undefined;
        try n.setString(P.name, try std.fmt.bufPrint(&name, "person {d}", .{id}));
        try n.setText(P.bio, .en, "likes graphs");
        if (id > 1) _ = try n.insertReference(P.friends, null, te.find(id - 1).?);
    }
    _ = te.aliases(P.handle).?.set(7, "seven");
    try db.expire(1, 20, 1000);
    try db.saveCommon(common);

    const cap = te.blockCapacity();
    var hashes: [3]wexil.Hash128 = undefined;
    var paths: [3][std.fs.MAX_PATH_BYTES]u8 = undefined;
    var names: [3][:0]const u8 = undefined;
    for (0..3) |k| {
        const start: u32 = 1 + @as(u32, @intCast(k)) * cap;
        var nb: [32]u8 = undefined;
        names[k] = try scratch.path(&paths[k], try std.fmt.bufPrint(&nb, "range-{d}.wdb", .{start}));
        hashes[k] = try te.saveRange(names[k], start, start + cap - 1);
        const h = te.hashRange(start, start + cap - 1);
        try testing.expect(h.low == hashes[k].low and h.high == hashes[k].high);
    }

    const db2 = try wexil.Db.init();
    defer db2.deinit();
    var log: [256]u8 = undefined;
    try db2.loadCommon(common, &log);
    try testing.expectEqualStrings("", wexil.logText(&log));
    for (names) |p| try db2.loadRange(p, &log);
    const te2 = db2.getType(1).?;
    try testing.expectEqual(@as(usize, 20), te2.nodeCount());
    for (0..3) |k| {
        const start: u32 = 1 + @as(u32, @intCast(k)) * cap;
        const h = te2.hashRange(start, start + cap - 1);
        try testing.expect(h.low == hashes[k].low and h.high == hashes[k].high);
    }
    try testing.expectEqualStrings("person 12", (try te2.find(12).?.getString(P.name)).?);
    try testing.expectEqualStrings("likes graphs", (try te2.find(3).?.getText(P.bio, .en)).?);
    try testing.expectEqualSlices(u32, &.{ 4, 6 }, (try te2.find(5).?.references(P.friends)).ids());
    try testing.expect(te2.aliases(P.handle).?.get("seven").?.id() == 7);
    db2.expireTick(1000);
    try testing.expect(te2.find(20) == null);

    // The three ranges as one load: the same hashes and lists.
    const db3 = try wexil.Db.init();
    defer db3.deinit();
    try db3.loadCommon(common, null);
    var ptrs: [3][*:0]const u8 = undefined;
    for (names, 0..) |p, k| ptrs[k] = p.ptr;
    try db3.loadRanges(&ptrs, &log);
    try testing.expectEqualStrings("", wexil.logText(&log));
    const te3 = db3.getType(1).?;
    for (0..3) |k| {
        const start: u32 = 1 + @as(u32, @intCast(k)) * cap;
        const h = te3.hashRange(start, start + cap - 1);
        try testing.expect(h.low == hashes[k].low and h.high == hashes[k].high);
    }
    try testing.expectEqualSlices(u32, &.{ 4, 6 }, (try te3.find(5).?.references(P.friends)).ids());
}

test "missing and damaged dumps fail with the C code and a log line" {
    var scratch = try util.Scratch.init();
    defer scratch.deinit();
    var pbuf: [2][std.fs.MAX_PATH_BYTES]u8 = undefined;
    const missing = try scratch.path(&pbuf[0], "missing.wdb");
    const junk = try scratch.path(&pbuf[1], "junk.wdb");
    try std.fs.cwd().writeFile(junk, "this is no container" ** 4);

    for ([_][:0]const u8{ missing, junk }) |p| {
        const db = try wexil.Db.init();
        defer db.deinit();
        var log: [512]u8 = undefined;
        var clog = std.mem.zeroes([512]u8);
        const rc = c.wexil_dump_load_common(db.ptr, p.ptr, &clog, clog.len);
        try testing.expect(rc < 0);
        try util.expectSame(db.loadCommon(p, &log), rc);
        try testing.expectEqualStrings(wexil.logText(&clog), wexil.logText(&log));
        try testing.expect(std.mem.startsWith(u8, wexil.logText(&log), "> "));
        // Without a log the same error comes back.
        try util.expectSame(db.loadRange(p, null), c.wexil_dump_load_range(db.ptr, p.ptr, null, 0));
    }
    // A save into a directory that does not exist.
    const db = try wexil.Db.init();
    defer db.deinit();
    var nb: [std.fs.MAX_PATH_BYTES]u8 = undefined;
    const nowhere = try scratch.path(&nb, "no/such/dir/common.wdb");
    try util.expectSame(db.saveCommon(nowhere), c.wexil_dump_save_common(db.ptr, nowhere.ptr));
}
