// The switch: the standby becomes the primary without losing a committed
// row, and the old primary follows it.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace pgsql_standby_detail;

bool Pgsql_Standby::do_switch(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  const Pgsql_Side& old_primary = *p.primary;
  const Pgsql_Side& new_primary = *p.standby;
  Pgsql_Connection c;
  {
    // The standby must stream (a walsender that is still catching up is
    // waited for) and have replayed close to the primary's position. The lag
    // is taken from the standby itself: the primary learns its replay
    // position only from feedback, which an idle primary may wait 10 s for.
    Pgsql_Connection q;
    if (!connect(c, s, old_primary, 10))
      return false;
    std::string state, why;
    Watch w = watch(&old_primary, &new_primary);
    bool streaming = wait_for(s, w, s.timeout, [&] {
      if (!c.value("SELECT coalesce(max(state), '') FROM pg_stat_replication WHERE application_name = $1", {s.slot},
                   state))
        return true;
      return state.empty() || state == "streaming";
    }, why);
    if (!streaming || state != "streaming")
      {
        log_error("the standby " + new_primary.address() + " does not stream from " + old_primary.address() +
                  (c.error().empty() ? std::string() : " (" + c.error() + ")") +
                  (w.stopped.empty() ? std::string() : " (" + why + ")") + "; nothing was changed");
        return false;
      }
    std::string lsn, lag;
    long tli = 0;
    if (!current_wal(c, lsn, tli) || !connect(q, s, new_primary, 10) ||
        !q.value("SELECT coalesce(pg_wal_lsn_diff($1::pg_lsn, pg_last_wal_replay_lsn())::bigint, -1)", {lsn}, lag))
      {
        log_error("cannot read how far the standby " + new_primary.address() + " lags" +
                  (q.error().empty() ? std::string() : ": " + q.error()) + "; nothing was changed");
        return false;
      }
    if (std::atoll(lag.c_str()) > s.max_lag_bytes || lag == "-1")
      {
        log_error("the standby " + new_primary.address() + " lags " + lag + " bytes behind (at most " +
                  std::to_string(s.max_lag_bytes) + "); nothing was changed");
        return false;
      }
  }
  progress(10);

  // Writes are unavailable from the stop to the end of the promotion: the
  // connection to the standby is made before, and both waits poll every
  // 5 ms instead of pg_ctl's 100 ms. A checkpoint while the primary still
  // takes writes leaves its shutdown checkpoint, inside that window, little
  // to write.
  Pgsql_Connection n;
  if (!connect(n, s, new_primary, 10))
    return false;
  if (!c.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + old_primary.address() + " before its stop failed: " + c.error());
  c.close();

  // The last point where a cancel is honoured: nothing has changed yet.
  // From the stop on the switch is finished or undone, whatever a cancel
  // asks: a stop cannot be called back, and an undo stopped half-way would
  // leave no primary.
  if (cancel_requested())
    {
      log_error("cancelled by the operator before the old primary " + old_primary.address() +
                " was stopped; nothing was changed");
      return false;
    }
  _cancel_ignored = true;
  Pgsql_Intent_Record::Intent in;
  in.action = "switch";
  in.step = Pgsql_Intent_Record::STOPPING;
  in.old_primary = old_primary.address();
  in.old_primary_dir = old_primary.data_dir;
  in.new_primary = new_primary.address();
  in.new_primary_dir = new_primary.data_dir;
  in.stopped_here = true;
  if (!note_intent(in))
    return false;

  // A clean shutdown writes a final checkpoint that the standby must have
  // replayed: then nothing the old primary wrote is lost.
  const std::string pid_file = old_primary.data_dir + "/postmaster.pid";
  struct stat st;
  if (!run(s, {s.tool("pg_ctl"), "stop", "-D", old_primary.data_dir, "-m", "fast", "-W"}))
    {
      restart_old_primary(s, old_primary);
      return false;
    }
  std::string why;
  Watch standby_up = watch(nullptr, &new_primary);
  if (!wait_for(s, standby_up, s.timeout, [&] { return lstat(pid_file.c_str(), &st) != 0; }, why, 5))
    {
      log_error(standby_up.stopped.empty()
                  ? "the old primary " + old_primary.data_dir + " did not shut down in " + std::to_string(s.timeout) +
                      " s; switch aborted"
                  : why + "; switch aborted, restarting the old primary");
      restart_old_primary(s, old_primary);
      return false;
    }
  // One read of pg_control, inside the window without writes: its system
  // identifier serves the fenced record after the promotion too (nothing
  // changes a stopped cluster's).
  Control stopped;
  control(s, old_primary, stopped, false);
  const std::string& state = stopped.state;
  const std::string ckpt = stopped.checkpoint;
  if (state != "shut down" || ckpt.empty())
    {
      log_error("the old primary " + old_primary.data_dir + " is not shut down cleanly (state '" + state +
                "'); restarting it");
      restart_old_primary(s, old_primary);
      return false;
    }
  in.step = Pgsql_Intent_Record::PROMOTING;
  in.checkpoint = ckpt;
  if (!note_intent(in))
    {
      restart_old_primary(s, old_primary);
      return false;
    }
  progress(30);
  bool replayed =
    wait_for(s, standby_up, s.timeout, [&] { return replayed_past(n, s, new_primary, ckpt); }, why, 5);
  if (!replayed)
    {
      log_error("the standby " + new_primary.address() + " did not replay the old primary's shutdown checkpoint " +
                ckpt + (standby_up.stopped.empty() ? std::string() : " (" + why + ")") +
                "; switch aborted, restarting the old primary");
      restart_old_primary(s, old_primary);
      return false;
    }
  progress(45);

  std::string rec;
  auto in_recovery = [&] {
    if (!n.is_open() && !n.open(s.endpoint(new_primary)))
      return true;
    return !n.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f";
  };
  if (!run(s, {s.tool("pg_ctl"), "promote", "-D", new_primary.data_dir, "-W"}, nullptr, false, nullptr, &standby_up))
    {
      // The tool may have failed after it signalled the server: its
      // trigger file goes, and a server that left recovery all the same
      // serves. Only one still in recovery lets the old primary run again.
      std::string ignored;
      unlink((new_primary.data_dir + "/promote").c_str());
      Watch settle;
      wait_for(s, settle, 2, [&] { return !in_recovery(); }, ignored, 100);
      if (in_recovery())
        {
          log_error("promotion of " + new_primary.address() + " failed; restarting the old primary");
          restart_old_primary(s, old_primary);
          return false;
        }
    }
  bool promoted = wait_for(s, standby_up, s.timeout, [&] { return !in_recovery(); }, why, 5);
  if (!promoted)
    {
      // Signalled, perhaps still promoting: the intent stays, and the next
      // start or action decides from what the server then says.
      log_error(!standby_up.stopped.empty()
                  ? "the promotion of " + new_primary.address() + " failed: " + why
                  : "the promoted " + new_primary.address() + " is still in recovery after " +
                      std::to_string(s.timeout) + " s" + (n.error().empty() ? "" : ": " + n.error()));
      return false;
    }
  // From here on the new primary serves: the roles say so even when the old
  // primary cannot follow it. Until it follows, the old primary is fenced on
  // disk and known by the checkpoint it stopped at, so a later rejoin finds
  // it untouched.
  {
    fence_on_disk(s, old_primary);
    if (!Pgsql_Clone_Record(def_id()).store(fenced_copy(old_primary, new_primary, stopped.system_id, ckpt), why))
      log_warning("cannot record the stopped old primary: " + why);
  }
  roles(!p.source_is_primary, Role_Error);
  in.step = Pgsql_Intent_Record::FOLLOWING;
  note_intent(in);
  // No CHECKPOINT on the new primary here: the old primary follows it by
  // streaming, which needs none, and under load an immediate checkpoint
  // costs the switch about as long as the old primary's whole stop. The one
  // a later pg_rewind needs (its pg_control on the new timeline) is made
  // when the old primary cannot follow, and by every rejoin before it.
  Pgsql_Cluster_Files new_files(new_primary.data_dir, s.user);
  if (!new_files.auto_conf({}, {"primary_conninfo", "primary_slot_name"}, why))
    log_warning("cannot drop the standby settings of " + new_primary.data_dir + ": " + why);
  progress(60);
  if (!ensure_slot(n, s) || !follow_new_primary(s, old_primary, new_primary, !p.source_is_primary))
    {
      if (!n.query("CHECKPOINT", {}))
        log_warning("CHECKPOINT on " + new_primary.address() + " failed: " + n.error());
      fence(s, old_primary, new_primary, "switch");
      clear_intent();
      return false;
    }
  clear_intent();
  progress(90);
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  log_info("switched: " + new_primary.address() + " is the primary, " + old_primary.address() + " streams from it");
  return true;
}

bool Pgsql_Standby::follow_new_primary(const Pgsql_Settings& s, const Pgsql_Side& old_primary,
                                       const Pgsql_Side& primary, bool source_is_primary)
{
  Pgsql_Connection n;
  std::string lsn0;
  long tli0 = 0;
  // Recorded as the copy once it runs as a standby: until then it is the
  // old primary stopped at its checkpoint, as recorded before.
  if (!connect(n, s, primary, 10) || !follow(s, old_primary, primary) || !start(s, old_primary) ||
      !current_wal(n, lsn0, tli0) || !record_copy(s, old_primary, primary, tli0))
    {
      log_error("the old primary " + old_primary.address() + " could not be started as a standby of " +
                primary.address());
      return false;
    }
  std::string lsn;
  long tli = 0;
  bool diverged = false;
  if (!current_wal(n, lsn, tli) || !wait_replay(s, old_primary, primary, lsn, tli, s.timeout, diverged))
    {
      if (diverged)
        log_error("the old primary " + old_primary.address() + " cannot follow the new timeline " +
                  std::to_string(tli));
      return false;
    }
  if (!wait_streaming(s, primary, old_primary))
    return false;
  // The old primary kept the slot its standby used: a standby holding it
  // would keep WAL for nobody.
  Pgsql_Connection o;
  if (connect(o, s, old_primary, 10))
    drop_slot(o, s, 10);
  roles(source_is_primary, Role_Standby);
  std::lock_guard<std::mutex> g(_failure_lock);
  _old_primary.clear();
  return true;
}
