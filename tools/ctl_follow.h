#ifndef TOOLS_CTL_FOLLOW_H
#define TOOLS_CTL_FOLLOW_H

// standbyctl's follow loops: waiting for an action to end, watching the
// events, and a status shown again at each event. Each waits on the
// daemon's long-polled events, never on a timer, and stops at --timeout.

#include <functional>
#include <string>

class Rpc_Client;
struct Ctl_Options;

// Follows the standby's action until it has ended, at most o.timeout
// seconds; command is the action asked for ("wait" when only following).
// The exit status says how it ended.
int follow(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id);

// Follows the action whose outcome gets history seq until that outcome is
// recorded, at most o.timeout seconds, and reports it: "succeeded (idle)",
// "failed (error): REASON", "cancelled (idle)". The exit status is 0 when
// it succeeded (for a cancel: when it was cancelled).
int follow_outcome(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id,
                   unsigned long long seq);

// Prints the job events (of id; of every standby when id is empty) as they
// come, until --timeout or for ever.
int watch_events(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

// The standby's status again at each of its events, until --timeout.
int watch_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

// show() (which prints and returns an exit status) now and again at each
// event (of id; of any standby when id is empty), and every 30 s, until
// --timeout; a show that fails ends it with its status.
int watch_again(Rpc_Client& client, const Ctl_Options& o, const std::string& id, const std::function<int()>& show);

#endif
