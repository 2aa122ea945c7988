// Loads the library late, with std.DynLib, into a process that did not link
// it, and calls a few functions through the pointers it looks up: what a
// plugin loader or a host choosing its storage at run time does.
const std = @import("std");
const build_options = @import("build_options");

// std.DynLib reports every dlopen failure as FileNotFound; the loader's own
// text tells the reasons apart.
extern "c" fn dlerror() ?[*:0]const u8;

const Db = opaque {};
const Te = opaque {};
const Node = opaque {};

test "the library loads late and answers through looked-up functions" {
    var path_buf: [std.fs.MAX_PATH_BYTES]u8 = undefined;
    const path = if (build_options.libdir.len > 0)
        try std.fmt.bufPrintZ(&path_buf, "{s}/libwexil.so.0", .{build_options.libdir})
    else
        "libwexil.so.0";

    var lib = std.DynLib.open(path) catch |err| {
        const why = if (dlerror()) |m| std.mem.span(m) else @errorName(err);
        std.debug.print("late load of {s} failed: {s}\n", .{ path, why });
        return err;
    };
    defer lib.close();

    const strerror = lib.lookup(*const fn (c_int) callconv(.C) [*:0]const u8, "wexil_strerror") orelse return error.MissingSymbol;
    const db_create = lib.lookup(*const fn () callconv(.C) ?*Db, "wexil_db_create") orelse return error.MissingSymbol;
    const db_destroy = lib.lookup(*const fn (*Db) callconv(.C) void, "wexil_db_destroy") orelse return error.MissingSymbol;
    const create_type = lib.lookup(*const fn (*Db, u16, [*]const u8, usize) callconv(.C) c_int, "wexil_db_create_type") orelse return error.MissingSymbol;
    const get_type = lib.lookup(*const fn (*Db, u16) callconv(.C) ?*Te, "wexil_get_type_by_index") orelse return error.MissingSymbol;
    const upsert = lib.lookup(*const fn (*Te, u32) callconv(.C) ?*Node, "wexil_upsert_node") orelse return error.MissingSymbol;
    const node_id = lib.lookup(*const fn (*const Node) callconv(.C) u32, "wexil_get_node_id") orelse return error.MissingSymbol;
    const count = lib.lookup(*const fn (*const Te) callconv(.C) usize, "wexil_node_count") orelse return error.MissingSymbol;

    try std.testing.expectEqualStrings("ERR_WEXIL ENOENT Not found", std.mem.span(strerror(-8)));
    const db = db_create() orelse return error.OutOfMemory;
    defer db_destroy(db);
    // Blocks of 4 ids, one text field.
    const schema = [_]u8{ 4, 0, 0, 0, 1, 0, 3 };
    try std.testing.expectEqual(@as(c_int, 0), create_type(db, 1, &schema, schema.len));
    const te = get_type(db, 1) orelse return error.TestUnexpectedResult;
    for ([_]u32{ 1, 6, 9 }) |id| try std.testing.expectEqual(id, node_id(upsert(te, id) orelse return error.TestUnexpectedResult));
    try std.testing.expectEqual(@as(usize, 3), count(te));
}
