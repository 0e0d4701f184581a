// The sync: the standby replays what its primary has now; one that has
// diverged is rejoined with pg_rewind, never silently cloned again.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"

// Brings the standby up to the WAL position its primary reports, and falls back to pg_rewind when
// replay alone cannot get it there. do_sync reads the primary's position and timeline, then
// decides whether the standby has diverged from its recorded role, from a stopped cluster without
// a standby signal, or from what wait_replay finds. Only a diverged standby goes through rejoin(),
// and it must then reach a freshly read position. The recorded role links the two: Role_Error
// leads to rejoin(), which sets Role_Standby once the server has started.
bool Pgsql_Standby::do_sync(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  Pgsql_Connection c;
  if (!connect(c, s, *p.primary, 10))
    return false;
  std::string rec;
  if (!c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
    {
      log_error("the primary " + p.primary->address() + " is in recovery; nothing to sync from");
      return false;
    }
  std::string lsn;
  long tli = 0;
  if (!current_wal(c, lsn, tli))
    return false;
  progress(10);

  Pgsql_Cluster_Files files(p.standby->data_dir, s.user);
  if (!files.is_cluster())
    {
      log_error("there is no cluster in " + p.standby->data_dir + "; create the standby first");
      return false;
    }
  // A fenced old primary that already runs as a standby of this primary
  // (a switch cut short after it started it) is the standby it looks like.
  long streamed_tli = 0;
  Pgsql_Clone_Record::Copy rec_copy;
  std::string why;
  // The tests run left to right, so record_copy writes only after streams_from has confirmed the
  // stream and filled streamed_tli. Setting Role_Standby here keeps the role test below from
  // sending a server that already follows to pg_rewind.
  if (role_of(!p.source_is_primary) == Role_Error && Pgsql_Clone_Record(def_id()).load(rec_copy, why) &&
      rec_copy.fenced && rec_copy.data_dir == p.standby->data_dir &&
      streams_from(s, *p.standby, *p.primary, 10, streamed_tli) && record_copy(s, *p.standby, *p.primary, streamed_tli))
    {
      log_info("the fenced old primary " + p.standby->address() + " runs in recovery and streams from " +
               p.primary->address() + " on timeline " + std::to_string(streamed_tli) + ": taken as this standby");
      roles(p.source_is_primary, Role_Standby);
      std::lock_guard<std::mutex> g(_failure_lock);
      _old_primary.clear();
    }
  // A standby that lost its role (an activated pair's old primary) or has
  // left recovery has diverged: it is rejoined, never silently re-cloned.
  bool diverged = role_of(!p.source_is_primary) == Role_Error;
  if (!diverged && !running(s, *p.standby))
    {
      // Without the signal the cluster would start as a primary of its own, so it goes to rejoin
      // instead of being started.
      if (!files.has_standby_signal())
        diverged = true;
      else if (!start(s, *p.standby))
        return false;
    }
  // The last operand is read after wait_replay may have set the flag: false with diverged set goes
  // on to the rejoin, false without it ends the sync.
  if (!diverged && !wait_replay(s, *p.standby, *p.primary, lsn, tli, s.timeout, diverged) && !diverged)
    return false;
  if (diverged)
    {
      if (!rejoin(s, p))
        return false;
      // The rejoined standby must reach what the primary has now.
      if (!c.is_open() && !connect(c, s, *p.primary, 10))
        return false;
      if (!current_wal(c, lsn, tli))
        return false;
      // A separate flag, so a second divergence is reported and pg_rewind runs at most once per
      // sync.
      bool again = false;
      if (!wait_replay(s, *p.standby, *p.primary, lsn, tli, s.timeout, again))
        {
          if (again)
            log_error("the standby " + p.standby->address() + " still cannot follow " + p.primary->address() +
                      " after pg_rewind");
          return false;
        }
    }
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  log_info("the standby " + p.standby->address() + " replayed past " + lsn + " on timeline " + std::to_string(tli));
  return true;
}

bool Pgsql_Standby::rejoin(Pgsql_Settings& s, const Pair& p)
{
  bool started = false;
  if (!clone_complete(p, started))
    return false;
  if (started)
    {
      log_error("the copy in " + p.standby->data_dir + " is not a complete clone; pg_rewind is not run on it");
      return false;
    }
  std::string why;
  // Checked before stop_any, so a refused directory keeps its server as it was.
  if (!is_own_copy(s, *p.standby, why))
    {
      log_error("pg_rewind is not run: " + why + "; " + p.standby->data_dir + " is left alone");
      return false;
    }
  log_warning("the standby " + p.standby->address() + " (" + p.standby->data_dir + ") has diverged from " +
              p.primary->address() + "; rejoining it with pg_rewind");
  if (!stop_any(s, *p.standby))
    {
      log_error("cannot stop " + p.standby->data_dir + " for pg_rewind");
      return false;
    }
  Pgsql_Connection c;
  if (!connect(c, s, *p.primary, s.timeout) || !ensure_slot(c, s))
    return false;
  // pg_rewind compares timelines through the primary's pg_control, which may still show the old
  // one soon after a promotion. Hence a failure ends the rejoin here, while do_switch only warns.
  if (!c.query("CHECKPOINT", {}))
    {
      log_error("CHECKPOINT on " + p.primary->address() + " failed: " + c.error());
      return false;
    }
  std::string source = s.conninfo(*p.primary) + " dbname='" + p.primary->dbname + "'";
  Pgsql_Tool_Result r;
  // Only the primary is watched: the standby was stopped on purpose, and stop_requested would take
  // its missing server as a reason to stop the tool.
  Watch primary_up = watch(p.primary, nullptr);
  if (!run(s, {s.tool("pg_rewind"), "-D", p.standby->data_dir, "--source-server=" + source, "-R"}, &r, true, nullptr,
           &primary_up))
    {
      log_error("cannot rejoin " + p.standby->data_dir + " with pg_rewind: " + r.describe() +
                "\n    pg_rewind needs wal_log_hints = on or data checksums on both clusters and the primary's WAL "
                "since the fork; the standby is left stopped and untouched: remove and create it again");
      return false;
    }
  progress(60);
  Pgsql_Connection t;
  std::string lsn;
  long tli = 0;
  // The copy is recorded before the start, so a failed start leaves the new record in place but
  // the role unchanged.
  if (!follow(s, *p.standby, *p.primary) || !connect(t, s, *p.primary, 10) || !current_wal(t, lsn, tli) ||
      !record_copy(s, *p.standby, *p.primary, tli) || !start(s, *p.standby))
    return false;
  roles(p.source_is_primary, Role_Standby);
  {
    // info_i reads _old_primary under this lock, possibly while this action runs.
    std::lock_guard<std::mutex> g(_failure_lock);
    _old_primary.clear();
  }
  log_info("rejoined " + p.standby->address() + " as a standby of " + p.primary->address());
  return true;
}
