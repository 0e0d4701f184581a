// The activation: the standby is promoted to serve on its own, and the old
// primary is fenced so that nothing writes to it.
#include "plugins/pgsql/pgsql_standby.h"

#include "contracts/error_id.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_upstream_helpers.h"

#include <nlohmann/json.hpp>

using namespace pgsql_standby_detail;

// Promotes the standby and fences the old primary, writing an intent record before each step that
// changes a server. An unpromoted standby takes the long path: note STOPPING, stop the old
// primary, note PROMOTING, promote, confirm. One that is already out of recovery skips all that
// and joins at the CHECKPOINT and the fence. A false return tells the caller the activation did
// not complete; a fence that only partly succeeds does not cause one, since fence() returns
// nothing and reports through its note and alert.
bool Pgsql_Standby::do_activate(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  if (role_of(!p.source_is_primary) != Role_Standby)
    {
      log_error("neither cluster is recorded as a standby; nothing to activate");
      return false;
    }
  const Pgsql_Side& old_primary = *p.primary;
  const Pgsql_Side& standby = *p.standby;
  // Both the recovery query and pg_ctl promote need a running server, so a stopped standby is
  // started first.
  if (!running(s, standby) && !start(s, standby))
    return false;
  Pgsql_Connection c;
  std::string rec;
  if (!connect(c, s, standby, s.timeout) || !c.value("SELECT pg_is_in_recovery()", {}, rec))
    {
      log_error("cannot ask " + standby.address() + " whether it is in recovery" +
                (c.error().empty() ? std::string() : ": " + c.error()));
      return false;
    }
  // pg_control over the record: a standby that an activation cut short
  // promoted already serves, and the activation goes on to the fence.
  const bool promoted_before = rec == "f";
  if (promoted_before)
    log_warning(standby.address() + " is no longer in recovery (an activation cut short promoted it); going on to "
                "fence the old primary");
  else
    {
      if (cancel_requested())
        {
          log_error("cancelled by the operator before the old primary " + old_primary.address() +
                    " was stopped; nothing was changed");
          return false;
        }
      // From the fence on the activation is finished or undone.
      _cancel_ignored = true;
      // One intent object serves both steps, so what the stop finds out (stopped_here, checkpoint)
      // is carried into the PROMOTING record.
      Pgsql_Intent_Record::Intent in;
      in.action = "activate";
      in.old_primary = old_primary.address();
      in.old_primary_dir = old_primary.data_dir;
      in.new_primary = standby.address();
      in.new_primary_dir = standby.data_dir;
      // The old primary is fenced before the promotion: once stopped it takes
      // no more writes, and what it committed reaches the standby through its
      // shutdown checkpoint when it still streams.
      if (Pgsql_Cluster_Files(old_primary.data_dir, s.user).server_pid() != 0)
        {
          in.step = Pgsql_Intent_Record::STOPPING;
          // Set before the stop, because the record has to be on disk first: a daemon that dies
          // between the two finds a record that already accounts for the stop. It is taken back
          // below when neither stop mode worked.
          in.stopped_here = true;
          if (!note_intent(in))
            return false;
          // A fast stop ends with a shutdown checkpoint; an immediate one, tried only when fast
          // fails, does not.
          if (stop(s, old_primary, "fast") || stop(s, old_primary, "immediate"))
            {
              log_info("stopped the old primary " + old_primary.address() + " before the promotion");
              std::string state, ckpt, why;
              Pgsql_Connection q;
              Watch w = watch(nullptr, &standby);
              if (control_data(s, old_primary, state, ckpt))
                in.checkpoint = ckpt;
              // Only a clean stop leaves "shut down" in pg_control, so after an immediate stop
              // there is no final checkpoint to wait for and the wait is skipped. A standby that
              // does not reach the checkpoint within the limit of 10 gets a warning, and the
              // promotion still goes ahead.
              if (state == "shut down" && !ckpt.empty() &&
                  !wait_for(s, w, 10, [&] { return replayed_past(q, s, standby, ckpt); }, why))
                log_warning("the standby " + standby.address() + " did not replay the old primary's last checkpoint " +
                            ckpt + "; what the old primary wrote after the standby's last replay is not on it");
            }
          else
            {
              in.stopped_here = false;
              log_warning("the old primary " + old_primary.address() + " could not be stopped before the promotion");
            }
        }
      // Nothing is promoted unless this second note is stored. When it fails, the old primary is
      // started again, but only if it was this activation that stopped it.
      in.step = Pgsql_Intent_Record::PROMOTING;
      if (!note_intent(in))
        {
          if (in.stopped_here)
            restart_old_primary(s, old_primary);
          return false;
        }
      Watch standby_up = watch(nullptr, &standby);
      if (!run(s, {s.tool("pg_ctl"), "promote", "-D", standby.data_dir, "-w", "-t", std::to_string(s.timeout)},
               nullptr, false, nullptr, &standby_up))
        {
          // A failed pg_ctl does not prove a failed promotion: with -w it also fails when its -t
          // limit runs out while the server is still finishing. A new connection therefore asks
          // the server itself, and the answer "f" lets the activation go on as if pg_ctl had
          // succeeded.
          c.close();
          std::string ignored;
          if (!connect(c, s, standby, 10) || !c.value("SELECT pg_is_in_recovery()", {}, ignored) || ignored != "f")
            {
              if (in.stopped_here)
                {
                  log_error("the promotion failed; starting the old primary " + old_primary.address() + " again");
                  restart_old_primary(s, old_primary);
                }
              else
                clear_intent();
              return false;
            }
        }
      c.close();
      // Asked on a new connection even after pg_ctl reported success; roles and statuses change
      // only once the server itself says it left recovery.
      if (!connect(c, s, standby, s.timeout) || !c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
        {
          log_error("the activated " + standby.address() + " is still in recovery");
          return false;
        }
    }
  // After a promotion pg_control can name the old timeline until a checkpoint completes, and
  // pg_rewind reads the timeline there when the old primary is rejoined. A failure only warns, as
  // the new primary already serves.
  if (!c.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + standby.address() + " failed: " + c.error());
  // The activated standby serves; the old primary has diverged from it.
  fence(s, old_primary, standby, "activate");
  // Cleared only after fence() has stored its record, so a crash during the fence still finds the
  // intent.
  clear_intent();
  // The flag flips: if the source was primary (true), roles() now gets false and the other cluster
  // counts as primary. The old primary is put in Role_Error until it is rejoined.
  roles(!p.source_is_primary, Role_Error);
  _primary_db_status = "primary";
  _standby_db_status = "diverged";
  log_info("activated " + standby.address());
  return true;
}

std::string Pgsql_Standby::fence_note(const std::string& address, const std::string& data_dir,
                                      const std::string& checkpoint)
{
  return "the old primary " + address + " (" + data_dir + ") is fenced" +
         (checkpoint.empty() ? std::string() : " at checkpoint " + checkpoint) +
         " and must not be started or written as a primary: it holds standby.signal without primary_conninfo, so "
         "a start gives a read-only server; a sync rejoins it as a standby with pg_rewind";
}

// Removes the upstream settings first and writes standby.signal only if that worked. False makes
// fence() choose the note that says the fence is not on disk.
bool Pgsql_Standby::fence_on_disk(const Pgsql_Settings& s, const Pgsql_Side& old_primary)
{
  Pgsql_Cluster_Files files(old_primary.data_dir, s.user);
  std::string why;
  if (!files.auto_conf({}, {"primary_conninfo", "primary_slot_name"}, why) || !files.write_standby_signal(why))
    {
      log_warning("cannot fence the old primary " + old_primary.data_dir + " on disk: " + why);
      return false;
    }
  return true;
}

// Works through stop, disk fence, pg_control, record, alert and note without giving up at a
// failure; each failure only changes what is reported. The outcome rests on three flags: fenced
// (no server runs there), on_disk (the files were written) and known (pg_control was read after
// the stop).
void Pgsql_Standby::fence(const Pgsql_Settings& s, const Pgsql_Side& old_primary, const Pgsql_Side& primary,
                          const char* action)
{
  std::string note;
  bool fenced = true;
  // Also a server that a pg_ctl start which did not finish (the switch's
  // start of it as a standby) left starting.
  if ((Pgsql_Cluster_Files(old_primary.data_dir, s.user).server_pid() != 0 && !stop(s, old_primary, "fast") &&
       !stop(s, old_primary, "immediate")) ||
      !end_servers_in(s, old_primary))
    fenced = false;
  // Also written when it still runs: whoever restarts it gets a standby.
  const bool on_disk = fence_on_disk(s, old_primary);
  Control c;
  // Read only once the server is down, because a running one can still move its checkpoint.
  const bool known = fenced && control(s, old_primary, c);
  if (fenced && known && on_disk)
    note = fence_note(old_primary.address(), old_primary.data_dir, c.checkpoint);
  else if (fenced && known)
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") is stopped at checkpoint " +
           c.checkpoint + " and must not be started or written (its fence could not be written on disk): a sync "
           "rejoins it as a standby with pg_rewind";
  else if (fenced)
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") does not run but its "
           "pg_control cannot be read; it must not be written: remove the standby and create it again";
  else
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") could not be stopped and "
           "may still accept writes: it must not be written; stop it by hand";
  // The checkpoint is stored only when it was read from a stopped server. Otherwise it stays
  // empty, so the record never offers a rewind a position that may have moved since.
  const Pgsql_Clone_Record::Copy rec =
    fenced_copy(old_primary, primary, c.system_id, fenced && known ? c.checkpoint : std::string());
  std::string why;
  if (!Pgsql_Clone_Record(def_id()).store(rec, why))
    log_warning("cannot record the fenced old primary: " + why);
  std::string ignored;
  // The marker identifies a copy this standby may overwrite or delete, which the new primary no
  // longer is.
  if (primary.address() != _far_address)
    Pgsql_Cluster_Files(primary.data_dir, s.user).remove_marker(ignored);
  log_warning(note);
  // "fenced" is stricter here than in the alert level below: a stopped server whose pg_control
  // cannot be read gives false here, yet still only a warning. Critical is kept for one that may
  // still accept writes.
  nlohmann::json detail = {{"action", action}, {"old_primary", old_primary.address()},
                           {"old_primary_data_dir", old_primary.data_dir}, {"fenced", fenced && known},
                           {"must_not_be_written", true}, {"reason", note}};
  // Code 20, not the cancel's 18: a monitor tells the two apart by code.
  write_standby_alert(this, fenced ? Error_ID::LV_WARNING : Error_ID::LV_CRITICAL, 20, Error_ID::FLAG_COMMON, detail,
                      Error_ID::FL_STANDBY);
  std::lock_guard<std::mutex> g(_failure_lock);
  _old_primary = note;
}
