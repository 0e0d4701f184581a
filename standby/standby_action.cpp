// The action thread: started from the working state entered, it runs the
// action's hook on a helper thread while it reports progress, then asks for
// the action's completion.

#include "standby/standby.h"

#include "contracts/clock.h"
#include "contracts/error_id.h"
#include "contracts/job_event_manager.h"
#include "contracts/resource_state.h"
#include "kort/thread_helper.h"
#include "runtime/rand.h"
#include "standby/standby_action_type.h"
#include "standby/standby_reason.h"
#include "standby/standby_scheduler.h"
#include "standby/standby_state.h"
#include "standby/standby_upstream_helpers.h"
#include "standby/standby_utils.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

const long ACTION_THREAD_FLAGS = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED;

const std::string EMPTY;

Standby::Action_Type type_of_state(const std::type_info& state)
{
  if (state == typeid(Standby_State_Creating))
    return Standby::TYPE_CREATE;
  if (state == typeid(Standby_State_Syncing))
    return Standby::TYPE_SYNC;
  if (state == typeid(Standby_State_Switching))
    return Standby::TYPE_SWITCH;
  if (state == typeid(Standby_State_Activating))
    return Standby::TYPE_ACTIVATE;
  if (state == typeid(Standby_State_Removing))
    return Standby::TYPE_REMOVE;
  return Standby::TYPE_OPEN_READONLY;
}

} // namespace

bool Standby::check_resource_state()
{
  if (_ignore_resource_auth)
    return true;
  Standby_Def_var d = def();
  if (!d)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, _def is NULL:\n%?\n")));
      return false;
    }
  int state = agent_utils::resource_state(d->source().id, d->agent());
  switch (state)
    {
    case common::Defines::RSRC_ST_UNAUTHORIZED:
      return false;
    case common::Defines::RSRC_ST_AUTHORIZED:
      return true;
    default:
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown resource state of standby '%C'.\n"), d->id().c_str()));
      return false;
    }
}

bool Standby::report_progress()
{
  Standby_Activity* act = _act.get();
  if (act == nullptr)
    return false;
  int r = kort::rand();
  int progress = record_load(act->progress) + r % 10;
  if (progress >= 99)
    progress = 99;
  record_store(act->progress, progress);

  // The tick, cut short when the hook returns: its end is noticed at once,
  // and this tick's progress is still reported.
  Clock::instance()->wait(_hook_end, 3);

  Job_Progress_Event* ev = new (std::nothrow) Job_Progress_Event(_job_def, _job_state.load(), record_load(act->progress));
  if (ev != nullptr)
    Job_Event_Manager::instance()->putq(ev);
  return true;
}

bool Standby::do_action()
{
  // The action is the working state just entered, whichever operation or
  // deferred event brought it: its type is fixed here, under the lock.
  const Action_Type type = type_of_state(state());
  _run_type = type;
  _action_type = type;
  _action_result = false;
  start_outcome();
  // A cancel asked for before is not this action's.
  _cancellable = type != TYPE_REMOVE;
  _cancel_requested = false;
  _cancel_seen = false;
  refresh_job_def();
  if (_closing || _stopping)
    {
      // Entered from the timer, a deferred request or a concrete type while
      // the standby is being removed, stopped or closed: the action does not
      // start, and the working state ends as a failed action with its report
      // rather than waiting for a thread that never comes.
      _start_failed = true;
      fail("the action was not started: the standby is being removed or the service is stopping");
      set_refusal_reason("the standby is being removed or the service is stopping");
      notify_completion(type);
      return false;
    }
  Standby_Scheduler::instance()->cancel(this);
  if (!check_resource_state())
    {
      Standby_Def_var d = def();
      fail("resource " + (d ? d->source().id : EMPTY) + " is not authorised or in an unknown state");
      notify_completion(type);
      return false;
    }
  if (spawn_action_thread())
    return true;
  // Not left in the working state: reported as a failed action.
  _start_failed = true;
  fail("the action thread could not be started");
  set_refusal_reason("the action thread could not be started");
  notify_completion(type);
  return false;
}

bool Standby::spawn_action_thread()
{
  {
    std::lock_guard<std::mutex> guard(_thr_lock);
    if (_closing)
      return false;
    if (!ACE_OS::thr_equal(_thr_id, ACE_OS::NULL_thread) && !_thr_finished)
      {
        ACE_ERROR((LM_EMERGENCY,
                   ACE_TEXT("Unexpected error in %N:%l, an action thread is running already:\n%?\n")));
        return false;
      }
  }
  // A previous action thread is done with its work and past the lock we
  // hold: it only has to return.
  reap_action_thread(true);

  std::lock_guard<std::mutex> guard(_thr_lock);
  if (_closing)
    return false;
  _thr_finished = false;
  ACE_thread_t tid = ACE_OS::NULL_thread;
  int result = ACE_Thread_Manager::instance()->spawn(&Standby::do_i, this, ACTION_THREAD_FLAGS, &tid, nullptr,
                                                     ACE_DEFAULT_THREAD_PRIORITY, -1);
  if (result < 0)
    {
      int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to spawn the action thread of standby %C, errno=%d, %m\n"),
                 def_id().c_str(), err));
      return false;
    }
  _thr_id = tid;
  return true;
}

void Standby::reap_action_thread(bool finished_only)
{
  ACE_thread_t tid = ACE_OS::NULL_thread;
  {
    std::lock_guard<std::mutex> guard(_thr_lock);
    if (ACE_OS::thr_equal(_thr_id, ACE_OS::NULL_thread) || (finished_only && !_thr_finished))
      return;
    tid = _thr_id;
    _thr_id = ACE_OS::NULL_thread;
  }
  ACE_Thread_Manager::instance()->join(tid);
}

bool Standby::action_running() const
{
  std::lock_guard<std::mutex> guard(_thr_lock);
  return !ACE_OS::thr_equal(_thr_id, ACE_OS::NULL_thread) && !_thr_finished;
}

bool Standby::busy() const
{
  // Read in the order they are let go: the thread's end after its
  // completion is due, the due flag after the report began.
  return action_running() || _completion_due.load() || _reporting.load() || _far_running.load();
}

void Standby::mark_thread_finished()
{
  {
    std::lock_guard<std::mutex> guard(_thr_lock);
    _thr_finished = true;
  }
  _thr_changed.notify_all();
}

void Standby::finish_action_thread()
{
  // Due before the thread counts as finished, so that busy() never reads
  // false in between; the reactor is called only after, since its call
  // leaves a standby whose action still runs to that action's own call.
  _completion_due = true;
  _report_type = _run_type;
  mark_thread_finished();
  call_reactor();
}

ACE_THR_FUNC_RETURN Standby::do_i(void* arg)
{
  Standby* self = static_cast<Standby*>(arg);
  try
    {
      self->run_action();
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
      // Operations waiting for this thread must not wait for ever.
      self->mark_thread_finished();
    }
  return 0;
}

void Standby::run_action()
{
  if (_lock.acquire_write() != 0)
    {
      mark_thread_finished();
      return;
    }
  Lock_Release release{*this};

  // Fixed by do_action (or open_readonly) under the starter's lock; nothing
  // has touched the machine or the result since (see acquire_for_operation).
  const Action_Type type = _run_type;

  if (type != TYPE_SYNC)
    write_standby_alert(this, Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, type);

  if (type == TYPE_CREATE)
    _job_state = JOB_STATE_CREATING;

  Standby_Activity* act = _act.get();
  Standby_Def_var d = def();
  if (act == nullptr || !d)
    {
      fail(act == nullptr ? "the standby has no activity record" : "the standby has no definition");
      finish_action_thread();
      return;
    }

  if (type != TYPE_REMOVE && !is_active())
    {
      record_store(act->state, JOB_STATE_SKIPPED);
      _action_result = true;
      finish_action_thread();
      return;
    }

  // Named before it starts, so that the next start can tell which action
  // a stop cut short.
  record_store(act->action, static_cast<ACE_INT16>(type));
  set_starting_state(*d, *act, standby_action_word(type));
  // The hook's outcome is what the hook sets: never what an earlier action
  // left (a read-only open does not pass through do_action).
  _action_result = false;
  _epoch_set = false;

  bool (Standby::*hook)() = &Standby::open_readonly_i;
  Job_State job_state = JOB_STATE_OPENING;
  switch (type)
    {
    case TYPE_CREATE:
      job_state = JOB_STATE_CREATING;
      hook = &Standby::create_i;
      break;
    case TYPE_SYNC:
      job_state = JOB_STATE_SYNCING;
      hook = &Standby::sync_i;
      break;
    case TYPE_SWITCH:
      job_state = JOB_STATE_SWITCHING;
      hook = &Standby::switch_i;
      break;
    case TYPE_ACTIVATE:
      job_state = JOB_STATE_ACTIVATING;
      hook = &Standby::activate_i;
      break;
    case TYPE_REMOVE:
      job_state = JOB_STATE_DELETING;
      hook = &Standby::remove_i;
      break;
    default:
      break;
    }
  _job_state = job_state;

  {
    _hook_end.reset();
    Thread_Helper helper(ACTION_THREAD_FLAGS, ACE_DEFAULT_THREAD_PRIORITY);
    if (helper.spawn(&Standby::run_hook, this, hook) >= 0)
      {
        while (!_hook_end.raised() && _report_progress)
          report_progress();
        helper.join();
        _epoch_set = false;
        // The copy a hook made or used is on record before anything else:
        // a stop before the report must not let a second create run over it.
        if (_action_result && has_cancel_path(type))
          set_copy_exists(true, true);
      }
    else
      {
        int err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to spawn the hook thread of standby %C, errno=%d, %m\n"),
                   d->id().c_str(), err));
        fail(std::string("the hook thread could not be started: ") + std::strerror(err));
      }
  }

  finish_action_thread();
}

void Standby::run_hook(bool (Standby::*hook)())
{
  try
    {
      (this->*hook)();
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
      // Cut short wherever it was: whatever result it had set is not its outcome.
      _action_result = false;
      try
        {
          fail(std::string("the plug-in's action stopped on an unexpected error: ") + e.what());
        }
      catch (...)
        {
          // No memory for the reason: the failure stands without it.
        }
    }
  catch (...)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, a hook threw:\n%?\n")));
      _action_result = false;
      try
        {
          fail("the plug-in's action stopped on an unexpected error");
        }
      catch (...)
        {
        }
    }
  if (!_action_result)
    {
      // A hook that failed without saying why still gets a reason.
      std::lock_guard<std::mutex> guard(_outcome_lock);
      if (_action_reason.empty())
        _action_reason = "the plug-in's action failed without giving a reason";
    }
  _hook_end.raise();
}

bool set_starting_state(const Standby_Def& def, Standby_Activity& act, const char* action)
{
  record_store(act.state, JOB_STATE_STARTING);
  time_t now = Clock::instance()->now();
  record_store(act.start_time, now);
  record_store(act.progress, 0);

  Job_Definition job_def;
  if (!init_job_def(def, job_def))
    return false;
  Job_Starting_Event* ev = new (std::nothrow) Job_Starting_Event(job_def, now);
  if (ev != nullptr)
    {
      try
        {
          if (action != nullptr)
            ev->action(action);
        }
      catch (...)
        {
          // No memory for the name: the event still says that a job started.
        }
      Job_Event_Manager::instance()->putq(ev);
    }
  return true;
}
