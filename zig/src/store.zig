//! Handles of the store: the database, its types, nodes, fields, references
//! with their edge metadata, aliases, cursors, walks and dumps.
//!
//! The wrappers are values that hold the library's pointers; they own nothing
//! except where a `deinit` says so (Db). Lifetimes are the library's: a Node
//! is valid until its node is deleted, a Reference until a field of its node
//! next receives storage, a slice into a value until that value changes.
const std = @import("std");
const c = @import("c.zig").c;
const errors = @import("errors.zig");
const values = @import("values.zig");
const stats_mod = @import("stats.zig");
const snapshot = @import("snapshot.zig");
const Error = errors.Error;
const check = errors.check;

pub const Hash128 = c.WexilHash128;
pub const Lang = values.Lang;
pub const StringOptions = values.StringOptions;
pub const StringValue = values.StringValue;

pub const FieldType = enum(u8) {
    null = c.WEXIL_FIELD_TYPE_NULL,
    micro_buffer = c.WEXIL_FIELD_TYPE_MICRO_BUFFER,
    string = c.WEXIL_FIELD_TYPE_STRING,
    text = c.WEXIL_FIELD_TYPE_TEXT,
    reference = c.WEXIL_FIELD_TYPE_REFERENCE,
    references = c.WEXIL_FIELD_TYPE_REFERENCES,
    weak_reference = c.WEXIL_FIELD_TYPE_WEAK_REFERENCE,
    weak_references = c.WEXIL_FIELD_TYPE_WEAK_REFERENCES,
    alias = c.WEXIL_FIELD_TYPE_ALIAS,
    aliases = c.WEXIL_FIELD_TYPE_ALIASES,

    /// The library's name of the type ("references", ...).
    pub fn name(self: FieldType) [:0]const u8 {
        return std.mem.span(@as([*:0]const u8, @ptrCast(c.wexil_str_field_type(@intFromEnum(self)))));
    }
};

fn span(p: [*c]const u8, n: usize) []const u8 {
    if (n == 0) return &.{};
    return @as([*]const u8, @ptrCast(p))[0..n];
}

/// The index of a field given as an integer or as a Schema's `F`.
fn fieldIndex(f: anytype) u8 {
    return switch (@typeInfo(@TypeOf(f))) {
        .Enum => @intFromEnum(f),
        .Int, .ComptimeInt => @intCast(f),
        .EnumLiteral => @compileError("name a field by its Schema's enum (Person.F.name), not a bare literal"),
        else => @compileError("a field is an index, a Schema's F or a FieldSchema"),
    };
}

// ---- Database ---------------------------------------------------------------

pub const Db = struct {
    ptr: *c.WexilDb,

    pub fn init() Error!Db {
        return .{ .ptr = c.wexil_db_create() orelse return error.OutOfMemory };
    }

    /// Releases the database with every type, node and value in it.
    pub fn deinit(self: Db) void {
        c.wexil_db_destroy(self.ptr);
    }

    /// Registers type `id` from a schema buffer (see Schema). Exists when
    /// the type is there with the same bytes; other bytes for a registered
    /// id stop the process.
    pub fn createType(self: Db, id: u16, schema_buf: []const u8) Error!Type {
        try check(c.wexil_db_create_type(self.ptr, id, schema_buf.ptr, schema_buf.len));
        return self.getType(id).?;
    }

    pub fn getType(self: Db, id: u16) ?Type {
        return .{ .db = self.ptr, .ptr = c.wexil_get_type_by_index(self.ptr, id) orelse return null };
    }

    /// Queues node `node_id` of type `type_id` for deletion at `time`.
    pub fn expire(self: Db, type_id: u16, node_id: u32, time: i64) Error!void {
        try check(c.wexil_expire_node(self.ptr, type_id, node_id, time));
    }

    /// Cancels the earliest queued expiry of the node.
    pub fn cancelExpire(self: Db, type_id: u16, node_id: u32) void {
        c.wexil_expire_node_cancel(self.ptr, type_id, node_id);
    }

    /// Deletes every node whose expiry time is at or before `now`.
    pub fn expireTick(self: Db, now: i64) void {
        c.wexil_db_expire_tick(self.ptr, now);
    }

    /// Saves every type's schema and the expiry queue.
    pub fn saveCommon(self: Db, path: [:0]const u8) Error!void {
        try check(c.wexil_dump_save_common(self.ptr, path.ptr));
    }

    /// Loads a common dump into a database without types. `log`, when
    /// given, receives one "> message\n" line per problem (logText reads it).
    pub fn loadCommon(self: Db, path: [:0]const u8, log: ?[]u8) Error!void {
        const buf = prepareLog(log);
        try check(c.wexil_dump_load_common(self.ptr, path.ptr, buf.ptr, buf.len));
    }

    /// Loads a range dump; the common dump must have been loaded first.
    pub fn loadRange(self: Db, path: [:0]const u8, log: ?[]u8) Error!void {
        const buf = prepareLog(log);
        try check(c.wexil_dump_load_range(self.ptr, path.ptr, buf.ptr, buf.len));
    }

    /// Loads several range dumps, in their order, as one load: what loadRange
    /// of each gives, with the other side of every two-way reference written
    /// once at the end (the call for a restart). Stops at the first range
    /// that fails; the ranges before it are in, whole.
    pub fn loadRanges(self: Db, paths: []const [*:0]const u8, log: ?[]u8) Error!void {
        const buf = prepareLog(log);
        try check(c.wexil_dump_load_ranges(self.ptr, @ptrCast(paths.ptr), paths.len, buf.ptr, buf.len));
    }

    /// What the database holds, by holder (cheap: the library's counters).
    pub fn stats(self: Db) stats_mod.Stats {
        return stats_mod.Stats.ofDb(self.ptr);
    }

    /// Saves the whole database as a snapshot into the directory `dir`
    /// (which must exist): only what changed since the last snapshot there.
    pub fn saveSnapshot(self: Db, dir: [:0]const u8, log: ?[]u8) Error!void {
        try snapshot.save(self.ptr, dir, log);
    }

    /// Loads the snapshot in `dir` into a database without types, checking
    /// every range's hash against the manifest.
    pub fn loadSnapshot(self: Db, dir: [:0]const u8, log: ?[]u8) Error!void {
        try snapshot.load(self.ptr, dir, log);
    }

    /// The plan of the next snapshot into `dir`, for a save on several
    /// threads: saveFile for each file, then commit; deinit in any case.
    pub fn planSnapshot(self: Db, dir: [:0]const u8) Error!snapshot.Plan {
        return snapshot.plan(self.ptr, dir);
    }
};

fn prepareLog(log: ?[]u8) struct { ptr: [*c]u8, len: usize } {
    const buf = log orelse return .{ .ptr = null, .len = 0 };
    // The library writes no terminator: the text ends at the first zero.
    @memset(buf, 0);
    return .{ .ptr = buf.ptr, .len = buf.len };
}

/// The lines a load wrote into its log buffer.
pub fn logText(log: []const u8) []const u8 {
    return log[0 .. std.mem.indexOfScalar(u8, log, 0) orelse log.len];
}

// ---- Types and field schemas --------------------------------------------------

pub const FieldSchema = struct {
    ptr: *c.WexilFieldSchema,

    pub fn index(self: FieldSchema) u8 {
        return self.ptr.field;
    }

    pub fn kind(self: FieldSchema) FieldType {
        return @enumFromInt(c.wexil_get_fs_type(self.ptr));
    }

    /// Length of a micro buffer field.
    pub fn microLen(self: FieldSchema) u16 {
        std.debug.assert(self.kind() == .micro_buffer);
        return self.ptr.unnamed_0.smb.len;
    }

    /// Fixed length of a string field, 0 when it takes any length.
    pub fn fixedLen(self: FieldSchema) usize {
        std.debug.assert(self.kind() == .string);
        return self.ptr.unnamed_0.string.fixed_len;
    }

    /// The constraint of a reference or references field.
    pub fn edgeConstraint(self: FieldSchema) ?*c.EdgeFieldConstraint {
        return c.wexil_get_edge_field_constraint(self.ptr);
    }

    /// Destination type of a (weak) reference(s) field.
    pub fn destinationType(self: FieldSchema) u16 {
        return self.ptr.unnamed_0.edge_constraint.dst_node_type;
    }

    /// The edge-metadata schema of a reference field, declared on either side.
    pub fn edgeSchema(self: FieldSchema, db: Db) ?EdgeSchema {
        const efc = self.edgeConstraint() orelse return null;
        return .{ .ptr = c.wexil_get_edge_field_fields_schema(db.ptr, efc) orelse return null };
    }
};

/// The schema of an edge-metadata container.
pub const EdgeSchema = struct {
    ptr: *c.WexilFieldsSchema,

    pub fn len(self: EdgeSchema) usize {
        return c.wexil_get_nr_fields(self.ptr);
    }

    pub fn field(self: EdgeSchema, f: anytype) ?FieldSchema {
        return .{ .ptr = c.get_fs_by_fields_schema_field(self.ptr, fieldIndex(f)) orelse return null };
    }
};

pub const Type = struct {
    db: *c.WexilDb,
    ptr: *c.WexilTypeEntry,

    pub fn id(self: Type) u16 {
        return c.wexil_get_type_id(self.ptr);
    }

    pub fn blockCapacity(self: Type) u32 {
        return c.wexil_get_block_capacity(self.ptr);
    }

    pub fn fieldCount(self: Type) usize {
        return c.wexil_get_nr_fields(c.wexil_get_fields_schema_by_te(self.ptr));
    }

    pub fn field(self: Type, f: anytype) ?FieldSchema {
        return .{ .ptr = c.wexil_get_fs_by_te_field(self.ptr, fieldIndex(f)) orelse return null };
    }

    pub fn nodeCount(self: Type) usize {
        return c.wexil_node_count(self.ptr);
    }

    /// What the type's nodes and records hold, by holder; the database's
    /// own holders (sort, expire, other) read 0.
    pub fn stats(self: Type) stats_mod.Stats {
        return stats_mod.Stats.ofType(self.ptr);
    }

    fn wrap(self: Type, p: ?*c.WexilNode) ?Node {
        return .{ .db = self.db, .ptr = p orelse return null };
    }

    /// The node with this id, created empty when absent; null for ids
    /// beyond the type's last block and when memory runs out.
    pub fn upsert(self: Type, node_id: u32) ?Node {
        return self.wrap(c.wexil_upsert_node(self.ptr, node_id));
    }

    pub fn find(self: Type, node_id: u32) ?Node {
        std.debug.assert(node_id != 0);
        return self.wrap(c.wexil_find_node(self.ptr, node_id));
    }

    /// The first node at or after node_id within node_id's block.
    pub fn findInBlock(self: Type, node_id: u32) ?Node {
        std.debug.assert(node_id != 0);
        return self.wrap(c.wexil_nfind_node(self.ptr, node_id));
    }

    pub fn first(self: Type) ?Node {
        return self.wrap(c.wexil_min_node(self.ptr));
    }

    pub fn last(self: Type) ?Node {
        return self.wrap(c.wexil_max_node(self.ptr));
    }

    pub fn next(self: Type, node: Node) ?Node {
        return self.wrap(c.wexil_next_node(self.ptr, node.ptr));
    }

    pub fn prev(self: Type, node: Node) ?Node {
        return self.wrap(c.wexil_prev_node(self.ptr, node.ptr));
    }

    /// The nodes in id order. Deleting the node just returned is fine.
    pub fn iterator(self: Type) NodeIterator {
        return .{ .te = self, .cur = self.first() };
    }

    pub const NodeIterator = struct {
        te: Type,
        cur: ?Node,

        pub fn next(it: *NodeIterator) ?Node {
            const n = it.cur orelse return null;
            it.cur = it.te.next(n);
            return n;
        }
    };

    /// Calls f(ctx, node) for every node in id order until it returns false;
    /// f may delete the node it is given. True when every node was seen.
    pub fn each(self: Type, ctx: anytype, comptime f: fn (@TypeOf(ctx), Node) bool) bool {
        const Ctx = @TypeOf(ctx);
        const T = struct {
            fn cb(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, node: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
                _ = meta;
                return if (f(ctxFrom(Ctx, arg), .{ .db = db.?, .ptr = node.? })) 0 else -1;
            }
        };
        return c.wexil_traverse_type(self.db, self.ptr, &T.cb, ctxArg(ctx)) == 0;
    }

    /// The alias set of an alias or aliases field.
    pub fn aliases(self: Type, f: anytype) ?Aliases {
        return .{ .te = self, .ptr = c.wexil_get_aliases(self.ptr, fieldIndex(f)) orelse return null };
    }

    /// A new cursor on `node` (at most 10 per type: NoBufferSpace).
    pub fn cursor(self: Type, node: Node) Error!Cursor {
        const rc = c.wexil_cursor_new(self.ptr, node.ptr);
        try check(rc);
        return .{ .te = self, .id = rc };
    }

    pub fn cursorCount(self: Type) usize {
        return c.wexil_cursor_count(self.ptr);
    }

    /// Saves the nodes with ids in [start, end]; start is a block's first id
    /// (1 + k x blockCapacity). Returns the range's content hash.
    pub fn saveRange(self: Type, path: [:0]const u8, start: u32, end: u32) Error!Hash128 {
        var h: Hash128 = undefined;
        try check(c.wexil_dump_save_range(self.db, self.ptr, path.ptr, start, end, &h));
        return h;
    }

    /// The content hash of the nodes with ids in [start, end]; 0 when none.
    pub fn hashRange(self: Type, start: u32, end: u32) Hash128 {
        std.debug.assert(start != 0);
        return c.wexil_node_hash_range(self.db, self.ptr, start, end);
    }
};

fn ctxArg(ctx: anytype) ?*anyopaque {
    return switch (@typeInfo(@TypeOf(ctx))) {
        .Pointer => @ptrCast(@constCast(ctx)),
        else => @compileError("a callback context is a pointer"),
    };
}

fn ctxFrom(comptime Ctx: type, arg: ?*anyopaque) Ctx {
    return @ptrCast(@alignCast(arg.?));
}

pub const Cursor = struct {
    te: Type,
    id: i32,

    /// The node it stands on; null once its node and every later one are gone.
    pub fn get(self: Cursor) ?Node {
        return self.te.wrap(c.wexil_cursor_get(self.te.ptr, self.id));
    }

    pub fn moveTo(self: Cursor, node: Node) Error!void {
        try check(c.wexil_cursor_update(self.te.ptr, self.id, node.ptr));
    }

    pub fn deinit(self: Cursor) void {
        c.wexil_cursor_del(self.te.ptr, self.id);
    }
};

pub const Aliases = struct {
    te: Type,
    ptr: *c.WexilAliases,

    /// Points `name` at node id `dest`; the id it pointed at before, if any.
    pub fn set(self: Aliases, dest: u32, name: []const u8) ?u32 {
        std.debug.assert(dest != 0);
        const prev = c.wexil_set_alias(self.ptr, dest, name.ptr, name.len);
        return if (prev == 0) null else prev;
    }

    pub fn get(self: Aliases, name: []const u8) ?Node {
        return self.te.wrap(c.wexil_get_alias(self.te.ptr, self.ptr, name.ptr, name.len));
    }

    /// Removes the name; the id it pointed at, if it was there.
    pub fn remove(self: Aliases, name: []const u8) ?u32 {
        const prev = c.wexil_del_alias_by_name(self.ptr, name.ptr, name.len);
        return if (prev == 0) null else prev;
    }

    pub fn removeAll(self: Aliases, dest: u32) void {
        c.wexil_del_alias_by_dest(self.ptr, dest);
    }

    pub fn count(self: Aliases) u64 {
        return c.wexil_alias_count(self.ptr);
    }

    /// The names of node id `dest`: the first it received, then the others
    /// newest first. Valid until the set next changes.
    pub fn names(self: Aliases, dest: u32) NameIterator {
        return .{ .cur = c.wexil_get_alias_by_dest(self.ptr, dest) };
    }

    pub const NameIterator = struct {
        cur: ?*c.WexilAlias,

        pub fn next(it: *NameIterator) ?[:0]const u8 {
            const a = it.cur orelse return null;
            it.cur = c.wexil_get_next_alias(a);
            var n: usize = 0;
            const p = c.wexil_get_alias_name(a, &n);
            return @as([*:0]const u8, @ptrCast(p))[0..n :0];
        }
    };
};

// ---- Nodes and their fields ---------------------------------------------------

pub const Node = struct {
    db: *c.WexilDb,
    ptr: *c.WexilNode,

    pub fn id(self: Node) u32 {
        return c.wexil_get_node_id(self.ptr);
    }

    pub fn typeId(self: Node) u16 {
        return c.wexil_get_node_type(self.ptr);
    }

    pub fn getType(self: Node) Type {
        return .{ .db = self.db, .ptr = c.wexil_get_type_by_node(self.db, self.ptr).? };
    }

    pub fn eql(a: Node, b: Node) bool {
        return a.ptr == b.ptr;
    }

    /// Deletes the node with its values and aliases; the other sides of its
    /// references let go too. The node is invalid afterwards.
    pub fn delete(self: Node) void {
        c.wexil_del_node(self.db, c.wexil_get_type_by_node(self.db, self.ptr), self.ptr);
    }

    /// The node's content hash (never 0).
    pub fn hash(self: Node) Hash128 {
        return c.wexil_node_hash(self.db, c.wexil_get_type_by_node(self.db, self.ptr), self.ptr);
    }

    /// The content hash of the node's fields alone (no id, no aliases).
    pub fn fieldsHash(self: Node) Hash128 {
        const te = c.wexil_get_type_by_node(self.db, self.ptr);
        return c.wexil_fields_hash(self.db, c.wexil_get_fields_schema_by_te(te), self.fields());
    }

    /// The schema of field `f`: an index, a Schema's F, or a FieldSchema.
    /// InvalidArgument when the node's type has no such field.
    pub fn schema(self: Node, f: anytype) Error!*c.WexilFieldSchema {
        if (@TypeOf(f) == FieldSchema) return f.ptr;
        return c.wexil_get_fs_by_node(self.db, self.ptr, fieldIndex(f)) orelse error.InvalidArgument;
    }

    fn fields(self: Node) *c.WexilFields {
        return c.wexil_get_node_fields(self.ptr).?;
    }

    /// The field's bytes as the library shows them: a micro buffer's bytes,
    /// a string's wire form, the record of the other kinds. Empty without
    /// storage.
    pub fn raw(self: Node, f: anytype) Error![]const u8 {
        const v = c.wexil_fields_get_raw(self.ptr, try self.schema(f));
        if (v.base == null or v.len == 0) return &.{};
        return v.base[v.off .. v.off + v.len];
    }

    /// Deletes the field's value (a reference field's other sides too).
    pub fn clear(self: Node, f: anytype) Error!void {
        try check(c.wexil_fields_del(self.db, self.ptr, try self.schema(f)));
    }

    /// Sets a micro buffer (the rest of it zeroed); also the raw form of
    /// weak references (4 bytes per id) and of null fields.
    pub fn setBytes(self: Node, f: anytype, bytes: []const u8) Error!void {
        try check(c.wexil_fields_set(self.db, self.ptr, try self.schema(f), bytes.ptr, bytes.len));
    }

    /// A micro buffer's bytes (empty when the field has no storage).
    pub fn getBytes(self: Node, f: anytype) Error![]const u8 {
        return self.raw(f);
    }

    pub fn setString(self: Node, f: anytype, payload: []const u8) Error!void {
        return self.setStringWith(f, payload, .{});
    }

    /// A fixed field of length F takes payloads of at most F - 6 bytes
    /// (NoBufferSpace beyond).
    pub fn setStringWith(self: Node, f: anytype, payload: []const u8, opts: StringOptions) Error!void {
        var w = values.Wire{};
        try w.init(opts.tag, @intFromBool(opts.compressed), payload);
        defer w.deinit();
        const b = w.bytes();
        try check(c.wexil_fields_set(self.db, self.ptr, try self.schema(f), b.ptr, b.len));
    }

    /// The string's payload, or null when it holds no value. A fixed string
    /// reads back zero-padded to its fixed length less the two markers.
    pub fn getString(self: Node, f: anytype) Error!?[]const u8 {
        const v = (try self.getStringValue(f)) orelse return null;
        return v.payload;
    }

    pub fn getStringValue(self: Node, f: anytype) Error!?StringValue {
        const fs = try self.schema(f);
        if (fs.type != c.WEXIL_FIELD_TYPE_STRING) return error.InvalidType;
        const s = c.wexil_fields_get_wexil_string(self.ptr, fs) orelse return null;
        return values.stringValue(s);
    }

    /// Sets the text's entry for `lang`. An empty payload makes an entry
    /// that lookups never find (the library only finds entries of at least
    /// one payload byte).
    pub fn setText(self: Node, f: anytype, lang: Lang, payload: []const u8) Error!void {
        var w = values.Wire{};
        try w.init(@intFromEnum(lang), 0, payload);
        defer w.deinit();
        const b = w.bytes();
        try check(c.wexil_fields_set_text(self.ptr, try self.schema(f), b.ptr, b.len));
    }

    /// The payload of the text's entry for `lang`, or null when there is none.
    /// Valid until that language is next set or the field is cleared.
    pub fn getText(self: Node, f: anytype, lang: Lang) Error!?[]const u8 {
        var buf: [*c]const u8 = null;
        var n: usize = 0;
        check(c.wexil_fields_get_text(self.db, self.ptr, try self.schema(f), @intFromEnum(lang), &buf, &n)) catch |err| switch (err) {
            error.NotFound => return null,
            else => return err,
        };
        return values.textPayload(buf, n);
    }

    // -- references --

    fn constraint(fs: *c.WexilFieldSchema) *c.EdgeFieldConstraint {
        return c.wexil_get_edge_field_constraint(fs).?;
    }

    /// Points a reference field at dst, and dst's inverse field back.
    pub fn setReference(self: Node, f: anytype, dst: Node) Error!Reference {
        const fs = try self.schema(f);
        if (fs.type != c.WEXIL_FIELD_TYPE_REFERENCE) return error.InvalidType;
        var slot: [*c]c.WexilNodeReference = null;
        try check(c.wexil_fields_reference_set(self.db, self.ptr, fs, dst.ptr, &slot));
        return .{ .node = self, .efc = constraint(fs), .ptr = slot };
    }

    /// The reference of a reference field, or null when it points nowhere.
    pub fn getReference(self: Node, f: anytype) Error!?Reference {
        const fs = try self.schema(f);
        const slot = c.wexil_fields_get_reference(self.db, self.ptr, fs) orelse return null;
        if (slot.*.dst == null) return null;
        return .{ .node = self, .efc = constraint(fs), .ptr = slot };
    }

    /// The list of a references field (empty without storage).
    pub fn references(self: Node, f: anytype) Error!RefList {
        const fs = try self.schema(f);
        if (fs.type != c.WEXIL_FIELD_TYPE_REFERENCES) return error.InvalidType;
        return .{ .node = self, .efc = constraint(fs), .list = c.wexil_fields_get_references(self.db, self.ptr, fs) };
    }

    /// Inserts dst at position `at` (null: at the end). Exists when dst is
    /// already in the list.
    pub fn insertReference(self: Node, f: anytype, at: ?usize, dst: Node) Error!Reference {
        const fs = try self.schema(f);
        if (fs.type != c.WEXIL_FIELD_TYPE_REFERENCES) return error.InvalidType;
        var slot: [*c]c.WexilNodeReference = null;
        const index: isize = if (at) |i| @intCast(i) else -1;
        try check(c.wexil_fields_references_insert(self.db, self.ptr, fs, index, 0, dst.getType().ptr, dst.ptr, &slot));
        return .{ .node = self, .efc = constraint(fs), .ptr = slot };
    }

    /// Appends the nodes `ids` of type `to`, creating missing ones empty;
    /// ids already there, 0 and ids no node can have are passed over.
    pub fn appendReferenceIds(self: Node, f: anytype, to: Type, ids: []const u32) Error!void {
        try check(c.wexil_fields_references_insert_tail_wupsert(self.db, self.ptr, try self.schema(f), to.ptr, ids.ptr, ids.len));
    }

    /// Moves the reference at `from` to `to`; negative indexes count from the end.
    pub fn moveReference(self: Node, f: anytype, from: isize, to: isize) Error!void {
        try check(c.wexil_fields_references_move(self.ptr, try self.schema(f), from, to));
    }

    pub fn swapReferences(self: Node, f: anytype, a: usize, b: usize) Error!void {
        try check(c.wexil_fields_references_swap(self.ptr, try self.schema(f), a, b));
    }

    /// Removes the reference to node dst_id, on both sides.
    pub fn removeReference(self: Node, f: anytype, dst_id: u32) Error!void {
        try check(c.wexil_fields_del_ref(self.db, self.ptr, try self.schema(f), dst_id));
    }

    pub fn clearReferences(self: Node, f: anytype) Error!void {
        const fs = try self.schema(f);
        if (c.wexil_fields_clear_references(self.db, self.ptr, fs) == null) {
            return if (fs.type != c.WEXIL_FIELD_TYPE_REFERENCES) error.InvalidType else {};
        }
    }

    // -- weak references --

    pub fn setWeakReference(self: Node, f: anytype, dst_id: u32) Error!void {
        const v = c.WexilNodeWeakReference{ .dst_id = dst_id };
        try check(c.wexil_fields_set(self.db, self.ptr, try self.schema(f), &v, @sizeOf(c.WexilNodeWeakReference)));
    }

    /// The id a weak reference field holds, or null.
    pub fn getWeakReference(self: Node, f: anytype) Error!?u32 {
        const fs = try self.schema(f);
        // The C getter reads any field as a weak reference.
        if (fs.type != c.WEXIL_FIELD_TYPE_WEAK_REFERENCE) return error.InvalidType;
        const v = c.wexil_fields_get_weak_reference(self.db, self.fields(), fs.field);
        return if (v.dst_id == 0) null else v.dst_id;
    }

    pub fn appendWeakReferences(self: Node, f: anytype, ids: []const u32) Error!void {
        const b = std.mem.sliceAsBytes(ids);
        try check(c.wexil_fields_set(self.db, self.ptr, try self.schema(f), b.ptr, b.len));
    }

    /// The ids of a weak references field in the order added, duplicates kept.
    pub fn weakReferences(self: Node, f: anytype) Error![]const u32 {
        const fs = try self.schema(f);
        if (fs.type != c.WEXIL_FIELD_TYPE_WEAK_REFERENCES) return error.InvalidType;
        const v = c.wexil_fields_get_weak_references(self.db, self.fields(), fs.field);
        if (v.nr_refs == 0) return &.{};
        return v.refs[0..v.nr_refs];
    }

    /// The node an id names in the field's destination type, looked up anew.
    pub fn resolveWeak(self: Node, f: anytype, dst_id: u32) Error!?Node {
        const w = c.WexilNodeWeakReference{ .dst_id = dst_id };
        const p = c.wexil_fields_resolve_weak_reference(self.db, try self.schema(f), &w) orelse return null;
        return .{ .db = self.db, .ptr = p };
    }

    // -- walks --

    /// Breadth-first walk from this node. `cbs` holds up to three functions
    /// of the context: `head` (once, false ends the walk), `node` (per node
    /// taken from the queue: the field to follow, skip, or stop; without it
    /// field 0 is followed) and `child` (per newly reached neighbour).
    pub fn walk(self: Node, ctx: anytype, comptime cbs: Callbacks(@TypeOf(ctx))) Error!void {
        const T = Trampolines(@TypeOf(ctx), cbs);
        const arg = ctxArg(ctx);
        const cb = c.WexilTraverseCb{
            .head_cb = if (cbs.head != null) &T.head else null,
            .head_arg = arg,
            .node_cb = if (cbs.node != null) &T.node else null,
            .node_arg = arg,
            .child_cb = if (cbs.child != null) &T.child else null,
            .child_arg = arg,
        };
        try check(c.wexil_traverse_field_bfs(self.db, self.ptr, &cb));
    }

    /// Breadth-first walk along a field path (findPath), reporting the nodes
    /// taken from the queue after the first `skip` + `offset`, at most `limit`.
    pub fn find(self: Node, path: []const u8, opts: FindOptions, ctx: anytype, comptime f: fn (@TypeOf(ctx), Visit) void) Error!void {
        std.debug.assert(path.len >= 1 and path.len >= 1 + 3 * @as(usize, path[0]));
        const Ctx = @TypeOf(ctx);
        const T = struct {
            fn cb(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, node: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
                f(ctxFrom(Ctx, arg), Visit.of(db, meta, node));
                return 0;
            }
        };
        const fc = c.WexilFindCb{
            .node_cb = &T.cb,
            .node_arg = ctxArg(ctx),
            .fields = path.ptr,
            .skip = opts.skip,
            .offset = opts.offset,
            .limit = if (opts.limit) |l| @intCast(l) else -1,
        };
        try check(c.wexil_find(self.db, self.ptr, &fc));
    }
};

pub const FindOptions = struct {
    skip: i64 = 0,
    offset: i64 = 0,
    /// null: no limit.
    limit: ?u63 = null,
};

/// What a walk callback learns about a node.
pub const Visit = struct {
    node: Node,
    /// 0 for the head; a child callback gets its parent's depth.
    depth: i64,
    /// The edge metadata of the reference the node was reached through;
    /// valid during the callback.
    edge_meta: ?*c.WexilFields,

    fn of(db: ?*c.WexilDb, m: [*c]const c.WexilTraverseMeta, n: ?*c.WexilNode) Visit {
        return .{ .node = .{ .db = db.?, .ptr = n.? }, .depth = m.*.depth, .edge_meta = m.*.edge_meta };
    }

    /// The metadata read through the edge schema of the followed field.
    pub fn meta(self: Visit, schema: EdgeSchema) ?Meta {
        return .{ .fields = self.edge_meta orelse return null, .schema = schema };
    }
};

/// What a node callback asks for.
pub const Step = union(enum) {
    /// Expand the node along this field (a (weak) reference(s) field).
    follow: u8,
    skip,
    stop,
};

/// What a child callback asks for.
pub const Child = enum { queue, skip, stop };

pub fn Callbacks(comptime Ctx: type) type {
    return struct {
        head: ?fn (Ctx, Visit) bool = null,
        node: ?fn (Ctx, Visit) Step = null,
        child: ?fn (Ctx, Visit) Child = null,
    };
}

fn Trampolines(comptime Ctx: type, comptime cbs: Callbacks(Ctx)) type {
    return struct {
        fn head(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, n: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
            return if (cbs.head.?(ctxFrom(Ctx, arg), Visit.of(db, meta, n))) 0 else c.WEXIL_TRAVERSE_STOP;
        }
        fn node(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, n: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
            return switch (cbs.node.?(ctxFrom(Ctx, arg), Visit.of(db, meta, n))) {
                .follow => |f| f,
                .skip => c.WEXIL_TRAVERSE_SKIP,
                .stop => c.WEXIL_TRAVERSE_STOP,
            };
        }
        fn child(db: ?*c.WexilDb, meta: [*c]const c.WexilTraverseMeta, n: ?*c.WexilNode, arg: ?*anyopaque) callconv(.C) c_int {
            return switch (cbs.child.?(ctxFrom(Ctx, arg), Visit.of(db, meta, n))) {
                .queue => 0,
                .skip => c.WEXIL_TRAVERSE_SKIP,
                .stop => c.WEXIL_TRAVERSE_STOP,
            };
        }
    };
}

// ---- References and edge metadata ----------------------------------------------

/// One slot of a reference or references field, seen from `node`.
pub const Reference = struct {
    node: Node,
    efc: *c.EdgeFieldConstraint,
    ptr: *c.WexilNodeReference,

    pub fn target(self: Reference) ?Node {
        return .{ .db = self.node.db, .ptr = self.ptr.dst orelse return null };
    }

    pub fn schema(self: Reference) ?EdgeSchema {
        return .{ .ptr = c.wexil_get_edge_field_fields_schema(self.node.db, self.efc) orelse return null };
    }

    /// Sets metadata field `f` from raw bytes (micro buffer, weak references...).
    pub fn setMeta(self: Reference, f: anytype, bytes: []const u8) Error!void {
        try check(c.wexil_fields_set_reference_meta(self.node.db, self.node.ptr, self.ptr, self.efc, fieldIndex(f), bytes.ptr, bytes.len));
    }

    pub fn setMetaString(self: Reference, f: anytype, payload: []const u8) Error!void {
        var w = values.Wire{};
        try w.init(0, 0, payload);
        defer w.deinit();
        const b = w.bytes();
        try self.setMeta(f, b);
    }

    /// The shared metadata container, once one was written.
    pub fn meta(self: Reference) ?Meta {
        const s = self.schema() orelse return null;
        return .{ .fields = self.ptr.meta orelse return null, .schema = s };
    }
};

/// An edge-metadata container with its schema, for reading.
pub const Meta = struct {
    fields: *c.WexilFields,
    schema: EdgeSchema,

    fn fs(self: Meta, f: anytype) Error!*c.WexilFieldSchema {
        return (self.schema.field(f) orelse return error.InvalidArgument).ptr;
    }

    pub fn raw(self: Meta, f: anytype) Error![]const u8 {
        const v = c.wexil_fields_get_raw2(self.fields, try self.fs(f));
        if (v.base == null or v.len == 0) return &.{};
        return v.base[v.off .. v.off + v.len];
    }

    pub fn getString(self: Meta, f: anytype) Error!?[]const u8 {
        const w = try self.fs(f);
        // The C getter stops the process for any other kind.
        if (w.type != c.WEXIL_FIELD_TYPE_STRING) return error.InvalidType;
        const s = c.wexil_fields_get_wexil_string2(self.fields, w) orelse return null;
        const v = values.stringValue(s) orelse return null;
        return v.payload;
    }

    pub fn getWeakReference(self: Meta, f: anytype) Error!?u32 {
        const w = try self.fs(f);
        if (w.type != c.WEXIL_FIELD_TYPE_WEAK_REFERENCE) return error.InvalidType;
        const v = c.wexil_fields_get_weak_reference(null, self.fields, w.field);
        return if (v.dst_id == 0) null else v.dst_id;
    }
};

/// The list of a references field: references in field order, and their
/// destination ids in ascending order. Valid until the list changes.
pub const RefList = struct {
    node: Node,
    efc: *c.EdgeFieldConstraint,
    list: ?*c.WexilNodeReferences,

    pub fn len(self: RefList) usize {
        return if (self.list) |l| l.nr_refs else 0;
    }

    pub fn at(self: RefList, i: usize) Reference {
        std.debug.assert(i < self.len());
        return .{ .node = self.node, .efc = self.efc, .ptr = @ptrCast(&self.list.?.refs[i]) };
    }

    /// The destinations' ids, sorted ascending.
    pub fn ids(self: RefList) []const u32 {
        const n = self.len();
        if (n == 0) return &.{};
        return self.list.?.index[0..n];
    }

    pub fn contains(self: RefList, dst_id: u32) bool {
        return c.node_id_set_bsearch(self.ids().ptr, self.len(), dst_id) >= 0;
    }
};
