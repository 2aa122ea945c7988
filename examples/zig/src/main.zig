// A host written in Zig on the wexil package (../../zig): it checks that the
// records it reads directly have the same layout in Zig as in C, and drives a
// short flow through the shared library, partly through the package's typed
// layer and partly through the raw C interface the package re-exports.
//
// Anything the host relies on that the importer cannot represent fails the
// build: a record that turns opaque (a bitfield does that), a member that is
// missing, or a function that cannot be translated (it is called below).
const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;
const layout = @cImport({
    @cInclude("layout.h");
});

// ---- Record layouts ---------------------------------------------------------

const Member = struct { name: []const u8, offset: usize };
const Record = struct { name: []const u8, T: type, size: usize, members: []const Member };

// The records the host reads by member, with their documented layout (x86-64).
// A new record needs a row here and RECORD/MEMBER rows in layout.c.
const records = [_]Record{
    .{ .name = "EdgeFieldConstraint", .T = c.EdgeFieldConstraint, .size = 16, .members = &.{
        .{ .name = "flags", .offset = 0 },
        .{ .name = "inverse_field", .offset = 1 },
        .{ .name = "dst_node_type", .offset = 2 },
        .{ .name = "fields_schema", .offset = 8 },
    } },
    .{ .name = "WexilFieldSchemaSmb", .T = c.WexilFieldSchemaSmb, .size = 2, .members = &.{
        .{ .name = "len", .offset = 0 },
    } },
    .{ .name = "WexilFieldSchemaString", .T = c.WexilFieldSchemaString, .size = 8, .members = &.{
        .{ .name = "fixed_len", .offset = 0 },
    } },
    .{ .name = "WexilFieldSchema", .T = c.WexilFieldSchema, .size = 24, .members = &.{
        .{ .name = "field", .offset = 0 },
        .{ .name = "type", .offset = 1 },
        .{ .name = "smb", .offset = 8 },
        .{ .name = "string", .offset = 8 },
        .{ .name = "edge_constraint", .offset = 8 },
        .{ .name = "alias_index", .offset = 8 },
    } },
    .{ .name = "WexilNodeReference", .T = c.WexilNodeReference, .size = 16, .members = &.{
        .{ .name = "dst", .offset = 0 },
        .{ .name = "meta", .offset = 8 },
    } },
    .{ .name = "WexilNodeReferences", .T = c.WexilNodeReferences, .size = 24, .members = &.{
        .{ .name = "nr_refs", .offset = 0 },
        .{ .name = "offset", .offset = 4 },
        .{ .name = "reserved", .offset = 6 },
        .{ .name = "refs", .offset = 8 },
        .{ .name = "index", .offset = 16 },
    } },
    .{ .name = "wexil_string", .T = c.wexil_string, .size = 16, .members = &.{
        .{ .name = "hdr", .offset = 0 },
        .{ .name = "emb", .offset = 8 },
        .{ .name = "p", .offset = 8 },
    } },
    .{ .name = "WexilHash128", .T = c.WexilHash128, .size = 16, .members = &.{
        .{ .name = "low", .offset = 0 },
        .{ .name = "high", .offset = 8 },
    } },
    .{ .name = "queue_ring", .T = c.queue_ring, .size = 40, .members = &.{
        .{ .name = "buf", .offset = 0 },
        .{ .name = "elem_size", .offset = 8 },
        .{ .name = "nr_slots", .offset = 16 },
        .{ .name = "write_i", .offset = 24 },
        .{ .name = "read_i", .offset = 32 },
    } },
    .{ .name = "backoff_timeout", .T = c.backoff_timeout, .size = 64, .members = &.{
        .{ .name = "t_min", .offset = 0 },
        .{ .name = "t_max", .offset = 8 },
        .{ .name = "factor", .offset = 16 },
        .{ .name = "attempt", .offset = 24 },
        .{ .name = "rnd_state", .offset = 28 },
    } },
    .{ .name = "WexilTraverseMeta", .T = c.WexilTraverseMeta, .size = 16, .members = &.{
        .{ .name = "edge_meta", .offset = 0 },
        .{ .name = "depth", .offset = 8 },
    } },
    .{ .name = "WexilTraverseCb", .T = c.WexilTraverseCb, .size = 48, .members = &.{
        .{ .name = "head_cb", .offset = 0 },
        .{ .name = "head_arg", .offset = 8 },
        .{ .name = "node_cb", .offset = 16 },
        .{ .name = "node_arg", .offset = 24 },
        .{ .name = "child_cb", .offset = 32 },
        .{ .name = "child_arg", .offset = 40 },
    } },
    .{ .name = "WexilDbStats", .T = c.WexilDbStats, .size = 176, .members = &.{
        .{ .name = "size", .offset = 0 },
        .{ .name = "nr_holders", .offset = 4 },
        .{ .name = "nr_types", .offset = 8 },
        .{ .name = "nr_nodes", .offset = 16 },
        .{ .name = "nr_blocks", .offset = 24 },
        .{ .name = "total_bytes", .offset = 32 },
        .{ .name = "mapped_bytes", .offset = 40 },
        .{ .name = "bytes", .offset = 48 },
    } },
    .{ .name = "WexilSnapshotFile", .T = c.WexilSnapshotFile, .size = 104, .members = &.{
        .{ .name = "name", .offset = 0 },
        .{ .name = "type", .offset = 64 },
        .{ .name = "kind", .offset = 66 },
        .{ .name = "save", .offset = 67 },
        .{ .name = "first_id", .offset = 68 },
        .{ .name = "last_id", .offset = 72 },
        .{ .name = "size", .offset = 80 },
        .{ .name = "hash", .offset = 88 },
    } },
    .{ .name = "WexilSnapshotPlan", .T = c.WexilSnapshotPlan, .size = 32, .members = &.{
        .{ .name = "generation", .offset = 0 },
        .{ .name = "nr_files", .offset = 8 },
        .{ .name = "files", .offset = 16 },
    } },
    .{ .name = "WexilFindCb", .T = c.WexilFindCb, .size = 48, .members = &.{
        .{ .name = "node_cb", .offset = 0 },
        .{ .name = "node_arg", .offset = 8 },
        .{ .name = "fields", .offset = 16 },
        .{ .name = "skip", .offset = 24 },
        .{ .name = "offset", .offset = 32 },
        .{ .name = "limit", .offset = 40 },
    } },
};

const Place = struct { offset: usize, size: usize };

// Where a member lies, also inside an anonymous struct or union (the importer
// names those unnamed_N). Opaque records and missing members stop the build.
fn memberPlace(comptime record: []const u8, comptime T: type, comptime name: []const u8) Place {
    comptime {
        // Name comparisons over every member of the larger records.
        @setEvalBranchQuota(10000);
        if (findMember(T, name)) |place| return place;
        @compileError("host record " ++ record ++ " has no member " ++ name ++ " in Zig");
    }
}

fn findMember(comptime T: type, comptime name: []const u8) ?Place {
    const fields = switch (@typeInfo(T)) {
        .Struct => |s| s.fields,
        .Union => |u| u.fields,
        else => return null,
    };
    inline for (fields) |f| {
        if (std.mem.eql(u8, f.name, name)) return .{ .offset = offsetIn(T, f.name), .size = @sizeOf(f.type) };
    }
    inline for (fields) |f| {
        if (std.mem.startsWith(u8, f.name, "unnamed_")) {
            if (findMember(f.type, name)) |inner| return .{ .offset = offsetIn(T, f.name) + inner.offset, .size = inner.size };
        }
    }
    return null;
}

// Every member of an extern union starts at its beginning.
fn offsetIn(comptime T: type, comptime name: []const u8) usize {
    return if (@typeInfo(T) == .Union) 0 else @offsetOf(T, name);
}

fn requireLayout(comptime r: Record) void {
    switch (@typeInfo(r.T)) {
        .Struct => |s| if (s.layout != .Extern) @compileError("host record " ++ r.name ++ " is not an extern struct in Zig"),
        .Opaque => @compileError("host record " ++ r.name ++ " is opaque to Zig (a bitfield or an incomplete type)"),
        else => @compileError("host record " ++ r.name ++ " is not a struct in Zig"),
    }
}

fn cRow(rows: []const layout.struct_host_layout, record: []const u8, member: ?[]const u8) ?layout.struct_host_layout {
    for (rows) |row| {
        if (!std.mem.eql(u8, std.mem.span(row.record), record)) continue;
        if (member) |m| {
            if (row.member != null and std.mem.eql(u8, std.mem.span(row.member), m)) return row;
        } else if (row.member == null) return row;
    }
    return null;
}

// Compares the documented layout, Zig's and C's; every row of the C table must
// be covered by the Zig table, so neither side can grow alone.
fn checkLayouts() void {
    var n: usize = 0;
    const rows_ptr = layout.host_layout_rows(&n);
    const rows = rows_ptr[0..n];
    var covered: usize = 0;
    inline for (records) |r| {
        comptime requireLayout(r);
        if (cRow(rows, r.name, null)) |row| {
            covered += 1;
            check(@sizeOf(r.T) == r.size and row.size == r.size, "{s}: size zig {d}, c {d}, expected {d}", .{ r.name, @sizeOf(r.T), row.size, r.size });
            check(@alignOf(r.T) == row.offset_or_align, "{s}: alignment zig {d}, c {d}", .{ r.name, @alignOf(r.T), row.offset_or_align });
        } else check(false, "{s}: no RECORD row in layout.c", .{r.name});
        inline for (r.members) |m| {
            const place = comptime memberPlace(r.name, r.T, m.name);
            if (cRow(rows, r.name, m.name)) |row| {
                covered += 1;
                check(place.offset == m.offset and row.offset_or_align == m.offset, "{s}.{s}: offset zig {d}, c {d}, expected {d}", .{ r.name, m.name, place.offset, row.offset_or_align, m.offset });
                check(place.size == row.size, "{s}.{s}: size zig {d}, c {d}", .{ r.name, m.name, place.size, row.size });
            } else check(false, "{s}.{s}: no MEMBER row in layout.c", .{ r.name, m.name });
        }
    }
    check(covered == rows.len, "layout.c has {d} rows, the Zig table covers {d}", .{ rows.len, covered });
}

// ---- Checks -----------------------------------------------------------------

var checks: usize = 0;
var failures: usize = 0;

fn check(ok: bool, comptime fmt: []const u8, args: anytype) void {
    checks += 1;
    if (!ok) {
        failures += 1;
        std.debug.print("zig host: check failed: " ++ fmt ++ "\n", args);
    }
}

fn span(p: [*c]const u8) []const u8 {
    return std.mem.span(@as([*:0]const u8, @ptrCast(p)));
}

// ---- The flow ---------------------------------------------------------------

const PERSON: u16 = 1;
const GROUP: u16 = 2;

fn le32(v: u32) [4]u8 {
    var out: [4]u8 = undefined;
    std.mem.writeIntLittle(u32, &out, v);
    return out;
}

// person: blocks of 64 ids; a fixed 8-byte micro buffer, a fixed 12-byte
// string, a text, references to groups (their field 0), an alias.
const person_schema = le32(64) ++ [_]u8{ 5, 2 } ++
    [_]u8{ c.WEXIL_FIELD_TYPE_MICRO_BUFFER, 8, 0 } ++
    [_]u8{ c.WEXIL_FIELD_TYPE_STRING, 12 } ++
    [_]u8{c.WEXIL_FIELD_TYPE_TEXT} ++
    [_]u8{ c.WEXIL_FIELD_TYPE_REFERENCES, 0, GROUP, 0, 0 } ++ le32(0) ++
    [_]u8{c.WEXIL_FIELD_TYPE_ALIAS};
// group: blocks of 16 ids; references back to persons (their field 3).
const group_schema = le32(16) ++ [_]u8{ 1, 0 } ++
    [_]u8{ c.WEXIL_FIELD_TYPE_REFERENCES, 0, PERSON, 0, 3 } ++ le32(0);

// The same two types as the package describes them.
const Person = wexil.Schema(.{
    .block_capacity = 64,
    .fixed = 2,
    .fields = .{
        .tag = .{ .micro_buffer = 8 },
        .code = .{ .string = 12 },
        .bio = .text,
        .groups = .{ .references = .{ .to = GROUP, .inverse = 0 } },
        .handle = .alias,
    },
});
const Group = wexil.Schema(.{
    .block_capacity = 16,
    .fields = .{ .members = .{ .references = .{ .to = PERSON, .inverse = 3 } } },
});

fn checkErrors() void {
    const Case = struct { code: c_int, text: []const u8 };
    const cases = [_]Case{
        .{ .code = 0, .text = "ERR_WEXIL No Error" },
        .{ .code = c.WEXIL_EINVAL, .text = "ERR_WEXIL EINVAL Invalid argument or input value" },
        .{ .code = c.WEXIL_ENOENT, .text = "ERR_WEXIL ENOENT Not found" },
        .{ .code = c.WEXIL_PROTO_EPIPE, .text = "ERR_PROTO EPIPE The local end has been shutdown" },
        .{ .code = 7, .text = "ERR_WEXIL EGENERAL Unknown error" },
        .{ .code = -31, .text = "ERR_WEXIL EGENERAL Unknown error" },
    };
    for (cases) |k| {
        const got = span(c.wexil_strerror(k.code));
        check(std.mem.eql(u8, got, k.text), "wexil_strerror({d}) = \"{s}\"", .{ k.code, got });
        if (k.code < 0 and k.code >= -30) {
            const err = wexil.fromCode(k.code);
            check(std.mem.eql(u8, wexil.strerror(err), k.text), "package text of {s}", .{@errorName(err)});
        }
    }
}

fn checkSchemas(wdb: wexil.Db) void {
    const db = wdb.ptr;
    check(std.mem.eql(u8, Person.bytes, &person_schema) and std.mem.eql(u8, Group.bytes, &group_schema), "package schemas are the documented bytes", .{});
    _ = wdb.createType(PERSON, Person.bytes) catch |e| check(false, "create person type: {s}", .{wexil.strerror(e)});
    _ = wdb.createType(GROUP, Group.bytes) catch |e| check(false, "create group type: {s}", .{wexil.strerror(e)});
    check(c.wexil_db_create_type(db, PERSON, &person_schema, person_schema.len) == c.WEXIL_EEXIST, "same type again", .{});
    check(if (wdb.createType(PERSON, Person.bytes)) |_| false else |e| e == error.Exists, "same type again, package", .{});
    const bad = [_]u8{ 64, 0, 0, 0, 1, 0, 200 };
    check(c.wexil_db_create_type(db, 9, &bad, bad.len) < 0, "unknown field type refused", .{});

    const te = c.wexil_get_type_by_index(db, PERSON) orelse return check(false, "person type missing", .{});
    const nr = c.wexil_get_nr_fields(c.wexil_get_fields_schema_by_te(te));
    check(nr == 5, "person has {d} fields", .{nr});
    const want_types = [_]u8{ c.WEXIL_FIELD_TYPE_MICRO_BUFFER, c.WEXIL_FIELD_TYPE_STRING, c.WEXIL_FIELD_TYPE_TEXT, c.WEXIL_FIELD_TYPE_REFERENCES, c.WEXIL_FIELD_TYPE_ALIAS };
    for (want_types, 0..) |want, i| {
        const fs: *c.WexilFieldSchema = c.wexil_get_fs_by_te_field(te, @intCast(i)) orelse {
            check(false, "field {d} missing", .{i});
            continue;
        };
        // Read straight from the record, and through the accessor.
        check(fs.field == i and fs.type == want and c.wexil_get_fs_type(fs) == want, "field {d}: index {d}, type {d}", .{ i, fs.field, fs.type });
    }
    check(c.wexil_get_fs_by_te_field(te, 5) == null, "no field 5", .{});

    const mb = c.wexil_get_fs_by_te_field(te, 0);
    check(mb.*.unnamed_0.smb.len == 8, "micro buffer length {d}", .{mb.*.unnamed_0.smb.len});
    const str = c.wexil_get_fs_by_te_field(te, 1);
    check(str.*.unnamed_0.string.fixed_len == 12, "fixed string length {d}", .{str.*.unnamed_0.string.fixed_len});
    const refs = c.wexil_get_fs_by_te_field(te, 3);
    const efc: *c.EdgeFieldConstraint = c.wexil_get_edge_field_constraint(refs) orelse return check(false, "no edge constraint", .{});
    check(efc == &refs.*.unnamed_0.edge_constraint, "edge constraint is the record's own", .{});
    check(efc.dst_node_type == GROUP and efc.inverse_field == 0, "edge constraint: to type {d}, inverse {d}", .{ efc.dst_node_type, efc.inverse_field });
    check(efc.fields_schema == null and c.wexil_get_edge_field_fields_schema(db, efc) == null, "no edge metadata schema", .{});
    check(std.mem.eql(u8, span(c.wexil_str_field_type(c.WEXIL_FIELD_TYPE_REFERENCES)), "references"), "field type name", .{});
}

fn idOf(n: ?*c.WexilNode) u32 {
    return if (n) |node| c.wexil_get_node_id(node) else 0;
}

fn checkNodes(wdb: wexil.Db) void {
    const db = wdb.ptr;
    const people = wdb.getType(PERSON) orelse return check(false, "person type missing", .{});
    const te = people.ptr;
    var id: u32 = 1;
    while (id <= 200) : (id += 1) {
        const n = people.upsert(id) orelse {
            check(false, "upsert {d}", .{id});
            continue;
        };
        check(n.id() == id and n.typeId() == PERSON, "upsert {d}", .{id});
    }
    check(c.wexil_upsert_node(te, 5) == c.wexil_find_node(te, 5), "upsert finds the existing node", .{});
    check(c.wexil_node_count(te) == 200, "200 nodes", .{});

    id = 2;
    while (id <= 200) : (id += 2) c.wexil_del_node(db, te, c.wexil_find_node(te, id));
    check(c.wexil_node_count(te) == 100, "{d} nodes after deleting the even ids", .{c.wexil_node_count(te)});
    check(c.wexil_find_node(te, 64) == null and c.wexil_find_node(te, 65) != null, "find after delete", .{});
    check(idOf(c.wexil_min_node(te)) == 1 and idOf(c.wexil_max_node(te)) == 199, "min and max", .{});
    check(idOf(c.wexil_nfind_node(te, 66)) == 67, "nfind", .{});

    // Walk across the blocks: the odd ids, ascending.
    var walked: usize = 0;
    var want: u32 = 1;
    var n = c.wexil_min_node(te);
    while (n != null) : (n = c.wexil_next_node(te, n)) {
        if (idOf(n) != want) break;
        walked += 1;
        want += 2;
    }
    check(walked == 100, "walk met {d} nodes in order", .{walked});

    // Values through the package: it frames them, the C view shows the frame.
    const p1 = people.find(1).?;
    p1.setString(Person.F.code, "zig") catch |e| check(false, "set code: {s}", .{wexil.strerror(e)});
    const raw = p1.raw(Person.F.code) catch &[_]u8{};
    check(raw.len == 12 + 4 and raw[0] == 0 and raw[1] == 0 and std.mem.eql(u8, raw[2..5], "zig"), "fixed string wire form", .{});
    p1.setText(Person.F.bio, .de, "Hallo") catch |e| check(false, "set text: {s}", .{wexil.strerror(e)});
    const bio = (p1.getText(Person.F.bio, .de) catch null) orelse "";
    check(std.mem.eql(u8, bio, "Hallo"), "text read back: \"{s}\"", .{bio});
}

// Counts the nodes it is given; expands nothing.
fn countNode(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, node: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
    _ = db;
    _ = node;
    const n: *usize = @ptrCast(@alignCast(arg orelse return c.WEXIL_TRAVERSE_STOP));
    n.* += 1;
    return if (meta.*.depth == 0 and meta.*.edge_meta == null) c.WEXIL_TRAVERSE_SKIP else c.WEXIL_TRAVERSE_STOP;
}

// Walks through callbacks written in Zig: the records and function pointers
// cross as the header lays them out.
fn checkWalks(wdb: wexil.Db) void {
    const db = wdb.ptr;
    const te = c.wexil_get_type_by_index(db, PERSON) orelse return;
    var count: usize = 0;
    check(c.wexil_traverse_type(db, te, &countNode, &count) == c.WEXIL_TRAVERSE_SKIP and count == 1, "type walk ends at the first negative result", .{});
    var cb = std.mem.zeroes(c.WexilTraverseCb);
    cb.node_cb = &countNode;
    cb.node_arg = &count;
    count = 0;
    check(c.wexil_traverse_field_bfs(db, c.wexil_find_node(te, 1), &cb) == 0 and count == 1, "walk: the head's node callback only, {d} calls", .{count});
    const path = [_]u8{0};
    var find = c.WexilFindCb{ .node_cb = &countNode, .node_arg = &count, .fields = &path, .skip = 0, .offset = 0, .limit = -1 };
    count = 0;
    check(c.wexil_find(db, c.wexil_find_node(te, 3), &find) == 0 and count == 1 and find.limit == -1, "find with an empty path", .{});

    // The same find through the package, with a typed context.
    const Counter = struct {
        n: usize = 0,
        fn found(self: *@This(), v: wexil.Visit) void {
            self.n += 1;
            check(v.depth == 0, "package find: depth {d}", .{v.depth});
        }
    };
    var counter = Counter{};
    const people = wdb.getType(PERSON).?;
    people.find(3).?.find(&path, .{}, &counter, Counter.found) catch |e| check(false, "package find: {s}", .{wexil.strerror(e)});
    check(counter.n == 1, "package find reported {d}", .{counter.n});
}

fn checkStrings() void {
    const text = "hello, zig";
    const crc = c.crc32c(0, text, text.len);
    const s: *c.wexil_string = c.wexil_string_create_crc(text, text.len, 0, crc) orelse return check(false, "wexil_string_create_crc", .{});
    defer c.wexil_string_free(s);
    // Decode the header word by hand, as the header documents it.
    const len = s.hdr & c.WEXIL_STRING_LEN_MASK;
    const flags = (s.hdr >> c.WEXIL_STRING_FLAGS_SHIFT) & c.WEXIL_STRING_FLAGS_MASK;
    const parity = s.hdr >> c.WEXIL_STRING_PARITY_SHIFT;
    check(len == text.len and len == c.wexil_string_get_len(s), "string length {d}", .{len});
    check(flags & c.WEXIL_STRING_CRC != 0 and flags & c.WEXIL_STRING_MUTABLE == 0, "string flags {x}", .{flags});
    check(parity == @popCount(len) & 1, "length parity", .{});
    const emb: [*]const u8 = @ptrCast(&s.unnamed_0.emb);
    check(std.mem.eql(u8, emb[0..text.len], text), "inline content", .{});
    check(std.mem.readIntLittle(u32, emb[text.len..][0..4]) == crc and c.wexil_string_get_crc(s) == crc, "stored crc", .{});
    check(c.wexil_string_verify_crc(s) == 1, "crc verifies", .{});

    // A record in the host's own storage with its content on the heap.
    var rec: c.wexil_string = undefined;
    check(c.wexil_string_init(&rec, text, text.len, c.WEXIL_STRING_MUTABLE) == 0, "wexil_string_init", .{});
    check(std.mem.eql(u8, rec.unnamed_0.p[0..text.len], text), "heap content", .{});
    check(c.wexil_string_append(&rec, "!", 1) == 0, "append", .{});
    var out_len: usize = 0;
    const got = c.wexil_string_to_str(&rec, &out_len);
    check(got == rec.unnamed_0.p and out_len == text.len + 1, "to_str is the heap buffer", .{});
    c.wexil_string_free(&rec);
}

fn checkQueue() void {
    var storage: [8]u32 = undefined;
    // Returned by value: the by-value record path of the C ABI.
    var q = c.queue_create(&storage, @sizeOf(u32), @sizeOf(@TypeOf(storage)));
    check(q.buf == @as(*anyopaque, @ptrCast(&storage)) and q.elem_size == 4 and q.nr_slots == 8 and q.write_i == 0 and q.read_i == 0, "queue_create record", .{});
    var i: u32 = 0;
    while (i < 7) : (i += 1) check(c.queue_push(&q, &i) == 1, "push {d}", .{i});
    check(c.queue_push(&q, &i) == 0 and c.queue_isfull(&q) == 1 and q.write_i == 7, "full after 7", .{});
    var v: u32 = 0;
    check(c.queue_pop(&q, &v) == 1 and v == 0 and q.read_i == 1, "pop oldest", .{});
}

fn checkBackoff() void {
    const d = c.backoff_timeout_defaults;
    check(d.t_min == 500 and d.t_max == 3000 and d.factor == 1.5 and d.attempt == 0, "back-off defaults", .{});
    var b = d;
    c.backoff_timeout_init(&b);
    var ts: c.struct_timespec = undefined;
    c.backoff_timeout_next(&b, &ts);
    const ms = ts.tv_sec * 1000 + @divTrunc(ts.tv_nsec, 1000000);
    check(ms >= 500 and ms <= 995 and b.attempt == 1, "first delay {d} ms, attempt {d}", .{ ms, b.attempt });
}

// A host thread takes its own codec pair before touching compressed strings.
fn worker() void {
    wexil.initThread();
    wexil.deinitThread();
}

pub fn main() !void {
    const stdout = std.io.getStdOut().writer();
    const revision = span(c.wexil_version);
    try stdout.print("libwexil {d}.{d}.{d}, revision {s}\n", .{ c.WEXIL_VERSION_MAJOR, c.WEXIL_VERSION_MINOR, c.WEXIL_VERSION_PATCH, revision });
    check(revision.len == 40, "revision length {d}", .{revision.len});

    checkLayouts();
    checkErrors();
    const db = wexil.Db.init() catch {
        std.debug.print("zig host: wexil_db_create failed\n", .{});
        std.process.exit(1);
    };
    checkSchemas(db);
    checkNodes(db);
    checkWalks(db);
    db.deinit();
    checkStrings();
    checkQueue();
    checkBackoff();
    const t = try std.Thread.spawn(.{}, worker, .{});
    t.join();

    if (failures != 0) {
        std.debug.print("zig host: {d} of {d} checks failed\n", .{ failures, checks });
        std.process.exit(1);
    }
    try stdout.print("zig host: {d} checks passed\n", .{checks});
}
