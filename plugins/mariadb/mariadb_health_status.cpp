// The generic health members of the status, from the plug-in's own figures.
#include "plugins/mariadb/mariadb_health_status.h"

#include <string>

namespace {

// Absent, null and non-string members all read as "", so health_of compares without checking
// first.
std::string text(const nlohmann::json& m, const char* name)
{
  auto v = m.find(name);
  return v != m.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// A non-negative number of m, else -1 (absent, null, not measured).
long long count(const nlohmann::json& m, const char* name)
{
  auto v = m.find(name);
  if (v == m.end() || !v->is_number())
    return -1;
  const double d = v->get<double>();
  return d >= 0 ? static_cast<long long>(d) : -1;
}

std::string health_of(const nlohmann::json& m, const Mariadb_Health_Limits& limits)
{
  // The order of the tests is the priority. A fence outranks a failed measurement, and an error
  // text naming both servers is reported as the primary's.
  if (!text(m, "old_primary").empty())
    return "fenced";
  // The standby is measured first; either part may be in the text.
  const std::string error = text(m, "measure_error");
  if (error.find("cannot connect to the primary") != std::string::npos)
    return "primary unreachable";
  if (error.find("cannot connect to the standby") != std::string::npos)
    return "standby unreachable";
  if (!error.empty())
    return "error";
  if (text(m, "io_running") != "Yes" || text(m, "sql_running") != "Yes")
    return "not streaming";
  const long long behind = count(m, "lag_transactions"), silent = count(m, "seconds_since_heard");
  // An unmeasured figure is -1 and cannot pass a limit of 0 or more. With the default of 1000,
  // 1000 transactions behind is still ok and 1001 is lagging.
  if (behind > limits.transactions || silent > limits.silent_seconds)
    return "lagging";
  return "ok";
}

}  // namespace

long long Mariadb_Health_Limits::heard_limit(int heartbeat_period)
{
  // 3LL widens the product, so a large period cannot overflow an int. A period of 5 gives 15; one
  // of 2 gives 6, raised to 10.
  const long long three = 3LL * (heartbeat_period > 0 ? heartbeat_period : 1);
  return three > 10 ? three : 10;
}

void mariadb_health(const nlohmann::json& m, const Mariadb_Health_Limits& limits, nlohmann::json& info)
{
  if (!m.is_object())
    return;
  info["health"] = health_of(m, limits);
  const long long behind = count(m, "lag_transactions");
  // An unmeasured figure is left out of info, not set to -1.
  if (behind >= 0)
    info["lag_transactions"] = behind;
  const long long silent = count(m, "seconds_since_heard");
  if (silent >= 0)
    info["lag_seconds"] = silent;
}
