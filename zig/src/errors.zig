//! One error set for the whole library, mapped from its negative codes.
const std = @import("std");
const c = @import("c.zig").c;

pub const Error = error{
    General,
    NotSupported,
    InvalidArgument,
    Range,
    InvalidType,
    NameTooLong,
    OutOfMemory,
    NotFound,
    Exists,
    AccessDenied,
    NoBufferSpace,
    InProgress,
    Io,
    TimedOut,
    /// Too many walks begun in one generation.
    WalkLimit,
    ProtoAgain,
    ProtoAlready,
    ProtoNotSupported,
    ProtoInvalidArgument,
    ProtoInvalidType,
    ProtoOutOfMemory,
    ProtoNotFound,
    ProtoExists,
    ProtoNoBufferSpace,
    ProtoBadMessage,
    ProtoBadFile,
    ProtoConnectionReset,
    ProtoNotConnected,
    ProtoBrokenPipe,
    InvalidErrorCode,
};

const Row = struct { code: c_int, err: Error };

/// Each code of the library beside its error; built from the header's
/// constants, so a renumbered code cannot slip past.
pub const table = [_]Row{
    .{ .code = c.WEXIL_EGENERAL, .err = error.General },
    .{ .code = c.WEXIL_ENOTSUP, .err = error.NotSupported },
    .{ .code = c.WEXIL_EINVAL, .err = error.InvalidArgument },
    .{ .code = c.WEXIL_ERANGE, .err = error.Range },
    .{ .code = c.WEXIL_EINTYPE, .err = error.InvalidType },
    .{ .code = c.WEXIL_ENAMETOOLONG, .err = error.NameTooLong },
    .{ .code = c.WEXIL_ENOMEM, .err = error.OutOfMemory },
    .{ .code = c.WEXIL_ENOENT, .err = error.NotFound },
    .{ .code = c.WEXIL_EEXIST, .err = error.Exists },
    .{ .code = c.WEXIL_EACCES, .err = error.AccessDenied },
    .{ .code = c.WEXIL_ENOBUFS, .err = error.NoBufferSpace },
    .{ .code = c.WEXIL_EINPROGRESS, .err = error.InProgress },
    .{ .code = c.WEXIL_EIO, .err = error.Io },
    .{ .code = c.WEXIL_ETIMEDOUT, .err = error.TimedOut },
    .{ .code = c.WEXIL_ETRXFULL, .err = error.WalkLimit },
    .{ .code = c.WEXIL_PROTO_EAGAIN, .err = error.ProtoAgain },
    .{ .code = c.WEXIL_PROTO_EALREADY, .err = error.ProtoAlready },
    .{ .code = c.WEXIL_PROTO_ENOTSUP, .err = error.ProtoNotSupported },
    .{ .code = c.WEXIL_PROTO_EINVAL, .err = error.ProtoInvalidArgument },
    .{ .code = c.WEXIL_PROTO_EINTYPE, .err = error.ProtoInvalidType },
    .{ .code = c.WEXIL_PROTO_ENOMEM, .err = error.ProtoOutOfMemory },
    .{ .code = c.WEXIL_PROTO_ENOENT, .err = error.ProtoNotFound },
    .{ .code = c.WEXIL_PROTO_EEXIST, .err = error.ProtoExists },
    .{ .code = c.WEXIL_PROTO_ENOBUFS, .err = error.ProtoNoBufferSpace },
    .{ .code = c.WEXIL_PROTO_EBADMSG, .err = error.ProtoBadMessage },
    .{ .code = c.WEXIL_PROTO_EBADF, .err = error.ProtoBadFile },
    .{ .code = c.WEXIL_PROTO_ECONNRESET, .err = error.ProtoConnectionReset },
    .{ .code = c.WEXIL_PROTO_ENOTCONN, .err = error.ProtoNotConnected },
    .{ .code = c.WEXIL_PROTO_EPIPE, .err = error.ProtoBrokenPipe },
    .{ .code = c.WEXIL_INVALID_ERROR, .err = error.InvalidErrorCode },
};

comptime {
    // Row i holds code -(i + 1), and every member of Error has a row.
    for (table, 0..) |row, i| {
        if (row.code != -@as(c_int, @intCast(i + 1))) @compileError("error table out of order at " ++ @errorName(row.err));
    }
    if (table.len != @typeInfo(Error).ErrorSet.?.len) @compileError("error table and error set differ in size");
}

/// The error of a negative code; codes outside the table are General, as
/// wexil_strerror reads them.
pub fn fromCode(code: c_int) Error {
    std.debug.assert(code < 0);
    if (code < -@as(c_int, table.len)) return error.General;
    return table[@intCast(-code - 1)].err;
}

/// 0 is success; a negative code is its error. Positive results pass.
pub fn check(code: c_int) Error!void {
    if (code < 0) return fromCode(code);
}

/// The library's code of an error.
pub fn toCode(err: Error) c_int {
    inline for (table) |row| {
        if (row.err == err) return row.code;
    }
    unreachable;
}

/// The library's text of an error ("ERR_WEXIL EINVAL ..."); static.
pub fn strerror(err: Error) [:0]const u8 {
    return std.mem.span(@as([*:0]const u8, @ptrCast(c.wexil_strerror(toCode(err)))));
}
