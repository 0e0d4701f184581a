#include "standby/standby_scheduler.h"

#include "contracts/clock.h"
#include "contracts/job.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "runtime/schedule_interval.h"
#include "runtime/time_utils.h"
#include "standby/standby.h"
#include "standby/standby_activity.h"
#include "standby/standby_def.h"

#include <ace/Log_Msg.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Guards the instance pointer; a leaf lock.
std::mutex instance_lock;
Standby_Scheduler* the_instance = nullptr;

const size_t TIME_TEXT_SIZE = 32;

}  // namespace

Standby_Scheduler* Standby_Scheduler::instance()
{
  std::lock_guard<std::mutex> guard(instance_lock);
  if (the_instance == nullptr)
    the_instance = new (std::nothrow) Standby_Scheduler;
  return the_instance;
}

void Standby_Scheduler::close_instance()
{
  std::lock_guard<std::mutex> guard(instance_lock);
  delete the_instance;
  the_instance = nullptr;
}

Schedule_Interval* Standby_Scheduler::make_interval(Standby* standby)
{
  Standby_Def_var def;
  if (standby != nullptr)
    def = standby->def();
  if (!def)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, def is NULL:\n%?\n")));
      return nullptr;
    }
  const Standby_Def::Schedule& s = def->schedule();
  switch (s.type)
    {
    case Standby_Def::Schedule::TYPE_HOURLY:
      {
        std::unique_ptr<Schedule_Interval> interval(new (std::nothrow)
                                                      Schedule_Hourly_Interval(s.interval, s.start, s.end));
        if (!interval)
          {
            errno = ENOMEM;
            return nullptr;
          }
        if (!interval->valid())
          return nullptr;
        return interval.release();
      }
    case Standby_Def::Schedule::TYPE_CONTINUOUS:
    case Standby_Def::Schedule::TYPE_ON_DEMAND:
      return nullptr;
    default:
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown schedule type %d\n"), static_cast<int>(s.type)));
      return nullptr;
    }
}

int Standby_Scheduler::schedule(Standby* standby)
{
  if (standby == nullptr)
    {
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, standby is NULL:\n%?\n")), -1);
    }
  Standby_Def_var def = standby->def();
  if (!def)
    {
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, def is NULL:\n%?\n")), -1);
    }
  if (!standby->enabled())
    return 0;

  time_t const now = Clock::instance()->now();
  std::unique_ptr<Schedule_Interval> interval(make_interval(standby));
  if (!interval)
    {
      // A timer armed earlier stays armed. On-demand and continuous
      // schedules have no interval by design: every action of theirs ends
      // here, and a message each time would drown real errors.
      if (!has_no_interval(*def))
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to make interval.\n")));
      return -1;
    }
  cancel(standby);

  time_t const last = standby->last_run_time();
  time_t const next = last > 0 ? interval->next_time(last, now + 1) : interval->first_time(def->creation_time(), now);
  standby->next_run_time(next);

  // A time already past is due at once.
  time_t const delay = next > now ? next - now : 0;
  long const id = Simple_Reactor::instance()->schedule_timer(standby, nullptr, ACE_Time_Value(delay),
                                                            ACE_Time_Value::zero);
  char text[TIME_TEXT_SIZE] = "";
  if (id == -1)
    {
      int const err = errno;
      POSIX_Time_To_ISO8601_Local(next, text, sizeof text);
      errno = err;
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to schedule standby to sync at %s, errno=%d, %m\n"), text, err),
                       -1);
    }
  // The local time text only for a line that is written (a start-up arms
  // thousands of timers).
  if (ACE_LOG_MSG->log_priority_enabled(LM_INFO))
    {
      POSIX_Time_To_ISO8601_Local(next, text, sizeof text);
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %s is scheduled to sync at %s\n"), standby->def_id().c_str(), text));
    }

  // A finished job goes back to idle, now that its next run is known. A
  // standby whose record failed to open has nothing to reset. The status
  // object reads the record without the lock: single relaxed atomic accesses.
  Standby_Activity* act = standby->activity();
  if (act != nullptr)
    {
      Job_State seen = record_load(act->state);
      switch (seen)
        {
        case JOB_STATE_COMPLETED:
        case JOB_STATE_CANCELED:
        case JOB_STATE_ERROR:
        case JOB_STATE_CREATED:
        case JOB_STATE_UPDATED:
          {
            // Only the state just read: a submit's reschedule runs without
            // the standby's lock, and an action that started meanwhile has
            // marked its job starting, which a restart after a kill must
            // find to report the action interrupted.
            Job_State idle = JOB_STATE_IDLE;
            if (!__atomic_compare_exchange(&act->state, &seen, &idle, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
              break;
            try
              {
                // Best effort: an event that cannot be made is not queued.
                Job_Event* ev = new Job_Event(standby->job_def(), JOB_STATE_IDLE, standby->last_run_time(),
                                              standby->next_run_time(), nullptr);
                Job_Event_Manager::instance()->putq(ev, nullptr);
              }
            catch (...)
              {
              }
          }
          break;
        default:
          break;
        }
    }
  return 0;
}

int Standby_Scheduler::reschedule(Standby* standby)
{
  if (standby == nullptr)
    {
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, standby is NULL:\n%?\n")), -1);
    }
  Standby_Def_var def = standby->def();
  if (def && standby->enabled() && standby->scheduled())
    {
      std::unique_ptr<Schedule_Interval> interval(make_interval(standby));
      if (interval)
        return schedule(standby);
      if (!has_no_interval(*def))
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to make interval.\n")));
    }
  // No sync is due under this definition: no timer, no next run shown.
  standby->next_run_time(0);
  return cancel(standby);
}

bool Standby_Scheduler::has_no_interval(const Standby_Def& def)
{
  return def.schedule().type == Standby_Def::Schedule::TYPE_CONTINUOUS ||
         def.schedule().type == Standby_Def::Schedule::TYPE_ON_DEMAND;
}

int Standby_Scheduler::cancel(Standby* standby)
{
  if (standby == nullptr)
    {
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, standby is NULL:\n%?\n")), -1);
    }
  if (Simple_Reactor::instance()->cancel_timer(standby, 1) == -1)
    {
      int const err = errno;
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to cancel standby %s schedule, errno=%d, %m\n"),
                        standby->def_id().c_str(), err),
                       -1);
    }
  return 0;
}
