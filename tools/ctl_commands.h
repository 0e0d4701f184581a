#ifndef TOOLS_CTL_COMMANDS_H
#define TOOLS_CTL_COMMANDS_H

// standbyctl's commands that ask the daemon once and print its answer.
// Each returns the program's exit status.

#include <string>

class Rpc_Client;
struct Ctl_Options;

#include <nlohmann/json.hpp>

// The definition in file ("-": standard input) as a JSON object, or false
// with what is wrong (a syntax error with its line and column).
bool read_definition(const std::string& file, nlohmann::json& def, std::string& error);

// Submits the definition in file ("-": standard input), or (dry run) has
// the daemon check it the same way without saving anything.
int submit(Rpc_Client& client, const Ctl_Options& o, const std::string& file, bool dry_run);

// The standby's status as a table (--json: the object); with --watch again
// at each of its events.
int show_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

// Runs the action command (JSON-RPC method) on the standby; with --wait
// follows it until it has ended.
int control(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& method,
            const std::string& id);

// Every standby, one line each.
int list_standbys(Rpc_Client& client, const Ctl_Options& o);

// The standby's last actions, newest first, at most --limit.
int show_history(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

// This tool's version and the daemon's: its agents and what did not load.
int show_version(Rpc_Client& client, const Ctl_Options& o);

#endif
