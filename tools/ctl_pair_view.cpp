/*
 * Shows standbys as each host of a pair sees them, side by side. show_pair_status collects one
 * Host_View per host through views_of and prints them for a single standby, while
 * list_across_hosts asks each host for its whole list and makes a row per host and standby. Both
 * carry on past a host that fails, put the reason in its place and end with CTL_CONNECTION. The
 * text functions read the status through member_or_null, so absent members need no tests of their
 * own.
 */
#include "tools/ctl_pair_view.h"

#include "tools/ctl_failure.h"
#include "tools/ctl_fetch.h"
#include "tools/ctl_full_status.h"
#include "tools/ctl_hosts.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/rpc_client.h"
#include "tools/status_view.h"

#include <cstdio>
#include <iostream>

namespace {

// Returns a reference into j or to one shared null, never a copy, so j must outlive the result. A
// null is no object, so calls can be nested: if "plugin" is absent, the lookup of "pgsql" in it
// gives null again.
const nlohmann::json& member_or_null(const nlohmann::json& j, const char* name)
{
  static const nlohmann::json null_value;
  if (!j.is_object())
    return null_value;
  auto it = j.find(name);
  return it == j.end() ? null_value : *it;
}

// The PostgreSQL plug-in's replication members, wherever the status holds
// them ("plugin"."pgsql", or "pgsql" in an older shape).
const nlohmann::json& replication_of(const nlohmann::json& status)
{
  const nlohmann::json& under_plugin = member_or_null(member_or_null(status, "plugin"), "pgsql");
  return under_plugin.is_object() ? under_plugin : member_or_null(status, "pgsql");
}

// 500 gives "500 B", 1536 gives "1.5 KiB" and 1572864 gives "1.5 MiB". MiB is the largest unit, so
// 1 GiB reads "1024.0 MiB".
std::string bytes_phrase(double v)
{
  char buf[48];
  if (v < 1024)
    std::snprintf(buf, sizeof buf, "%.0f B", v);
  else if (v < 1024.0 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB", v / 1024);
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", v / (1024.0 * 1024));
  return buf;
}

// Gives for example "a@h1 primary, b@h2 standby". A missing part shows as "-", since cell turns
// null into that.
std::string roles_text(const nlohmann::json& s)
{
  auto side = [&](const char* name) {
    const nlohmann::json& r = member_or_null(s, name);
    return cell(member_or_null(r, "id")) + "@" + cell(member_or_null(r, "host_id")) + " " +
           cell(member_or_null(r, "role"));
  };
  return side("source") + ", " + side("target");
}

// Each host's view of id, in the hosts' order.
std::vector<Host_View> views_of(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& id)
{
  std::vector<Host_View> views;
  for (const Ctl_Host& h : hosts.hosts())
    {
      Host_View v;
      v.host_id = h.host_id;
      v.url = h.url;
      std::string error;
      // Three outcomes follow: no client, a failed read, or an answer. answered says only that the
      // host replied; its status is null when the standby isn't registered there, so callers must
      // test is_object() as well.
      Rpc_Client* client = hosts.client(h.host_id, error);
      Ctl_Failure failure;
      if (client == nullptr)
        v.reason = error;
      else if (!fetch_full_status(*client, o, id, v.status, failure))
        v.reason = failure.message;
      else
        v.answered = true;
      views.push_back(std::move(v));
    }
  return views;
}

}  // namespace

unsigned long long view_epoch(const nlohmann::json& status)
{
  // This host's epoch of the standby, beside its view of the other host.
  const nlohmann::json& top = member_or_null(status, "epoch");
  // The standby's own epoch comes first and the one under "peer" is the fallback:
  // {"epoch":3,"peer":{"epoch":2}} gives 3, and without the outer member 2. Anything that is no
  // integer gives 0, so 0 can also mean that no epoch is known.
  const nlohmann::json& e = top.is_null() ? member_or_null(member_or_null(status, "peer"), "epoch") : top;
  return e.is_number_unsigned() || e.is_number_integer() ? e.get<unsigned long long>() : 0;
}

std::string peer_text(const nlohmann::json& status)
{
  const nlohmann::json& peer = member_or_null(status, "peer");
  if (!peer.is_object())
    return "-";
  const nlohmann::json& reachable = member_or_null(peer, "reachable");
  // reachable has three states: true, false, and absent or null, which means that the peer has not
  // been asked yet and must not read as a failure. A full text looks like "h2 UNREACHABLE since
  // ...".
  std::string text = cell(member_or_null(peer, "host_id")) + " " +
                     (reachable.is_boolean() ? (reachable.get<bool>() ? "reachable" : "UNREACHABLE") : "not asked yet");
  const nlohmann::json& since = member_or_null(peer, "since");
  if (!since.is_null())
    text += " since " + cell(since);
  return text;
}

// Joins the parts that are present with ", ". A lag of 1536 bytes, a reply age of 200 and a
// receiver "streaming" give "1.5 KiB behind, last reply 200 ms ago, receiver streaming"; with none
// of them the result is "-".
std::string replication_text(const nlohmann::json& status)
{
  const nlohmann::json& r = replication_of(status);
  std::string text;
  const nlohmann::json& lag = member_or_null(r, "replay_lag_bytes");
  // A negative lag is shown as 0 B behind.
  if (lag.is_number())
    text = bytes_phrase(std::max(0.0, lag.get<double>())) + " behind";
  const nlohmann::json& age = member_or_null(r, "reply_age_ms");
  if (age.is_number())
    text += (text.empty() ? "" : ", ") + std::string("last reply ") + cell(age) + " ms ago";
  else if (r.is_object() && r.contains("reply_age_ms"))
    text += (text.empty() ? "" : ", ") + std::string("no reply from the standby");
  const nlohmann::json& streaming = member_or_null(r, "streaming");
  if (streaming.is_string())
    text += (text.empty() ? "" : ", ") + std::string("receiver ") + streaming.get<std::string>();
  return text.empty() ? "-" : text;
}

int show_pair_status(Ctl_Hosts& hosts, const Ctl_Options& o, const std::string& id)
{
  std::vector<Host_View> views = views_of(hosts, o, id);
  bool known = false;
  bool all_answered = true;
  for (const Host_View& v : views)
    {
      // known needs one host that answered with an object; all_answered needs every host. The exit
      // status rests on these two alone, whichever way the views are printed.
      known = known || (v.answered && v.status.is_object());
      all_answered = all_answered && v.answered;
    }
  if (o.json)
    {
      nlohmann::json out = {{"id", id}, {"hosts", nlohmann::json::array()}};
      for (const Host_View& v : views)
        {
          nlohmann::json h = {{"host_id", v.host_id}, {"url", v.url}, {"reachable", v.answered}};
          if (v.answered)
            h["status"] = v.status;
          else
            h["reason"] = v.reason;
          out["hosts"].push_back(std::move(h));
        }
      print_json(out);
    }
  else
    for (const Host_View& v : views)
      {
        std::cout << "== " << v.host_id << " (" << v.url << ")\n";
        if (!v.answered)
          std::cout << "  unreachable: " << v.reason << "\n";
        else if (!v.status.is_object())
          std::cout << "  no standby " << id << " on this host\n";
        else
          {
            // The merged object holds the members of both reads, so it serves for both status
            // arguments.
            std::cout << status_table(id, v.status, v.status);
            std::cout << "  epoch        " << view_epoch(v.status) << "\n"
                      << "  peer         " << peer_text(v.status) << "\n"
                      << "  replication  " << replication_text(v.status) << "\n";
            // A switch whose answer was lost: nothing runs until the other
            // host has said what became of it.
            const nlohmann::json& doubt =
              member_or_null(member_or_null(replication_of(v.status), "pair"), "switch_in_doubt");
            if (doubt.is_string())
              std::cout << "  in doubt     the switch (operation " << doubt.get<std::string>()
                        << "): the other host must say whether it promoted\n";
          }
      }
  // Flushed before fail() reports, so that the views come out ahead of the failure message.
  std::cout << std::flush;
  // "No such standby" is certain only when every host answered. If one was silent it might know
  // the id, so that case is a connection failure and not a refusal.
  if (!known)
    return all_answered ? fail(o, CTL_REFUSED, "no standby " + id + " on any host")
                        : fail(o, CTL_CONNECTION, "no host that answered knows standby " + id);
  // A host that did not answer is a failure to see the whole pair.
  return all_answered ? CTL_DONE : CTL_CONNECTION;
}

// Fills the JSON object and the table rows in the same pass and prints one of them at the end, so
// a change to what is shown has to be made in both.
int list_across_hosts(Ctl_Hosts& hosts, const Ctl_Options& o)
{
  nlohmann::json out = {{"hosts", nlohmann::json::array()}};
  std::vector<std::vector<std::string>> rows = {
    {"HOST", "ID", "NAME", "STATE", "HEALTH", "ROLES", "EPOCH", "PEER", "REPLICATION"}};
  bool all_answered = true;
  for (const Ctl_Host& h : hosts.hosts())
    {
      std::string error;
      Rpc_Client* client = hosts.client(h.host_id, error);
      Rpc_Outcome got;
      if (client != nullptr)
        {
          // Called without parameters, this returns the standbys of that host as an array, so one
          // call per host is enough.
          got = client->call("standby.status", nullptr);
          if (got.kind != Rpc_Outcome::KIND_RESULT || !got.result.is_array())
            error = call_failure(o, got, "list").message;
        }
      nlohmann::json entry = {{"host_id", h.host_id}, {"url", h.url}};
      // client is tested first because got is only a default value when no call was made. An
      // answer that is no array counts as unreachable too, with the reason set above.
      if (client == nullptr || got.kind != Rpc_Outcome::KIND_RESULT || !got.result.is_array())
        {
          all_answered = false;
          entry["reachable"] = false;
          entry["reason"] = error;
          // Fills all nine columns of the header row, with the reason standing under STATE.
          rows.push_back({h.host_id, "-", "-", "unreachable: " + error, "-", "-", "-", "-", "-"});
          out["hosts"].push_back(std::move(entry));
          continue;
        }
      entry["reachable"] = true;
      entry["standbys"] = got.result;
      for (const nlohmann::json& s : got.result)
        {
          // The table skips an element that is no object, while the JSON output has the host's
          // array as it came.
          if (!s.is_object())
            continue;
          std::string state = cell(member_or_null(s, "state"));
          // A state with progress reads like "syncing 40%". s is const, so [] may only be used
          // once contains() has shown that the member exists.
          if (s.contains("progress"))
            state += " " + cell(s["progress"]) + "%";
          rows.push_back({h.host_id, cell(member_or_null(s, "id")), cell(member_or_null(s, "name")), state,
                          health_text(s), roles_text(s), std::to_string(view_epoch(s)), peer_text(s),
                          replication_text(s)});
        }
      out["hosts"].push_back(std::move(entry));
    }
  if (o.json)
    print_json(out);
  else
    print_table(rows);
  // One silent host is enough for CTL_CONNECTION, even though the other hosts' rows were printed.
  return all_answered ? CTL_DONE : CTL_CONNECTION;
}
