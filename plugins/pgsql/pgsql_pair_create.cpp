// A pair across hosts: the create (driven by the source's host, the clone
// run on the target's host as far step "clone") and the far query "state".
#include "plugins/pgsql/pgsql_pair_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_replication.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_far_step.h"

#include <cstdlib>

using namespace pgsql_standby_detail;

namespace {

// How long a far step may take: the far host's own limits, twice over
// (a clone waits for the copy, its start and its streaming).
std::chrono::seconds far_limit(const Pgsql_Settings& s)
{
  return std::chrono::seconds(2 * s.timeout + 60);
}

}  // namespace

bool Pgsql_Pair_Standby::far_reachable(Standby_Far& far, const std::string& what)
{
  const Standby_Far::Result q = far.query("state", nlohmann::json::object(), Standby_Far::CALL_DEADLINE);
  // A question changes nothing there: one sent and not answered (a kept
  // connection into a cut link) says as much as one never sent.
  if (q.outcome != Standby_Far::FAR_UNREACHABLE && q.outcome != Standby_Far::FAR_IN_DOUBT)
    return true;
  log_error("host " + far.host_id() + " cannot be reached (" + q.reason + "); " + what);
  return false;
}

bool Pgsql_Pair_Standby::pair_create(Pgsql_Settings& s, Sides& sd)
{
  if (!sd.local_is_source)
    {
      log_error("the create of standby " + def_id() + " runs on host " + sd.far_host + " (its source's host)");
      return false;
    }
  // The source must serve before the other host is asked to copy it.
  Pgsql_Connection c;
  std::string rec;
  if (!connect(c, s, *sd.local, 10))
    return false;
  if (!c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
    {
      log_error("the source " + sd.local->address() + " is not a primary" + (c.error().empty() ? "" : ": " + c.error()));
      return false;
    }
  c.close();
  progress(1);
  Standby_Far far = far_of(sd);
  if (!far_reachable(far, "nothing was cloned"))
    return false;
  const std::string op = new_op_id("create");
  log_info("asking host " + sd.far_host + " to clone " + sd.local->address() + " into " + sd.far->data_dir +
           " (operation " + op + ")");
  const Standby_Far::Result r = far.run(
    op, "clone", nlohmann::json::object(), far_limit(s), [this](int percent, const std::string&) { progress(percent); },
    [this] { return cancel_requested(); });
  if (!r.ok())
    {
      std::string what = "the clone on host " + sd.far_host + " (operation " + op + ") " +
                         Standby_Far::outcome_name(r.outcome) + (r.reason.empty() ? "" : ": " + r.reason);
      if (r.outcome == Standby_Far::FAR_IN_DOUBT)
        what += "; its copy is recorded unfinished there until it completes, and the next create clones again";
      log_error(what);
      return false;
    }
  set_roles(sd, Role_Primary, Role_Standby);
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  progress(99);
  log_info("host " + sd.far_host + " cloned " + sd.local->address() + " into " + sd.far->data_dir + "; " +
           sd.far->address() + " streams from it");
  return true;
}

bool Pgsql_Pair_Standby::step_clone(Pgsql_Settings& s, Sides& sd)
{
  if (sd.local_is_source)
    {
      log_error("the clone runs on the target's host; this host holds the source " + sd.local->address());
      return false;
    }
  Pair p{sd.far, sd.local, true};
  bool started = false;
  if (!clone_complete(p, started))
    return false;
  // A clone that a daemon's stop or a lost answer cut short is discarded
  // and made again; a complete copy that already streams is the answer.
  if (started)
    {
      log_warning("the last clone into " + sd.local->data_dir + " did not finish; cloning " + sd.far->address() +
                  " again");
      if (!discard_clone(s, p))
        return false;
    }
  else
    {
      std::string why;
      long tli = 0;
      if (is_own_copy(s, *sd.local, why) && streams_from(s, *sd.local, *sd.far, 5, tli))
        {
          set_roles(sd, Role_Standby, Role_Primary);
          _far_step->result = {{"timeline", tli}, {"already", true}};
          log_info(sd.local->address() + " is already this standby's copy and streams from " + sd.far->address());
          return true;
        }
    }
  if (!clone(s, p))
    return false;
  Pgsql_Clone_Record::Copy rec;
  std::string why;
  Pgsql_Clone_Record(def_id()).load(rec, why);
  _far_step->result = {{"timeline", rec.timeline}};
  log_info("cloned " + sd.far->address() + " into " + sd.local->data_dir + " for host " + sd.far_host + "; " +
           sd.local->address() + " streams from it");
  return true;
}

bool Pgsql_Pair_Standby::far_query_i(const std::string& query, const nlohmann::json&, nlohmann::json& answer,
                                     std::string& why)
{
  try
    {
      if (query != "state")
        {
          why = "unknown query \"" + query + "\" (the PostgreSQL plug-in answers \"state\")";
          return false;
        }
      // No standby lock and no log of this object's: a status question
      // must never wait for an action, nor touch its cause.
      Standby_Def_var d = def();
      Pgsql_Settings s;
      if (!d || !Pgsql_Settings::load(*d, _conf, s, why) || (!s.passfile.empty() && !s.open_passfile(why)))
        return false;
      Sides sd = sides_of(s);
      if (sd.local == nullptr)
        {
          why = "neither cluster of the pair is on this host";
          return false;
        }
      const Pgsql_Side& side = *sd.local;
      answer = {{"address", side.address()}, {"running", false}};
      if (Pgsql_Cluster_Files(side.data_dir, s.user).server_pid() == 0)
        return true;
      answer["running"] = true;
      Pgsql_Endpoint ep = s.endpoint(side, 2);
      ep.limit_ms = 1500;
      Pgsql_Connection c;
      std::vector<std::string> row;
      if (!c.open(ep) ||
          !c.query("SELECT pg_is_in_recovery(), CASE WHEN pg_is_in_recovery() THEN coalesce(pg_last_wal_receive_lsn(), "
                   "pg_last_wal_replay_lsn())::text ELSE pg_current_wal_lsn()::text END, "
                   "coalesce(pg_last_wal_replay_lsn()::text, ''), "
                   "coalesce((SELECT status FROM pg_stat_wal_receiver), ''), "
                   "coalesce((SELECT received_tli FROM pg_stat_wal_receiver), 0), "
                   "(SELECT timeline_id FROM pg_control_checkpoint()), "
                   "coalesce((SELECT (extract(epoch FROM now() - reply_time) * 1000)::bigint FROM pg_stat_replication "
                   "WHERE application_name = $1 LIMIT 1)::text, '')",
                   {s.slot}, &row) ||
          row.size() != 7)
        {
          answer["error"] = c.error();
          return true;
        }
      answer["in_recovery"] = row[0] == "t";
      answer["lsn"] = row[1];
      answer["replay_lsn"] = row[2];
      answer["streaming"] = row[3] == "streaming";
      const long received = std::strtol(row[4].c_str(), nullptr, 10);
      answer["timeline"] = received != 0 ? received : std::strtol(row[5].c_str(), nullptr, 10);
      if (!row[6].empty())
        answer["reply_age_ms"] = std::atoll(row[6].c_str());
      else
        answer["reply_age_ms"] = nullptr;
      return true;
    }
  catch (const std::exception& e)
    {
      why = e.what();
      return false;
    }
}
