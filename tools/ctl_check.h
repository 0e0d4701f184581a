#ifndef TOOLS_CTL_CHECK_H
#define TOOLS_CTL_CHECK_H

// standbyctl check: the health of every standby (or of one) for
// monitoring, read from the generic "health" member of standby.status.

#include <string>

class Rpc_Client;
struct Ctl_Options;

// Exit status 0 when every standby checked is "ok", 1 when one is not
// (a standby whose plug-in gives no health counts as unhealthy: nothing
// says it is well), and the usual statuses for a failed call.
int check_health(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

#endif
