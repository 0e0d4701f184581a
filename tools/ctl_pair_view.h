#ifndef TOOLS_CTL_PAIR_VIEW_H
#define TOOLS_CTL_PAIR_VIEW_H

// A pair across hosts as each of its hosts sees it: the roles, the epoch,
// the other host (reachable or not, since when, its epoch) and how the
// replication stands (the replay lag and the age of the standby's last
// reply: a "streaming" state alone says nothing of a cut link).

#include <nlohmann/json.hpp>

#include <string>

class Ctl_Hosts;
struct Ctl_Options;

// One host's view: answered with status (null: the standby is not
// registered there), or not with reason.
struct Host_View {
  std::string host_id;
  std::string url;
  bool answered = false;
  std::string reason;
  nlohmann::json status;
};

// The host's own epoch of the standby its status shows ("peer"."epoch";
// 0 when it shows none).
unsigned long long view_epoch(const nlohmann::json& status);
// "host-b reachable since 2027-01-04T10:00:00Z", or "-".
std::string peer_text(const nlohmann::json& status);
// "1.2 KiB behind, last reply 340 ms ago", or "-".
std::string replication_text(const nlohmann::json& status);

// status ID across the hosts; list of every host's standbys.
int show_pair_status(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& id);
int list_across_hosts(Ctl_Hosts& hosts, const Ctl_Options& o);

#endif
