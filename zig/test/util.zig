// Helpers shared by the package tests.
const std = @import("std");
const wexil = @import("wexil");
const c = wexil.c;

/// The wrapper's outcome equals the C interface's code for the same input.
pub fn expectSame(got: wexil.Error!void, rc: c_int) !void {
    if (rc < 0) {
        try std.testing.expectError(wexil.fromCode(rc), got);
    } else {
        try got;
    }
}

pub fn bytesOf(p: [*c]const u8, n: usize) []const u8 {
    if (n == 0) return &.{};
    return @as([*]const u8, @ptrCast(p))[0..n];
}

/// A string record's content, read straight through the C interface.
pub fn cContent(s: [*c]const c.wexil_string) []const u8 {
    var n: usize = 0;
    const p = c.wexil_string_to_str(s, &n);
    return bytesOf(p, n);
}

/// The wire form of a value as a C host builds it by hand.
pub fn wire(buf: []u8, b0: u8, b1: u8, payload: []const u8) []const u8 {
    const n = payload.len + 6;
    buf[0] = b0;
    buf[1] = b1;
    @memcpy(buf[2 .. 2 + payload.len], payload);
    std.mem.writeIntLittle(u32, buf[n - 4 ..][0..4], c.crc32c(0, buf.ptr, n - 4));
    return buf[0..n];
}

/// A scratch directory below the one the build names (never the source tree).
pub const Scratch = struct {
    len: usize = 0,
    buf: [std.fs.MAX_PATH_BYTES]u8 = undefined,

    fn base(self: *const Scratch) []const u8 {
        return self.buf[0..self.len];
    }

    pub fn init() !Scratch {
        const root = std.os.getenv("WEXIL_ZIG_TEST_DIR") orelse return error.NoScratchDir;
        var rnd: [8]u8 = undefined;
        std.crypto.random.bytes(&rnd);
        var s = Scratch{};
        const hex = std.fmt.bytesToHex(rnd, .lower);
        s.len = (try std.fmt.bufPrint(&s.buf, "{s}/{s}", .{ root, hex })).len;
        try std.fs.cwd().makePath(s.base());
        return s;
    }

    pub fn deinit(self: *Scratch) void {
        std.fs.cwd().deleteTree(self.base()) catch {};
    }

    /// base/name, zero-terminated, in out.
    pub fn path(self: *const Scratch, out: []u8, name: []const u8) ![:0]const u8 {
        return std.fmt.bufPrintZ(out, "{s}/{s}", .{ self.base(), name });
    }
};
