// HyperLogLog estimators and vector kernels against the C calls.
const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;
const testing = std.testing;

fn hashOf(i: u64) u64 {
    const h = std.hash.Wyhash.hash(7, std.mem.asBytes(&i));
    return if (h == 0) 1 else h;
}

test "estimators count as their C twins, dense and sparse, and merge" {
    const Case = struct { precision: u5, sparse: bool, n: u64 };
    const cases = [_]Case{
        .{ .precision = 4, .sparse = false, .n = 0 },
        .{ .precision = 10, .sparse = false, .n = 1000 },
        .{ .precision = 14, .sparse = true, .n = 5000 },
        .{ .precision = 16, .sparse = false, .n = 20000 },
    };
    for (cases) |k| {
        var h = try wexil.Hll.init(k.precision, k.sparse);
        defer h.deinit();
        const twin = c.wexil_string_create(null, c.HLL_HEADER_SIZE, c.WEXIL_STRING_MUTABLE).?;
        defer c.wexil_string_free(twin);
        try testing.expect(c.hll_init(twin, k.precision, @intFromBool(k.sparse)) != null);
        var i: u64 = 0;
        while (i < k.n) : (i += 1) {
            try h.add(hashOf(i));
            try testing.expectEqual(@as(c_int, 0), c.hll_add(twin, hashOf(i)));
        }
        const est = try h.count();
        try testing.expectEqual(c.hll_count(twin).*, est);
        const err = @fabs(@as(f64, @floatFromInt(est)) - @as(f64, @floatFromInt(k.n)));
        try testing.expect(err <= 0.1 * @as(f64, @floatFromInt(k.n)) + 1);
        const hb = h.bytes();
        try testing.expectEqual(@as(u8, k.precision) << c.HLL_PRECISION_SHIFT, hb[0] & 0xfc);
    }

    var a = try wexil.Hll.init(12, false);
    defer a.deinit();
    var b = try wexil.Hll.init(12, true);
    defer b.deinit();
    var i: u64 = 0;
    while (i < 3000) : (i += 1) try (if (i < 2000) &a else &b).add(hashOf(i));
    var u = try wexil.Hll.merge(&.{ &a, &b });
    defer u.deinit();
    const est = try u.count();
    try testing.expect(est > 2700 and est < 3300);
    var other = try wexil.Hll.init(8, false);
    defer other.deinit();
    try testing.expectError(error.InvalidArgument, wexil.Hll.merge(&.{ &a, &other }));
    try testing.expectError(error.InvalidArgument, wexil.Hll.merge(&.{}));
    try a.addBytes("an element");
}

test "vector kernels give the C results and agree with a plain loop" {
    const Case = struct { a: []const f32, b: []const f32 };
    const cases = [_]Case{
        .{ .a = &.{}, .b = &.{} },
        .{ .a = &.{ 1, 2, 3 }, .b = &.{ 4, -5, 6 } },
        .{ .a = &([_]f32{ 0.5, -1.25, 2, 3, 0.125, 7, -8, 9, 10, 1.5, -0.75 }), .b = &([_]f32{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 }) },
        .{ .a = &([_]f32{0.25} ** 37), .b = &([_]f32{-2} ** 37) },
    };
    for (cases) |k| {
        const n = k.a.len;
        try testing.expectEqual(c.vector_dot(k.a.ptr, k.b.ptr, n), wexil.vector.dot(k.a, k.b));
        try testing.expectEqual(c.vector_l1(k.a.ptr, k.b.ptr, n), wexil.vector.l1(k.a, k.b));
        try testing.expectEqual(c.vector_l2s(k.a.ptr, k.b.ptr, n), wexil.vector.l2Squared(k.a, k.b));
        var dot: f64 = 0;
        var l1: f64 = 0;
        var l2: f64 = 0;
        var na: f64 = 0;
        var nb: f64 = 0;
        for (k.a, k.b) |x, y| {
            dot += x * y;
            l1 += @fabs(x - y);
            l2 += (x - y) * (x - y);
            na += x * x;
            nb += y * y;
        }
        try testing.expectApproxEqRel(dot, wexil.vector.dot(k.a, k.b), 1e-5);
        try testing.expectApproxEqRel(l1, wexil.vector.l1(k.a, k.b), 1e-5);
        try testing.expectApproxEqRel(l2, wexil.vector.l2Squared(k.a, k.b), 1e-5);
        const sc = wexil.vector.cosine(k.a, k.b);
        if (n == 0) {
            try testing.expect(std.math.isNan(sc));
        } else {
            try testing.expectApproxEqAbs(dot / @sqrt(na * nb), sc, 1e-3);
            try testing.expectEqual(c.vector_sc(k.a.ptr, k.b.ptr, n), sc);
        }
    }
}
