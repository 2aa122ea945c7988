// Builds the Zig host against an installed libwexil, found through pkg-config
// (PKG_CONFIG_PATH must reach wexil.pc). `zig build run` builds and runs it.
const std = @import("std");

pub fn build(b: *std.Build) void {
    const target = b.standardTargetOptions(.{});
    const optimize = b.standardOptimizeOption(.{});

    const exe = b.addExecutable(.{
        .name = "wexil_zig_host",
        .root_source_file = .{ .path = "src/main.zig" },
        .target = target,
        .optimize = optimize,
    });
    exe.linkLibC();
    // Only through pkg-config: a bare -lwexil could pick up some other copy.
    exe.linkSystemLibrary2("wexil", .{ .use_pkg_config = .force });
    exe.addIncludePath(.{ .path = "src" });
    exe.addCSourceFile(.{
        .file = .{ .path = "src/layout.c" },
        .flags = &.{ "-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror" },
    });
    b.installArtifact(exe);

    const run = b.addRunArtifact(exe);
    const run_step = b.step("run", "Build and run the Zig host");
    run_step.dependOn(&run.step);
}
