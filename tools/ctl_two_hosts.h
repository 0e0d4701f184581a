#ifndef TOOLS_CTL_TWO_HOSTS_H
#define TOOLS_CTL_TWO_HOSTS_H

// standbyctl for pairs whose clusters lie on two hosts, each with its own
// daemon (the hosts named by --hosts-file or --host-url). The same
// definition goes to both hosts; each action goes to the host that runs
// it, as the roles the hosts report stand now:
//   create, sync, switch           the host of the cluster that is Primary
//                                  (create: the source's host)
//   activate, open-readonly,       the host of the cluster that is Standby
//   failover
//   remove                         the Primary's host, then the other
//   enable, disable, exchange      both
//   cancel, wait                   the host running an action, else the
//                                  Primary's
// Every call carries "options": {"host_id": [the host meant]}, so that a
// URL that reaches another daemon is answered by nobody and said so.
// status and list show each host's view side by side.

#include <string>

class Ctl_Hosts;
struct Ctl_Options;

// The command across the hosts; the program's exit status.
int two_host_command(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& command);

#endif
