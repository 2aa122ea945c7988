// The Zig package of libwexil. It provides the module "wexil"; whatever
// compiles against it links the installed library through pkg-config:
//
//     const wexil = b.dependency("wexil", .{});
//     exe.addModule("wexil", wexil.module("wexil"));
//     exe.linkLibC();
//     exe.linkSystemLibrary2("wexil", .{ .use_pkg_config = .force });
//
// `zig build test` runs the package's tests against the library that
// PKG_CONFIG_PATH leads to (and the loader finds at run time), plus one test
// that loads the library late with std.DynLib (-Dlibdir names its directory).
const std = @import("std");

pub fn build(b: *std.Build) void {
    const target = b.standardTargetOptions(.{});
    const optimize = b.standardOptimizeOption(.{});

    const module = b.addModule("wexil", .{ .source_file = .{ .path = "src/wexil.zig" } });

    const tests = b.addTest(.{
        .root_source_file = .{ .path = "test/all.zig" },
        .target = target,
        .optimize = optimize,
    });
    tests.addModule("wexil", module);
    link(tests);
    const run_tests = b.addRunArtifact(tests);
    // The tests write dumps and logs into a scratch directory they are given.
    run_tests.has_side_effects = true;
    run_tests.setEnvironmentVariable("WEXIL_ZIG_TEST_DIR", b.cache_root.join(b.allocator, &.{"wexil-tests"}) catch @panic("OOM"));

    // The late-loading test must not link the library: it opens it itself.
    const libdir = b.option([]const u8, "libdir", "directory of libwexil.so.0 for the std.DynLib test") orelse "";
    const options = b.addOptions();
    options.addOption([]const u8, "libdir", libdir);
    const dyn = b.addTest(.{
        .root_source_file = .{ .path = "test/dynlib.zig" },
        .target = target,
        .optimize = optimize,
    });
    dyn.linkLibC(); // std.DynLib is dlopen only with libc
    dyn.addOptions("build_options", options);
    const run_dyn = b.addRunArtifact(dyn);
    run_dyn.has_side_effects = true;

    const step = b.step("test", "Run the package tests against the installed library");
    step.dependOn(&run_tests.step);
    step.dependOn(&run_dyn.step);
}

/// Links a compile step against the installed libwexil.
pub fn link(step: *std.Build.Step.Compile) void {
    step.linkLibC();
    // Only through pkg-config: a bare -lwexil could pick up some other copy.
    step.linkSystemLibrary2("wexil", .{ .use_pkg_config = .force });
}
