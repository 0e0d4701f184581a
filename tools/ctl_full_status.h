#ifndef TOOLS_CTL_FULL_STATUS_H
#define TOOLS_CTL_FULL_STATUS_H

// What `standbyctl status` shows: the standby.list object of a standby with
// every member of its standby.status object beside it (name, agent,
// schedule, health and lag, last action and last sync with their reasons,
// next run, queued, host ids, plugin). The list object keeps its members as
// they were; a resource object gains the members only the other has.

#include "tools/ctl_failure.h"

#include <nlohmann/json.hpp>

#include <string>

class Rpc_Client;
struct Ctl_Options;

// null when id is not registered; false with the failure.
bool fetch_full_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                       Ctl_Failure& failure);

// The merge itself: list, with what overview has beside it.
nlohmann::json merge_status(nlohmann::json list, const nlohmann::json& overview);

// The first line of a text, with "..." when more followed: multi-line tool
// output in a table cell (whole in --json and in the history).
std::string first_line(const std::string& text);

// "2026-12-23 21:25:00" (the module's UTC time text) as
// "2026-12-23T21:25:00Z"; anything else as it is.
std::string iso_utc(const std::string& text);

#endif
