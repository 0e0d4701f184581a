// The public operations: each takes the standby's lock, reports what is due
// and starts or records an action.

#include "standby/standby.h"

#include "contracts/clock.h"
#include "contracts/error_id.h"
#include "contracts/host_id.h"
#include "standby/standby_action_type.h"
#include "standby/standby_reason.h"
#include "standby/standby_scheduler.h"
#include "standby/standby_state.h"
#include "standby/standby_upstream_helpers.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

bool Standby::update(Standby_Def_var def)
{
  if (!def)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, def is NULL:\n%?\n")));
      return false;
    }
  std::lock_guard<std::mutex> guard(_def_lock);
  if (_def)
    {
      // The agent chose the concrete type when the standby was made: a
      // definition of another agent needs another object.
      if (def->agent() != _def->agent())
        {
          ACE_ERROR((LM_ERROR,
                     ACE_TEXT("Standby %C is of agent %C, refused a definition of agent %C: remove the standby "
                              "and submit the new definition\n"),
                     _id.c_str(), _def->agent().c_str(), def->agent().c_str()));
          return false;
        }
      if (def->id() != _id)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused a definition of id %C\n"), _id.c_str(),
                     def->id().c_str()));
          return false;
        }
      def->enabled(_def->enabled());
      if (def->loaded_from().empty())
        def->loaded_from(_def->loaded_from());
    }
  _def = def;
  ++_def_generation;
  return true;
}

bool Standby::create()
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record())
    return false;
  complete_due();
  if (!roles_confirmed())
    return false;

  Role current = record_load(_act.get()->source);
  if (current != Role_None && !role_is(Role_Primary, "create"))
    return false;
  if (current == Role_None)
    {
      Standby_Def_var d = def();
      const char* host = Host_ID::instance()->c_str();
      if (!d || host == nullptr || d->source().host_id != host)
        {
          // Not this host's to make: true, and the caller is told so.
          note_result_reason("the source is on host " + (d ? d->source().host_id : std::string("?")) +
                             ": nothing to create on this host");
          return true;
        }
    }
  // A second create would copy over a standby that serves (or fail on it
  // and put a healthy pair into Error): a new copy means remove, submit.
  if (_created)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused create: already created (remove it and submit it again for a "
                                    "new copy)\n"),
                 def_id().c_str()));
      set_refusal_reason("already created: remove it and submit it again for a new copy");
      return false;
    }
  return start_action(Standby_Ev_Create(), TYPE_CREATE);
}

bool Standby::sync()
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  return sync_locked();
}

bool Standby::sync_locked()
{
  complete_due();
  if (!has_record())
    return false;
  time_t now = Clock::instance()->now();
  record_store(_act.get()->last_run_time, now);
  _last_run_time = now;
  if (!roles_confirmed() || !role_is(Role_Primary, "sync"))
    return false;
  return start_action(Standby_Ev_Sync(), TYPE_SYNC);
}

bool Standby::switch_()
{
  return start_role_action(Role_Primary, "switch", Standby_Ev_Switch(), TYPE_SWITCH);
}

bool Standby::activate()
{
  return start_role_action(Role_Standby, "activate", Standby_Ev_Activate(), TYPE_ACTIVATE);
}

bool Standby::start_role_action(Role expected, const char* action, const boost::statechart::event_base& ev,
                                Action_Type type)
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record() || !roles_confirmed() || !role_is(expected, action))
    return false;
  complete_due();
  return start_action(ev, type);
}

bool Standby::start_action(const boost::statechart::event_base& ev, Action_Type type)
{
  // The working state's entry (do_action) sets _start_failed when it could
  // not start the action; a deferred event starts it later.
  _start_failed = false;
  post(ev);
  _action_type = type;
  return !_start_failed;
}

bool Standby::open_readonly()
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record() || !roles_confirmed() || !role_is(Role_Standby, "open_readonly"))
    return false;
  complete_due();
  _action_type = TYPE_OPEN_READONLY;
  _run_type = TYPE_OPEN_READONLY;
  start_outcome();
  // No state to cancel it into: it runs to its end.
  _cancellable = false;
  _cancel_requested = false;
  _cancel_seen = false;
  refresh_job_def();
  // The result the previous action left must not make this one a success.
  _action_result = false;
  if (spawn_action_thread())
    return true;
  // Fails as any failed action does.
  fail("the action thread could not be started");
  notify_completion(TYPE_OPEN_READONLY);
  return false;
}

bool Standby::remove()
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record())
    return false;
  complete_due();
  const bool started = start_action(Standby_Ev_Remove(), TYPE_REMOVE);
  // The record goes with the removal's success (see complete_due): a
  // removal that fails or never starts keeps the roles for the next start.
  write_standby_alert(this, Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, _action_type);
  return started;
}

bool Standby::cancel()
{
  // Raised before waiting, so that the running action's hooks learn of it
  // and stop instead of running to their end.
  const unsigned long reports = _reports.load();
  const bool met = action_running();
  _cancel_requested = true;
  if (!acquire_for_operation(false))
    return false;
  Lock_Release release{*this};
  // The action it was meant for has ended: the clean-up and the hooks of
  // operations that follow must not see it.
  _cancel_requested = false;
  const bool due = _completion_due.load() && has_thread(_report_type);
  const Action_Type type = due ? _report_type : _run_type;
  // The ended action is reported first, as what it did: the cancel path
  // when its hook stopped for this cancel, its own outcome when it ended
  // first (a sync then re-arms its timer). The cancel is judged by that
  // report and posts nothing of its own: the machine's cancel path belongs
  // to the action that stopped, and an action that a report's deferred
  // request starts is not this cancel's.
  const Outcome reported = _last_outcome;
  complete_due();
  if (!due && (!met || _reports.load() == reports))
    {
      note_result_reason("nothing was running");
      return true;   // no action ran
    }
  note_cancelled_outcome();
  // Reported before this cancel got the lock: the report it made then.
  const Outcome outcome = due ? _last_outcome : reported;
  const char* name = action_name(type);
  if (outcome == OUTCOME_CANCELED)
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: the %C action is cancelled\n"), def_id().c_str(), name));
      return true;
    }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: the %C action was not cancelled, it ended first (%C)\n"),
             def_id().c_str(), name, outcome == OUTCOME_SUCCEEDED ? "succeeded" : "failed"));
  set_refusal_reason(std::string("the ") + standby_action_word(type) + " was not cancelled: it ended first (" +
                     (outcome == OUTCOME_SUCCEEDED ? "succeeded" : "failed") + ")");
  return false;
}

bool Standby::cancel_requested() const
{
  if (!_cancellable.load() || !_cancel_requested.load())
    return false;
  // The hook knows of it now: if it fails, it stopped for the cancel.
  _cancel_seen = true;
  return true;
}

bool Standby::stopped_by_cancel(Action_Type type, bool succeeded) const
{
  return !succeeded && _cancel_seen.load() && has_cancel_path(type);
}

bool Standby::enable()
{
  return set_enabled(true);
}

bool Standby::disable()
{
  return set_enabled(false);
}

bool Standby::set_enabled(bool on)
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record())
    return false;
  complete_due();

  // The flag must reach the file, or a restart would undo the change the
  // caller was told of: a failed save changes nothing and says so.
  if (!save_enabled(on))
    return false;
  const Action_Type type = on ? TYPE_ENABLE : TYPE_DISABLE;
  _action_type = type;
  start_outcome();
  write_standby_alert(this, Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, _action_type);
  if (on)
    {
      enable_i();
      info();
      Standby_Scheduler::instance()->schedule(this);
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is enabled\n"), def_id().c_str()));
    }
  else
    {
      disable_i();
      info();
      _next_run_time = 0;
      Standby_Scheduler::instance()->cancel(this);
      cancel_sync_retry();
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is disabled\n"), def_id().c_str()));
    }
  _action_result = true;
  record_store(_act.get()->state, on ? JOB_STATE_IDLE : JOB_STATE_DISABLED);
  notify_completion(type);
  return true;
}

std::unique_lock<std::mutex> Standby::lock_def_file()
{
  std::unique_lock<std::mutex> file(_def_file_lock, std::try_to_lock);
  if (file.owns_lock())
    return file;
  ++_queued;
  file.lock();
  --_queued;
  return file;
}

bool Standby::save_enabled(bool on)
{
  // The only writer of the file until its rename: a submit that replaces
  // the definition meanwhile saves after this one, with this flag copied.
  std::unique_lock<std::mutex> file = lock_def_file();
  // Set on the definition current now: an update that replaces it copies
  // the flag under the same lock, so neither change is lost.
  Standby_Def_var d;
  bool was = false;
  {
    std::lock_guard<std::mutex> guard(_def_lock);
    d = _def;
    if (!d)
      return true;
    was = d->enabled();
    d->enabled(on);
  }
  if (d->save())
    return true;
  int const err = errno;
  {
    std::lock_guard<std::mutex> guard(_def_lock);
    d->enabled(was);
  }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to save standby definition %C, errno=%d, %m\n"), d->id().c_str(), err));
  set_refusal_reason(std::string("the definition could not be saved: ") + std::strerror(err));
  return false;
}

bool Standby::clean_up()
{
  std::string why;
  return clean_up(why);
}

bool Standby::clean_up(std::string& why)
{
  if (!acquire_for_operation(false))
    {
      why = "the standby's lock was not obtained";
      return false;
    }
  Lock_Release release{*this};
  _clean_up_why.clear();
  bool ok = false;
  try
    {
      ok = clean_up_i();
    }
  catch (...)
    {
      ok = false;
    }
  if (!ok)
    why = !_clean_up_why.empty() ? _clean_up_why : "the plug-in's clean-up failed (see its log lines)";
  return ok;
}

bool Standby::removal_plan(std::vector<Standby_Removal_Step>& steps)
{
  steps.clear();
  try
    {
      if (removal_plan_i(steps))
        return true;
    }
  catch (...)
    {
      // A plan that cannot be made says nothing rather than half of it.
    }
  steps.clear();
  return false;
}

bool Standby::removal_plan_i(std::vector<Standby_Removal_Step>&)
{
  return false;
}

void Standby::removal_failed(const std::string& why)
{
  std::lock_guard<std::mutex> guard(_removal_lock);
  try
    {
      _removal_why = why;
    }
  catch (...)
    {
      _removal_why.clear();
    }
  _removal_failed = !_removal_why.empty();
}

void Standby::clean_up_failed(const std::string& why)
{
  try
    {
      _clean_up_why = why;
    }
  catch (...)
    {
      // Out of memory: the caller gets the general reason.
    }
}

// ---------------------------------------------------------------------------
// The standby's lock for an operation

void Standby::release_lock()
{
  _lock.release();
  // The reactor met the lock held and left its call to us.
  if (_reactor_missed.exchange(false))
    call_reactor();
}

bool Standby::acquire_for_operation(bool starts_action)
{
  struct Queued {
    std::atomic<int>& n;
    explicit Queued(std::atomic<int>& count) : n(count) { ++n; }
    ~Queued() { --n; }
  } queued{_queued};
  // A call with "if_idle" is refused rather than wait for an action; a
  // short operation holding the lock is still waited for.
  const bool may_wait = !starts_action || call_waits();
  for (;;)
    {
      const bool held = !may_wait && _lock.tryacquire_write() == 0;
      if (!held && !may_wait && (action_running() || _far_running.load()))
        return refuse_busy();
      if (!held && _lock.acquire_write() != 0)
        {
          set_refusal_reason("the standby's lock could not be taken");
          return false;
        }
      std::unique_lock<std::mutex> guard(_thr_lock);
      const bool started = !ACE_OS::thr_equal(_thr_id, ACE_OS::NULL_thread) && !_thr_finished;
      if (started && !may_wait)
        {
          guard.unlock();
          release_lock();
          return refuse_busy();
        }
      if (!started)
        {
          if (!starts_action || !_stopping)
            return true;
          // Checked after the wait: a call that queued behind an action
          // while the standby was being removed or the service stopped
          // starts nothing.
          guard.unlock();
          release_lock();
          set_refusal_reason("it takes no new action: it is being removed or the service is stopping");
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C takes no new action: it is being removed or the "
                                               "service is stopping\n"),
                            def_id().c_str()),
                           false);
        }
      // An action thread was started under the lock that its starter has
      // just released and has not taken it yet: it goes first.
      _lock.release();
      _thr_changed.wait(guard, [this] {
        return ACE_OS::thr_equal(_thr_id, ACE_OS::NULL_thread) || _thr_finished;
      });
    }
}
