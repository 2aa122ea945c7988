// Builds the Zig host and the Zig quick start against an installed libwexil,
// found through pkg-config (PKG_CONFIG_PATH must reach wexil.pc). Both use
// the package in ../../zig; a host outside this tree declares it in its
// build.zig.zon and takes `b.dependency("wexil", .{}).module("wexil")`.
//
//   zig build run                  the host: layout checks and a short flow
//   zig build quickstart -- DIR    the quick start, saving into DIR
const std = @import("std");

pub fn build(b: *std.Build) void {
    const target = b.standardTargetOptions(.{});
    const optimize = b.standardOptimizeOption(.{});
    const wexil = b.createModule(.{ .source_file = .{ .path = "../../zig/src/wexil.zig" } });

    const exe = b.addExecutable(.{
        .name = "wexil_zig_host",
        .root_source_file = .{ .path = "src/main.zig" },
        .target = target,
        .optimize = optimize,
    });
    exe.addModule("wexil", wexil);
    link(exe);
    exe.addIncludePath(.{ .path = "src" });
    exe.addCSourceFile(.{
        .file = .{ .path = "src/layout.c" },
        .flags = &.{ "-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror" },
    });
    b.installArtifact(exe);
    const run = b.addRunArtifact(exe);
    b.step("run", "Build and run the Zig host").dependOn(&run.step);

    const qs = b.addExecutable(.{
        .name = "wexil_zig_quickstart",
        .root_source_file = .{ .path = "src/quickstart.zig" },
        .target = target,
        .optimize = optimize,
    });
    qs.addModule("wexil", wexil);
    link(qs);
    b.installArtifact(qs);
    const run_qs = b.addRunArtifact(qs);
    if (b.args) |args| run_qs.addArgs(args);
    b.step("quickstart", "Build and run the Zig quick start").dependOn(&run_qs.step);
}

fn link(step: *std.Build.Step.Compile) void {
    step.linkLibC();
    // Only through pkg-config: a bare -lwexil could pick up some other copy.
    step.linkSystemLibrary2("wexil", .{ .use_pkg_config = .force });
}
