// The standby's part of the status object: roles, the last failure and the
// replication figures, read without waiting for an action or a server.
#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_gtid.h"
#include "plugins/mariadb/mariadb_health_status.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

namespace {

// Steady time has no calendar meaning, but a change of the wall clock can't make it jump, so the
// difference between two readings is a true age.
long long steady_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// Each figure starts as null, meaning "not known", so the keys are present even when measure()
// gives up early. measure_error is not among them: it appears only on a failure.
nlohmann::json unmeasured()
{
  return {{"io_running", nullptr},       {"sql_running", nullptr},        {"io_state", nullptr},
          {"sql_state", nullptr},        {"last_io_error", nullptr},      {"last_sql_error", nullptr},
          {"primary_position", nullptr}, {"standby_position", nullptr},   {"lag_transactions", nullptr},
          {"seconds_since_heard", nullptr}};
}

// A column the server did not send reads as an empty string, and the row is not changed by the
// lookup.
std::string field(const Mariadb_Connection::Row& r, const char* name)
{
  auto it = r.find(name);
  return it == r.end() ? std::string() : it->second;
}

}  // namespace

// Without a definition the call succeeds and leaves info as it was; an exception on the way is
// turned into false.
bool Mariadb_Standby::info_i(nlohmann::json& info)
{
  try
    {
      Standby_Def_var d = def();
      if (!d)
        return true;
      const bool source_primary = role_of(true) != Role_Standby;
      nlohmann::json m = nlohmann::json::object();
      m["primary"] = source_primary ? d->source().address : d->target().address;
      m["standby"] = source_primary ? d->target().address : d->source().address;
      {
        // The lock covers only these three strings and is released before the figures are read:
        // measure() takes the same non-recursive mutex, so holding it across a call to measure()
        // on this thread would deadlock.
        std::lock_guard<std::mutex> g(_failure_lock);
        if (!_failure.empty())
          m["failure"] = _failure;
        if (!_old_primary.empty())
          m["old_primary"] = _old_primary;
        if (!_discarded.empty())
          m["discarded_errant"] = _discarded;
      }
      nlohmann::json figures = _replication.read(!busy(), [this] { return measure(); });
      for (auto it = figures.begin(); it != figures.end(); ++it)
        m[it.key()] = std::move(it.value());
      // The limits come from the values measure() stored last, so they are read after the figures,
      // not before.
      Mariadb_Health_Limits limits;
      limits.transactions = _lag_limit_transactions.load();
      limits.silent_seconds = _silent_limit_seconds.load();
      mariadb_health(m, limits, info);
      info["mariadb"] = m;
    }
  catch (...)
    {
      return false;
    }
  return true;
}

// The two servers are probed independently: a failure at one is added to the errors and the other
// is still asked, so the result can be partly filled.
nlohmann::json Mariadb_Standby::measure()
{
  nlohmann::json m = unmeasured();
  Standby_Def_var d = def();
  Mariadb_Settings s;
  std::string why;
  // With no definition load() is not called and why stays empty, hence the separate text below.
  if (!d || !Mariadb_Settings::load(*d, _conf, s, why))
    {
      m["measure_error"] = "cannot measure: " + (d ? why : std::string("no definition"));
      return m;
    }
  // Stored before connecting, so the limits follow the settings even when neither server answers.
  _lag_limit_transactions = s.max_lag_transactions;
  _silent_limit_seconds = Mariadb_Health_Limits::heard_limit(s.heartbeat_period);
  Pair p = pair_of(s);
  std::string errors;
  // The replica first, then the primary: the primary's position is never
  // older than what the replica was seen to apply.
  Mariadb_Connection r, o;
  std::string have, pos;
  if (!p.standby->load_option_file(why))
    errors += "the standby: " + why;
  else if (!r.open(s.admin(*p.standby, 1)))
    errors += "cannot connect to the standby at " + p.standby->socket + ": " + r.error();
  else
    {
      Row st;
      if (slave_status(r, st) && !st.empty())
        {
          m["io_running"] = field(st, "Slave_IO_Running");
          m["sql_running"] = field(st, "Slave_SQL_Running");
          m["io_state"] = field(st, "Slave_IO_State");
          m["sql_state"] = field(st, "Slave_SQL_Running_State");
          // Error number 0 gives null; otherwise number and text are joined, as in "1045: Access
          // denied".
          m["last_io_error"] = field(st, "Last_IO_Errno") == "0" ? nlohmann::json()
                                                                  : nlohmann::json(field(st, "Last_IO_Errno") + ": " +
                                                                                   field(st, "Last_IO_Error"));
          m["last_sql_error"] = field(st, "Last_SQL_Errno") == "0"
                                  ? nlohmann::json()
                                  : nlohmann::json(field(st, "Last_SQL_Errno") + ": " + field(st, "Last_SQL_Error"));
          // News from the primary: a heartbeat or an event. The replica
          // heard from it when any of these moved since the last reading.
          std::vector<Row> all;
          std::string beats;
          if (r.rows("SHOW ALL SLAVES STATUS", all) && !all.empty())
            beats = field(all.front(), "Slave_received_heartbeats");
          // For example, "12/0-1-500/7340" becoming "13/0-1-500/7340" is a heartbeat without a new
          // event, and still counts as news.
          const std::string mark = beats + "/" + field(st, "Gtid_IO_Pos") + "/" + field(st, "Read_Master_Log_Pos");
          const long long now = steady_ms();
          std::lock_guard<std::mutex> g(_failure_lock);
          // The first mark is only stored, since nothing shows when it last moved. Later changes
          // are timed at this reading, not at their arrival, so the age is as fine as the
          // measurements are frequent.
          if (mark != _heard_mark)
            {
              if (!_heard_mark.empty())
                _heard_ms = now;
              _heard_mark = mark;
            }
          // A negative time means no change was seen yet, and the figure stays null. Whole seconds
          // are cut, not rounded: 2999 ms gives 2.
          if (_heard_ms >= 0)
            m["seconds_since_heard"] = (now - _heard_ms) / 1000;
        }
      else if (r.is_open())
        errors += "the standby at " + p.standby->address() + " does not replicate";
      if (r.value("SELECT @@gtid_slave_pos", have))
        m["standby_position"] = have;
    }
  if (!p.primary->load_option_file(why))
    errors += (errors.empty() ? "" : "; ") + std::string("the primary: ") + why;
  else if (!o.open(s.admin(*p.primary, 1)))
    errors += (errors.empty() ? "" : "; ") + std::string("cannot connect to the primary at ") + p.primary->socket +
              ": " + o.error();
  else
    {
      if (o.value("SELECT @@gtid_binlog_pos", pos))
        m["primary_position"] = pos;
      // Both read-only: a switch stopped between its two steps, or someone
      // set it; nothing of the pair takes writes.
      std::string ro;
      if (o.value("SELECT @@read_only", ro) && ro != "0")
        errors += (errors.empty() ? "" : "; ") + std::string("the primary at ") + p.primary->address() +
                  " is read-only: no server of the pair takes writes";
    }
  // Both are strings only if both queries succeeded, so pos and have are valid here.
  if (m["primary_position"].is_string() && m["standby_position"].is_string())
    {
      const long long lag = mariadb_gtid::distance(pos, have);
      // A negative distance is no count, and do_switch() refuses on it too; the lag then stays
      // null rather than looking like 0.
      if (lag >= 0)
        m["lag_transactions"] = lag;
    }
  if (!errors.empty())
    m["measure_error"] = errors;
  return m;
}
