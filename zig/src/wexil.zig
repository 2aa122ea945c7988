//! libwexil for Zig: a thin layer over the library's C interface. Every
//! function calls the library; the layer only turns codes into errors,
//! pointer and length pairs into slices, nullable handles into optionals,
//! and builds the byte forms (schemas, value wire forms, field paths).
//!
//! The raw interface stays reachable as `wexil.c` for anything not wrapped.
const std = @import("std");

pub const c = @import("c.zig").c;

const errors = @import("errors.zig");
pub const Error = errors.Error;
pub const check = errors.check;
pub const fromCode = errors.fromCode;
pub const toCode = errors.toCode;
pub const strerror = errors.strerror;

const schema = @import("schema.zig");
pub const Schema = schema.Schema;
pub const schemaBytes = schema.schemaBytes;
pub const FieldKind = schema.FieldKind;
pub const Ref = schema.Ref;
pub const PathStep = schema.PathStep;
pub const findPath = schema.findPath;
pub const encodeFindPath = schema.encodeFindPath;

const values = @import("values.zig");
pub const Lang = values.Lang;
pub const StringOptions = values.StringOptions;
pub const StringValue = values.StringValue;
pub const crc32c = values.crc32c;
/// Bytes a string or text value's framing adds to its payload.
pub const wire_overhead = values.overhead;

const store = @import("store.zig");
pub const Db = store.Db;
pub const Type = store.Type;
pub const FieldType = store.FieldType;
pub const FieldSchema = store.FieldSchema;
pub const EdgeSchema = store.EdgeSchema;
pub const Node = store.Node;
pub const Reference = store.Reference;
pub const RefList = store.RefList;
pub const Meta = store.Meta;
pub const Aliases = store.Aliases;
pub const Cursor = store.Cursor;
pub const Visit = store.Visit;
pub const Step = store.Step;
pub const Child = store.Child;
pub const Callbacks = store.Callbacks;
pub const FindOptions = store.FindOptions;
pub const Hash128 = store.Hash128;
pub const logText = store.logText;

const stats = @import("stats.zig");
pub const Stats = stats.Stats;
pub const Holder = stats.Holder;

const snapshot = @import("snapshot.zig");
pub const SnapshotPlan = snapshot.Plan;
pub const SnapshotFile = snapshot.File;
pub const SnapshotFileKind = snapshot.FileKind;

const sort = @import("sort.zig");
pub const SortIndex = sort.SortIndex;
pub const Order = sort.Order;
pub const Transform = sort.Transform;

const history = @import("history.zig");
pub const History = history.History;
pub const Record = history.Record;
pub const Records = history.Records;

const analytics = @import("analytics.zig");
pub const Hll = analytics.Hll;
pub const vector = analytics.vector;

pub const version = struct {
    pub const major = c.WEXIL_VERSION_MAJOR;
    pub const minor = c.WEXIL_VERSION_MINOR;
    pub const patch = c.WEXIL_VERSION_PATCH;

    /// The 40-character source revision the running library was built from.
    pub fn revision() [:0]const u8 {
        return std.mem.span(@as([*:0]const u8, @ptrCast(c.wexil_version)));
    }
};

/// Threads other than the one that loaded the library call this before they
/// use compressed strings, and deinitThread before they end.
pub fn initThread() void {
    c.worker_ctx_init();
}

pub fn deinitThread() void {
    c.worker_ctx_deinit();
}

test {
    std.testing.refAllDecls(@This());
}
