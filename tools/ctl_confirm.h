#ifndef TOOLS_CTL_CONFIRM_H
#define TOOLS_CTL_CONFIRM_H

// The question asked on a terminal before a command that deletes data or
// moves the primary role (remove, switch, activate, failover), naming what
// it changes; and the words for what a removal did.

#include <nlohmann/json.hpp>

#include <string>

class Rpc_Client;
struct Ctl_Options;

// confirm_command's answer when the command may go on.
const int CTL_GO_ON = -1;

// Asks "COMMAND ID: <what it changes>. Continue? [y/N]" on standard error
// and reads the answer from standard input, when both are terminals and
// --yes was not given; without a terminal (scripts, pipes) it does not ask.
// CTL_GO_ON to go on; otherwise the exit status after saying why (not
// confirmed: 1, nothing done; the daemon out of reach: its failure).
int confirm_command(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id);

// The steps of a removal plan or reply ([{"action", "what", "note"}]) as
// one phrase: "deletes /srv/b.db (the standby copy), drops slot s (...)";
// tense "plan" (deletes), "done" (deleted) or "kept" (what only).
std::string steps_text(const nlohmann::json& steps, const std::string& tense);

#endif
