// The report of an action that the last run started and never reported:
// the daemon stopped during it (killed, crashed, the machine lost power).

#include "standby/standby.h"

#include "contracts/clock.h"
#include "contracts/error_id.h"
#include "contracts/job_event_manager.h"
#include "standby/standby_action_type.h"
#include "standby/standby_upstream_helpers.h"

#include <ace/Log_Msg.h>

#include <new>

std::string Standby::interrupted_i(Action_Type)
{
  return std::string();
}

bool Standby::report_interrupted()
{
  if (!acquire_for_operation(false))
    return false;
  Lock_Release release{*this};
  const Action_Type type = _interrupted_type;
  _interrupted_type = TYPE_NONE;
  Standby_Activity* act = _act.get();
  if (type == TYPE_NONE || act == nullptr)
    return false;
  // Whatever an operation before this left due is its own report.
  complete_due();

  try
    {
      std::string finding;
      try
        {
          finding = interrupted_i(type);
        }
      catch (...)
        {
          finding = "the plug-in could not tell what it found";
        }
      const char* word = standby_action_word(type);
      std::string reason = std::string("interrupted: the daemon stopped during the ") + word;
      // A create whose hook had made the copy recorded it before the stop.
      if (type == TYPE_CREATE && _created)
        reason += "; the copy was made and counts as created";
      if (!finding.empty())
        reason += "; " + finding;

      // The outcome of that action, as its own report would have made it:
      // started when the record says, failed, with the reason.
      _action_type = type;
      _action_result = false;
      _action_started_steady = std::chrono::steady_clock::now();
      _action_started_at = record_load(act->start_time);
      {
        std::lock_guard<std::mutex> guard(_outcome_lock);
        _action_reason = reason;
      }
      const Standby_Outcome outcome = record_outcome(type, false);
      _last_outcome = OUTCOME_FAILED;

      // The state to restore stays what the record and the plug-in made of
      // it (the plug-in may have put the standby into Error itself); the job
      // ended failed, so the next start reports nothing again.
      record_store(act->state, JOB_STATE_ERROR);
      record_store(act->progress, 0);
      _job_state = JOB_STATE_ERROR;
      if (type == TYPE_SYNC)
        ++_sync_failed_times;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: the %C action was %C\n"), def_id().c_str(), action_name(type),
                 reason.c_str()));
      write_standby_alert(this, Error_ID::LV_ERROR, 19, Error_ID::FLAG_COMMON, type, outcome.reason);

      // The job the last run started ends here, in the job service too.
      refresh_job_def();
      Standby_Def_var d = def();
      static const std::string none;
      Standby_Event* ev = new (std::nothrow)
        Standby_Event(_job_def, JOB_STATE_ERROR, _last_run_time.load(), _next_run_time.load(),
                      d ? d->source().id : none, d ? d->target().id : none, role_desc(record_load(act->source)),
                      role_desc(record_load(act->target)), _primary_db_status, _standby_db_status,
                      d && d->enabled());
      if (ev != nullptr)
        {
          ev->outcome(standby_action_word(outcome.type), outcome.result, outcome.reason);
          Job_Event_Manager::instance()->putq(ev);
        }
      ++_reports;
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
    }
  return true;
}
