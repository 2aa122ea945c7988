//! Memory statistics of a database or of one type (wexil_db_stats,
//! wexil_type_stats): the library's own counters, kept as the bytes move, so
//! reading them costs no walk over the nodes.
const std = @import("std");
const c = @import("c.zig").c;

/// What holds the bytes, in the order of the C interface's WEXIL_STATS_*.
pub const Holder = enum(u32) {
    nodes = c.WEXIL_STATS_NODES,
    fields = c.WEXIL_STATS_FIELDS,
    strings = c.WEXIL_STATS_STRINGS,
    references = c.WEXIL_STATS_REFS,
    edge_meta = c.WEXIL_STATS_EDGE_META,
    aliases = c.WEXIL_STATS_ALIASES,
    sort = c.WEXIL_STATS_SORT,
    expire = c.WEXIL_STATS_EXPIRE,
    types = c.WEXIL_STATS_TYPES,
    other = c.WEXIL_STATS_OTHER,

    /// The library's name of the holder ("nodes", "edge metadata", ...).
    pub fn name(self: Holder) [:0]const u8 {
        return std.mem.span(@as([*:0]const u8, @ptrCast(c.wexil_stats_holder_name(@intFromEnum(self)))));
    }
};

comptime {
    std.debug.assert(@typeInfo(Holder).Enum.fields.len == c.WEXIL_STATS_NR_HOLDERS);
}

pub const Stats = struct {
    raw: c.WexilDbStats,

    fn empty() Stats {
        var s = Stats{ .raw = std.mem.zeroes(c.WexilDbStats) };
        s.raw.size = @sizeOf(c.WexilDbStats);
        return s;
    }

    /// Of a database (as the library fills it; the size handshake cannot fail
    /// with a record of this header's size).
    pub fn ofDb(db: *const c.WexilDb) Stats {
        var s = empty();
        std.debug.assert(c.wexil_db_stats(db, &s.raw) == 0);
        return s;
    }

    pub fn ofType(te: *const c.WexilTypeEntry) Stats {
        var s = empty();
        std.debug.assert(c.wexil_type_stats(te, &s.raw) == 0);
        return s;
    }

    pub fn bytes(self: Stats, holder: Holder) u64 {
        return self.raw.bytes[@intFromEnum(holder)];
    }
    /// The sum over every holder.
    pub fn total(self: Stats) u64 {
        return self.raw.total_bytes;
    }
    /// Of the total, the pool slabs (mapped memory rather than heap).
    pub fn mapped(self: Stats) u64 {
        return self.raw.mapped_bytes;
    }
    pub fn nodes(self: Stats) u64 {
        return self.raw.nr_nodes;
    }
    /// Node blocks that hold at least one node.
    pub fn blocks(self: Stats) u64 {
        return self.raw.nr_blocks;
    }
    pub fn types(self: Stats) u32 {
        return self.raw.nr_types;
    }
};
