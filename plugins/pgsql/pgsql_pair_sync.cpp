// A pair across hosts: the sync (the primary's position read on its host,
// the wait for replay, or the rejoin with pg_rewind, on the standby's host).
#include "plugins/pgsql/pgsql_pair_standby.h"

#include "contracts/error_id.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_far_step.h"
#include "standby/standby_upstream_helpers.h"

using namespace pgsql_standby_detail;

// Brings a standby on another host up to the primary's WAL position, in two halves that run on
// different hosts. pair_sync runs beside the primary: it reads the LSN and timeline and sends them
// as the arguments of a far step. step_wait_replay carries that step out on the standby's host, so
// there sd.local is the standby and sd.far the primary. It waits for replay, or first calls
// pair_rejoin when the copy has diverged, and its JSON result tells pair_sync of the rejoin and
// the bytes it cost. Each half sets roles and clears _old_primary only after replay has succeeded.
bool Pgsql_Pair_Standby::pair_sync(Pgsql_Settings& s, Sides& sd)
{
  Pgsql_Connection c;
  if (!connect(c, s, *sd.local, 10))
    return false;
  std::string rec;
  if (!c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
    {
      log_error("the primary " + sd.local->address() + " is in recovery; nothing to sync from");
      return false;
    }
  std::string lsn;
  long tli = 0;
  if (!current_wal(c, lsn, tli))
    return false;
  c.close();
  progress(10);
  Standby_Far far = far_of(sd);
  if (!far_reachable(far, "the standby " + sd.far->address() + " on it did not replay past " + lsn))
    return false;
  const std::string op = new_op_id("sync");
  // The step can call wait_replay twice, around a rejoin, each time with s.timeout: a timeout of
  // 300 gives a limit of 660 seconds. Far progress 0 to 100 is mapped to 10 to 95 here, so a
  // reported 60 shows as 61.
  const Standby_Far::Result r =
    far.run(op, "wait_replay", {{"lsn", lsn}, {"timeline", tli}}, std::chrono::seconds(2 * s.timeout + 60),
            [this](int percent, const std::string&) { progress(10 + percent * 85 / 100); },
            [this] { return cancel_requested(); });
  if (!r.ok())
    {
      log_error("the standby " + sd.far->address() + " on host " + sd.far_host + " did not replay past " + lsn +
                " (operation " + op + " " + Standby_Far::outcome_name(r.outcome) +
                (r.reason.empty() ? "" : ": " + r.reason) + ")");
      return false;
    }
  // A key absent from the result counts as no rejoin and nothing discarded.
  const unsigned long long discarded = r.result.value("discarded_bytes", 0ULL);
  if (r.result.value("rejoined", false))
    log_warning("host " + sd.far_host + " rejoined " + sd.far->address() + " with pg_rewind" +
                (discarded > 0 ? "; " + std::to_string(discarded) + " bytes of WAL written on it after the fork were "
                                 "discarded"
                               : std::string()));
  // The local role comes first, then the far one; step_wait_replay passes the same two swapped.
  set_roles(sd, Role_Primary, Role_Standby);
  {
    std::lock_guard<std::mutex> g(_failure_lock);
    _old_primary.clear();
  }
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  log_info("the standby " + sd.far->address() + " on host " + sd.far_host + " replayed past " + lsn +
           " on timeline " + std::to_string(tli));
  return true;
}

// Needs _far_args and _far_step set beforehand. Three things mark the copy as diverged: a recorded
// Role_Error, a stopped cluster without standby.signal, or wait_replay's own finding. Each leads
// to pair_rejoin, while other failures end the step.
bool Pgsql_Pair_Standby::step_wait_replay(Pgsql_Settings& s, Sides& sd)
{
  const nlohmann::json& args = *_far_args;
  unsigned long long v = 0;
  // lsn_value serves only as a syntax check here; the number it puts in v is not used again.
  if (!args.contains("lsn") || !args["lsn"].is_string() || !lsn_value(args["lsn"].get<std::string>(), v) ||
      !args.contains("timeline") || !args["timeline"].is_number_integer())
    {
      log_error("step \"wait_replay\" needs {\"lsn\": \"X/Y\", \"timeline\": N}");
      _far_step->refuse(_action_cause);
      return false;
    }
  std::string lsn = args["lsn"].get<std::string>();
  long tli = args["timeline"].get<long>();
  Pair p{sd.far, sd.local, !sd.local_is_source};
  bool unfinished = false;
  if (!clone_complete(p, unfinished))
    return false;
  if (unfinished)
    {
      log_error("the copy in " + sd.local->data_dir + " on this host is unfinished (a create was cut short); the "
                "next create discards it and clones again");
      return false;
    }
  Pgsql_Cluster_Files files(sd.local->data_dir, s.user);
  if (!files.is_cluster())
    {
      log_error("there is no cluster in " + sd.local->data_dir + " on this host; create the standby first");
      return false;
    }
  // A fenced old primary (an activation's, or a switch's that could not
  // follow) and a copy that left recovery have diverged: rejoined, never
  // silently cloned again.
  bool diverged = role_of(sd.local_is_source) == Role_Error;
  if (!diverged && !running(s, *sd.local))
    {
      // Without standby.signal the server would come up as a primary of its own, so it is not
      // started. With the signal it is a standby that is merely down.
      if (!files.has_standby_signal())
        diverged = true;
      else if (!start(s, *sd.local))
        return false;
    }
  // A false return with diverged set goes on to the rejoin; a false return without it fails the
  // step.
  if (!diverged && !wait_replay(s, *sd.local, *sd.far, lsn, tli, s.timeout, diverged) && !diverged)
    return false;
  unsigned long long discarded = 0;
  if (diverged)
    {
      if (!pair_rejoin(s, sd, discarded))
        return false;
      Pgsql_Connection c;
      // The goal moves to the primary's position after the rewind, and the result carries this
      // newer pair instead of the one pair_sync sent.
      if (!connect(c, s, *sd.far, 10) || !current_wal(c, lsn, tli))
        return false;
      bool again = false;
      if (!wait_replay(s, *sd.local, *sd.far, lsn, tli, s.timeout, again))
        {
          if (again)
            log_error("the standby " + sd.local->address() + " still cannot follow " + sd.far->address() +
                      " after pg_rewind");
          return false;
        }
    }
  set_roles(sd, Role_Standby, Role_Primary);
  {
    std::lock_guard<std::mutex> g(_failure_lock);
    _old_primary.clear();
  }
  _far_step->result = {{"rejoined", diverged}, {"discarded_bytes", discarded}, {"lsn", lsn}, {"timeline", tli}};
  return true;
}

// The order matters: ownership is checked while nothing has been touched, the server is stopped
// because pg_rewind needs its target down, and local settings return before the start. Success
// means the server was started, not that it has caught up; the caller waits for that.
bool Pgsql_Pair_Standby::pair_rejoin(Pgsql_Settings& s, Sides& sd, unsigned long long& discarded)
{
  discarded = 0;
  Pair p{sd.far, sd.local, !sd.local_is_source};
  bool started = false;
  if (!clone_complete(p, started))
    return false;
  if (started)
    {
      log_error("the copy in " + sd.local->data_dir + " is not a complete clone; pg_rewind is not run on it");
      return false;
    }
  std::string why;
  if (!is_own_copy(s, *sd.local, why))
    {
      log_error("pg_rewind is not run: " + why + "; " + sd.local->data_dir + " is left alone");
      return false;
    }
  log_warning("the standby " + sd.local->address() + " (" + sd.local->data_dir + ") has diverged from " +
              sd.far->address() + "; rejoining it with pg_rewind");
  if (!stop_any(s, *sd.local))
    {
      log_error("cannot stop " + sd.local->data_dir + " for pg_rewind");
      return false;
    }
  // What the copy holds up to: its last checkpoint, stopped cleanly (a
  // fenced old primary's shutdown checkpoint ends its WAL).
  Control before;
  // Read before pg_rewind replaces pg_control. A failed read does not stop the rejoin: without a
  // usable checkpoint, discarded stays 0.
  control(s, *sd.local, before, false);
  Pgsql_Connection c;
  if (!connect(c, s, *sd.far, s.timeout) || !ensure_slot(c, s))
    return false;
  // Just after a promotion the primary's pg_control can still show the old timeline, and pg_rewind
  // could then conclude that no rewind is needed. A checkpoint brings it up to date.
  if (!c.query("CHECKPOINT", {}))
    {
      log_error("CHECKPOINT on " + sd.far->address() + " failed: " + c.error());
      return false;
    }
  c.close();
  const std::string source = s.conninfo(*sd.far) + " dbname='" + sd.far->dbname + "'";
  std::string output;
  Pgsql_Tool_Result r;
  Watch none;
  if (!run(s, {s.tool("pg_rewind"), "-D", sd.local->data_dir, "--source-server=" + source, "-R"}, &r, true,
           [&output](const std::string& chunk) {
             // Chunks are appended whole while fewer than 65536 bytes are held, so the last one
             // may pass that size; later output is dropped.
             if (output.size() < (1 << 16))
               output += chunk;
           },
           &none))
    {
      log_error("cannot rejoin " + sd.local->data_dir + " with pg_rewind: " + r.describe() +
                "\n    pg_rewind needs wal_log_hints = on or data checksums on both clusters and the primary's WAL "
                "since the fork; the standby is left stopped and untouched: remove and create it again");
      return false;
    }
  progress(60);
  const std::string fork = fork_point(output);
  unsigned long long f = 0, e = 0;
  // With a fork at 0/3000000 and a checkpoint at 0/3000148, discarded is 0x148, or 328 bytes. The
  // e > f test keeps the unsigned subtraction from wrapping when the copy ended at or before the
  // fork.
  if (!fork.empty() && lsn_value(fork, f) && lsn_value(before.checkpoint, e) && e > f)
    discarded = e - f;
  // pg_rewind copied the primary's configuration: this host's own settings
  // go back before the server starts.
  Pgsql_Connection t;
  std::string lsn;
  long tli = 0;
  // These run left to right and stop at the first failure, so the server starts only once its
  // settings are back and the primary's current timeline is recorded.
  if (!follow(s, *sd.local, *sd.far) || !connect(t, s, *sd.far, 10) || !current_wal(t, lsn, tli) ||
      !record_copy(s, *sd.local, *sd.far, tli) || !start(s, *sd.local))
    return false;
  const std::string said = "rejoined " + sd.local->address() + " as a standby of " + sd.far->address() +
                           (fork.empty() ? std::string("; pg_rewind named no fork point")
                                         : "; discarded " + std::to_string(discarded) +
                                             " bytes of WAL written on it after the fork at " + fork +
                                             (before.checkpoint.empty() ? std::string()
                                                                        : " (its WAL ended at " + before.checkpoint + ")"));
  // An alert is raised only for a counted loss; a rejoin whose fork point is unknown also has 0
  // here and is logged as information.
  if (discarded > 0)
    {
      log_warning(said);
      nlohmann::json detail = {{"action", "rejoin"},           {"standby", sd.local->address()},
                               {"primary", sd.far->address()}, {"fork_point", fork},
                               {"old_end_of_wal", before.checkpoint}, {"discarded_bytes", discarded},
                               {"reason", said}};
      write_standby_alert(this, Error_ID::LV_WARNING, 20, Error_ID::FLAG_COMMON, detail, Error_ID::FL_STANDBY);
    }
  else
    log_info(said);
  return true;
}
