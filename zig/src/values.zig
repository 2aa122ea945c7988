//! String and text values in the library's wire form: byte 0 a language id
//! (texts) or a tag (strings), byte 1 the compression marker, the payload,
//! then the CRC32C of everything before it. The package builds and strips
//! that framing, so callers only ever see payloads.
const std = @import("std");
const c = @import("c.zig").c;
const errors = @import("errors.zig");
const Error = errors.Error;

/// Marker and CRC bytes around a payload.
pub const overhead = 6;

/// Languages of the library's table (`Lang.en`, `Lang.de`, ...), generated
/// from the header's WEXIL_LANG_* ids. Other ids below 133 are valid text
/// entry languages too: `@enumFromInt(id)`.
pub const Lang = blk: {
    @setEvalBranchQuota(200_000);
    const prefix = "WEXIL_LANG_";
    var tags: []const std.builtin.Type.EnumField = &.{};
    for (@typeInfo(c).Struct.decls) |d| {
        if (d.name.len <= prefix.len or !std.mem.startsWith(u8, d.name, prefix)) continue;
        // The include guard is a macro of the same prefix.
        if (@typeInfo(@TypeOf(@field(c, d.name))) != .Int and @TypeOf(@field(c, d.name)) != comptime_int) continue;
        var lower: [d.name.len - prefix.len]u8 = undefined;
        for (d.name[prefix.len..], 0..) |ch, i| lower[i] = std.ascii.toLower(ch);
        const name = lower;
        tags = tags ++ &[_]std.builtin.Type.EnumField{.{ .name = &name, .value = @field(c, d.name) }};
    }
    break :blk @Type(.{ .Enum = .{ .tag_type = u8, .fields = tags, .decls = &.{}, .is_exhaustive = false } });
};

/// Options of a string value beside its payload.
pub const StringOptions = struct {
    /// Byte 0 of a string value; the library keeps it and does not read it.
    tag: u8 = 0,
    /// The payload was compressed by the host: marks the stored string
    /// compressed (the mark is never taken away again).
    compressed: bool = false,
};

/// A string value as read back.
pub const StringValue = struct {
    tag: u8,
    compressed: bool,
    payload: []const u8,
};

/// A wire value, built on the stack when small and in the library's heap
/// otherwise.
pub const Wire = struct {
    small: [256]u8 = undefined,
    heap: ?[*]u8 = null,
    len: usize = 0,

    pub fn init(self: *Wire, b0: u8, b1: u8, payload: []const u8) Error!void {
        self.len = payload.len + overhead;
        const buf = if (self.len <= self.small.len) self.small[0..self.len] else blk: {
            const p: [*]u8 = @ptrCast(c.wexil_malloc(self.len) orelse return error.OutOfMemory);
            self.heap = p;
            break :blk p[0..self.len];
        };
        buf[0] = b0;
        buf[1] = b1;
        @memcpy(buf[2 .. 2 + payload.len], payload);
        const crc = c.crc32c(0, buf.ptr, self.len - 4);
        std.mem.writeIntLittle(u32, buf[self.len - 4 ..][0..4], crc);
    }

    pub fn bytes(self: *const Wire) []const u8 {
        return if (self.heap) |p| p[0..self.len] else self.small[0..self.len];
    }

    pub fn deinit(self: *Wire) void {
        if (self.heap) |p| c.wexil_free(p);
        self.heap = null;
    }
};

/// The stored content of a string record (CRC excluded).
pub fn content(s: *const c.wexil_string) []const u8 {
    var n: usize = 0;
    const p = c.wexil_string_to_str(s, &n);
    if (n == 0) return &.{};
    return @as([*]const u8, @ptrCast(p))[0..n];
}

/// A string field's value: its content less the two marker bytes. A record
/// too short to hold them (never set, or deleted) has none.
pub fn stringValue(s: *const c.wexil_string) ?StringValue {
    const bytes = content(s);
    if (bytes.len < 2) return null;
    return .{
        .tag = bytes[0],
        .compressed = c.wexil_string_get_flags(s) & c.WEXIL_STRING_COMPRESS != 0,
        .payload = bytes[2..],
    };
}

/// The payload of a text entry's wire form (content and CRC).
pub fn textPayload(buf: [*c]const u8, wire_len: usize) []const u8 {
    std.debug.assert(wire_len >= overhead);
    return @as([*]const u8, @ptrCast(buf))[2 .. wire_len - 4];
}

/// CRC-32C as the library computes it.
pub fn crc32c(bytes: []const u8) u32 {
    return c.crc32c(0, bytes.ptr, bytes.len);
}
