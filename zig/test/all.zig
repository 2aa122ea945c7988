// The package's tests, one file per family; each compares what the wrapper
// gives with what the C interface gives for the same input.
const std = @import("std");
const wexil = @import("wexil");

test {
    _ = @import("errors_test.zig");
    _ = @import("types_test.zig");
    _ = @import("nodes_test.zig");
    _ = @import("fields_test.zig");
    _ = @import("refs_test.zig");
    _ = @import("walks_test.zig");
    _ = @import("sort_test.zig");
    _ = @import("dump_test.zig");
    _ = @import("snapshot_test.zig");
    _ = @import("stats_test.zig");
    _ = @import("history_test.zig");
    _ = @import("analytics_test.zig");
}

test "every wrapper compiles, also what no test calls" {
    std.testing.refAllDecls(wexil);
    inline for (.{
        wexil.Db,      wexil.Type,    wexil.FieldSchema, wexil.EdgeSchema, wexil.Node,
        wexil.Reference, wexil.Meta,  wexil.RefList,     wexil.Aliases,    wexil.Cursor,
        wexil.History, wexil.Records, wexil.Hll,         wexil.vector,     wexil.version,
        wexil.Stats,   wexil.SnapshotPlan, wexil.SnapshotFile,
        wexil.SortIndex(.float_desc, u64), wexil.SortIndex(.text_desc, ?*const u8),
        wexil.SortIndex(.i64_asc, i32),
    }) |T| std.testing.refAllDecls(T);
}
