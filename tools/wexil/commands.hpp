// The commands of the tool, one file each; main dispatches by name.
#pragma once

#include <string>
#include <vector>

namespace wexil_tool {

struct Command {
    const char *name;
    const char *help; // what `wexil NAME --help` prints
    // The exit status: 0, 1 for a damaged or missing file. A wrong command
    // line throws Usage.
    int (*run)(const std::vector<std::string> &args);
};

extern const Command cmd_info;
extern const Command cmd_verify;
extern const Command cmd_dump;
extern const Command cmd_history;
extern const Command cmd_hash;

} // namespace wexil_tool
