// The package's tests, one file per family; each compares what the wrapper
// gives with what the C interface gives for the same input.
test {
    _ = @import("errors_test.zig");
    _ = @import("types_test.zig");
    _ = @import("nodes_test.zig");
    _ = @import("fields_test.zig");
    _ = @import("refs_test.zig");
    _ = @import("walks_test.zig");
    _ = @import("sort_test.zig");
    _ = @import("dump_test.zig");
    _ = @import("history_test.zig");
    _ = @import("analytics_test.zig");
}
