/*
 * Asks the daemon for the status of one standby, or of all when no id is given, and turns the
 * health members into a report and an exit status. One pass over the reply fills both the JSON
 * list and the table rows of unhealthy standbys, and the list being empty decides the verdict. A
 * failed call, or a reply that is no array, ends the check before anything is judged.
 */
#include "tools/ctl_check.h"

#include "tools/ctl_failure.h"
#include "tools/ctl_fetch.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/rpc_client.h"
#include "tools/status_view.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <vector>

int check_health(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const std::string label = id.empty() ? std::string("check") : "check " + id;
  Rpc_Outcome out = client.call("standby.status", id.empty() ? nlohmann::json() : nlohmann::json{{"ids", {id}}});
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, call_failure(o, out, label));
  if (!out.result.is_array())
    return fail(o, CTL_REFUSED, label + ": unexpected result " + out.result.dump());
  // An empty array is an error only when an id was asked for. Without one it means that nothing is
  // registered, which ends as "0 standbys healthy" and CTL_DONE.
  if (!id.empty() && out.result.empty())
    return fail(o, CTL_REFUSED, label + ": no standby " + id);

  nlohmann::json unhealthy = nlohmann::json::array();
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "HEALTH", "STATE", "LAG"}};
  size_t checked = 0;
  for (const nlohmann::json& s : out.result)
    {
      if (!s.is_object())
        continue;
      ++checked;
      const nlohmann::json health = s.value("health", nlohmann::json());
      // Only the exact string "ok" passes. A missing, null or non-string health falls through and
      // is listed as "unknown", so silence never counts as well.
      if (health.is_string() && health.get<std::string>() == "ok")
        continue;
      const std::string word = health.is_string() ? health.get<std::string>() : std::string("unknown");
      unhealthy.push_back({{"id", s.value("id", nlohmann::json())}, {"name", s.value("name", nlohmann::json())},
                           {"health", word}, {"state", s.value("state", nlohmann::json())}});
      rows.push_back({cell(s.value("id", nlohmann::json())), cell(s.value("name", nlohmann::json())), word,
                      cell(s.value("state", nlohmann::json())), lag_text(s)});
    }
  const bool healthy = unhealthy.empty();
  if (o.json)
    print_json({{"healthy", healthy}, {"checked", checked}, {"unhealthy", unhealthy}});
  else if (healthy)
    std::cout << (checked == 1 ? std::string("1 standby") : std::to_string(checked) + " standbys") << " healthy\n";
  else
    {
      // With three standbys of which one is "ok", one reports another word and one has no health,
      // this prints "2 of 3 standbys unhealthy".
      std::cout << unhealthy.size() << " of " << checked << " standbys unhealthy\n";
      print_table(rows);
    }
  return healthy ? CTL_DONE : CTL_REFUSED;
}
