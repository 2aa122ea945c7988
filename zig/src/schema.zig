//! Schema buffers built at compile time from a Zig description of a type.
//!
//!     const Person = wexil.Schema(.{
//!         .block_capacity = 64,
//!         .fixed = 1,
//!         .fields = .{
//!             .code = .{ .string = 3 },
//!             .name = .{ .string = 0 },
//!             .bio = .text,
//!             .friends = .{ .references = .{ .to = 1, .inverse = 3, .edge = Since.bytes } },
//!             .handle = .alias,
//!         },
//!     });
//!
//! `Person.bytes` is the buffer for Db.createType and `Person.F` names the
//! fields (`Person.F.bio`, usable wherever a field index is taken).
const std = @import("std");
const c = @import("c.zig").c;

/// A two-way reference: the destination type, the field of that type that
/// holds the other side, and an optional edge-metadata schema (the `bytes`
/// of another Schema; its block capacity is not used).
pub const Ref = struct {
    to: u16,
    inverse: u8,
    /// The owner is queued for expiry when the field loses its last reference.
    dependent: bool = false,
    edge: []const u8 = "",
};

/// One field record of a schema buffer.
pub const FieldKind = union(enum) {
    /// Raw bytes of this length.
    micro_buffer: u16,
    /// A string: 1..48 is a fixed length (inline, zero-padded), 0 any length.
    string: u8,
    /// One string per language.
    text,
    reference: Ref,
    references: Ref,
    /// Node ids of this destination type, kept on this side only.
    weak_reference: u16,
    weak_references: u16,
    alias,
    aliases,

    pub fn code(self: FieldKind) u8 {
        return switch (self) {
            .micro_buffer => c.WEXIL_FIELD_TYPE_MICRO_BUFFER,
            .string => c.WEXIL_FIELD_TYPE_STRING,
            .text => c.WEXIL_FIELD_TYPE_TEXT,
            .reference => c.WEXIL_FIELD_TYPE_REFERENCE,
            .references => c.WEXIL_FIELD_TYPE_REFERENCES,
            .weak_reference => c.WEXIL_FIELD_TYPE_WEAK_REFERENCE,
            .weak_references => c.WEXIL_FIELD_TYPE_WEAK_REFERENCES,
            .alias => c.WEXIL_FIELD_TYPE_ALIAS,
            .aliases => c.WEXIL_FIELD_TYPE_ALIASES,
        };
    }
};

fn recordLen(comptime k: FieldKind) usize {
    return switch (k) {
        .micro_buffer => 3,
        .string => 2,
        .text, .alias, .aliases => 1,
        .reference, .references => |r| 9 + r.edge.len,
        .weak_reference, .weak_references => 9,
    };
}

fn le(comptime T: type, comptime v: T) [@sizeOf(T)]u8 {
    var out: [@sizeOf(T)]u8 = undefined;
    std.mem.writeIntLittle(T, &out, v);
    return out;
}

fn record(comptime k: FieldKind) [recordLen(k)]u8 {
    return switch (k) {
        .micro_buffer => |n| [_]u8{k.code()} ++ le(u16, n),
        .string => |n| blk: {
            if (n > 48) @compileError("a fixed string holds at most 48 bytes (0: any length)");
            break :blk [_]u8{ k.code(), n };
        },
        .text, .alias, .aliases => [_]u8{k.code()},
        .reference, .references => |r| blk: {
            if (r.edge.len > 0 and r.edge.len < 6) @compileError("an edge schema is empty or at least 6 bytes");
            break :blk [_]u8{ k.code(), @intFromBool(r.dependent) } ++ le(u16, r.to) ++ [_]u8{r.inverse} ++
                le(u32, r.edge.len) ++ r.edge[0..r.edge.len].*;
        },
        .weak_reference, .weak_references => |to| [_]u8{ k.code(), 0 } ++ le(u16, to) ++ [_]u8{0} ** 5,
    };
}

fn bufferLen(comptime fields: []const FieldKind) usize {
    var n: usize = 6;
    for (fields) |f| n += recordLen(f);
    return n;
}

/// The schema buffer of a list of fields, the first `fixed` of them fixed
/// (storage from the node's creation).
pub fn schemaBytes(comptime block_capacity: u32, comptime fixed: u8, comptime fields: []const FieldKind) [bufferLen(fields)]u8 {
    return comptime blk: {
        if (block_capacity < 2) @compileError("block capacity is at least 2");
        if (fields.len >= 128) @compileError("a type has fewer than 128 fields");
        if (fixed > fields.len) @compileError("more fixed fields than fields");
        var out: []const u8 = &(le(u32, block_capacity) ++ [_]u8{ fields.len, fixed });
        for (fields) |f| out = out ++ &record(f);
        break :blk out[0..bufferLen(fields)].*;
    };
}

/// A type described by a struct literal: `.block_capacity` (default 64,
/// ignored for edge schemas), `.fixed` (default 0) and `.fields`, whose
/// member names become the enum `F` and whose values are FieldKinds.
pub fn Schema(comptime desc: anytype) type {
    const Desc = @TypeOf(desc);
    const names = std.meta.fieldNames(@TypeOf(desc.fields));
    const kinds = comptime blk: {
        var ks: [names.len]FieldKind = undefined;
        for (names, 0..) |name, i| ks[i] = @field(desc.fields, name);
        break :blk ks;
    };
    const capacity: u32 = if (@hasField(Desc, "block_capacity")) desc.block_capacity else 64;
    const fixed: u8 = if (@hasField(Desc, "fixed")) desc.fixed else 0;
    const buf = schemaBytes(capacity, fixed, &kinds);
    return struct {
        pub const bytes: []const u8 = &buf;
        pub const kinds_of = kinds;
        pub const F = blk: {
            var tags: [names.len]std.builtin.Type.EnumField = undefined;
            for (names, 0..) |name, i| tags[i] = .{ .name = name, .value = i };
            break :blk @Type(.{ .Enum = .{
                .tag_type = u8,
                .fields = &tags,
                .decls = &.{},
                .is_exhaustive = true,
            } });
        };
        /// The index of a field, for places that take a plain u8.
        pub fn index(comptime f: F) u8 {
            return @intFromEnum(f);
        }

        /// The kind a field was declared with.
        pub fn kind(comptime f: F) FieldKind {
            return kinds[@intFromEnum(f)];
        }
    };
}

/// A field path for Node.find: for each node type, the field to follow.
pub const PathStep = struct { type: u16, field: u8 };

pub fn findPath(comptime steps: []const PathStep) [1 + 3 * steps.len]u8 {
    return comptime blk: {
        if (steps.len > 255) @compileError("a field path has at most 255 steps");
        var out: [1 + 3 * steps.len]u8 = undefined;
        _ = encodeFindPath(&out, steps) catch unreachable;
        break :blk out;
    };
}

/// The same into a caller's buffer of at least 1 + 3 x steps.len bytes.
pub fn encodeFindPath(buf: []u8, steps: []const PathStep) error{NoSpaceLeft}![]const u8 {
    if (steps.len > 255 or buf.len < 1 + 3 * steps.len) return error.NoSpaceLeft;
    buf[0] = @intCast(steps.len);
    for (steps, 0..) |s, i| {
        std.mem.writeIntLittle(u16, buf[1 + 3 * i ..][0..2], s.type);
        buf[3 + 3 * i] = s.field;
    }
    return buf[0 .. 1 + 3 * steps.len];
}
