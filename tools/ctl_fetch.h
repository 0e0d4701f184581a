#ifndef TOOLS_CTL_FETCH_H
#define TOOLS_CTL_FETCH_H

// The daemon's answers several commands read: a standby's status and
// overview, pages of its events, and what a call that gave no result means.

#include "tools/ctl_failure.h"

#include <nlohmann/json.hpp>

#include <string>

class Rpc_Client;
struct Ctl_Options;
struct Rpc_Outcome;

// A call that gave no result; what names the command. Under --timeout a
// reply that did not come in time is a timed-out wait.
Ctl_Failure call_failure(const Ctl_Options& o, const Rpc_Outcome& out, const std::string& what);

// The standby.status object of id (null when id is not registered), or
// false with the failure.
bool fetch_overview(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                    Ctl_Failure& failure);
// The standby.list object of id (null when id is not registered), or
// false with the failure.
bool fetch_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                  Ctl_Failure& failure);
// One page of standby.events (of id, or of every standby when id is
// empty), waiting at most timeout seconds for one; cursor null starts
// following now.
bool fetch_events(Rpc_Client& client, const Ctl_Options& o, const nlohmann::json& cursor, const std::string& id,
                  double timeout, nlohmann::json& page, Ctl_Failure& failure);
// Where the events (of id) stand now: what comes after cursor is news.
bool fetch_cursor(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& cursor,
                  Ctl_Failure& failure);
// The next page after cursor, waiting at most timeout seconds for an
// event, and cursor moved past it; the page goes to *page when given.
bool fetch_after(Rpc_Client& client, const Ctl_Options& o, const std::string& id, double timeout,
                 nlohmann::json& cursor, Ctl_Failure& failure, nlohmann::json* page = nullptr);

#endif
