//! Sort indices: (key, payload) pairs kept in the order of a key.
const std = @import("std");
const c = @import("c.zig").c;
const values = @import("values.zig");
const errors = @import("errors.zig");
const store = @import("store.zig");
const Error = errors.Error;

pub const Order = enum(u32) {
    /// The payloads themselves; no key.
    none = c.WEXIL_SORT_ORDER_NONE,
    i64_asc = c.WEXIL_SORT_ORDER_I64_ASC,
    i64_desc = c.WEXIL_SORT_ORDER_I64_DESC,
    float_asc = c.WEXIL_SORT_ORDER_FLOAT_ASC,
    float_desc = c.WEXIL_SORT_ORDER_FLOAT_DESC,
    double_asc = c.WEXIL_SORT_ORDER_DOUBLE_ASC,
    double_desc = c.WEXIL_SORT_ORDER_DOUBLE_DESC,
    buffer_asc = c.WEXIL_SORT_ORDER_BUFFER_ASC,
    buffer_desc = c.WEXIL_SORT_ORDER_BUFFER_DESC,
    text_asc = c.WEXIL_SORT_ORDER_TEXT_ASC,
    text_desc = c.WEXIL_SORT_ORDER_TEXT_DESC,

    /// The key type of the order: void, i64, f32, f64, []const u8 for
    /// buffers, [:0]const u8 for texts.
    pub fn Key(comptime self: Order) type {
        return switch (self) {
            .none => void,
            .i64_asc, .i64_desc => i64,
            .float_asc, .float_desc => f32,
            .double_asc, .double_desc => f64,
            .buffer_asc, .buffer_desc => []const u8,
            .text_asc, .text_desc => [:0]const u8,
        };
    }
};

pub const Transform = enum(u32) {
    none = c.WEXIL_LANGS_TRANS_NONE,
    upper = c.WEXIL_LANGS_TRANS_TOUPPER,
    lower = c.WEXIL_LANGS_TRANS_TOLOWER,
    hiragana = c.WEXIL_LANGS_TRANS_TOJHIRA,
    katakana = c.WEXIL_LANGS_TRANS_TOJKATA,
};

/// A sort index of one order over payloads of type `Payload`: a pointer, or
/// an integer of at most 64 bits (a node id, an index). Payloads are stored
/// and compared as 64-bit integers, never dereferenced.
pub fn SortIndex(comptime order: Order, comptime Payload: type) type {
    switch (@typeInfo(Payload)) {
        .Pointer => {},
        .Optional => |o| if (@typeInfo(o.child) != .Pointer) @compileError("payload must be a pointer or an integer"),
        .Int => |i| if (i.bits > 64) @compileError("payload integers have at most 64 bits"),
        else => @compileError("payload must be a pointer or an integer"),
    }
    const K = order.Key();
    return struct {
        const Self = @This();
        ptr: *c.WexilSortCtx,

        pub const Entry = struct {
            /// A buffer's stored bytes or a text's collation key; valid while
            /// the pair stays and defrag is not called.
            key: if (K == [:0]const u8) []const u8 else K,
            payload: Payload,
        };

        pub fn init() Error!Self {
            return .{ .ptr = c.wexil_sort_init(@intFromEnum(order)) orelse return error.OutOfMemory };
        }

        /// Pairs in pool objects with room for `fixed_size` key bytes (longer
        /// keys are cut); such an index can be defragmented.
        pub fn initFixed(fixed_size: usize) Error!Self {
            if (fixed_size > c.WEXIL_SORT_FIXED_SIZE_MAX) return error.InvalidArgument;
            return .{ .ptr = c.wexil_sort_init2(@intFromEnum(order), fixed_size) orelse return error.OutOfMemory };
        }

        pub fn deinit(self: Self) void {
            c.wexil_sort_destroy(self.ptr);
        }

        /// Counts the index's memory in the database's statistics (the sort
        /// holder) until deinit or a detach with null; it must be destroyed
        /// or detached before the database.
        pub fn attach(self: Self, db: ?store.Db) void {
            c.wexil_sort_attach_db(self.ptr, if (db) |d| d.ptr else null);
        }

        /// Collation language and transform of text keys, before the first insert.
        pub fn setLang(self: Self, lang: values.Lang, trans: Transform) void {
            c.wexil_sort_set_lang(self.ptr, @intFromEnum(lang), @intFromEnum(trans));
        }

        fn toPtr(p: Payload) ?*const anyopaque {
            return switch (@typeInfo(Payload)) {
                .Pointer, .Optional => @ptrCast(p),
                .Int => |i| @ptrFromInt(@as(usize, @bitCast(@as(if (i.signedness == .signed) i64 else u64, p)))),
                else => unreachable,
            };
        }

        fn fromPtr(p: ?*const anyopaque) Payload {
            return switch (@typeInfo(Payload)) {
                .Pointer => @ptrCast(@alignCast(@constCast(p.?))),
                .Optional => @ptrCast(@alignCast(@constCast(p))),
                .Int => |i| @intCast(@as(if (i.signedness == .signed) i64 else u64, @bitCast(@intFromPtr(p)))),
                else => unreachable,
            };
        }

        pub fn insert(self: Self, key: K, payload: Payload) void {
            const p = toPtr(payload);
            switch (order) {
                .none => c.wexil_sort_insert(self.ptr, p),
                .i64_asc, .i64_desc => c.wexil_sort_insert_i64(self.ptr, key, p),
                .float_asc, .float_desc => c.wexil_sort_insert_float(self.ptr, key, p),
                .double_asc, .double_desc => c.wexil_sort_insert_double(self.ptr, key, p),
                .buffer_asc, .buffer_desc => c.wexil_sort_insert_buf(self.ptr, key.ptr, key.len, p),
                .text_asc, .text_desc => c.wexil_sort_insert_text(self.ptr, key.ptr, key.len, p),
            }
        }

        /// Removes the pair; a pair that is not there is ignored.
        pub fn remove(self: Self, key: K, payload: Payload) void {
            const p = toPtr(payload);
            switch (order) {
                .none => c.wexil_sort_remove(self.ptr, p),
                .i64_asc, .i64_desc => c.wexil_sort_remove_i64(self.ptr, key, p),
                .float_asc, .float_desc => c.wexil_sort_remove_float(self.ptr, key, p),
                .double_asc, .double_desc => c.wexil_sort_remove_double(self.ptr, key, p),
                .buffer_asc, .buffer_desc => c.wexil_sort_remove_buf(self.ptr, key.ptr, key.len, p),
                .text_asc, .text_desc => c.wexil_sort_remove_text(self.ptr, key.ptr, key.len, p),
            }
        }

        /// Compacts a pooled index (numeric orders, none, or made with
        /// initFixed); NotSupported otherwise.
        pub fn defrag(self: Self) Error!void {
            try errors.check(c.wexil_sort_defrag(self.ptr));
        }

        /// Walks the index with its one cursor, first to last (reverse: last
        /// to first). Pairs may be inserted and removed during the walk.
        pub fn iterator(self: Self, reverse: bool) Iterator {
            if (reverse) c.wexil_sort_foreach_begin_reverse(self.ptr) else c.wexil_sort_foreach_begin(self.ptr);
            return .{ .ctx = self.ptr, .reverse = reverse };
        }

        pub const Iterator = struct {
            ctx: *c.WexilSortCtx,
            reverse: bool,

            pub fn next(it: *Iterator) ?Entry {
                // A null payload also reads as null: ask the cursor first.
                if (c.wexil_sort_foreach_done(it.ctx)) return null;
                const r = it.reverse;
                switch (order) {
                    .none => {
                        const p = if (r) c.wexil_sort_foreach_reverse(it.ctx) else c.wexil_sort_foreach(it.ctx);
                        return .{ .key = {}, .payload = fromPtr(p) };
                    },
                    .i64_asc, .i64_desc => {
                        var k: i64 = 0;
                        const p = if (r) c.wexil_sort_foreach_i64_reverse(it.ctx, &k) else c.wexil_sort_foreach_i64(it.ctx, &k);
                        return .{ .key = k, .payload = fromPtr(p) };
                    },
                    .float_asc, .float_desc => {
                        var k: f32 = 0;
                        const p = if (r) c.wexil_sort_foreach_float_reverse(it.ctx, &k) else c.wexil_sort_foreach_float(it.ctx, &k);
                        return .{ .key = k, .payload = fromPtr(p) };
                    },
                    .double_asc, .double_desc => {
                        var k: f64 = 0;
                        const p = if (r) c.wexil_sort_foreach_double_reverse(it.ctx, &k) else c.wexil_sort_foreach_double(it.ctx, &k);
                        return .{ .key = k, .payload = fromPtr(p) };
                    },
                    .buffer_asc, .buffer_desc, .text_asc, .text_desc => {
                        var b: ?*const anyopaque = null;
                        var n: usize = 0;
                        const p = if (r) c.wexil_sort_foreach_buffer_reverse(it.ctx, &b, &n) else c.wexil_sort_foreach_buffer(it.ctx, &b, &n);
                        const key: []const u8 = if (n == 0) &.{} else @as([*]const u8, @ptrCast(b.?))[0..n];
                        return .{ .key = key, .payload = fromPtr(p) };
                    },
                }
            }
        };
    };
}
