// The quick start in Zig: one type, a node with a string and a text in two
// languages, an alias, a two-way reference with edge metadata, a walk, and a
// save and load of the whole database.
//
//   wexil_zig_quickstart DIR     (DIR must exist; the dumps are written there)
const std = @import("std");
const wexil = @import("wexil");

const PERSON: u16 = 1;

// Edge metadata of a friendship: the year it began.
const Since = wexil.Schema(.{ .fields = .{ .year = .{ .micro_buffer = 2 } } });

// A person: a name, a biography per language, a unique handle, and friends
// (a references field that is its own inverse: friendship goes both ways).
const Person = wexil.Schema(.{
    .block_capacity = 1024,
    .fields = .{
        .name = .{ .string = 0 },
        .bio = .text,
        .handle = .alias,
        .friends = .{ .references = .{ .to = PERSON, .inverse = 3, .edge = Since.bytes } },
    },
});
const F = Person.F;

const Printer = struct {
    out: std.fs.File.Writer,
    since: wexil.EdgeSchema,

    fn node(self: *Printer, v: wexil.Visit) wexil.Step {
        const name = (v.node.getString(F.name) catch null) orelse "?";
        self.out.print("  depth {d}: {s}", .{ v.depth, name }) catch {};
        if (v.meta(self.since)) |m| {
            const year = m.raw(Since.F.year) catch &[_]u8{};
            if (year.len == 2) self.out.print(" (friends since {d})", .{std.mem.readIntLittle(u16, year[0..2])}) catch {};
        }
        self.out.print("\n", .{}) catch {};
        return .{ .follow = Person.index(.friends) };
    }
};

pub fn main() !void {
    var args = std.process.args();
    _ = args.skip();
    const dir = args.next() orelse ".";
    const out = std.io.getStdOut().writer();

    const db = try wexil.Db.init();
    defer db.deinit();
    const people = try db.createType(PERSON, Person.bytes);

    const ada = people.upsert(1).?;
    const charles = people.upsert(2).?;
    try ada.setString(F.name, "Ada Lovelace");
    try charles.setString(F.name, "Charles Babbage");
    try ada.setText(F.bio, .en, "Wrote the first published program.");
    try ada.setText(F.bio, .de, "Schrieb das erste veröffentlichte Programm.");
    _ = people.aliases(F.handle).?.set(ada.id(), "ada");

    // One call writes both sides; the metadata is shared by them.
    const friendship = try ada.insertReference(F.friends, null, charles);
    var year: [2]u8 = undefined;
    std.mem.writeIntLittle(u16, &year, 1833);
    try friendship.setMeta(Since.F.year, &year);

    try out.print("walk from {s}:\n", .{(try ada.getString(F.name)).?});
    var printer = Printer{ .out = out, .since = people.field(F.friends).?.edgeSchema(db).? };
    try ada.walk(&printer, .{ .node = Printer.node });

    // Save: the schemas once, then the nodes block by block.
    var common_buf: [std.fs.MAX_PATH_BYTES]u8 = undefined;
    var range_buf: [std.fs.MAX_PATH_BYTES]u8 = undefined;
    const common = try std.fmt.bufPrintZ(&common_buf, "{s}/common.wdb", .{dir});
    const range = try std.fmt.bufPrintZ(&range_buf, "{s}/range-1-1.wdb", .{dir});
    try db.saveCommon(common);
    const saved = try people.saveRange(range, 1, people.blockCapacity());

    // Load into a second database and look Ada up by her handle.
    const copy = try wexil.Db.init();
    defer copy.deinit();
    var log: [512]u8 = undefined;
    copy.loadCommon(common, &log) catch |err| {
        std.debug.print("load failed: {s}\n{s}", .{ wexil.strerror(err), wexil.logText(&log) });
        return err;
    };
    try copy.loadRange(range, &log);
    const copied = copy.getType(PERSON).?;
    const found = copied.aliases(F.handle).?.get("ada").?;
    try out.print("loaded {d} people; @ada: {s}\n", .{ copied.nodeCount(), (try found.getString(F.name)).? });
    try out.print("  en: {s}\n  de: {s}\n", .{ (try found.getText(F.bio, .en)).?, (try found.getText(F.bio, .de)).? });
    const loaded = copied.hashRange(1, copied.blockCapacity());
    const same = loaded.low == saved.low and loaded.high == saved.high;
    try out.print("hashes {s}\n", .{if (same) "matching" else "NOT matching"});
    if (!same) std.process.exit(1);
}
