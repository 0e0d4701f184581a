#ifndef TOOLS_CTL_EXCHANGE_H
#define TOOLS_CTL_EXCHANGE_H

// The commands that turn a pair round before they act: the standby's
// definition (standby.definition) re-submitted with source and target
// exchanged, so that the resource the action needs is the source, then the
// action. The module keeps the roles with the resources on such a
// re-submission. Each returns the program's exit status.

#include <nlohmann/json.hpp>

#include <string>

class Rpc_Client;
struct Ctl_Options;

// def with source and target exchanged, the options named for a side
// (source_..., target_...) renamed with it.
nlohmann::json exchanged_definition(nlohmann::json def);

// switch in either direction: when the source is the standby and the
// target the primary (after a switch), exchanged first.
int switch_either_way(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

// Activates the standby (the primary is lost): exchanged first when the
// standby is the target.
int failover(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

// Only the exchange: the primary becomes the source (when it is the
// target), so that sync and switch go from it.
int exchange(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

#endif
