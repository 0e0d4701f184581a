// The switch: the standby becomes the primary without losing a committed
// row, and the old primary follows it.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"

#include <sys/stat.h>

#include <cstdlib>

using namespace pgsql_standby_detail;

bool Pgsql_Standby::do_switch(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  const Pgsql_Side& old_primary = *p.primary;
  const Pgsql_Side& new_primary = *p.standby;
  {
    // The standby must stream (a walsender that is still catching up is
    // waited for) and have replayed close to the primary's position. The lag
    // is taken from the standby itself: the primary learns its replay
    // position only from feedback, which an idle primary may wait 10 s for.
    Pgsql_Connection c, q;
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
  // 5 ms instead of pg_ctl's 100 ms.
  Pgsql_Connection n;
  if (!connect(n, s, new_primary, 10))
    return false;

  // A clean shutdown writes a final checkpoint that the standby must have
  // replayed: then nothing the old primary wrote is lost.
  const std::string pid_file = old_primary.data_dir + "/postmaster.pid";
  struct stat st;
  if (!run(s, {s.tool("pg_ctl"), "stop", "-D", old_primary.data_dir, "-m", "fast", "-W"}))
    {
      start(s, old_primary);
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
      if (!standby_up.stopped.empty())
        start(s, old_primary);
      return false;
    }
  std::string state, ckpt;
  if (!control_data(s, old_primary, state, ckpt) || state != "shut down" || ckpt.empty())
    {
      log_error("the old primary " + old_primary.data_dir + " is not shut down cleanly (state '" + state +
                "'); restarting it");
      start(s, old_primary);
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
      start(s, old_primary);
      return false;
    }
  progress(45);

  if (!run(s, {s.tool("pg_ctl"), "promote", "-D", new_primary.data_dir, "-W"}, nullptr, false, nullptr, &standby_up))
    {
      log_error("promotion of " + new_primary.address() + " failed; restarting the old primary");
      start(s, old_primary);
      return false;
    }
  std::string rec;
  bool promoted = wait_for(s, standby_up, s.timeout, [&] {
    if (!n.is_open() && !n.open(s.endpoint(new_primary)))
      return false;
    return n.value("SELECT pg_is_in_recovery()", {}, rec) && rec == "f";
  }, why, 5);
  if (!promoted)
    {
      log_error(!standby_up.stopped.empty()
                  ? "the promotion of " + new_primary.address() + " failed: " + why
                  : "the promoted " + new_primary.address() + " is still in recovery after " +
                      std::to_string(s.timeout) + " s" + (n.error().empty() ? "" : ": " + n.error()));
      return false;
    }
  // From here on the new primary serves: the roles say so even when the old
  // primary cannot follow it. Until it follows, the old primary is known by
  // the checkpoint it stopped at, so a later rejoin finds it untouched.
  {
    Control oc;
    const std::string system_id = control(s, old_primary, oc) ? oc.system_id : std::string();
    if (!Pgsql_Clone_Record(def_id()).store(fenced_copy(old_primary, new_primary, system_id, ckpt), why))
      log_warning("cannot record the stopped old primary: " + why);
  }
  roles(!p.source_is_primary, Role_Error);
  if (!n.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + new_primary.address() + " failed: " + n.error());
  if (!ensure_slot(n, s))
    return false;
  Pgsql_Cluster_Files new_files(new_primary.data_dir, s.user);
  if (!new_files.auto_conf({}, {"primary_conninfo", "primary_slot_name"}, why))
    log_warning("cannot drop the standby settings of " + new_primary.data_dir + ": " + why);
  progress(60);

  std::string lsn0;
  long tli0 = 0;
  // Recorded as the copy once it runs as a standby: until then it is the
  // old primary stopped at its checkpoint, as recorded above.
  if (!follow(s, old_primary, new_primary) || !start(s, old_primary) || !current_wal(n, lsn0, tli0) ||
      !record_copy(s, old_primary, new_primary, tli0))
    {
      log_error("the old primary " + old_primary.address() + " could not be started as a standby of " +
                new_primary.address());
      return false;
    }
  std::string lsn;
  long tli = 0;
  bool diverged = false;
  if (!current_wal(n, lsn, tli) || !wait_replay(s, old_primary, new_primary, lsn, tli, s.timeout, diverged))
    {
      if (diverged)
        log_error("the old primary " + old_primary.address() + " cannot follow the new timeline " +
                  std::to_string(tli));
      return false;
    }
  if (!wait_streaming(s, new_primary, old_primary))
    return false;
  progress(90);
  // The old primary kept the slot its standby used: a standby holding it
  // would keep WAL for nobody.
  Pgsql_Connection o;
  if (connect(o, s, old_primary, 10))
    drop_slot(o, s, 10);
  roles(!p.source_is_primary, Role_Standby);
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  log_info("switched: " + new_primary.address() + " is the primary on timeline " + std::to_string(tli) + ", " +
           old_primary.address() + " streams from it");
  return true;
}
