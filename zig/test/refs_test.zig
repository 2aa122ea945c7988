// Two-way references, their edge metadata and dependent nodes.
const std = @import("std");
const wexil = @import("wexil");
const util = @import("util.zig");
const c = wexil.c;
const testing = std.testing;

const Edge = wexil.Schema(.{ .fields = .{ .since = .{ .micro_buffer = 2 }, .note = .{ .string = 0 }, .via = .{ .weak_reference = 2 } } });
const Person = wexil.Schema(.{
    .block_capacity = 16,
    .fields = .{
        .name = .{ .string = 0 },
        .friends = .{ .references = .{ .to = 1, .inverse = 1, .edge = Edge.bytes } },
        .home = .{ .reference = .{ .to = 2, .inverse = 0, .dependent = true } },
    },
});
const City = wexil.Schema(.{
    .block_capacity = 16,
    .fields = .{ .residents = .{ .references = .{ .to = 1, .inverse = 2 } } },
});
const P = Person.F;

const Graph = struct {
    db: wexil.Db,
    people: wexil.Type,
    cities: wexil.Type,

    fn init() !Graph {
        const db = try wexil.Db.init();
        errdefer db.deinit();
        return .{ .db = db, .people = try db.createType(1, Person.bytes), .cities = try db.createType(2, City.bytes) };
    }

    fn person(g: Graph, id: u32) wexil.Node {
        return g.people.upsert(id).?;
    }
};

fn cIds(db: *c.WexilDb, n: wexil.Node, f: P) []const u32 {
    const l = c.wexil_fields_get_references(db, n.ptr, c.wexil_get_fs_by_node(db, n.ptr, @intFromEnum(f)));
    if (l == null or l.*.nr_refs == 0) return &.{};
    return l.*.index[0..l.*.nr_refs];
}

test "a references list is kept on both sides, in order and by id" {
    var g = try Graph.init();
    defer g.db.deinit();
    const a = g.person(1);
    const ids = [_]u32{ 5, 3, 9, 4 };
    for (ids) |id| _ = try a.insertReference(P.friends, null, g.person(id));
    try testing.expectError(error.Exists, a.insertReference(P.friends, null, g.person(3)));
    try testing.expectError(error.InvalidArgument, a.insertReference(P.friends, null, a));
    try testing.expectError(error.InvalidType, a.insertReference(P.home, null, g.person(3)));
    _ = try a.insertReference(P.friends, 0, g.person(7));

    const list = try a.references(P.friends);
    try testing.expectEqual(@as(usize, 5), list.len());
    const order = [_]u32{ 7, 5, 3, 9, 4 };
    for (order, 0..) |id, i| try testing.expectEqual(id, list.at(i).target().?.id());
    try testing.expectEqualSlices(u32, cIds(g.db.ptr, a, P.friends), list.ids());
    try testing.expectEqualSlices(u32, &.{ 3, 4, 5, 7, 9 }, list.ids());
    try testing.expect(list.contains(9) and !list.contains(8));
    // The other side holds a.
    try testing.expectEqualSlices(u32, &.{1}, (try g.person(9).references(P.friends)).ids());

    try a.moveReference(P.friends, 0, -1);
    try a.swapReferences(P.friends, 0, 1);
    try testing.expectError(error.InvalidArgument, a.swapReferences(P.friends, 0, 5));
    const moved = [_]u32{ 3, 5, 9, 4, 7 };
    const l2 = try a.references(P.friends);
    for (moved, 0..) |id, i| try testing.expectEqual(id, l2.at(i).target().?.id());

    try a.removeReference(P.friends, 9);
    try testing.expectEqual(@as(usize, 0), (try g.person(9).references(P.friends)).len());
    try a.removeReference(P.friends, 9); // not there: still fine, as in C
    try a.appendReferenceIds(P.friends, g.people, &.{ 9, 0, 11, 3 });
    try testing.expectEqualSlices(u32, &.{ 3, 4, 5, 7, 9, 11 }, (try a.references(P.friends)).ids());
    try testing.expect(g.people.find(11) != null); // created on the way

    try a.clearReferences(P.friends);
    try testing.expectEqual(@as(usize, 0), (try a.references(P.friends)).len());
    try testing.expectEqual(@as(usize, 0), (try g.person(3).references(P.friends)).len());
    try testing.expectError(error.InvalidType, a.clearReferences(P.name));
}

test "edge metadata is one container shared by both slots" {
    var g = try Graph.init();
    defer g.db.deinit();
    const a = g.person(1);
    const b = g.person(2);
    const ref = try a.insertReference(P.friends, null, b);
    try testing.expect(ref.meta() == null); // nothing written yet
    try ref.setMeta(Edge.F.since, &.{ 0xe7, 0x07 });
    try ref.setMetaString(Edge.F.note, "met at school");
    try ref.setMeta(Edge.F.via, std.mem.asBytes(&@as(u32, 77)));
    try testing.expectError(error.InvalidArgument, ref.setMeta(9, "x"));

    // Read from b's side: the same container.
    const back = (try b.references(P.friends)).at(0);
    try testing.expect(back.ptr.meta == ref.ptr.meta);
    const m = back.meta().?;
    try testing.expectEqualSlices(u8, &.{ 0xe7, 0x07 }, try m.raw(Edge.F.since));
    try testing.expectEqualStrings("met at school", (try m.getString(Edge.F.note)).?);
    try testing.expectEqual(@as(?u32, 77), try m.getWeakReference(Edge.F.via));
    try testing.expectError(error.InvalidType, m.getString(Edge.F.since));
    try testing.expectError(error.InvalidArgument, m.raw(7));
    // The C reader sees the markers: payload + 2 content bytes.
    const fs_note = c.get_fs_by_fields_schema_field(back.schema().?.ptr, @intFromEnum(Edge.F.note));
    const s = c.wexil_fields_get_wexil_string3(back.ptr, fs_note);
    try testing.expectEqual(@as(usize, 13 + 2), c.wexil_string_get_len(s));
    try testing.expectEqualStrings("met at school", util.cContent(s)[2..]);

    // A reference without an edge schema refuses metadata as C does.
    const city = g.cities.upsert(1).?;
    const home = try a.setReference(P.home, city);
    try testing.expect(home.schema() == null);
    try util.expectSame(home.setMeta(0, "x"), c.wexil_fields_set_reference_meta(g.db.ptr, a.ptr, home.ptr, home.efc, 0, "x", 1));
}

test "a single reference moves, and a dependent node goes when it loses it" {
    var g = try Graph.init();
    defer g.db.deinit();
    const a = g.person(1);
    const x = g.cities.upsert(1).?;
    const y = g.cities.upsert(2).?;
    try testing.expect((try a.getReference(P.home)) == null);
    _ = try a.setReference(P.home, x);
    try testing.expect((try a.getReference(P.home)).?.target().?.eql(x));
    try testing.expectEqualSlices(u32, &.{1}, (try x.references(City.F.residents)).ids());
    _ = try a.setReference(P.home, y); // moves: x lets go
    try testing.expectEqual(@as(usize, 0), (try x.references(City.F.residents)).len());
    try testing.expectEqualSlices(u32, &.{1}, (try y.references(City.F.residents)).ids());
    try testing.expectError(error.InvalidType, a.setReference(P.friends, g.person(2)));

    // Deleting the city empties a's dependent field: a is queued at time 0.
    y.delete();
    try testing.expect((try a.getReference(P.home)) == null);
    try testing.expect(g.people.find(1) != null);
    g.db.expireTick(0);
    try testing.expect(g.people.find(1) == null);
}
