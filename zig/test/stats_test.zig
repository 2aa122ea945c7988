// Memory statistics through the package against the C records, holder by
// holder, for the database and for each type.
const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;
const testing = std.testing;

const Edge = wexil.Schema(.{ .fields = .{ .note = .{ .string = 0 } } });
const Person = wexil.Schema(.{
    .block_capacity = 64,
    .fields = .{
        .name = .{ .string = 0 },
        .bio = .text,
        .friends = .{ .references = .{ .to = 1, .inverse = 2, .edge = Edge.bytes } },
        .handle = .alias,
    },
});
const P = Person.F;

fn cDbStats(db: *c.WexilDb) !c.WexilDbStats {
    var s = std.mem.zeroes(c.WexilDbStats);
    s.size = @sizeOf(c.WexilDbStats);
    if (c.wexil_db_stats(db, &s) != 0) return error.StatsRefused;
    return s;
}

fn cTypeStats(te: *c.WexilTypeEntry) !c.WexilDbStats {
    var s = std.mem.zeroes(c.WexilDbStats);
    s.size = @sizeOf(c.WexilDbStats);
    if (c.wexil_type_stats(te, &s) != 0) return error.StatsRefused;
    return s;
}

fn expectSameStats(got: wexil.Stats, want: c.WexilDbStats) !void {
    inline for (@typeInfo(wexil.Holder).Enum.fields) |f| {
        const h: wexil.Holder = @enumFromInt(f.value);
        try testing.expectEqual(want.bytes[f.value], got.bytes(h));
    }
    try testing.expectEqual(want.total_bytes, got.total());
    try testing.expectEqual(want.mapped_bytes, got.mapped());
    try testing.expectEqual(want.nr_nodes, got.nodes());
    try testing.expectEqual(want.nr_blocks, got.blocks());
    try testing.expectEqual(want.nr_types, got.types());
}

test "statistics read as the C interface gives them, at every stage" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(1, Person.bytes);
    try expectSameStats(db.stats(), try cDbStats(db.ptr));
    try expectSameStats(te.stats(), try cTypeStats(te.ptr));

    const Index = wexil.SortIndex(.i64_asc, u32);
    const index = try Index.init();
    defer index.deinit();
    index.attach(db);

    var id: u32 = 1;
    while (id <= 300) : (id += 1) {
        const n = te.upsert(id).?;
        var buf: [64]u8 = undefined;
        try n.setString(P.name, try std.fmt.bufPrint(&buf, "person number {d} with a longer name", .{id}));
        try n.setText(P.bio, .en, "likes graphs and long walks");
        if (id > 1) {
            const ref = try n.insertReference(P.friends, null, te.find(id - 1).?);
            if (id % 3 == 0) try ref.setMetaString(Edge.F.note, "met at school, a long time ago");
        }
        if (id % 2 == 0) _ = te.aliases(P.handle).?.set(id, "handle");
        if (id % 5 == 0) try db.expire(1, id, 1000 + id);
        index.insert(@intCast(id * 7 % 101), id);
    }

    // Stages: built, some deleted, the index detached.
    for (0..3) |stage| {
        if (stage == 1) {
            id = 1;
            while (id <= 300) : (id += 4) te.find(id).?.delete();
        }
        if (stage == 2) index.attach(null);
        const got = db.stats();
        try expectSameStats(got, try cDbStats(db.ptr));
        try expectSameStats(te.stats(), try cTypeStats(te.ptr));
        var sum: u64 = 0;
        inline for (@typeInfo(wexil.Holder).Enum.fields) |f| sum += got.bytes(@enumFromInt(f.value));
        try testing.expectEqual(got.total(), sum);
        try testing.expectEqual(@as(u64, te.nodeCount()), got.nodes());
        // What the data holds is there; the detached index is not.
        for ([_]wexil.Holder{ .nodes, .fields, .strings, .references, .edge_meta, .aliases, .expire, .types, .other }) |h|
            try testing.expect(got.bytes(h) > 0);
        try testing.expectEqual(stage < 2, got.bytes(.sort) > 0);
    }
}

test "holder names are the library's" {
    inline for (@typeInfo(wexil.Holder).Enum.fields) |f| {
        const h: wexil.Holder = @enumFromInt(f.value);
        try testing.expectEqualStrings(std.mem.span(c.wexil_stats_holder_name(f.value)), h.name());
    }
    try testing.expectEqualStrings("edge metadata", wexil.Holder.edge_meta.name());
}
