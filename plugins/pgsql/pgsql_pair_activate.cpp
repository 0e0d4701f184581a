// A pair across hosts: the activation (on the standby's host, fencing the
// old primary through its host when it answers), the fence a newer epoch
// asks for, opening read-only and the removal of each host's own side.
#include "plugins/pgsql/pgsql_pair_standby.h"

#include "contracts/error_id.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_far_step.h"
#include "standby/standby_upstream_helpers.h"

#include <ace/Guard_T.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

using namespace pgsql_standby_detail;

// Gets the standby to answer, has the old primary fenced, promotes, then tidies settings and
// roles. Until the fence a failure simply ends the activation. After it, only a refusal by the
// other host or a failed promotion does; the tidying steps at most warn. Run again after being cut
// short, it finds the server out of recovery, skips the promotion and does the rest.
bool Pgsql_Pair_Standby::pair_activate(Pgsql_Settings& s, Sides& sd)
{
  const Pgsql_Side& standby = *sd.local;
  // pair_guarded only made sure that this host is not the primary's. A fenced old primary, whose
  // role is Role_Error, gets past that and is stopped here.
  if (role_of(sd.local_is_source) != Role_Standby)
    {
      log_error("the cluster of this host is not recorded as the standby; nothing to activate");
      return false;
    }
  if (!running(s, standby) && !start(s, standby))
    return false;
  Pgsql_Connection c;
  std::string rec;
  // The answer in `rec` decides twice below: whether to wait for replay and whether to promote.
  if (!connect(c, s, standby, s.timeout) || !c.value("SELECT pg_is_in_recovery()", {}, rec))
    {
      log_error("cannot ask " + standby.address() + " whether it is in recovery" +
                (c.error().empty() ? std::string() : ": " + c.error()));
      return false;
    }
  if (cancel_requested())
    {
      log_error("cancelled by the operator before the old primary was fenced; nothing was changed");
      return false;
    }
  // From here on the old primary may be stopped, and a cancel between fence and promotion would
  // leave the pair with no primary.
  _cancel_ignored = true;
  // The old primary's host fences it when it answers: stopped, and a
  // standby.signal without primary_conninfo whoever starts it again.
  Standby_Far far = far_of(sd);
  const std::string op = new_op_id("activate");
  // A host that nothing reaches is not waited for through the step's
  // retries: the disaster path goes on within a call's deadline.
  Standby_Far::Result r = far.query("state", nlohmann::json::object(), Standby_Far::CALL_DEADLINE);
  // Whatever else the question brought, the fence is tried and its own outcome counts. With a
  // timeout of 60 the step gets 90 seconds.
  if (r.outcome != Standby_Far::FAR_UNREACHABLE)
    r = far.run(op, "fence", nlohmann::json::object(), std::chrono::seconds(s.timeout + 30), nullptr, nullptr);
  std::string ckpt;
  if (r.outcome == Standby_Far::FAR_REFUSED)
    {
      // The old primary's host answered and did nothing: it is up, and so,
      // for all this host knows, is its primary. Promoting now would make
      // two.
      log_error("host " + sd.far_host + " refused to fence the old primary " + sd.far->address() + " (operation " +
                op + ": " + r.reason + "); not activated, since the old primary may still serve");
      return false;
    }
  // An answer without the key "fenced" reads as false and takes the branch for an old primary that
  // was not fenced.
  if (r.ok() && r.result.value("fenced", false))
    {
      ckpt = r.result.value("checkpoint", std::string());
      log_info("host " + sd.far_host + " fenced the old primary " + sd.far->address() +
               (ckpt.empty() ? std::string() : " at checkpoint " + ckpt));
      std::string why;
      Pgsql_Connection q;
      Watch w = watch(nullptr, &standby);
      unsigned long long v = 0;
      // lsn_value serves here only to check that the checkpoint is well formed; replayed_past gets
      // the text. A standby that does not catch up is promoted all the same, with a warning, since
      // the old primary is already stopped.
      if (rec == "t" && lsn_value(ckpt, v) &&
          !wait_for(s, w, 10, [&] { return replayed_past(q, s, standby, ckpt); }, why))
        log_warning("the standby " + standby.address() + " did not replay the old primary's last checkpoint " + ckpt +
                    "; what the old primary wrote after the standby's last replay is not on it");
    }
  else
    {
      // Reached when the host was unreachable, left the step in doubt or failed at it. The
      // activation goes on, though the old primary may still be running, so the note goes to the
      // log, to a critical alert and into _old_primary.
      const std::string note = "old primary not fenced: host " + sd.far_host + " did not fence " + sd.far->address() +
                               " (" + Standby_Far::outcome_name(r.outcome) +
                               (r.reason.empty() ? "" : ": " + r.reason) +
                               "); it must not be written, and its host fences it when it hears of this activation";
      log_warning(note);
      nlohmann::json detail = {{"action", "activate"},     {"old_primary", sd.far->address()},
                               {"old_primary_host", sd.far_host}, {"fenced", false},
                               {"must_not_be_written", true}, {"reason", note}};
      write_standby_alert(this, Error_ID::LV_CRITICAL, 20, Error_ID::FLAG_COMMON, detail, Error_ID::FL_STANDBY);
      std::lock_guard<std::mutex> g(_failure_lock);
      _old_primary = note;
    }
  if (rec == "t")
    {
      Watch standby_up = watch(nullptr, &standby);
      if (!run(s, {s.tool("pg_ctl"), "promote", "-D", standby.data_dir, "-w", "-t", std::to_string(s.timeout)},
               nullptr, false, nullptr, &standby_up))
        {
          // pg_ctl can give up waiting while the server still completes the promotion. The server
          // is therefore asked again, and only an answer other than "f", or none, ends the
          // activation.
          c.close();
          std::string again;
          if (!connect(c, s, standby, 10) || !c.value("SELECT pg_is_in_recovery()", {}, again) || again != "f")
            return false;
        }
      c.close();
      // Both ways through the promotion are confirmed here, and the connection opened stays in use
      // for the CHECKPOINT and the slot.
      if (!connect(c, s, standby, s.timeout) || !c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
        {
          log_error("the activated " + standby.address() + " is still in recovery");
          return false;
        }
    }
  else
    log_warning(standby.address() + " is no longer in recovery (an activation cut short promoted it)");
  // After a promotion pg_control can show the old timeline until the next checkpoint completes,
  // and pg_rewind reads the timeline from there.
  if (!c.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + standby.address() + " failed: " + c.error());
  std::string why;
  if (!Pgsql_Cluster_Files(standby.data_dir, s.user).auto_conf({}, {"primary_conninfo", "primary_slot_name"}, why))
    log_warning("cannot drop the standby settings of " + standby.data_dir + ": " + why);
  ensure_slot(c, s);
  // Roles change only now, so an activation that failed earlier leaves the record as it was. The
  // far side is put in error whether or not it was fenced: it follows nothing yet.
  set_roles(sd, Role_Primary, Role_Error);
  _primary_db_status = "primary";
  _standby_db_status = "diverged";
  log_info("activated " + standby.address());
  return true;
}

// Shared by the far step and the newer-epoch thread. It does not rely on fence() having worked but
// looks at the result: no server process, a standby.signal in place and a readable pg_control. The
// checkpoint is handed out only when all three hold.
bool Pgsql_Pair_Standby::fence_local(Pgsql_Settings& s, Sides& sd, const char* action, std::string& checkpoint)
{
  Scoped_Flag undoing(_cancel_ignored);
  fence(s, *sd.local, *sd.far, action);
  Pgsql_Cluster_Files files(sd.local->data_dir, s.user);
  Control c;
  const bool fenced = files.server_pid() == 0 && files.has_standby_signal() && control(s, *sd.local, c);
  checkpoint = fenced ? c.checkpoint : std::string();
  // Set even when the fence failed: the other host has taken over, and local_is_primary must stop
  // naming this one.
  set_roles(sd, Role_Error, Role_Primary);
  if (fenced)
    log_warning("fenced the old primary " + sd.local->address() + " (" + sd.local->data_dir + ") for host " +
                sd.far_host);
  return fenced;
}

bool Pgsql_Pair_Standby::step_fence(Pgsql_Settings& s, Sides& sd)
{
  std::string ckpt;
  const bool fenced = fence_local(s, sd, "activate", ckpt);
  // pair_activate on the other host reads these two keys; the checkpoint is empty when the fence
  // failed.
  _far_step->result = {{"fenced", fenced}, {"checkpoint", ckpt}};
  if (!fenced)
    log_error("the old primary " + sd.local->address() + " could not be fenced");
  return fenced;
}

// Hands the work to a thread, because it has to wait for the standby's lock and may question the
// other host.
void Pgsql_Pair_Standby::newer_epoch_i(uint64_t theirs, uint64_t ours, const std::string& peer_host)
{
  Standby::newer_epoch_i(theirs, ours, peer_host);
  // Once: a fence under way is not started again.
  if (_fence_running.exchange(true))
    return;
  // A thread that has finished is still joinable, and assigning a new one over it would terminate
  // the process.
  if (_fence_thread.joinable())
    _fence_thread.join();
  try
    {
      _fence_thread = std::thread([this, theirs, ours, peer_host] {
        // An exception leaving a thread's function ends the process, so all are caught; the flag
        // after the handler is then cleared as well.
        try
          {
            ACE_Write_Guard<lock_type> guard(_lock);
            Pgsql_Settings s;
            if (settings(s))
              {
                Sides sd = sides_of(s);
                if (sd.local == nullptr)
                  throw std::runtime_error("neither side here");
                // Checked again under the lock: an action that ended
                // meanwhile (a switch whose old primary now follows) left
                // nothing writable to fence.
                Pgsql_Connection c;
                std::string rec;
                Pgsql_Endpoint ep = s.endpoint(*sd.local, 2);
                ep.limit_ms = 2000;
                const bool primary_here = local_is_primary(sd);
                // Only a server that itself answers "t" counts as not writable. One that runs but
                // refuses the connection is taken as writable, and one with no process needs no
                // fence.
                const bool writable = primary_here &&
                                      Pgsql_Cluster_Files(sd.local->data_dir, s.user).server_pid() != 0 &&
                                      (!c.open(ep) || !c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "t");
                // The news may be of the other host's own role change as
                // this primary's standby (a rejoin raises its epoch): only
                // a far cluster that serves as a primary, or a far host
                // that does not say, is a rival to fence against.
                bool rival = true;
                if (writable)
                  {
                    Standby_Far far = far_of(sd);
                    const Standby_Far::Result q = far.query("state", nlohmann::json::object(),
                                                            Standby_Far::CALL_DEADLINE);
                    // Both keys must be present and true to clear the rival. far_query_i leaves
                    // out "in_recovery" when its cluster cannot be queried, so that case still
                    // leads to the fence.
                    if (q.ok() && q.result.value("running", false) && q.result.value("in_recovery", false))
                      {
                        rival = false;
                        log_info("host " + peer_host + " knows epoch " + std::to_string(theirs) + " (this host had " +
                                 std::to_string(ours) + "), but its cluster " + sd.far->address() +
                                 " is in recovery: the primary " + sd.local->address() + " is not fenced");
                      }
                  }
                // The fence follows the other host's decision: its epoch
                // is taken, and the roles change under it.
                // (A primary kept, its rival being a standby, keeps its own.)
                std::string adopt_why;
                if (writable && !rival)
                  ;
                else if (!adopt_epoch(theirs, adopt_why))
                  log_warning("cannot take epoch " + std::to_string(theirs) + ": " + adopt_why);
                if (writable && rival)
                  {
                    // No guard ran in this thread, so the address that pair_guarded or far_guarded
                    // would have set is set here.
                    _far_address = sd.far->address();
                    std::string ckpt;
                    // Makes set_role keep the epoch just adopted when fence_local changes the
                    // roles.
                    Scoped_Flag keep(_keep_epoch);
                    fence_local(s, sd, "newer epoch", ckpt);
                    log_warning("fenced the local primary " + sd.local->address() + ": host " + peer_host +
                                " knows epoch " + std::to_string(theirs) + ", this host had " + std::to_string(ours) +
                                " (the other cluster was activated)");
                  }
              }
          }
        catch (...)
          {
          }
        _fence_running = false;
      });
    }
  catch (...)
    {
      // No thread was started to clear the flag; left up, it would block every later fence.
      _fence_running = false;
    }
}

bool Pgsql_Pair_Standby::pair_open_readonly(Pgsql_Settings& s, Sides&)
{
  // The sides are not needed; the parameter is there to fit the Step pointer that pair_guarded
  // calls.
  return do_open_readonly(s);
}

// Discards a half-made clone, or deletes a complete copy that proves to be this standby's own. A
// fenced old primary stays on disk. A directory already gone counts as removed, so the removal can
// be repeated.
bool Pgsql_Pair_Standby::remove_local_copy(Pgsql_Settings& s, Sides& sd)
{
  Pair p{sd.far, sd.local, !sd.local_is_source};
  bool half_made = false;
  if (!clone_complete(p, half_made))
    return false;
  if (half_made && !discard_clone(s, p))
    return false;
  // rmdir takes only an empty directory, so anything still in it keeps it in place, and that is no
  // error.
  if (half_made && rmdir(sd.local->data_dir.c_str()) == 0)
    log_info("deleted " + sd.local->data_dir);
  Pgsql_Clone_Record::Copy rec;
  std::string why;
  if (!Pgsql_Clone_Record(def_id()).load(rec, why))
    {
      log_error("cannot read the clone record: " + why);
      return false;
    }
  if (!half_made && rec.status == Pgsql_Clone_Record::COMPLETE && !rec.fenced && rec.data_dir == sd.local->data_dir &&
      role_of(sd.local_is_source) == Role_Standby)
    {
      struct stat st;
      // lstat looks at the path itself, so a dangling link is not mistaken for a missing
      // directory.
      if (lstat(sd.local->data_dir.c_str(), &st) == 0)
        {
          // The first check keeps a foreign cluster from being stopped. The second looks again
          // once the server is down, since it could have been promoted or written in between.
          if (!is_own_copy(s, *sd.local, why) || !stop_any(s, *sd.local) || !is_own_copy(s, *sd.local, why))
            {
              log_error(why + "; nothing is deleted");
              return false;
            }
          std::error_code ec;
          std::filesystem::remove_all(sd.local->data_dir, ec);
          if (ec)
            {
              log_error("cannot delete " + sd.local->data_dir + ": " + ec.message());
              return false;
            }
          log_info("deleted " + sd.local->data_dir);
        }
    }
  else if (rec.fenced)
    log_warning("the fenced old primary " + rec.data_dir + " is not a standby copy; it is left in place");
  // The record goes last: without it is_own_copy would disown a directory that a failed removal
  // left behind.
  if (!Pgsql_Clone_Record(def_id()).erase(why))
    {
      log_error(why);
      return false;
    }
  _standby_db_status = "removed";
  return true;
}

bool Pgsql_Pair_Standby::step_remove(Pgsql_Settings& s, Sides& sd)
{
  return remove_local_copy(s, sd);
}

// Either host may run this. The standby's host removes its own copy. The primary's host has the
// far copy removed, then drops the slot and the records, and leaves its own cluster alone.
bool Pgsql_Pair_Standby::pair_remove(Pgsql_Settings& s, Sides& sd)
{
  if (!local_is_primary(sd))
    return remove_local_copy(s, sd);
  // No role was ever set, so the source's host got here through the fallback in local_is_primary
  // and goes straight to erasing the records.
  const bool never_made = role_of(true) == Role_None && role_of(false) == Role_None;
  if (!never_made)
    {
      // The far copy goes first: a removal that cannot reach it fails
      // rather than leave a live copy nobody accounts for.
      Standby_Far far = far_of(sd);
      const std::string op = new_op_id("remove");
      Standby_Far::Result r = far.query("state", nlohmann::json::object(), Standby_Far::CALL_DEADLINE);
      if (r.outcome != Standby_Far::FAR_UNREACHABLE)
        r = far.run(op, "remove", nlohmann::json::object(), std::chrono::seconds(s.timeout + 30), nullptr, nullptr);
      // A removal that ended there but was cut short here can be finished this way. The match is
      // on the wording of the refusal, so a changed message there would make the removal fail.
      const bool unknown_there = r.outcome == Standby_Far::FAR_REFUSED &&
                                 (r.reason.find("no standby") != std::string::npos ||
                                  r.reason.find("unknown standby") != std::string::npos ||
                                  r.reason.find("not known") != std::string::npos);
      if (!r.ok() && !unknown_there)
        {
          log_error("the copy on host " + sd.far_host + " was not removed (operation " + op + " " +
                    Standby_Far::outcome_name(r.outcome) + (r.reason.empty() ? "" : ": " + r.reason) +
                    "); the removal fails rather than leave it unaccounted for");
          return false;
        }
      if (unknown_there)
        log_info("host " + sd.far_host + " no longer knows standby " + def_id() + ": its side counts as removed");
      Pgsql_Connection c;
      // The slot can go only once no standby streams through it. Left behind, it would make the
      // primary keep WAL without end, so a failure here ends the removal with the records kept.
      if (!connect(c, s, *sd.local, 10) || !drop_slot(c, s, 10))
        return false;
    }
  std::string why;
  // A doubt record left behind would be picked up by the constructor and reported as a switch in
  // doubt.
  if (!Pgsql_Clone_Record(def_id()).erase(why) || !erase_doubt(def_id(), why))
    {
      log_error(why);
      return false;
    }
  _standby_db_status = "removed";
  return true;
}
