/*
 * Turns a standby pair round, where needed, before acting on it. Each command reads both sides'
 * roles with roles_of, decides from them whether the pair has to be turned, and if so lets
 * exchange_definition submit the swapped definition; switch and failover then call control for the
 * action itself. The helpers report their own failures and store the exit status, so a caller that
 * gets false only passes it on. The exchange is submitted before the action is called, and nothing
 * here turns the pair back if that action then fails.
 */
#include "tools/ctl_exchange.h"

#include "tools/ctl_commands.h"
#include "tools/ctl_failure.h"
#include "tools/ctl_fetch.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/rpc_client.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace {

// The roles as they stood before any exchange; a side that shows no role holds "None", never an
// empty string.
struct Pair_Roles {
  std::string source;
  std::string target;
};

// The roles the daemon shows for id, or false after reporting why (with
// the exit status in *status).
bool roles_of(Rpc_Client& client, const Ctl_Options& o, const std::string& label, const std::string& id,
              Pair_Roles& roles, int& status)
{
  nlohmann::json st;
  Ctl_Failure failure;
  if (!fetch_overview(client, o, id, st, failure))
    {
      status = fail(o, failure);
      return false;
    }
  // An unregistered id is not a failed call: the fetch succeeds and gives null, which is caught
  // here.
  if (!st.is_object())
    {
      status = fail(o, CTL_REFUSED, label + " refused: no standby " + id);
      return false;
    }
  auto role = [&](const char* side) {
    // The default covers a missing side, the is_object test a side that is present but null or of
    // another type. Both end as "None".
    const nlohmann::json r = st.value(side, nlohmann::json::object());
    return r.is_object() ? r.value("role", std::string("None")) : std::string("None");
  };
  roles.source = role("source");
  roles.target = role("target");
  return true;
}

// Re-submits id's definition with source and target exchanged; false after
// reporting why.
bool exchange_definition(Rpc_Client& client, const Ctl_Options& o, const std::string& label, const std::string& id,
                         const Pair_Roles& before, int& status)
{
  Rpc_Outcome got = client.call("standby.definition", id);
  if (got.kind != Rpc_Outcome::KIND_RESULT)
    {
      status = fail(o, call_failure(o, got, label + ": reading the definition"));
      return false;
    }
  nlohmann::json def = got.result;
  // Both sides must exist before the swap: operator[] would add a missing one as null, and a
  // half-empty definition would be submitted.
  if (!def.is_object() || !def.contains("source") || !def.contains("target"))
    {
      status = fail(o, CTL_REFUSED, label + ": unexpected definition " + got.result.dump());
      return false;
    }
  def = exchanged_definition(std::move(def));
  Rpc_Outcome put = client.call("standby.submit", def);
  if (put.kind != Rpc_Outcome::KIND_RESULT)
    {
      Ctl_Failure f = call_failure(o, put, label + ": exchanging source and target");
      status = fail(o, f);
      return false;
    }
  // The module kept the roles with the resources: the new source has the
  // old target's role.
  const std::string source_id = def["source"].is_object() ? def["source"].value("id", std::string()) : std::string();
  // def is already exchanged here, while before still has the old roles. With Standby as source
  // and Primary as target, the note names the old target's id followed by "(Primary)".
  const std::string note = label + ": source and target exchanged; the source is now " + source_id + " (" +
                           before.target + ")";
  // Under --json standard output holds one object: notes go to the error
  // output, as progress lines do.
  (o.json ? std::cerr : std::cout) << note << '\n' << std::flush;
  return true;
}

}  // namespace

nlohmann::json exchanged_definition(nlohmann::json def)
{
  // Expects an object with both sides, which exchange_definition has checked.
  std::swap(def["source"], def["target"]);
  // Options named for a side (source_..., target_...) describe that side's
  // resource, so they go with it.
  auto opts = def.find("options");
  if (opts != def.end() && opts->is_object())
    {
      // Built as a new object, since renaming in place could overwrite an option not yet visited.
      // {"source_x": 1, "target_x": 2, "y": 3} becomes {"target_x": 1, "source_x": 2, "y": 3}.
      // Both prefixes are 7 characters long, hence substr(7).
      nlohmann::json turned = nlohmann::json::object();
      for (auto it = opts->begin(); it != opts->end(); ++it)
        {
          const std::string& key = it.key();
          if (key.compare(0, 7, "source_") == 0)
            turned["target_" + key.substr(7)] = it.value();
          else if (key.compare(0, 7, "target_") == 0)
            turned["source_" + key.substr(7)] = it.value();
          else
            turned[key] = it.value();
        }
      *opts = std::move(turned);
    }
  return def;
}

// Exchanges only when the target alone is the primary. Any other pair of roles, even one without a
// primary, goes to standby.switch as it is, and the daemon's answer decides.
int switch_either_way(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const std::string label = "switch " + id;
  Pair_Roles roles;
  int status = CTL_REFUSED;
  if (!roles_of(client, o, label, id, roles, status))
    return status;
  // After a switch the primary is the target: switching back is the same
  // switch seen from the other end.
  if (roles.source != "Primary" && roles.target == "Primary" &&
      !exchange_definition(client, o, label, id, roles, status))
    return status;
  return control(client, o, "switch", "standby.switch", id);
}

int failover(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const std::string label = "failover " + id;
  Pair_Roles roles;
  int status = CTL_REFUSED;
  if (!roles_of(client, o, label, id, roles, status))
    return status;
  // A source that is a standby is activated directly, whatever the target's role. With source
  // Primary and target Standby the pair is exchanged first, so that the activation finds the
  // standby as its source.
  if (roles.source != "Standby")
    {
      if (roles.target != "Standby")
        return fail(o, CTL_REFUSED, label + " refused: neither resource is a standby (source " + roles.source +
                                      ", target " + roles.target + ")");
      if (!exchange_definition(client, o, label, id, roles, status))
        return status;
    }
  return control(client, o, "failover", "standby.activate", id);
}

int exchange(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const std::string label = "exchange " + id;
  Pair_Roles roles;
  int status = CTL_REFUSED;
  if (!roles_of(client, o, label, id, roles, status))
    return status;
  // Makes the command repeatable: a second run finds the primary in place, submits nothing and
  // still exits with CTL_DONE.
  if (roles.source == "Primary")
    {
      if (o.json)
        print_json({{"id", id}, {"command", "exchange"}, {"exchanged", false}});
      else
        std::cout << label << ": the source is the primary already; nothing exchanged\n";
      return CTL_DONE;
    }
  if (roles.target != "Primary")
    return fail(o, CTL_REFUSED, label + " refused: neither resource is the primary (source " + roles.source +
                                  ", target " + roles.target + ")");
  if (!exchange_definition(client, o, label, id, roles, status))
    return status;
  // Without --json, exchange_definition has already printed its note to standard output, so only
  // the JSON object is left to write.
  if (o.json)
    print_json({{"id", id}, {"command", "exchange"}, {"exchanged", true}});
  return CTL_DONE;
}
