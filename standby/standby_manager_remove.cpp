// The removal of a standby: its actions stopped, its clean-up, the deletion
// of its activity record, history and, last, definition file, and its
// closing.

#include "standby/standby_manager.h"

#include "contracts/host_id.h"
#include "contracts/job.h"
#include "contracts/job_event_manager.h"
#include "contracts/path_conf.h"
#include "standby/standby_scheduler.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace {

void queue_deleted(Job_Deleted_Event* ev)
{
  if (ev != nullptr)
    Job_Event_Manager::instance()->putq(ev, nullptr);
}

}  // namespace

bool Standby_Manager::remove_standby(const std::string& id)
{
  std::string why;
  return remove_standby(id, false, why);
}

bool Standby_Manager::remove_standby(const std::string& id, bool force, std::string& why)
{
  Removal how;
  how.force = force;
  return remove_standby(id, how, why);
}

bool Standby_Manager::remove_standby(const std::string& id, Removal& how, std::string& why)
{
  const bool force = how.force;
  how.unregistered = how.plan_said = how.cleaned = false;
  how.data.clear();
  Standby* standby = nullptr;
  switch (hold_standby(id, true, standby))
    {
    case FOUND:
      break;
    case NOT_FOUND:
      if (!remove_kept_def(id, why))
        return false;
      // Nothing registered, but the job service may still list the job.
      queue_deleted(new (std::nothrow) Job_Deleted_Event(id));
      why = "no standby " + id + " on this host: nothing removed";
      return true;
    case BEING_REMOVED:
      why = "a removal of it is under way";
      return true;   // the removal under way reports it
    default:
      why = "the standby service is stopping";
      return false;
    }
  try
    {
      // Nothing new starts from here on; the cancel waits for a running
      // action, and calls that waited for it as well return without one.
      // None of it holds the manager's lock.
      standby->stop_actions();
      standby->cancel();

      // Each step that fails keeps the standby registered (unless forced),
      // so the operator sees why and can remove it again once mended; a
      // step that succeeded is harmless to repeat.
      std::string left;
      auto failed = [&](const std::string& step, const std::string& what_stays) {
        if (!force)
          {
            why = step;
            standby->removal_failed(why);
            ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C not removed: %C\n"), id.c_str(), why.c_str()));
            return true;
          }
        left += (left.empty() ? "" : "; ") + what_stays;
        return false;
      };
      std::string reason;
      // What the clean-up is to do, said once nothing runs any more: the
      // reply names what went (or stayed).
      how.plan_said = standby->removal_plan(how.data);
      if (how.keep_data)
        ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: removal keeps its data (the plug-in's clean-up is skipped)\n"),
                   id.c_str()));
      else if (!standby->clean_up(reason))
        {
          if (failed("the clean-up failed: " + reason, "what the clean-up did not remove (" + reason + ")"))
            {
              end_removal(standby);
              return false;
            }
        }
      else
        how.cleaned = true;
      wait_for_holds(standby, 1);

      standbys_type::auto_type owned;
      {
        ACE_Write_Guard<lock_type> guard(_lock);
        // The definition file is the commit point and goes last: a removal
        // cut short before it leaves a standby that is loaded again (and
        // starts from a new record), never a record or history that a new
        // standby of this id would inherit.
        bool kept = !standby->discard_record(reason) && failed(reason, reason);
        std::unique_lock<std::mutex> file = standby->lock_def_file();
        Standby_Def_var def = standby->def();
        int const err = !kept && def && !def->remove() ? errno : 0;
        file.unlock();
        if (err != 0 && err != ENOENT)
          {
            std::string text = "cannot delete its definition file in " +
                               std::string(Path_Conf(Standby_Def::DEFS_DIR, false, nullptr, 0750).str()) + ": " +
                               std::strerror(err);
            kept = failed(text, text + " (the standby is loaded again at the next start)");
          }
        if (kept)
          {
            guard.release();
            end_removal(standby);
            return false;
          }
        if (def)
          release(*def);
        Standby_Scheduler::instance()->cancel(standby);
        queue_deleted(new (std::nothrow) Job_Deleted_Event(standby->job_def()));
        standbys_type::iterator it = _standbys.find(id);
        if (it != _standbys.end() && it->second == standby)
          owned = _standbys.release(it);
      }
      // close() joins the action thread and withdraws the standby's timers
      // and queued notifications; only then may it be deleted.
      if (owned)
        owned->close();
      owned.reset();
      let_go(standby, true);
      if (!left.empty())
        ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C removed by force; left behind: %C\n"), id.c_str(), left.c_str()));
      else
        ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is removed\n"), id.c_str()));
      why = left;
      how.unregistered = true;
      return true;
    }
  catch (...)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, removing standby %C failed\n"), id.c_str()));
      why = "internal error (out of memory?)";
      let_go(standby, true);
      return false;
    }
}

bool Standby_Manager::remove_kept_def(const std::string& id, std::string& why)
{
  if (!Standby_Def::is_storable_id(id))
    return true;
  // Under the lock a submit saves with, so that a submission of the same id
  // either comes first (and is registered, or kept) or after.
  ACE_Write_Guard<lock_type> guard(_lock);
  if (!guard.locked() || _standbys.find(id) != _standbys.end())
    return true;
  Path_Conf path(Standby_Def::DEFS_DIR, false, id.c_str(), 0750);
  struct stat st;
  if (::lstat(path.str(), &st) != 0)
    return true;
  // Only a definition kept for the host that serves its source: any other
  // file that did not load (damaged, of a plug-in missing here) stays for
  // the operator to look at.
  Standby_Def_var kept = load_def(path.str());
  if (!kept || kept->id() != id || kept->source().host_id == Host_ID::instance()->c_str())
    return true;
  if (!kept->remove() && errno != ENOENT)
    {
      why = "cannot delete the definition kept for host " + kept->source().host_id + " in " +
            std::string(Path_Conf(Standby_Def::DEFS_DIR, false, nullptr, 0750).str()) + ": " + std::strerror(errno);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C not removed: %C\n"), id.c_str(), why.c_str()));
      return false;
    }
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby definition %C kept for host %C is removed\n"), id.c_str(),
             kept->source().host_id.c_str()));
  return true;
}

void Standby_Manager::end_removal(Standby* standby)
{
  // Under the manager's lock, so that a shut_down either finds the standby
  // no longer being removed (and stops it with the others) or has begun,
  // and the standby stays stopped.
  ACE_Read_Guard<lock_type> guard(_lock);
  if (guard.locked() && !_closing)
    standby->resume_actions();
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::iterator it = _holds.find(standby);
  if (it == _holds.end())
    return;
  it->second.removing = false;
  drop_call(standby, it->second, false);
}
