// Values of every field kind. Each case runs once through the package on
// node 1 and once through the C interface, with hand-built wire values, on
// node 2; the outcomes, the stored bytes and the field hashes must agree.
const std = @import("std");
const wexil = @import("wexil");
const util = @import("util.zig");
const c = wexil.c;
const testing = std.testing;

const Doc = wexil.Schema(.{
    .block_capacity = 8,
    .fixed = 1,
    .fields = .{
        .tag = .{ .micro_buffer = 8 },
        .title = .{ .string = 0 },
        .code = .{ .string = 10 },
        .body = .text,
        .seen = .{ .weak_reference = 1 },
        .visits = .{ .weak_references = 1 },
        .name = .alias,
    },
});
const F = Doc.F;

const Op = union(enum) {
    bytes: []const u8,
    string: []const u8,
    compressed: []const u8,
    text: struct { lang: wexil.Lang, payload: []const u8 },
    weak: u32,
    weaks: []const u32,
    clear,
};

const Case = struct {
    name: []const u8,
    field: F,
    op: Op,
    /// The C interface's result, also the package's error.
    rc: c_int = 0,
};

const big = "x" ** 300; // beyond the package's stack buffer for wire values

const cases = [_]Case{
    .{ .name = "micro buffer, short", .field = F.tag, .op = .{ .bytes = "abc" } },
    .{ .name = "micro buffer, full", .field = F.tag, .op = .{ .bytes = "12345678" } },
    .{ .name = "micro buffer, too long", .field = F.tag, .op = .{ .bytes = "123456789" }, .rc = c.WEXIL_EINVAL },
    .{ .name = "string", .field = F.title, .op = .{ .string = "hello" } },
    .{ .name = "string, empty payload", .field = F.title, .op = .{ .string = "" } },
    .{ .name = "string, long", .field = F.title, .op = .{ .string = big } },
    .{ .name = "string, compressed mark", .field = F.title, .op = .{ .compressed = "zz" } },
    .{ .name = "string, the mark stays", .field = F.title, .op = .{ .string = "plain" } },
    .{ .name = "string, cleared", .field = F.title, .op = .clear },
    .{ .name = "fixed string, fits", .field = F.code, .op = .{ .string = "abcd" } },
    .{ .name = "fixed string, one too many", .field = F.code, .op = .{ .string = "abcde" }, .rc = c.WEXIL_ENOBUFS },
    .{ .name = "fixed string, cleared", .field = F.code, .op = .clear },
    .{ .name = "text, English", .field = F.body, .op = .{ .text = .{ .lang = .en, .payload = "hi" } } },
    .{ .name = "text, German", .field = F.body, .op = .{ .text = .{ .lang = .de, .payload = "hallo" } } },
    .{ .name = "text, English replaced", .field = F.body, .op = .{ .text = .{ .lang = .en, .payload = "hello" } } },
    .{ .name = "text, empty payload", .field = F.body, .op = .{ .text = .{ .lang = .fr, .payload = "" } } },
    .{ .name = "text, long", .field = F.body, .op = .{ .text = .{ .lang = .it, .payload = big } } },
    .{ .name = "text, language beyond the table", .field = F.body, .op = .{ .text = .{ .lang = @enumFromInt(200), .payload = "?" } }, .rc = c.WEXIL_EINVAL },
    .{ .name = "text into a string field", .field = F.title, .op = .{ .text = .{ .lang = .en, .payload = "no" } }, .rc = c.WEXIL_EINVAL },
    .{ .name = "text, cleared", .field = F.body, .op = .clear },
    .{ .name = "weak reference", .field = F.seen, .op = .{ .weak = 42 } },
    .{ .name = "weak reference, cleared", .field = F.seen, .op = .clear },
    .{ .name = "weak references", .field = F.visits, .op = .{ .weaks = &.{ 3, 4, 3 } } },
    .{ .name = "weak references, appended", .field = F.visits, .op = .{ .weaks = &.{7} } },
    .{ .name = "weak references, none", .field = F.visits, .op = .{ .weaks = &.{} } },
    .{ .name = "alias fields take no value", .field = F.name, .op = .{ .bytes = "x" }, .rc = c.WEXIL_ENOTSUP },
};

fn applyZig(n: wexil.Node, k: Case) wexil.Error!void {
    return switch (k.op) {
        .bytes => |b| n.setBytes(k.field, b),
        .string => |s| n.setString(k.field, s),
        .compressed => |s| n.setStringWith(k.field, s, .{ .compressed = true }),
        .text => |t| n.setText(k.field, t.lang, t.payload),
        .weak => |id| n.setWeakReference(k.field, id),
        .weaks => |ids| n.appendWeakReferences(k.field, ids),
        .clear => n.clear(k.field),
    };
}

fn applyC(db: *c.WexilDb, n: *c.WexilNode, k: Case) c_int {
    const fs = c.wexil_get_fs_by_node(db, n, @intFromEnum(k.field));
    var buf: [big.len + 6]u8 = undefined;
    return switch (k.op) {
        .bytes => |b| c.wexil_fields_set(db, n, fs, b.ptr, b.len),
        .string => |s| blk: {
            const w = util.wire(&buf, 0, 0, s);
            break :blk c.wexil_fields_set(db, n, fs, w.ptr, w.len);
        },
        .compressed => |s| blk: {
            const w = util.wire(&buf, 0, 1, s);
            break :blk c.wexil_fields_set(db, n, fs, w.ptr, w.len);
        },
        .text => |t| blk: {
            const w = util.wire(&buf, @intFromEnum(t.lang), 0, t.payload);
            break :blk c.wexil_fields_set_text(n, fs, w.ptr, w.len);
        },
        .weak => |id| blk: {
            const v = c.WexilNodeWeakReference{ .dst_id = id };
            break :blk c.wexil_fields_set(db, n, fs, &v, 4);
        },
        .weaks => |ids| c.wexil_fields_set(db, n, fs, ids.ptr, 4 * ids.len),
        .clear => c.wexil_fields_del(db, n, fs),
    };
}

// Records holding pointers (texts, id arrays) are compared by what they hold.
fn expectSameValue(a: wexil.Node, b: wexil.Node, f: F) !void {
    switch (f) {
        .body => for ([_]wexil.Lang{ .en, .de, .fr, .it }) |lang| {
            const x = try a.getText(f, lang);
            const y = try b.getText(f, lang);
            try testing.expectEqual(y == null, x == null);
            if (x) |t| try testing.expectEqualStrings(y.?, t);
        },
        .visits => try testing.expectEqualSlices(u32, try b.weakReferences(f), try a.weakReferences(f)),
        else => try testing.expectEqualSlices(u8, try b.raw(f), try a.raw(f)),
    }
}

fn fieldsHash(db: wexil.Db, te: wexil.Type, n: wexil.Node) wexil.Hash128 {
    return c.wexil_fields_hash(db.ptr, c.wexil_get_fields_schema_by_te(te.ptr), c.wexil_get_node_fields(n.ptr));
}

test "every field kind stores through the package what a C host stores" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(1, Doc.bytes);
    const a = te.upsert(1).?;
    const b = te.upsert(2).?;
    for (cases) |k| {
        errdefer std.debug.print("case \"{s}\"\n", .{k.name});
        const rc = applyC(db.ptr, b.ptr, k);
        try testing.expectEqual(k.rc, rc);
        try util.expectSame(applyZig(a, k), rc);
        try expectSameValue(a, b, k.field);
        const ha = a.fieldsHash();
        const hb = fieldsHash(db, te, b);
        try testing.expectEqual(hb.low, ha.low);
        try testing.expectEqual(hb.high, ha.high);
    }
}

test "payloads read back without their markers and CRC" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(1, Doc.bytes);
    const n = te.upsert(1).?;
    const fs_title = te.field(F.title).?.ptr;
    const fs_body = te.field(F.body).?.ptr;

    try testing.expect((try n.getString(F.title)) == null); // no storage yet
    try n.setString(F.title, "hello");
    try testing.expectEqualStrings("hello", (try n.getString(F.title)).?);
    // A C host sees the content with its markers: the payload's length + 2,
    // and the wire form, CRC included, through the raw view.
    const s = c.wexil_fields_get_wexil_string(n.ptr, fs_title);
    try testing.expectEqual(@as(usize, 7), c.wexil_string_get_len(s));
    try testing.expectEqual(@as(c_int, 1), c.wexil_string_verify_crc(s));
    try testing.expectEqual(@as(usize, 11), (try n.raw(F.title)).len);
    try n.setString(F.title, "");
    try testing.expectEqualStrings("", (try n.getString(F.title)).?);
    try n.setStringWith(F.title, "packed", .{ .tag = 9, .compressed = true });
    const v = (try n.getStringValue(F.title)).?;
    try testing.expectEqual(@as(u8, 9), v.tag);
    try testing.expect(v.compressed);
    try testing.expectEqualStrings("packed", v.payload);
    try n.clear(F.title);
    try testing.expect((try n.getString(F.title)) == null);

    // A fixed string comes back padded to its length, less the markers.
    try n.setString(F.code, "ab");
    try testing.expectEqualSlices(u8, "ab\x00\x00\x00\x00\x00\x00", (try n.getString(F.code)).?);

    // Texts: the C side hands out the wire form, payload + 6 bytes.
    try n.setText(F.body, .en, "Hello");
    try n.setText(F.body, .de, "Hallo");
    try n.setText(F.body, .en, "Hi");
    try testing.expectEqualStrings("Hi", (try n.getText(F.body, .en)).?);
    try testing.expectEqualStrings("Hallo", (try n.getText(F.body, .de)).?);
    try testing.expect((try n.getText(F.body, .fr)) == null);
    var cbuf: [*c]const u8 = null;
    var clen: usize = 0;
    try testing.expectEqual(@as(c_int, 0), c.wexil_fields_get_text(db.ptr, n.ptr, fs_body, c.WEXIL_LANG_DE, &cbuf, &clen));
    try testing.expectEqual(@as(usize, 5 + 6), clen);
    try testing.expectEqual(@as(u8, c.WEXIL_LANG_DE), cbuf[0]);
    // An empty payload is stored but never found again.
    try n.setText(F.body, .fr, "");
    try testing.expect((try n.getText(F.body, .fr)) == null);
    try testing.expectEqual(@as(c_int, c.WEXIL_ENOENT), c.wexil_fields_get_text(db.ptr, n.ptr, fs_body, c.WEXIL_LANG_FR, null, null));

    // Reading a field as the wrong kind is an error, never a stop.
    try testing.expectError(error.InvalidType, n.getString(F.body));
    try testing.expectError(error.InvalidArgument, n.getText(F.title, .en));
    try testing.expectError(error.InvalidArgument, n.getString(99));
}

test "weak references resolve anew in their destination type" {
    const db = try wexil.Db.init();
    defer db.deinit();
    const te = try db.createType(1, Doc.bytes);
    const n = te.upsert(1).?;
    const other = te.upsert(5).?;
    try testing.expect((try n.getWeakReference(F.seen)) == null);
    try n.setWeakReference(F.seen, 5);
    try testing.expectEqual(@as(?u32, 5), try n.getWeakReference(F.seen));
    try testing.expect((try n.resolveWeak(F.seen, 5)).?.eql(other));
    other.delete();
    try testing.expect((try n.resolveWeak(F.seen, 5)) == null);
    try n.appendWeakReferences(F.visits, &.{ 9, 8, 9 });
    try testing.expectEqualSlices(u32, &.{ 9, 8, 9 }, try n.weakReferences(F.visits));
    const cv = c.wexil_fields_get_weak_references(db.ptr, c.wexil_get_node_fields(n.ptr), @intFromEnum(F.visits));
    try testing.expectEqual(@as(u32, 3), cv.nr_refs);
    try testing.expect(cv.refs == (try n.weakReferences(F.visits)).ptr);
    // The C getters read any field as a weak reference; the package refuses.
    try testing.expectError(error.InvalidType, n.getWeakReference(F.visits));
    try testing.expectError(error.InvalidType, n.weakReferences(F.title));
}
