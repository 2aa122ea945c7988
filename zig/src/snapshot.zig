//! Snapshots (wexil_snapshot.h): a whole database in one directory, saved and
//! loaded in one call, or saved through a plan whose files the host writes on
//! threads of its own before one commit writes the manifest.
const std = @import("std");
const c = @import("c.zig").c;
const errors = @import("errors.zig");
const Error = errors.Error;
const check = errors.check;

pub const FileKind = enum(u8) {
    common = c.WEXIL_SNAPSHOT_FILE_COMMON,
    range = c.WEXIL_SNAPSHOT_FILE_RANGE,
};

/// One file of a plan; the record is the library's (valid until the plan's deinit).
pub const File = struct {
    ptr: *c.WexilSnapshotFile,

    /// Plain name inside the snapshot directory.
    pub fn name(self: File) []const u8 {
        const n: *const [64]u8 = @ptrCast(&self.ptr.name);
        return n[0 .. std.mem.indexOfScalar(u8, n, 0) orelse n.len];
    }
    pub fn kind(self: File) FileKind {
        return @enumFromInt(self.ptr.kind);
    }
    /// Whether this snapshot writes the file (false: kept from the previous one).
    pub fn toSave(self: File) bool {
        return self.ptr.save != 0;
    }
    /// Range files: the node type and the block's first and last id.
    pub fn typeId(self: File) u16 {
        return self.ptr.type;
    }
    pub fn firstId(self: File) u32 {
        return self.ptr.first_id;
    }
    pub fn lastId(self: File) u32 {
        return self.ptr.last_id;
    }
    /// Bytes: known for a kept file, set by the commit for a written one.
    pub fn size(self: File) u64 {
        return self.ptr.size;
    }
    /// Range files: the range hash (set by Plan.saveFile, or kept).
    pub fn hash(self: File) c.WexilHash128 {
        return self.ptr.hash;
    }
};

/// The next snapshot of a database into a directory. Nothing may write to the
/// database from the plan to its commit; saveFile calls for distinct files
/// may run on several threads at once.
pub const Plan = struct {
    db: *c.WexilDb,
    ptr: *c.WexilSnapshotPlan,

    /// Releases the plan; one never committed gives the database's marks of
    /// what changed back.
    pub fn deinit(self: Plan) void {
        c.wexil_snapshot_plan_free(self.db, self.ptr);
    }

    pub fn generation(self: Plan) u64 {
        return self.ptr.generation;
    }

    pub fn len(self: Plan) usize {
        return @intCast(self.ptr.nr_files);
    }

    /// File i; file 0 is the common dump, then the ranges by type and first id.
    pub fn file(self: Plan, i: usize) File {
        std.debug.assert(i < self.len());
        return .{ .ptr = @ptrCast(&self.ptr.files[i]) };
    }

    /// Writes file i when the plan saves it (nothing otherwise).
    pub fn saveFile(self: Plan, i: usize) Error!void {
        try check(c.wexil_snapshot_save_file(self.db, self.ptr, i));
    }

    /// Writes the manifest once every file to be saved is written. `log`
    /// as for Db.loadCommon.
    pub fn commit(self: Plan, log: ?[]u8) Error!void {
        const buf = prepareLog(log);
        try check(c.wexil_snapshot_commit(self.db, self.ptr, buf.ptr, buf.len));
    }
};

pub fn prepareLog(log: ?[]u8) struct { ptr: [*c]u8, len: usize } {
    const buf = log orelse return .{ .ptr = null, .len = 0 };
    // The library writes no terminator: the text ends at the first zero.
    @memset(buf, 0);
    return .{ .ptr = buf.ptr, .len = buf.len };
}

pub fn save(db: *c.WexilDb, dir: [:0]const u8, log: ?[]u8) Error!void {
    const buf = prepareLog(log);
    try check(c.wexil_snapshot_save(db, dir.ptr, buf.ptr, buf.len));
}

pub fn load(db: *c.WexilDb, dir: [:0]const u8, log: ?[]u8) Error!void {
    const buf = prepareLog(log);
    try check(c.wexil_snapshot_load(db, dir.ptr, buf.ptr, buf.len));
}

pub fn plan(db: *c.WexilDb, dir: [:0]const u8) Error!Plan {
    var out: ?*c.WexilSnapshotPlan = null;
    try check(c.wexil_snapshot_plan(db, dir.ptr, &out));
    return .{ .db = db, .ptr = out.? };
}
