#include "tools/ctl_two_hosts.h"

#include "tools/ctl_commands.h"
#include "tools/ctl_confirm.h"
#include "tools/ctl_exchange.h"
#include "tools/ctl_failure.h"
#include "tools/ctl_fetch.h"
#include "tools/ctl_follow.h"
#include "tools/ctl_hosts.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/ctl_pair_view.h"
#include "tools/rpc_client.h"
#include "tools/status_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

namespace {

const std::map<std::string, std::string> METHODS = {
  {"create", "standby.create"},     {"sync", "standby.sync"},       {"switch", "standby.switch"},
  {"activate", "standby.activate"}, {"open-readonly", "standby.open_readonly"}, {"cancel", "standby.cancel"},
  {"enable", "standby.enable"},     {"disable", "standby.disable"}, {"remove", "standby.remove"},
  {"failover", "standby.activate"}};

std::ostream& notes(const Ctl_Options& o)
{
  // Under --json standard output holds the answers only.
  return o.json ? std::cerr : std::cout;
}

std::string resource_host(const nlohmann::json& def, const char* side)
{
  auto r = def.find(side);
  if (r == def.end() || !r->is_object())
    return std::string();
  auto h = r->find("host_id");
  return h != r->end() && h->is_string() ? h->get<std::string>() : std::string();
}

// The pair as the hosts see it now: its two hosts and each resource's role,
// from the view with the newest epoch (a host cut off during an activation
// still shows the roles it had).
struct Pair {
  std::string source_host;
  std::string target_host;
  std::string source_id;
  std::string target_id;
  std::string source_role = "None";
  std::string target_role = "None";
  std::string running_host;   // a host whose view shows an action running
  std::string doubt_host;     // a host whose view holds a switch in doubt
  std::string seen_from;      // the host whose view this is
  std::vector<std::string> unanswered;   // "host-b: why"
};

// Whether a host's view holds a switch whose answer was lost: that host
// asks the other what became of it before its next action runs.
bool in_doubt(const nlohmann::json& st)
{
  const nlohmann::json plugin = st.value("plugin", nlohmann::json::object());
  if (plugin.is_object() && plugin.contains("pgsql") && plugin["pgsql"].is_object() &&
      plugin["pgsql"].contains("pair") && plugin["pgsql"]["pair"].is_object() &&
      plugin["pgsql"]["pair"].value("switch_in_doubt", nlohmann::json()).is_string())
    return true;
  const nlohmann::json last = st.value("last_action", nlohmann::json());
  return last.is_object() && last.value("reason", std::string()).compare(0, 15, "switch in doubt") == 0;
}

// false after reporting why (status holds the exit status).
bool find_pair(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& label, const std::string& id, Pair& pair,
               int& status)
{
  bool found = false;
  unsigned long long best = 0;
  for (const Ctl_Host& h : hosts.hosts())
    {
      std::string error;
      Rpc_Client* client = hosts.client(h.host_id, error);
      nlohmann::json st;
      Ctl_Failure failure;
      if (client == nullptr || !fetch_overview(*client, o, id, st, failure))
        {
          pair.unanswered.push_back(h.host_id + ": " + (client == nullptr ? error : failure.message));
          continue;
        }
      if (!st.is_object())
        continue;
      if (action_running(st) || st.value("running", nlohmann::json()).is_object())
        pair.running_host = h.host_id;
      if (in_doubt(st))
        pair.doubt_host = h.host_id;
      const unsigned long long epoch = view_epoch(st);
      if (found && epoch <= best)
        continue;
      found = true;
      best = epoch;
      auto side = [&](const char* name, std::string& host, std::string& rid, std::string& role) {
        const nlohmann::json r = st.value(name, nlohmann::json::object());
        if (!r.is_object())
          return;
        host = r.value("host_id", std::string());
        rid = r.value("id", std::string());
        role = r.value("role", std::string("None"));
      };
      side("source", pair.source_host, pair.source_id, pair.source_role);
      side("target", pair.target_host, pair.target_id, pair.target_role);
      pair.seen_from = h.host_id;
    }
  if (!found)
    {
      std::string why = label + " refused: no host knows standby " + id;
      for (const std::string& u : pair.unanswered)
        why += "; " + u;
      status = fail(o, pair.unanswered.empty() ? CTL_REFUSED : CTL_CONNECTION, why);
      return false;
    }
  return true;
}

std::string host_of_role(const Pair& p, const std::string& role)
{
  if (p.source_role == role)
    return p.source_host;
  if (p.target_role == role)
    return p.target_host;
  return std::string();
}

// The host that runs command on the pair, and why, in words.
std::string runner(const Pair& p, const std::string& command, std::string& why)
{
  std::string h;
  if (command == "create")
    {
      why = "the source's host";
      return p.source_host;
    }
  if (command == "cancel" && !p.running_host.empty())
    {
      why = "the host running its action";
      return p.running_host;
    }
  // Until the host in doubt has asked the other, the roles the views show
  // are not settled: that host takes the next action and asks first.
  if (!p.doubt_host.empty() && command != "cancel" && command != "enable" && command != "disable")
    {
      why = "its switch is in doubt there: it asks the other host first";
      return p.doubt_host;
    }
  if (command == "activate" || command == "open-readonly" || command == "failover")
    {
      h = host_of_role(p, "Standby");
      why = "the host of its Standby";
    }
  else
    {
      h = host_of_role(p, "Primary");
      why = "the host of its Primary";
    }
  if (h.empty())
    {
      // No resource in the role the action needs: the source's host says
      // why it refuses.
      why = "the source's host (no resource is " + std::string(command == "activate" || command == "open-readonly" ||
                                                                       command == "failover"
                                                                     ? "Standby"
                                                                     : "Primary") +
            " now)";
      return p.source_host;
    }
  return h;
}

// Options for a call meant for host alone.
Ctl_Options meant_for(const Ctl_Options& o, const std::string& host)
{
  Ctl_Options routed = o;
  routed.hosts = {host};
  return routed;
}

// The action on host; its exit status.
int act_on(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& command, const std::string& host,
           const std::string& why, const std::string& id)
{
  std::string error;
  Rpc_Client* client = hosts.client(host, error);
  if (client == nullptr)
    return fail(o, CTL_USAGE, command + " " + id + ": " + error);
  notes(o) << command << " " << id << ": on " << host << " (" << why << ")\n" << std::flush;
  const Ctl_Options routed = meant_for(o, host);
  if (command == "remove" || command == "switch" || command == "activate" || command == "failover")
    {
      const int answer = confirm_command(*client, routed, command, id);
      if (answer != CTL_GO_ON)
        return answer;
    }
  return control(*client, routed, command, METHODS.at(command), id);
}

// The same definition to each host; the first refusal stops it (and says
// which hosts hold it already). answer: print the id (or the JSON answer)
// once all took it; an exchange before an action prints none of its own.
int submit_to(Ctl_Hosts& hosts, const Ctl_Options& o, const nlohmann::json& def,
              const std::vector<std::pair<std::string, std::string>>& order, bool dry_run, const std::string& label,
              bool answer = true)
{
  std::vector<std::string> saved;
  const std::string id = def.value("id", std::string());
  for (const auto& [host, role] : order)
    {
      std::string error;
      Rpc_Client* client = hosts.client(host, error);
      if (client == nullptr)
        return fail(o, CTL_USAGE, label + ": " + error);
      Rpc_Outcome out = client->call(dry_run ? "standby.validate" : "standby.submit", def);
      if (out.kind != Rpc_Outcome::KIND_RESULT)
        {
          Ctl_Failure f = call_failure(o, out, label + " on " + host + " (" + role + ")");
          // A connection failure names only the URL.
          if (f.message.compare(0, label.size(), label) != 0)
            f.message = label + " on " + host + " (" + role + "): " + f.message;
          if (!saved.empty())
            f.message += "; already saved on " + saved.front() + " (submit again once " + host + " takes it)";
          return fail(o, f);
        }
      saved.push_back(host);
      // Standard output holds the id alone, for scripts.
      std::cerr << label << ": " << (dry_run ? "valid on " : "saved on ") << host << " (" << role << ")\n"
                << std::flush;
    }
  if (!answer)
    return CTL_DONE;
  if (o.json)
    print_json({{"id", id}, {"hosts", saved}, {dry_run ? "valid" : "saved", true}});
  else if (!dry_run)
    std::cout << id << '\n';
  return CTL_DONE;
}

// The order a definition goes to its hosts: the target's first, whose
// create does nothing, so that the source's create finds it there.
std::vector<std::pair<std::string, std::string>> submit_order(const nlohmann::json& def)
{
  const std::string source = resource_host(def, "source");
  const std::string target = resource_host(def, "target");
  if (target.empty() || target == source)
    return {{source, "the pair's host"}};
  return {{target, "the target's host"}, {source, "the source's host"}};
}

int submit_command(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& file, bool dry_run)
{
  nlohmann::json def;
  std::string error;
  if (!read_definition(file, def, error))
    return fail(o, CTL_USAGE, error);
  const auto order = submit_order(def);
  for (const auto& [host, role] : order)
    if (host.empty() || !hosts.knows(host))
      return fail(o, CTL_USAGE, "submit: " + (host.empty() ? std::string("the definition names no host_id")
                                                           : role + " " + host + " is not in the hosts file "
                                                                                 "(--hosts-file, --host-url)"));
  return submit_to(hosts, o, def, order, dry_run, dry_run ? "validate" : "submit");
}

// The definition re-submitted to both hosts with source and target
// exchanged: both must take it (the hosts compare digests), or nothing is
// sent. false after reporting why.
bool exchange_on_both(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& label, const std::string& id,
                      const Pair& pair, int& status)
{
  if (!pair.unanswered.empty())
    {
      status = fail(o, CTL_CONNECTION,
                    label + " refused: exchanging source and target must reach both hosts (they compare the "
                            "definition), and " + pair.unanswered.front() + "; nothing was changed");
      return false;
    }
  std::string error;
  Rpc_Client* client = hosts.client(pair.seen_from, error);
  Rpc_Outcome got = client != nullptr ? client->call("standby.definition", id) : Rpc_Outcome();
  if (client == nullptr || got.kind != Rpc_Outcome::KIND_RESULT || !got.result.is_object())
    {
      status = fail(o, client == nullptr ? Ctl_Failure::of(CTL_USAGE, label + ": " + error)
                                         : call_failure(o, got, label + ": reading the definition"));
      return false;
    }
  const nlohmann::json def = exchanged_definition(got.result);
  status = submit_to(hosts, o, def, submit_order(def), false, label + ": exchanging source and target", false);
  if (status != CTL_DONE)
    return false;
  notes(o) << label << ": source and target exchanged on both hosts; the source is now " << pair.target_id << " ("
           << pair.target_role << ")\n"
           << std::flush;
  return true;
}

int action_command(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& command, const std::string& id)
{
  const std::string label = command + " " + id;
  Pair pair;
  int status = CTL_REFUSED;
  if (!find_pair(hosts, o, label, id, pair, status))
    return status;
  if (command == "enable" || command == "disable")
    {
      int worst = CTL_DONE;
      for (const std::string& h : {pair.source_host, pair.target_host})
        {
          const int s = act_on(hosts, o, command, h, "each host runs it for its side", id);
          worst = std::max(worst, s);
          if (pair.source_host == pair.target_host)
            break;
        }
      return worst;
    }
  if (command == "exchange")
    {
      if (pair.source_role == "Primary")
        {
          notes(o) << label << ": the source is the primary already; nothing exchanged\n";
          return CTL_DONE;
        }
      return exchange_on_both(hosts, o, label, id, pair, status) ? CTL_DONE : status;
    }
  // After a switch the primary is the target: switching back, and a
  // failover whose standby is the target, turn the pair round first.
  const bool turn = (command == "switch" && pair.source_role != "Primary" && pair.target_role == "Primary") ||
                    (command == "failover" && pair.source_role != "Standby" && pair.target_role == "Standby");
  if (turn)
    {
      if (!exchange_on_both(hosts, o, label, id, pair, status))
        return status;
      std::swap(pair.source_host, pair.target_host);
      std::swap(pair.source_id, pair.target_id);
      std::swap(pair.source_role, pair.target_role);
    }
  std::string why;
  const std::string host = runner(pair, command, why);
  if (command != "remove")
    return act_on(hosts, o, command == "failover" ? "activate" : command, host, why, id);
  // Each host removes its own side; the driving host first, which asks the
  // other to remove its copy.
  int first = act_on(hosts, o, command, host, why + ", first", id);
  const std::string other = host == pair.source_host ? pair.target_host : pair.source_host;
  if (other == host || first != CTL_DONE)
    return first;
  return act_on(hosts, o, command, other, "the other host, for its own side", id);
}

int wait_command(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& id)
{
  Pair pair;
  int status = CTL_REFUSED;
  if (!find_pair(hosts, o, "wait " + id, id, pair, status))
    return status;
  std::string why = "the host running its action";
  std::string host = pair.running_host;
  if (host.empty())
    host = runner(pair, "sync", why);
  std::string error;
  Rpc_Client* client = hosts.client(host, error);
  if (client == nullptr)
    return fail(o, CTL_USAGE, "wait " + id + ": " + error);
  notes(o) << "wait " << id << ": on " << host << " (" << why << ")\n" << std::flush;
  return follow(*client, o, "wait", id);
}

}  // namespace

int two_host_command(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& command)
{
  const std::string arg = o.words.size() > 1 ? o.words[1] : std::string();
  if (command == "submit" || command == "validate")
    return submit_command(hosts, o, arg, o.dry_run || command == "validate");
  if (command == "status" && !o.watch)
    return show_pair_status(hosts, o, arg);
  if (command == "list" && !o.watch)
    return list_across_hosts(hosts, o);
  if (command == "wait")
    return wait_command(hosts, o, arg);
  if (METHODS.count(command) != 0 || command == "exchange")
    return action_command(hosts, o, command, arg);
  return usage_error(o, command + (o.watch ? " --watch" : "") +
                          " goes to one daemon: give --url (without --hosts-file or --host-url)");
}
