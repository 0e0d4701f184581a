// A switch or activation that the daemon did not see to its end (killed,
// crashed, a failure past its point of no return): its intent, and the
// finishing or undoing of it from what the clusters say.
#include "plugins/pgsql/pgsql_standby.h"

#include "contracts/error_id.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_replication.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_upstream_helpers.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>

using namespace pgsql_standby_detail;

namespace {

// How long a standby found running (or just started) is given to replay
// the old primary's shutdown checkpoint before the switch is undone: it
// had it all but the last records when the daemon died.
const int RECOVERY_REPLAY_SECONDS = 5;

}  // namespace

bool Pgsql_Standby::note_intent(const Pgsql_Intent_Record::Intent& intent)
{
  std::string why;
  if (!Pgsql_Intent_Record(def_id()).store(intent, why))
    {
      log_error("cannot record \"" + intent.text() + "\" before doing it: " + why);
      return false;
    }
  log_info(intent.text());
  return true;
}

void Pgsql_Standby::clear_intent()
{
  std::string why;
  if (!Pgsql_Intent_Record(def_id()).erase(why))
    log_warning(why);
}

bool Pgsql_Standby::restart_old_primary(const Pgsql_Settings& s, const Pgsql_Side& old_primary)
{
  Scoped_Flag undoing(_cancel_ignored);
  if (Pgsql_Cluster_Files(old_primary.data_dir, s.user).server_pid() != 0 || start(s, old_primary))
    {
      clear_intent();
      log_info("the old primary " + old_primary.address() + " serves again; nothing else was changed");
      return true;
    }
  // The undo's failure is what the operator must act on: it is the cause.
  const std::string before = _action_cause;
  _action_cause.clear();
  log_error("the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") could not be started "
            "again, so no server of the pair is a primary" +
            (before.empty() ? std::string() : " (after: " + before + ")") +
            "; its server log is " + old_primary.data_dir + "/" + SERVER_LOG +
            "; the next action or start tries again");
  return false;
}

bool Pgsql_Standby::streams_from(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary,
                                 int seconds, long& tli)
{
  if (Pgsql_Cluster_Files(standby.data_dir, s.user).server_pid() == 0)
    return false;
  Pgsql_Connection q, pc;
  std::string why, state;
  std::vector<std::string> row;
  Watch w = watch(&primary, &standby);
  // A server out of recovery streams from no one however long it runs:
  // the wait ends once it says so.
  bool out_of_recovery = false;
  const bool streams = wait_for(s, w, seconds, [&] {
    std::string lsn;
    if ((!q.is_open() && !q.open(s.endpoint(standby))) || (!pc.is_open() && !pc.open(s.endpoint(primary))))
      return false;
    if (!q.query("SELECT pg_is_in_recovery(), coalesce((SELECT received_tli FROM pg_stat_wal_receiver), 0), "
                 "coalesce((SELECT status FROM pg_stat_wal_receiver), '')",
                 {}, &row) ||
        row.size() != 3)
      return false;
    out_of_recovery = row[0] == "f";
    if (out_of_recovery)
      return true;
    if (row[0] != "t" || row[2] != "streaming")
      return false;
    std::vector<std::string> prow;
    if (!pc.query(pgsql_replication::PRIMARY_POSITION_SQL, {}, &prow) || prow.size() != 2 ||
        !pc.value("SELECT coalesce(max(state), '') FROM pg_stat_replication WHERE application_name = $1", {s.slot},
                  state))
      return false;
    tli = std::strtol(prow[1].c_str(), nullptr, 16);
    return state == "streaming" && std::strtol(row[1].c_str(), nullptr, 10) == tli;
  }, why, 100);
  return streams && !out_of_recovery;
}

bool Pgsql_Standby::resolve_intent(Pgsql_Settings& s, std::string& finding)
{
  finding.clear();
  Pgsql_Intent_Record record(def_id());
  Pgsql_Intent_Record::Intent in;
  std::string why;
  if (!record.load(in, why))
    {
      log_error("cannot read the intent record: " + why);
      return false;
    }
  if (in.step == Pgsql_Intent_Record::NONE)
    return true;
  // Finishing or undoing: a cancel must not leave it half-way, and the
  // health watch does not take its stops for losses.
  Scoped_Flag resolving(_cancel_ignored);
  struct Acting {
    std::atomic<bool>& flag;
    bool was;
    ~Acting() { flag = was; }
  } acting{_acting, _acting.exchange(true)};
  const std::string was = "the " + in.action + " was cut short (\"" + in.text() + "\")";
  const Pgsql_Side* old_side = in.old_primary_dir == s.source.data_dir   ? &s.source
                               : in.old_primary_dir == s.target.data_dir ? &s.target
                                                                          : nullptr;
  const Pgsql_Side* new_side = in.new_primary_dir == s.source.data_dir   ? &s.source
                               : in.new_primary_dir == s.target.data_dir ? &s.target
                                                                          : nullptr;
  if (old_side == nullptr || new_side == nullptr || old_side == new_side)
    {
      finding = was + "; the definition no longer names both of its clusters, so nothing was done: submit it again "
                      "as it was";
      log_error(finding);
      return false;
    }
  const Pgsql_Side& old_primary = *old_side;
  const Pgsql_Side& neu = *new_side;
  const bool source_is_new = new_side == &s.source;
  log_warning(was + "; reading the clusters to finish or undo it");

  // What the new primary is, from the server when it runs, else pg_control.
  Pgsql_Cluster_Files nf(neu.data_dir, s.user), of(old_primary.data_dir, s.user);
  auto promoted = [&] {
    if (nf.server_pid() != 0)
      {
        Pgsql_Connection c;
        std::string rec;
        return connect(c, s, neu, 10) && c.value("SELECT pg_is_in_recovery()", {}, rec) && rec == "f";
      }
    Control nc;
    return control(s, neu, nc) && (nc.state == "in production" || (nc.state == "shut down" && !nf.has_standby_signal()));
  };
  bool is_primary = promoted();
  struct stat st;
  if (!is_primary && nf.server_pid() != 0 && lstat((neu.data_dir + "/promote").c_str(), &st) == 0)
    {
      // Signalled before the daemon died: the server is promoting.
      Watch w = watch(nullptr, &neu);
      wait_for(s, w, s.timeout, promoted, why, 100);
      is_primary = promoted();
    }
  Control oc;
  const bool old_known = control(s, old_primary, oc);
  if (!is_primary && in.action == "switch" && of.server_pid() == 0 && old_known && oc.state == "shut down")
    {
      // The old primary stopped cleanly: once the standby has replayed its
      // shutdown checkpoint, it holds every committed row and is promoted.
      if (nf.server_pid() == 0)
        start(s, neu);
      Pgsql_Connection n;
      Watch w = watch(nullptr, &neu);
      if (wait_for(s, w, RECOVERY_REPLAY_SECONDS, [&] { return replayed_past(n, s, neu, oc.checkpoint); }, why, 20) &&
          run(s, {s.tool("pg_ctl"), "promote", "-D", neu.data_dir, "-w", "-t", std::to_string(s.timeout)}))
        is_primary = promoted();
    }

  std::string outcome;
  bool ok = true;
  if (is_primary)
    {
      if (nf.server_pid() == 0)
        start(s, neu);
      // Never two primaries: an old primary that runs as one is stopped.
      if (of.server_pid() != 0)
        {
          Pgsql_Connection o;
          std::string rec;
          if (!connect(o, s, old_primary, 10) || !o.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "t")
            {
              log_warning("the old primary " + old_primary.address() + " runs as a primary beside the promoted " +
                          neu.address() + "; stopping it");
              stop_any(s, old_primary);
            }
        }
      long tli = 0;
      if (in.action == "switch" && of.server_pid() != 0 && streams_from(s, old_primary, neu, 10, tli) &&
          record_copy(s, old_primary, neu, tli))
        {
          roles(source_is_new, Role_Standby);
          outcome = "finished: " + neu.address() + " is the primary and " + old_primary.address() +
                    " streams from it on timeline " + std::to_string(tli);
        }
      else if (in.action == "switch")
        {
          // Fenced before it follows, so that it never starts as a primary.
          if (of.server_pid() == 0)
            fence_on_disk(s, old_primary);
          Control now;
          if (control(s, old_primary, now))
            {
              std::string ignored;
              Pgsql_Clone_Record(def_id()).store(fenced_copy(old_primary, neu, now.system_id, now.checkpoint), ignored);
            }
          roles(source_is_new, Role_Error);
          Pgsql_Connection n;
          if (connect(n, s, neu, 10) && ensure_slot(n, s) && follow_new_primary(s, old_primary, neu, source_is_new))
            outcome = "finished: " + neu.address() + " is the primary and " + old_primary.address() +
                      " follows it as its standby";
          else
            {
              fence(s, old_primary, neu, "switch");
              outcome = "finished: " + neu.address() + " is the primary; the old primary " + old_primary.address() +
                        " could not follow it and stays fenced (a sync rejoins it)";
            }
        }
      else
        {
          fence(s, old_primary, neu, "activate");
          roles(source_is_new, Role_Error);
          outcome = "finished: " + neu.address() + " was promoted and serves; the old primary " +
                    old_primary.address() + " is fenced";
        }
      clear_intent();
    }
  else if (in.action == "switch" || in.stopped_here)
    {
      ok = restart_old_primary(s, old_primary);
      roles(!source_is_new, Role_Standby);
      outcome = ok ? "undone: " + neu.address() + " was not promoted, so the old primary " + old_primary.address() +
                       " serves again and " + neu.address() + " stays its standby"
                   : "not undone: " + neu.address() + " was not promoted and the old primary " +
                       old_primary.address() + " could not be started again: no server of the pair is a primary";
    }
  else
    {
      clear_intent();
      outcome = "undone: " + neu.address() + " was not promoted and the old primary " + old_primary.address() +
                " was not running before; nothing was changed: activate again";
    }
  finding = was + "; " + outcome;
  if (ok)
    log_warning(finding);
  else
    log_error(finding);
  nlohmann::json detail = {{"action", in.action}, {"interrupted", true},
                           {"outcome", is_primary ? "finished" : ok ? "undone" : "failed"}, {"reason", finding}};
  write_standby_alert(this, ok ? Error_ID::LV_WARNING : Error_ID::LV_CRITICAL, 19, Error_ID::FLAG_COMMON, detail,
                      Error_ID::FL_STANDBY);
  std::lock_guard<std::mutex> g(_failure_lock);
  _interrupted = finding;
  return ok;
}

std::string Pgsql_Standby::interrupted_i(Action_Type type)
{
  // Before any action of this run: the switch or activation the daemon
  // died in is finished or undone now, from what the clusters say.
  Pgsql_Intent_Record::Intent in;
  std::string why;
  if (Pgsql_Intent_Record(def_id()).load(in, why) && in.step != Pgsql_Intent_Record::NONE)
    {
      Pgsql_Settings s;
      std::string finding;
      if (!settings(s))
        return "the " + in.action + " cut short (\"" + in.text() + "\") is not settled: its settings are refused "
               "(see the log); the next action settles it first";
      resolve_intent(s, finding);
      if (!finding.empty())
        return finding;
    }
  {
    std::lock_guard<std::mutex> g(_failure_lock);
    if (!_interrupted.empty())
      return _interrupted;
    if (type == TYPE_CREATE && !_failure.empty())
      return _failure;
  }
  if (type == TYPE_SWITCH || type == TYPE_ACTIVATE)
    return "no step that changes a cluster had begun (none was recorded): the clusters are as they were before";
  return std::string();
}
