// Sort indices: the package's walk against the C walk of a twin context fed
// the same pairs.
const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;
const testing = std.testing;

fn cWalk(ctx: *c.WexilSortCtx, out: []u64, reverse: bool) []u64 {
    if (reverse) c.wexil_sort_foreach_begin_reverse(ctx) else c.wexil_sort_foreach_begin(ctx);
    var n: usize = 0;
    while (!c.wexil_sort_foreach_done(ctx)) : (n += 1) {
        const p = if (reverse) c.wexil_sort_foreach_reverse(ctx) else c.wexil_sort_foreach(ctx);
        out[n] = @intFromPtr(p);
    }
    return out[0..n];
}

fn checkOrder(comptime order: wexil.Order, keys: []const order.Key(), removed: usize) !void {
    const Index = wexil.SortIndex(order, u32);
    const idx = try Index.init();
    defer idx.deinit();
    const twin = c.wexil_sort_init(@intFromEnum(order)).?;
    defer c.wexil_sort_destroy(twin);
    for (keys, 0..) |k, i| {
        const payload: u32 = @intCast(i); // payload 0 reads as null in C
        idx.insert(k, payload);
        const p: ?*const anyopaque = @ptrFromInt(i);
        switch (order) {
            .i64_asc, .i64_desc => c.wexil_sort_insert_i64(twin, k, p),
            .double_asc, .double_desc => c.wexil_sort_insert_double(twin, k, p),
            .float_asc, .float_desc => c.wexil_sort_insert_float(twin, k, p),
            .buffer_asc, .buffer_desc => c.wexil_sort_insert_buf(twin, k.ptr, k.len, p),
            .text_asc, .text_desc => c.wexil_sort_insert_text(twin, k.ptr, k.len, p),
            .none => c.wexil_sort_insert(twin, p),
        }
    }
    // The first `removed` pairs go again, from both.
    for (keys[0..removed], 0..) |k, i| {
        idx.remove(k, @intCast(i));
        const p: ?*const anyopaque = @ptrFromInt(i);
        switch (order) {
            .i64_asc, .i64_desc => c.wexil_sort_remove_i64(twin, k, p),
            .double_asc, .double_desc => c.wexil_sort_remove_double(twin, k, p),
            .float_asc, .float_desc => c.wexil_sort_remove_float(twin, k, p),
            .buffer_asc, .buffer_desc => c.wexil_sort_remove_buf(twin, k.ptr, k.len, p),
            .text_asc, .text_desc => c.wexil_sort_remove_text(twin, k.ptr, k.len, p),
            .none => c.wexil_sort_remove(twin, p),
        }
    }
    for ([_]bool{ false, true }) |reverse| {
        var want_buf: [32]u64 = undefined;
        const want = cWalk(twin, &want_buf, reverse);
        var it = idx.iterator(reverse);
        var n: usize = 0;
        while (it.next()) |e| : (n += 1) {
            try testing.expectEqual(want[n], e.payload);
            // The key handed back is the key that went in (texts: a collation key).
            switch (order) {
                .buffer_asc, .buffer_desc => try testing.expectEqualSlices(u8, keys[e.payload], e.key),
                .text_asc, .text_desc => try testing.expect(e.key.len > 0),
                .double_asc, .double_desc, .float_asc, .float_desc => {
                    const k = keys[e.payload];
                    try testing.expect(k == e.key or (std.math.isNan(k) and std.math.isNan(e.key)));
                },
                .none => {},
                else => try testing.expectEqual(keys[e.payload], e.key),
            }
        }
        try testing.expectEqual(want.len, n);
        try testing.expectEqual(keys.len - removed, n);
    }
}

test "each order walks as its C twin, both ways, after removals" {
    const nan = std.math.nan(f64);
    try checkOrder(.i64_asc, &.{ 5, -3, 5, std.math.maxInt(i64), std.math.minInt(i64), 0 }, 2);
    try checkOrder(.i64_desc, &.{ 5, -3, 5, 7, 0 }, 1);
    try checkOrder(.double_asc, &.{ 1.5, nan, -0.0, 0.0, -2.0, nan }, 1);
    try checkOrder(.double_desc, &.{ 1.5, nan, -0.0, 0.0, -2.0 }, 0);
    try checkOrder(.float_asc, &.{ 3.25, -1.0, 3.25, 0.0 }, 1);
    try checkOrder(.buffer_asc, &.{ "b", "ab", "a", "", "abc", "b\x00" }, 2);
    try checkOrder(.buffer_desc, &.{ "b", "ab", "a", "abc" }, 1);
    try checkOrder(.text_asc, &.{ "Zebra", "apfel", "Äpfel", "zebra", "Bär" }, 1);
    try checkOrder(.none, &[_]void{ {}, {}, {} }, 1);
}

test "German collation, pointer payloads and defrag" {
    var people = [_]u8{ 'a', 'b', 'c' };
    const Index = wexil.SortIndex(.text_asc, *u8);
    const idx = try Index.initFixed(16);
    defer idx.deinit();
    idx.setLang(.de, .lower);
    idx.insert("Zoe", &people[0]);
    idx.insert("Ärger", &people[1]);
    idx.insert("Anna", &people[2]);
    try idx.defrag();
    var it = idx.iterator(false);
    var got: [3]u8 = undefined;
    var n: usize = 0;
    while (it.next()) |e| : (n += 1) got[n] = e.payload.*;
    try testing.expectEqualSlices(u8, "cba", got[0..n]); // Anna, Ärger, Zoe

    const unpooled = try wexil.SortIndex(.buffer_asc, usize).init();
    defer unpooled.deinit();
    try testing.expectError(error.NotSupported, unpooled.defrag());
    try testing.expectError(error.InvalidArgument, wexil.SortIndex(.buffer_asc, usize).initFixed(c.WEXIL_SORT_FIXED_SIZE_MAX + 1));
    // Ties fall to the payloads as signed numbers; negative payloads survive.
    const ties = try wexil.SortIndex(.i64_asc, i32).init();
    defer ties.deinit();
    for ([_]i32{ -1, 3, -7 }) |p| ties.insert(5, p);
    ties.insert(4, 100);
    var t = ties.iterator(false);
    for ([_]i32{ 100, -7, -1, 3 }) |want| try testing.expectEqual(want, t.next().?.payload);
    try testing.expect(t.next() == null);

    // An empty index walks nothing.
    var e = unpooled.iterator(true);
    try testing.expect(e.next() == null);
}
