#include "standby/standby_status.h"

#include "standby/standby.h"
#include "standby/standby_def.h"
#include "standby/standby_health.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

const char* schedule_word(Standby_Def::Schedule::Type t)
{
  switch (t)
    {
    case Standby_Def::Schedule::TYPE_HOURLY: return "hourly";
    case Standby_Def::Schedule::TYPE_CONTINUOUS: return "continuous";
    default: return "on_demand";
    }
}

std::string time_of_day(unsigned seconds)
{
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", (seconds / 3600) % 100, (seconds / 60) % 60, seconds % 60);
  return buf;
}

nlohmann::json outcome_or_null(const Standby_Outcome& o)
{
  return o.empty() ? nlohmann::json() : o.to_json();
}

nlohmann::json resource(const Standby_Def::Resource* r, nlohmann::json& from_info)
{
  nlohmann::json j = {{"id", r != nullptr ? r->id : std::string()},
                      {"role", from_info.is_object() ? from_info.value("role", std::string("None")) : "None"},
                      {"host_id", r != nullptr ? r->host_id : std::string()}};
  return j;
}

// Members of info() that the base writes; the rest is the concrete type's.
const char* const BASE_MEMBERS[] = {"source", "target", "state", "enabled", "progress", "last_run_time",
                                    "next_run_time"};
// The generic members a plug-in fills (standby/standby_health.h): shown
// beside the base's, not under "plugin".
const char* const LAG_MEMBERS[] = {"lag_seconds", "lag_bytes", "lag_transactions"};

}  // namespace

nlohmann::json standby_status_object(Standby& standby)
{
  nlohmann::json info = standby.info();
  Standby_Def_var d = standby.def();

  nlohmann::json j = nlohmann::json::object();
  j["id"] = standby.def_id();
  j["name"] = d ? d->name() : std::string();
  j["agent"] = d ? d->agent() : std::string();
  const bool enabled = d && d->enabled();
  j["enabled"] = enabled;
  if (d)
    {
      const Standby_Def::Schedule& s = d->schedule();
      j["schedule"] = {{"type", schedule_word(s.type)},
                       {"interval", s.interval},
                       {"window", {{"start", time_of_day(s.start)}, {"end", time_of_day(s.end)}}}};
    }
  else
    j["schedule"] = nullptr;
  j["state"] = info.value("state", Standby::state_text(standby.state()));
  j["source"] = resource(d ? &d->source() : nullptr, info["source"]);
  j["target"] = resource(d ? &d->target() : nullptr, info["target"]);
  auto progress = info.find("progress");
  if (progress != info.end())
    j["progress"] = *progress;
  j["queued"] = standby.queued();
  // The action under way, and the history seq its outcome will have: a
  // client that follows it waits for that outcome and no other.
  Standby::Action_Type running = Standby::TYPE_NONE;
  unsigned long long seq = 0;
  if (standby.pending_action(running, seq) && standby.busy())
    j["running"] = {{"type", standby_action_word(running)}, {"seq", seq}};
  j["last_action"] = outcome_or_null(standby.last_action());
  j["last_sync"] = outcome_or_null(standby.last_sync());
  const time_t next = standby.next_run_time();
  const std::string next_text = enabled ? utc_time_text(next) : std::string();
  j["next_run"] = next_text.empty() ? nlohmann::json() : nlohmann::json(next_text);

  const std::string health = standby_health(info);
  j["health"] = health.empty() ? nlohmann::json() : nlohmann::json(health);
  for (const char* name : LAG_MEMBERS)
    {
      j[name] = standby_lag(info, name);
      info.erase(name);
    }
  info.erase("health");

  for (const char* name : BASE_MEMBERS)
    info.erase(name);
  j["plugin"] = std::move(info);
  return j;
}
