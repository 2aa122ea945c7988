// Schemas built at compile time, and types registered from them.
const std = @import("std");
const wexil = @import("wexil");
const util = @import("util.zig");
const c = wexil.c;
const testing = std.testing;

fn le32(v: u32) [4]u8 {
    var out: [4]u8 = undefined;
    std.mem.writeIntLittle(u32, &out, v);
    return out;
}

const Since = wexil.Schema(.{ .fixed = 1, .fields = .{ .since = .{ .micro_buffer = 2 } } });

const Person = wexil.Schema(.{
    .block_capacity = 64,
    .fixed = 2,
    .fields = .{
        .tag = .{ .micro_buffer = 8 },
        .code = .{ .string = 12 },
        .bio = .text,
        .groups = .{ .references = .{ .to = 2, .inverse = 0, .edge = Since.bytes } },
        .boss = .{ .reference = .{ .to = 1, .inverse = 4, .dependent = true } },
        .seen = .{ .weak_reference = 2 },
        .visits = .{ .weak_references = 2 },
        .handle = .alias,
        .nicks = .aliases,
        .name = .{ .string = 0 },
    },
});

// The same type written out byte by byte, as the header documents the format.
const person_by_hand = le32(64) ++ [_]u8{ 10, 2 } ++
    [_]u8{ c.WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0 } ++
    [_]u8{ c.WEXIL_FIELD_TYPE_STRING, 12 } ++
    [_]u8{c.WEXIL_FIELD_TYPE_TEXT} ++
    [_]u8{ c.WEXIL_FIELD_TYPE_REFERENCES, 0, 2, 0, 0 } ++ le32(9) ++ (le32(64) ++ [_]u8{ 1, 1, c.WEXIL_FIELD_TYPE_MICRO_BUFFER, 2, 0 }) ++
    [_]u8{ c.WEXIL_FIELD_TYPE_REFERENCE, 1, 1, 0, 4 } ++ le32(0) ++
    [_]u8{ c.WEXIL_FIELD_TYPE_WEAK_REFERENCE, 0, 2, 0, 0, 0, 0, 0, 0 } ++
    [_]u8{ c.WEXIL_FIELD_TYPE_WEAK_REFERENCES, 0, 2, 0, 0, 0, 0, 0, 0 } ++
    [_]u8{c.WEXIL_FIELD_TYPE_ALIAS} ++
    [_]u8{c.WEXIL_FIELD_TYPE_ALIASES} ++
    [_]u8{ c.WEXIL_FIELD_TYPE_STRING, 0 };

test "a schema described in Zig is the documented byte form" {
    try testing.expectEqualSlices(u8, &person_by_hand, Person.bytes);
    try testing.expectEqual(@as(u8, 9), @intFromEnum(Person.F.name));
    try testing.expectEqual(@as(u16, 2), Person.kind(.groups).references.to);
    // The plain list form gives the same bytes as the struct form.
    const list = wexil.schemaBytes(64, 1, &.{ .{ .micro_buffer = 2 } });
    try testing.expectEqualSlices(u8, Since.bytes, &list);
    // A field path: count, then type (u16) and field per step.
    const path = wexil.findPath(&.{ .{ .type = 1, .field = 3 }, .{ .type = 0x0102, .field = 7 } });
    try testing.expectEqualSlices(u8, &[_]u8{ 2, 1, 0, 3, 2, 1, 7 }, &path);
    var small: [3]u8 = undefined;
    try testing.expectError(error.NoSpaceLeft, wexil.encodeFindPath(&small, &.{ .{ .type = 1, .field = 0 } }));
}

test "registered types read back as the C accessors give them" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(1, Person.bytes);
    try testing.expectEqual(@as(u16, 1), te.id());
    try testing.expectEqual(@as(u32, 64), te.blockCapacity());
    try testing.expectEqual(@as(usize, c.wexil_get_nr_fields(c.wexil_get_fields_schema_by_te(te.ptr))), te.fieldCount());
    try testing.expectEqual(@as(usize, 10), te.fieldCount());

    const Want = struct { f: Person.F, kind: wexil.FieldType };
    const want = [_]Want{
        .{ .f = .tag, .kind = .micro_buffer },
        .{ .f = .code, .kind = .string },
        .{ .f = .bio, .kind = .text },
        .{ .f = .groups, .kind = .references },
        .{ .f = .boss, .kind = .reference },
        .{ .f = .seen, .kind = .weak_reference },
        .{ .f = .visits, .kind = .weak_references },
        .{ .f = .handle, .kind = .alias },
        .{ .f = .nicks, .kind = .aliases },
        .{ .f = .name, .kind = .string },
    };
    for (want) |w| {
        const fs = te.field(w.f).?;
        const cfs = c.wexil_get_fs_by_te_field(te.ptr, @intFromEnum(w.f));
        try testing.expect(fs.ptr == cfs);
        try testing.expectEqual(w.kind, fs.kind());
        try testing.expectEqual(@intFromEnum(w.f), fs.index());
        try testing.expectEqualStrings(std.mem.span(@as([*:0]const u8, @ptrCast(c.wexil_str_field_type(@intFromEnum(w.kind))))), w.kind.name());
    }
    try testing.expect(te.field(10) == null);
    try testing.expectEqual(@as(u16, 8), te.field(Person.F.tag).?.microLen());
    try testing.expectEqual(@as(usize, 12), te.field(Person.F.code).?.fixedLen());
    try testing.expectEqual(@as(usize, 0), te.field(Person.F.name).?.fixedLen());
    try testing.expectEqual(@as(u16, 2), te.field(Person.F.seen).?.destinationType());
    const boss = te.field(Person.F.boss).?.edgeConstraint().?;
    try testing.expect(boss.flags & c.EDGE_FIELD_CONSTRAINT_FLAG_DEPENDENT != 0);
    try testing.expectEqual(@as(u8, 4), boss.inverse_field);
    const edge = te.field(Person.F.groups).?.edgeSchema(db).?;
    try testing.expectEqual(@as(usize, 1), edge.len());
    try testing.expectEqual(wexil.FieldType.micro_buffer, (wexil.FieldSchema{ .ptr = edge.field(0).?.ptr }).kind());
    try testing.expect(te.field(Person.F.boss).?.edgeSchema(db) == null);
    try testing.expect(db.getType(1).?.ptr == te.ptr);
    try testing.expect(db.getType(2) == null);
}

test "malformed schemas fail as the C interface fails them" {
    const Case = struct { name: []const u8, bytes: []const u8 };
    const many = wexil.schemaBytes(64, 0, &([_]wexil.FieldKind{.text} ** 127));
    var too_many = many;
    too_many[4] = 128;
    const cases = [_]Case{
        .{ .name = "header cut short", .bytes = &[_]u8{ 64, 0, 0, 0, 0 } },
        .{ .name = "type byte 10", .bytes = &(le32(64) ++ [_]u8{ 1, 0, 10 }) },
        .{ .name = "null field type", .bytes = &(le32(64) ++ [_]u8{ 1, 0, 0 }) },
        .{ .name = "more records than declared", .bytes = &(le32(64) ++ [_]u8{ 1, 0, 3, 3 }) },
        .{ .name = "fewer records than declared", .bytes = &(le32(64) ++ [_]u8{ 2, 0, 3 }) },
        .{ .name = "more fixed than fields", .bytes = &(le32(64) ++ [_]u8{ 1, 2, 3 }) },
        .{ .name = "edge schema of 3 bytes", .bytes = &(le32(64) ++ [_]u8{ 1, 0, 5, 0, 1, 0, 0 } ++ le32(3) ++ [_]u8{ 0, 0, 0 }) },
        .{ .name = "128 fields", .bytes = &too_many },
        .{ .name = "127 fields", .bytes = &many },
        .{ .name = "no fields", .bytes = &(le32(2) ++ [_]u8{ 0, 0 }) },
    };
    for (cases) |k| {
        const a = try wexil.Db.init();
        defer a.deinit();
        const b = c.wexil_db_create().?;
        defer c.wexil_db_destroy(b);
        const rc = c.wexil_db_create_type(b, 7, k.bytes.ptr, k.bytes.len);
        const got = a.createType(7, k.bytes);
        if (rc < 0) {
            util.expectSame(if (got) |_| {} else |e| e, rc) catch |e| {
                std.debug.print("case \"{s}\": C gives {d}\n", .{ k.name, rc });
                return e;
            };
        } else {
            _ = try got;
            // Registering the same bytes again is Exists, on both sides.
            try testing.expectEqual(@as(c_int, c.WEXIL_EEXIST), c.wexil_db_create_type(b, 7, k.bytes.ptr, k.bytes.len));
            try testing.expectError(error.Exists, a.createType(7, k.bytes));
        }
    }
}
