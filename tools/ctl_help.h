#ifndef TOOLS_CTL_HELP_H
#define TOOLS_CTL_HELP_H

// Each command's own help: what it does, its options, examples.

#include <string>
#include <vector>

// The help of command ("switch", "open-readonly", ...); null when there is
// no such command.
const char* command_help(const std::string& command);

// Every command that has a help, in the order the help lists them.
std::vector<std::string> help_commands();

#endif
