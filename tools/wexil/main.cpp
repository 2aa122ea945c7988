// wexil: looks into the files of a libwexil database.
//
//   wexil info FILE...              what each container or history file is
//   wexil verify FILE...            reads every file whole; 0 only if all are
//   wexil dump FILE [--json]        a common dump's types and expiry queue, or
//                                   a range dump's nodes
//   wexil history FILE [--from T] [--to T] [--node ID] [--json]
//   wexil hash COMMON RANGE...      loads the dumps into a scratch database and
//                                   prints each range's hash
//
// It uses the public interface of the library and the documented file
// formats only (doc/wdb_format.md, the dump body, doc/history_format.md, the
// schema buffer at the top of wexil_db.h). Every byte of a file is outside
// input: lengths are checked against what is there before anything is kept,
// and no value is held in memory beyond a small display window, so a damaged
// or hostile file gives a message and exit status 1, never a crash.
//
// The tool opens exactly the files it is named and writes only to standard
// output and standard error.
//
// Exit status: 0 success, 1 a file is missing, unreadable or damaged, 2 the
// command line is wrong.

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "commands.hpp"
#include "util.hpp"

using namespace wexil_tool;

namespace {

const char *const kUsage =
    "usage: wexil COMMAND [ARGS]\n"
    "Looks into the files of a libwexil database.\n"
    "\n"
    "  info FILE...              what each WDB container or history file is\n"
    "  verify FILE...            read each file whole; exit 0 only when all are\n"
    "  dump FILE [--json]        the contents of a common or range dump\n"
    "  history FILE [--from T] [--to T] [--node ID] [--json]\n"
    "                            the records of a history log\n"
    "  hash COMMON RANGE...      each range's content hash, for comparing replicas\n"
    "\n"
    "wexil COMMAND --help tells more. Exit status: 0 success, 1 a file is\n"
    "missing, unreadable or damaged, 2 a wrong command line.\n";

constexpr const Command *commands[] = {&cmd_info, &cmd_verify, &cmd_dump, &cmd_history, &cmd_hash};

const Command *find_command(const std::string &name) {
    for (const Command *c : commands)
        if (name == c->name) return c;
    return nullptr;
}

bool want_help(const std::vector<std::string> &args) {
    for (const std::string &a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

void print_help(const std::string &cmd) {
    if (const Command *c = find_command(cmd)) {
        fputs(c->help, stdout);
        return;
    }
    fputs(kUsage, stdout);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        fputs("wexil: no command given; see wexil --help\n", stderr);
        return 2;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        print_help(args.empty() ? "" : args[0]);
        return 0;
    }
    try {
        const Command *c = find_command(cmd);
        if (!c) throw Usage("unknown command " + cmd);
        if (want_help(args)) {
            print_help(cmd);
            return 0;
        }
        return c->run(args);
    } catch (const Usage &e) {
        fprintf(stderr, "wexil: %s; see wexil --help\n", e.what());
        return 2;
    } catch (const Damaged &e) {
        fprintf(stderr, "wexil: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "wexil: out of memory\n");
        return 1;
    }
}
