// A pair across hosts: the planned switch (driven by the primary's host, the
// promotion run on the standby's host as far step "promote"), and the
// settling of a switch whose promote was not answered.
#include "plugins/pgsql/pgsql_pair_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_far_step.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace pgsql_standby_detail;

bool Pgsql_Pair_Standby::pair_switch(Pgsql_Settings& s, Sides& sd)
{
  const Pgsql_Side& old_primary = *sd.local;
  Standby_Far far = far_of(sd);
  // Refused before anything stops: the far host must answer, its cluster
  // stream, and have replayed close to this primary's position.
  const Standby_Far::Result q = far.query("state", nlohmann::json::object(), Standby_Far::CALL_DEADLINE);
  if (!q.ok())
    {
      log_error("host " + sd.far_host + " does not answer (" + Standby_Far::outcome_name(q.outcome) +
                (q.reason.empty() ? "" : ": " + q.reason) + "); nothing was changed");
      return false;
    }
  const nlohmann::json& st = q.result;
  if (!st.value("running", false) || !st.value("in_recovery", false) || !st.value("streaming", false))
    {
      log_error("the standby " + sd.far->address() + " on host " + sd.far_host + " does not stream (" + st.dump() +
                "); nothing was changed");
      return false;
    }
  Pgsql_Connection c;
  std::string lsn;
  long tli = 0;
  if (!connect(c, s, old_primary, 10) || !current_wal(c, lsn, tli))
    return false;
  unsigned long long here = 0, there = 0;
  if (!lsn_value(lsn, here) || !lsn_value(st.value("replay_lsn", std::string()), there))
    {
      log_error("cannot tell how far the standby " + sd.far->address() + " lags (" + st.dump() +
                "); nothing was changed");
      return false;
    }
  const long long lag = here > there ? static_cast<long long>(here - there) : 0;
  if (lag > s.max_lag_bytes)
    {
      log_error("the standby " + sd.far->address() + " on host " + sd.far_host + " lags " + std::to_string(lag) +
                " bytes behind (at most " + std::to_string(s.max_lag_bytes) + "); nothing was changed");
      return false;
    }
  progress(10);
  if (!c.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + old_primary.address() + " before its stop failed: " + c.error());
  c.close();
  if (cancel_requested())
    {
      log_error("cancelled by the operator before the old primary " + old_primary.address() +
                " was stopped; nothing was changed");
      return false;
    }
  // From the stop on the switch is finished or undone, whatever a cancel
  // asks. The operation is recorded before the stop: a daemon killed from
  // here on asks the far host about it first.
  _cancel_ignored = true;
  Doubt doubt{new_op_id("switch"), sd.far_host, std::string()};
  std::string why;
  if (!store_doubt(def_id(), doubt, why))
    {
      log_error("cannot record the switch before the old primary stops: " + why + "; nothing was changed");
      return false;
    }
  Pgsql_Clone_Record::Copy was;
  Pgsql_Clone_Record(def_id()).load(was, why);
  const std::string pid_file = old_primary.data_dir + "/postmaster.pid";
  struct stat stt;
  Watch none;
  if (!run(s, {s.tool("pg_ctl"), "stop", "-D", old_primary.data_dir, "-m", "fast", "-W"}) ||
      !wait_for(s, none, s.timeout, [&] { return lstat(pid_file.c_str(), &stt) != 0; }, why, 5))
    {
      log_error("the old primary " + old_primary.data_dir + " did not shut down; switch aborted");
      unfence_and_restart(s, sd);
      return false;
    }
  Control stopped;
  control(s, old_primary, stopped, false);
  if (stopped.state != "shut down" || stopped.checkpoint.empty())
    {
      log_error("the old primary " + old_primary.data_dir + " is not shut down cleanly (state '" + stopped.state +
                "'); restarting it");
      unfence_and_restart(s, sd);
      return false;
    }
  // Fenced on disk before the promote is sent: if its answer is lost, a
  // restart by hand gives a read-only server.
  doubt.checkpoint = stopped.checkpoint;
  if (!store_doubt(def_id(), doubt, why) || !fence_on_disk(s, old_primary) ||
      !Pgsql_Clone_Record(def_id()).store(fenced_copy(old_primary, *sd.far, stopped.system_id, stopped.checkpoint),
                                          why))
    {
      log_error("cannot fence the stopped old primary " + old_primary.data_dir + " before the promotion (" + why +
                "); restarting it");
      unfence_and_restart(s, sd);
      return false;
    }
  progress(30);
  Standby_Far::Result r =
    far.run(doubt.op, "promote", {{"checkpoint", stopped.checkpoint}}, std::chrono::seconds(s.timeout + 60),
            [this](int percent, const std::string&) { progress(30 + percent * 30 / 100); }, nullptr);
  r.outcome = promote_outcome(far, r);
  if (r.outcome == Standby_Far::FAR_IN_DOUBT)
    {
      log_error("switch in doubt: operation " + doubt.op + " (promote) on host " + sd.far_host +
                " did not answer (" + r.reason + "); the old primary " + old_primary.address() +
                " stays stopped and fenced, and the next action or start-up asks host " + sd.far_host + " first");
      std::lock_guard<std::mutex> g(_failure_lock);
      _old_primary = fence_note(old_primary.address(), old_primary.data_dir, stopped.checkpoint);
      return false;
    }
  if (!r.ok())
    {
      // Known not promoted: the old primary serves again.
      log_error("host " + sd.far_host + " did not promote " + sd.far->address() + " (operation " + doubt.op + " " +
                Standby_Far::outcome_name(r.outcome) + (r.reason.empty() ? "" : ": " + r.reason) +
                "); switch aborted, restarting the old primary");
      if (!was.data_dir.empty() || was.status != Pgsql_Clone_Record::NONE)
        Pgsql_Clone_Record(def_id()).store(was, why);
      else
        Pgsql_Clone_Record(def_id()).erase(why);
      unfence_and_restart(s, sd);
      return false;
    }
  progress(60);
  const bool followed = follow_far_primary(s, sd);
  erase_doubt(def_id(), why);
  if (!followed)
    return false;
  progress(90);
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  log_info("switched: " + sd.far->address() + " on host " + sd.far_host + " is the primary, " + old_primary.address() +
           " streams from it");
  return true;
}

Standby_Far::Outcome Pgsql_Pair_Standby::promote_outcome(Standby_Far& far, const Standby_Far::Result& r)
{
  // A promote step that ran and failed (its host restarted under it, a
  // cancel, a tool that failed after it signalled the server) may have
  // promoted all the same: only the far cluster, still in recovery, says
  // it did not. A refusal or a call never sent changed nothing there.
  if (r.outcome != Standby_Far::FAR_FAILED && r.outcome != Standby_Far::FAR_CANCELED)
    return r.outcome;
  const Standby_Far::Result q = far.query("state", nlohmann::json::object(), Standby_Far::CALL_DEADLINE);
  if (!q.ok() || !q.result.value("running", false))
    {
      log_warning("the promote (operation " + r.op_id + ") on host " + far.host_id() + " failed (" + r.reason +
                  ") and its cluster's state is not known (" + (q.ok() ? q.result.dump() : q.reason) + ")");
      return Standby_Far::FAR_IN_DOUBT;
    }
  if (!q.result.value("in_recovery", true))
    {
      log_warning("the promote (operation " + r.op_id + ") on host " + far.host_id() + " failed (" + r.reason +
                  "), but its cluster serves as a primary: the switch goes on");
      return Standby_Far::FAR_DONE;
    }
  return r.outcome;
}

bool Pgsql_Pair_Standby::follow_far_primary(Pgsql_Settings& s, Sides& sd)
{
  // The roles move once the far side serves, even when the old primary
  // cannot follow it: then it stays fenced and says so. Its slot there is
  // made by the promote step, unless that was cut short after the
  // promotion: then here.
  Pgsql_Connection c;
  if (connect(c, s, *sd.far, 10))
    ensure_slot(c, s);
  c.close();
  if (follow_new_primary(s, *sd.local, *sd.far, !sd.local_is_source))
    return true;
  fence(s, *sd.local, *sd.far, "switch");
  set_roles(sd, Role_Error, Role_Primary);
  return false;
}

bool Pgsql_Pair_Standby::unfence_and_restart(Pgsql_Settings& s, Sides& sd)
{
  Scoped_Flag undoing(_cancel_ignored);
  std::string why;
  Pgsql_Cluster_Files files(sd.local->data_dir, s.user);
  if (files.has_standby_signal() && !files.remove_standby_signal(why))
    {
      log_error("cannot take the fence off the old primary " + sd.local->data_dir + ": " + why +
                "; it stays stopped");
      return false;
    }
  if (!restart_old_primary(s, *sd.local))
    return false;
  // The record of it as a fenced old primary goes with the fence.
  Pgsql_Clone_Record::Copy rec;
  if (Pgsql_Clone_Record(def_id()).load(rec, why) && rec.fenced && rec.data_dir == sd.local->data_dir &&
      !Pgsql_Clone_Record(def_id()).erase(why))
    log_warning(why);
  erase_doubt(def_id(), why);
  std::lock_guard<std::mutex> g(_failure_lock);
  _old_primary.clear();
  return true;
}

bool Pgsql_Pair_Standby::settle_doubt(Pgsql_Settings& s, Sides& sd, const char* action)
{
  Doubt doubt;
  std::string why;
  if (!load_doubt(def_id(), doubt, why))
    {
      log_error(why);
      return false;
    }
  if (doubt.op.empty())
    return true;
  Scoped_Flag undoing(_cancel_ignored);
  // The switch in doubt raised its epoch when it began: what settles it
  // changes roles under that one.
  Scoped_Flag keep(_keep_epoch);
  Standby_Far far(*this, doubt.host);
  Standby_Far::Result r = far.find(doubt.op, Standby_Far::CALL_DEADLINE);
  r.outcome = promote_outcome(far, r);
  if (r.outcome == Standby_Far::FAR_DONE)
    {
      log_warning("the switch (operation " + doubt.op + ") promoted " + sd.far->address() + " on host " + doubt.host +
                  "; the old primary " + sd.local->address() + " follows it now");
      const bool followed = follow_far_primary(s, sd);
      erase_doubt(def_id(), why);
      if (action == nullptr)
        return followed;
      log_error(std::string("a switch in doubt was finished") + (followed ? "" : " (the old primary stays fenced)") +
                "; the roles changed with it, so the " + action + " asked for was not run");
      return false;
    }
  if (r.outcome == Standby_Far::FAR_FAILED || r.outcome == Standby_Far::FAR_CANCELED ||
      r.outcome == Standby_Far::FAR_REFUSED)
    {
      // The far side did not promote (or never heard of the operation).
      log_warning("the switch (operation " + doubt.op + ") did not promote on host " + doubt.host + " (" +
                  Standby_Far::outcome_name(r.outcome) + (r.reason.empty() ? "" : ": " + r.reason) +
                  "); the old primary " + sd.local->address() + " serves again");
      return unfence_and_restart(s, sd);
    }
  log_error("switch in doubt: operation " + doubt.op + " (promote) on host " + doubt.host + " is still unknown (" +
            Standby_Far::outcome_name(r.outcome) + (r.reason.empty() ? "" : ": " + r.reason) + "); the old primary " +
            sd.local->address() + " stays stopped and fenced");
  return false;
}

bool Pgsql_Pair_Standby::step_promote(Pgsql_Settings& s, Sides& sd)
{
  const nlohmann::json& args = *_far_args;
  unsigned long long v = 0;
  if (!args.contains("checkpoint") || !args["checkpoint"].is_string() ||
      !lsn_value(args["checkpoint"].get<std::string>(), v))
    {
      log_error("step \"promote\" needs {\"checkpoint\": \"X/Y\"}");
      _far_step->refuse(_action_cause);
      return false;
    }
  const std::string ckpt = args["checkpoint"].get<std::string>();
  const Pgsql_Side& standby = *sd.local;
  Pgsql_Connection n;
  if (!connect(n, s, standby, 10))
    return false;
  std::string rec, why;
  if (!n.value("SELECT pg_is_in_recovery()", {}, rec))
    {
      log_error("cannot ask " + standby.address() + " whether it is in recovery: " + n.error());
      return false;
    }
  if (rec == "t")
    {
      // Nothing the old primary committed is lost: its shutdown checkpoint
      // is replayed here before the promotion.
      Watch standby_up = watch(nullptr, &standby);
      if (!wait_for(s, standby_up, s.timeout, [&] { return replayed_past(n, s, standby, ckpt); }, why, 5))
        {
          log_error("the standby " + standby.address() + " did not replay the old primary's shutdown checkpoint " +
                    ckpt + " (" + why + "); it is not promoted");
          return false;
        }
      if (_far_step->cancel_requested())
        {
          log_error("cancelled before the promotion of " + standby.address() + "; nothing was changed");
          return false;
        }
      _cancel_ignored = true;
      auto in_recovery = [&] {
        if (!n.is_open() && !n.open(s.endpoint(standby)))
          return true;
        return !n.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f";
      };
      if (!run(s, {s.tool("pg_ctl"), "promote", "-D", standby.data_dir, "-W"}, nullptr, false, nullptr, &standby_up))
        {
          unlink((standby.data_dir + "/promote").c_str());
          Watch settle;
          std::string ignored;
          wait_for(s, settle, 2, [&] { return !in_recovery(); }, ignored, 100);
          if (in_recovery())
            {
              log_error("promotion of " + standby.address() + " failed; it stays a standby");
              return false;
            }
        }
      if (!wait_for(s, standby_up, s.timeout, [&] { return !in_recovery(); }, why, 5))
        {
          // Signalled: it may still leave recovery. The caller's next step
          // asks this host what it is.
          log_error("the promoted " + standby.address() + " is still in recovery after " + std::to_string(s.timeout) +
                    " s" + (why.empty() ? "" : " (" + why + ")"));
          return false;
        }
    }
  else
    log_warning(standby.address() + " is no longer in recovery (promoted by this operation before); going on");
  Pgsql_Cluster_Files files(standby.data_dir, s.user);
  if (!files.auto_conf({}, {"primary_conninfo", "primary_slot_name"}, why))
    log_warning("cannot drop the standby settings of " + standby.data_dir + ": " + why);
  // The old primary follows through this slot.
  if (!ensure_slot(n, s))
    return false;
  std::string lsn;
  long tli = 0;
  current_wal(n, lsn, tli);
  // The old primary follows next, on its own host, which records its own
  // role: one role change here per switch keeps the two hosts' epochs
  // level. Should it not follow, its host records it fenced and this
  // host's next sync rejoins it.
  set_roles(sd, Role_Primary, Role_Standby);
  _far_step->result = {{"timeline", tli}, {"lsn", lsn}};
  log_info("promoted " + standby.address() + " for host " + sd.far_host + " (timeline " + std::to_string(tli) + ")");
  return true;
}
