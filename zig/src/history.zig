//! History logs: append-only files of fixed-size records found by time.
const std = @import("std");
const c = @import("c.zig").c;
const errors = @import("errors.zig");
const Error = errors.Error;

pub const History = struct {
    ptr: *c.WexilHistory,
    bsize: usize,

    /// Opens (or creates) the log at `path` for records of `bsize` data
    /// bytes, a multiple of 16.
    pub fn open(path: [:0]const u8, bsize: usize) Error!History {
        var h: ?*c.WexilHistory = null;
        try errors.check(c.wexil_history_create(path.ptr, bsize, &h));
        return .{ .ptr = h.?, .bsize = bsize };
    }

    /// Flushes, syncs and closes the log.
    pub fn deinit(self: History) void {
        c.wexil_history_destroy(self.ptr);
    }

    /// Appends one record; `data` holds exactly bsize bytes. Write failures
    /// surface at sync.
    pub fn append(self: History, time: i64, node_id: u32, data: []const u8) void {
        std.debug.assert(data.len == self.bsize);
        c.wexil_history_append(self.ptr, time, node_id, if (data.len == 0) null else data.ptr);
    }

    /// Flushes and syncs; Io when anything since the open failed to reach the file.
    pub fn sync(self: History) Error!void {
        if (c.wexil_history_fsync(self.ptr) != 0) return error.Io;
    }

    /// The records with from <= time <= to; null when the log holds no record
    /// up to `to` (or a read failed).
    pub fn findRange(self: History, from: i64, to: i64) ?Records {
        var n: usize = 0;
        const p = c.wexil_history_find_range(self.ptr, from, to, &n) orelse return null;
        return Records.of(p, n, self.bsize);
    }

    /// The same, only the records of `node_id`.
    pub fn findRangeNode(self: History, from: i64, to: i64, node_id: u32) ?Records {
        var n: usize = 0;
        const p = c.wexil_history_find_range_node(self.ptr, from, to, node_id, &n) orelse return null;
        return Records.of(p, n, self.bsize);
    }
};

pub const Record = struct {
    time: i64,
    node_id: u32,
    crc: u32,
    data: []const u8,
};

/// Records found by a search, in file order; independent of the log.
pub const Records = struct {
    buf: *anyopaque,
    bytes: []const u8,
    bsize: usize,

    fn of(p: *anyopaque, n: usize, bsize: usize) Records {
        const b: [*]const u8 = @ptrCast(p);
        return .{ .buf = p, .bytes = b[0..n], .bsize = bsize };
    }

    pub fn deinit(self: Records) void {
        c.wexil_history_free_range(self.buf);
    }

    pub fn len(self: Records) usize {
        return self.bytes.len / (c.WEXIL_HISTORY_RECORD_HEADER_SIZE + self.bsize);
    }

    pub fn at(self: Records, i: usize) Record {
        const step = c.WEXIL_HISTORY_RECORD_HEADER_SIZE + self.bsize;
        const r = self.bytes[i * step ..][0..step];
        return .{
            .time = std.mem.readIntLittle(i64, r[0..8]),
            .node_id = std.mem.readIntLittle(u32, r[8..12]),
            .crc = std.mem.readIntLittle(u32, r[12..16]),
            .data = r[c.WEXIL_HISTORY_RECORD_HEADER_SIZE..],
        };
    }
};
