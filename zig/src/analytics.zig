//! HyperLogLog estimators and vector similarity.
const std = @import("std");
const c = @import("c.zig").c;
const errors = @import("errors.zig");
const Error = errors.Error;

/// A cardinality estimator in a string record of its own. Do not copy a
/// live one: both copies would share (and free) one buffer.
pub const Hll = struct {
    rec: c.wexil_string,

    /// precision 4..16; sparse estimators start empty and grow.
    pub fn init(precision: u5, sparse: bool) Error!Hll {
        std.debug.assert(precision >= c.HLL_PRECISION_MIN and precision <= c.HLL_PRECISION_MAX);
        var h = Hll{ .rec = undefined };
        try errors.check(c.wexil_string_init(&h.rec, null, c.HLL_HEADER_SIZE, c.WEXIL_STRING_MUTABLE));
        if (c.hll_init(&h.rec, precision, @intFromBool(sparse)) == null) {
            c.wexil_string_free(&h.rec);
            return error.OutOfMemory;
        }
        return h;
    }

    pub fn deinit(self: *Hll) void {
        c.wexil_string_free(&self.rec);
    }

    /// Adds one element by its 64-bit hash (never 0).
    pub fn add(self: *Hll, hash: u64) Error!void {
        std.debug.assert(hash != 0);
        try errors.check(c.hll_add(&self.rec, hash));
    }

    /// Adds one element by the library's xxHash64 of its bytes.
    pub fn addBytes(self: *Hll, element: []const u8) Error!void {
        const h = c.xxHash64(element.ptr, element.len);
        try self.add(if (h == 0) 1 else h);
    }

    /// The estimate; InvalidArgument for a damaged estimator.
    pub fn count(self: *Hll) Error!u32 {
        const p = c.hll_count(&self.rec) orelse return error.InvalidArgument;
        return p.*;
    }

    /// The estimator's bytes (header and registers), as stored in a field.
    pub fn bytes(self: *const Hll) []const u8 {
        var n: usize = 0;
        const p = c.wexil_string_to_str(&self.rec, &n);
        return @as([*]const u8, @ptrCast(p))[0..n];
    }

    /// A new dense estimator, the register-wise maximum of `of` (all of one
    /// precision). InvalidArgument when `of` is empty, damaged or mixed.
    pub fn merge(of: []const *const Hll) Error!Hll {
        if (of.len == 0) return error.InvalidArgument;
        // The library takes an array of records; copies share the buffers.
        const raw = c.wexil_malloc(of.len * @sizeOf(c.wexil_string)) orelse return error.OutOfMemory;
        defer c.wexil_free(raw);
        const recs: [*]c.wexil_string = @ptrCast(@alignCast(raw));
        for (of, 0..) |h, i| recs[i] = h.rec;
        var out = Hll{ .rec = c.hll_array_union(recs, of.len) };
        if (c.wexil_string_get_len(&out.rec) == 0) {
            out.deinit();
            return error.InvalidArgument;
        }
        return out;
    }
};

pub const vector = struct {
    pub fn dot(a: []const f32, b: []const f32) f32 {
        std.debug.assert(a.len == b.len);
        return c.vector_dot(a.ptr, b.ptr, a.len);
    }

    pub fn l1(a: []const f32, b: []const f32) f32 {
        std.debug.assert(a.len == b.len);
        return c.vector_l1(a.ptr, b.ptr, a.len);
    }

    /// Squared L2 distance.
    pub fn l2Squared(a: []const f32, b: []const f32) f32 {
        std.debug.assert(a.len == b.len);
        return c.vector_l2s(a.ptr, b.ptr, a.len);
    }

    /// Approximate cosine similarity; NaN for an empty or all-zero side.
    pub fn cosine(a: []const f32, b: []const f32) f32 {
        std.debug.assert(a.len == b.len);
        return c.vector_sc(a.ptr, b.ptr, a.len);
    }
};
