// The generic health members of the status, from the plug-in's own figures.
#include "plugins/pgsql/pgsql_health_status.h"

#include <string>

namespace {

// A member that is missing, null or not a number gives none, so each caller decides what absence
// means.
double number(const nlohmann::json& pg, const char* name, double none)
{
  auto v = pg.find(name);
  return v != pg.end() && v->is_number() ? v->get<double>() : none;
}

// The first match wins: with old_primary set, a measure_error is not even looked at.
std::string health_of(const nlohmann::json& pg)
{
  auto text = [&](const char* name) {
    auto v = pg.find(name);
    return v != pg.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (!text("old_primary").empty())
    return "fenced";
  const std::string error = text("measure_error");
  if (error.find("cannot connect to the primary") != std::string::npos)
    return "primary unreachable";
  if (error.find("cannot connect to the standby") != std::string::npos)
    return "standby unreachable";
  if (!error.empty())
    return "error";
  if (text("streaming") != "streaming")
    return "not streaming";
  // Missing figures count as 0, no lag. Both limits are exclusive: 60 seconds is still ok, 60.5 is
  // lagging.
  if (number(pg, "replay_lag_seconds", 0) > pgsql_health_limits::LAG_SECONDS ||
      number(pg, "replay_lag_bytes", 0) > pgsql_health_limits::LAG_BYTES)
    return "lagging";
  return "ok";
}

}  // namespace

void pgsql_health(const nlohmann::json& pg, nlohmann::json& info)
{
  if (!pg.is_object())
    return;
  info["health"] = health_of(pg);
  // The default of -1 keeps an absent figure apart from a real lag of 0, which is reported.
  const double seconds = number(pg, "replay_lag_seconds", -1);
  if (seconds >= 0)
    info["lag_seconds"] = seconds;
  const double bytes = number(pg, "replay_lag_bytes", -1);
  // Copied from pg, not from the double, so an integer stays an integer.
  if (bytes >= 0)
    info["lag_bytes"] = pg.at("replay_lag_bytes");
}
