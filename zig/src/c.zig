//! The C interface as Zig's importer sees it. Every file of the package
//! imports it from here, so there is exactly one set of imported types.
pub const c = @cImport({
    @cInclude("wexil/wexil.h");
});
