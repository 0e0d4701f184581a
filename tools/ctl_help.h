#ifndef TOOLS_CTL_HELP_H
#define TOOLS_CTL_HELP_H

// Each command's own help: what it does, its options, examples.

#include <string>

// The help of command ("switch", "open-readonly", ...); null when there is
// no such command.
const char* command_help(const std::string& command);

#endif
