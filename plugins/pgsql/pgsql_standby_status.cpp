// The standby's part of the status object: roles, the last failure and the
// replication figures, read without waiting for an action or a server.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_health_status.h"
#include "plugins/pgsql/pgsql_replication.h"

#include <nlohmann/json.hpp>

namespace {

// Each server a status read measures gets this long to answer: a status
// read of a standby whose servers hang answers in about twice that.
const int MEASURE_LIMIT_MS = 250;

}  // namespace

bool Pgsql_Standby::info_i(nlohmann::json& info)
{
  try
    {
      Standby_Def_var d = def();
      if (!d)
        return true;
      const bool source_primary = role_of(true) != Role_Standby;
      nlohmann::json pg = nlohmann::json::object();
      pg["primary"] = source_primary ? d->source().address : d->target().address;
      pg["standby"] = source_primary ? d->target().address : d->source().address;
      {
        std::lock_guard<std::mutex> g(_failure_lock);
        if (!_failure.empty())
          pg["failure"] = _failure;
        if (!_old_primary.empty())
          pg["old_primary"] = _old_primary;
        if (!_interrupted.empty())
          pg["interrupted"] = _interrupted;
      }
      // Measured here unless an action runs: a status read never waits
      // for one, nor for servers that do not answer.
      nlohmann::json figures = _replication.read(!busy(), [this] { return measure_replication(); });
      for (auto it = figures.begin(); it != figures.end(); ++it)
        pg[it.key()] = std::move(it.value());
      pgsql_health(pg, info);
      info["pgsql"] = pg;
    }
  catch (...)
    {
      return false;
    }
  return true;
}

nlohmann::json Pgsql_Standby::measure_replication()
{
  Standby_Def_var d = def();
  Pgsql_Settings s;
  std::string why;
  if (!d)
    why = "no definition";
  else if (Pgsql_Settings::load(*d, _conf, s, why) && (s.passfile.empty() || s.open_passfile(why)))
    {
      const Pair p = pair_of(s);
      return pgsql_replication::measure(s, *p.primary, *p.standby, MEASURE_LIMIT_MS);
    }
  nlohmann::json m = pgsql_replication::unmeasured();
  m["measure_error"] = "cannot measure: " + why;
  return m;
}
