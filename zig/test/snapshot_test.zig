// Snapshots through the package against the same calls made through the C
// interface: one-call saves and loads, plans, incremental saves, errors.
const std = @import("std");
const wexil = @import("wexil");
const util = @import("util.zig");
const c = wexil.c;
const testing = std.testing;

const Person = wexil.Schema(.{
    .block_capacity = 8,
    .fields = .{
        .name = .{ .string = 0 },
        .friends = .{ .references = .{ .to = 1, .inverse = 1 } },
    },
});
const P = Person.F;

fn fill(db: wexil.Db) !wexil.Type {
    const te = try db.createType(1, Person.bytes);
    var id: u32 = 1;
    while (id <= 30) : (id += 1) {
        const n = te.upsert(id).?;
        var buf: [16]u8 = undefined;
        try n.setString(P.name, try std.fmt.bufPrint(&buf, "person {d}", .{id}));
        if (id > 1) _ = try n.insertReference(P.friends, null, te.find(id - 1).?);
    }
    return te;
}

fn expectSameHashes(a: wexil.Type, b: wexil.Type) !void {
    var start: u32 = 1;
    while (start <= 40) : (start += a.blockCapacity()) {
        const x = a.hashRange(start, start + a.blockCapacity() - 1);
        const y = c.wexil_node_hash_range(b.db, b.ptr, start, start + b.blockCapacity() - 1);
        try testing.expect(x.low == y.low and x.high == y.high);
    }
}

test "a snapshot saved by the package loads as one saved through C does" {
    var scratch = try util.Scratch.init();
    defer scratch.deinit();
    var pbuf: [2][std.fs.MAX_PATH_BYTES]u8 = undefined;
    const dir_z = try scratch.path(&pbuf[0], "zig");
    const dir_c = try scratch.path(&pbuf[1], "c");
    try std.fs.cwd().makePath(dir_z);
    try std.fs.cwd().makePath(dir_c);

    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try fill(db);
    var log: [256]u8 = undefined;
    try db.saveSnapshot(dir_z, &log);
    try testing.expectEqualStrings("", wexil.logText(&log));
    try testing.expectEqual(@as(c_int, 0), c.wexil_snapshot_save(db.ptr, dir_c.ptr, null, 0));

    // Each directory loads through the other interface, equal to the source.
    const from_z = try wexil.Db.init();
    defer from_z.deinit();
    try testing.expectEqual(@as(c_int, 0), c.wexil_snapshot_load(from_z.ptr, dir_z.ptr, null, 0));
    const from_c = try wexil.Db.init();
    defer from_c.deinit();
    try from_c.loadSnapshot(dir_c, &log);
    for ([_]wexil.Db{ from_z, from_c }) |d| {
        const t = d.getType(1).?;
        try testing.expectEqual(te.nodeCount(), t.nodeCount());
        try expectSameHashes(te, t);
        try testing.expectEqualStrings("person 17", (try t.find(17).?.getString(P.name)).?);
    }
}

test "a plan lists what C lists, saves only what changed, and commits" {
    var scratch = try util.Scratch.init();
    defer scratch.deinit();
    var pbuf: [std.fs.MAX_PATH_BYTES]u8 = undefined;
    const dir = try scratch.path(&pbuf, "plan");
    try std.fs.cwd().makePath(dir);

    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try fill(db);

    // First snapshot: every file is written. Then node 20 changes, and the
    // next plan saves its block and the common dump keeps.
    for (0..2) |round| {
        if (round == 1) try te.find(20).?.setString(P.name, "renamed");
        // The C plan first, released uncommitted (which gives the marks
        // back), then the package's, which must list the same.
        var cplan: ?*c.WexilSnapshotPlan = null;
        try testing.expectEqual(@as(c_int, 0), c.wexil_snapshot_plan(db.ptr, dir.ptr, &cplan));
        const cp = cplan.?;
        var want: [8]c.WexilSnapshotFile = undefined;
        const nr: usize = @intCast(cp.nr_files);
        try testing.expect(nr <= want.len);
        @memcpy(want[0..nr], cp.files[0..nr]);
        const want_generation = cp.generation;
        c.wexil_snapshot_plan_free(db.ptr, cp);

        const plan = try db.planSnapshot(dir);
        defer plan.deinit();
        try testing.expectEqual(nr, plan.len());
        try testing.expectEqual(want_generation, plan.generation());
        var saves: usize = 0;
        for (0..plan.len()) |i| {
            const f = plan.file(i);
            const cf = &want[i];
            try testing.expectEqualStrings(std.mem.sliceTo(&cf.name, 0), f.name());
            try testing.expectEqual(cf.kind, @intFromEnum(f.kind()));
            try testing.expectEqual(cf.save != 0, f.toSave());
            try testing.expectEqual(cf.type, f.typeId());
            try testing.expectEqual(cf.first_id, f.firstId());
            try testing.expectEqual(cf.last_id, f.lastId());
            if (f.toSave()) saves += 1;
        }
        try testing.expectEqual(wexil.SnapshotFileKind.common, plan.file(0).kind());
        // 30 nodes in blocks of 8: the common dump and 4 ranges, all written
        // the first time; then the range of ids 17..24 alone.
        try testing.expectEqual(@as(usize, 5), plan.len());
        try testing.expectEqual(@as(usize, if (round == 0) 5 else 1), saves);
        if (round == 1) {
            const f = plan.file(3);
            try testing.expect(f.toSave() and f.firstId() == 17 and f.lastId() == 24);
        }
        // A commit before the files are written is refused, as C refuses it.
        if (round == 0) try testing.expectError(error.InvalidArgument, plan.commit(null));
        for (0..plan.len()) |i| try plan.saveFile(i);
        var log: [256]u8 = undefined;
        try plan.commit(&log);
        for (1..plan.len()) |i| {
            const f = plan.file(i);
            const h = te.hashRange(f.firstId(), f.lastId());
            try testing.expect(h.low == f.hash().low and h.high == f.hash().high);
            try testing.expect(f.size() > 0);
        }
    }
    const back = try wexil.Db.init();
    defer back.deinit();
    try back.loadSnapshot(dir, null);
    try expectSameHashes(te, back.getType(1).?);
    try testing.expectEqualStrings("renamed", (try back.getType(1).?.find(20).?.getString(P.name)).?);
}

test "snapshot errors are the C codes, with the same log" {
    var scratch = try util.Scratch.init();
    defer scratch.deinit();
    var pbuf: [2][std.fs.MAX_PATH_BYTES]u8 = undefined;
    const missing = try scratch.path(&pbuf[0], "missing");
    const empty = try scratch.path(&pbuf[1], "empty");
    try std.fs.cwd().makePath(empty);

    const db = try wexil.Db.init();
    defer db.deinit();
    _ = try fill(db);
    // Saves into a directory that is not there.
    try util.expectSame(db.saveSnapshot(missing, null), c.wexil_snapshot_save(db.ptr, missing.ptr, null, 0));
    var cout: ?*c.WexilSnapshotPlan = null;
    const prc = c.wexil_snapshot_plan(db.ptr, missing.ptr, &cout);
    try testing.expect(prc < 0);
    try testing.expectError(wexil.fromCode(prc), db.planSnapshot(missing));
    // Loads of no snapshot, and into a database that has types already.
    for ([_][:0]const u8{ missing, empty }) |dir| {
        const fresh = try wexil.Db.init();
        defer fresh.deinit();
        var log: [256]u8 = undefined;
        var clog = std.mem.zeroes([256]u8);
        const rc = c.wexil_snapshot_load(fresh.ptr, dir.ptr, &clog, clog.len);
        try testing.expect(rc < 0);
        try util.expectSame(fresh.loadSnapshot(dir, &log), rc);
        try testing.expectEqualStrings(wexil.logText(&clog), wexil.logText(&log));
    }
}
