// The completion of an action: its outcome recorded and kept, and its one
// report (the machine's outcome event, the record, the alerts and the job
// service's standby event).

#include "standby/standby.h"

#include "contracts/clock.h"
#include "contracts/error_id.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "standby/standby_action_type.h"
#include "standby/standby_history.h"
#include "standby/standby_metrics.h"
#include "standby/standby_scheduler.h"
#include "standby/standby_state.h"
#include "standby/standby_upstream_helpers.h"
#include "standby/standby_utils.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <new>

namespace {

const std::string EMPTY;

// Alert code of an action stopped by a cancel, between success (17) and
// failure (19).
const ACE_UINT64 ALERT_CANCELED = 18;

} // namespace

// ---------------------------------------------------------------------------
// Outcomes

void Standby::fail(const std::string& why)
{
  _action_result = false;
  std::lock_guard<std::mutex> guard(_outcome_lock);
  if (_action_reason.empty())
    {
      try
        {
          _action_reason = why;
        }
      catch (...)
        {
          // No memory: the failure stands without its reason.
        }
    }
}

void Standby::start_outcome()
{
  _action_started_steady = std::chrono::steady_clock::now();
  _action_started_at = Clock::instance()->now();
  number_action();
  std::lock_guard<std::mutex> guard(_outcome_lock);
  _action_reason.clear();
}

Standby_Outcome Standby::record_outcome(Action_Type type, bool succeeded, bool canceled)
{
  Standby_Outcome o;
  try
    {
      const Standby_Activity* act = _act.get();
      o.type = type;
      // What the action did, whatever state the machine shows.
      if (canceled)
        o.result = "cancelled";
      else if (!succeeded)
        o.result = "failed";
      else if (act != nullptr && record_load(act->state) == JOB_STATE_SKIPPED)
        o.result = "skipped";
      else
        o.result = "succeeded";
      o.ended_at = Clock::instance()->now();
      o.started_at = _action_started_at.load();
      if (o.started_at == 0)
        o.started_at = o.ended_at;
      o.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            _action_started_steady)
                        .count();
      if (o.duration_ms < 0)
        o.duration_ms = 0;
      number_outcome(o);
      {
        std::lock_guard<std::mutex> guard(_outcome_lock);
        if (!succeeded)
          o.reason = _action_reason.empty() ? std::string("the action failed without giving a reason")
                                            : _action_reason;
        _last_action = o;
        if (type == TYPE_SYNC && o.result != "skipped")
          _last_sync = o;
        if (type == TYPE_SYNC && o.result == "succeeded")
          _last_good_sync = o;
      }
      Standby_Metrics::record(o);
      if (_history && !_history_discarded)
        _history->append(o.to_json());
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to record the outcome of standby %C: %C\n"), _id.c_str(), e.what()));
    }
  return o;
}

// ---------------------------------------------------------------------------
// Reports

bool Standby::notify_completion(Action_Type type)
{
  // Due even when the reactor refuses the call: the next operation reports it.
  _completion_due = true;
  _report_type = type;
  return call_reactor();
}

bool Standby::call_reactor()
{
  std::lock_guard<std::mutex> guard(_thr_lock);
  if (_closing)
    return false;
  if (Simple_Reactor::instance()->notify(this, ACE_Event_Handler::EXCEPT_MASK, nullptr) == -1)
    {
      int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to notify the reactor for standby %C, errno=%d, %m\n"),
                 def_id().c_str(), err));
      return false;
    }
  return true;
}

int Standby::complete_due()
{
  if (!_completion_due)
    return 0;
  struct Reporting {
    std::atomic<bool>& flag;
    ~Reporting() { flag = false; }
  } reporting{_reporting};
  _reporting = true;
  _completion_due = false;

  // The action thread that asked for this has done its work: reaping it
  // waits only for its return.
  reap_action_thread(true);

  // The action being reported: a deferred request that its outcome event
  // releases starts the next action inside post() below, which must change
  // nothing of this report.
  const Action_Type type = _report_type;
  const bool succeeded = _action_result;
  // A hook that stopped for a cancel leaves the result false; one that
  // finished first is reported as it ended.
  const bool canceled = stopped_by_cancel(type, succeeded);
  refresh_job_def();

  int result = 0;
  try
    {
      const std::type_info& current = state();
      Standby_Def_var d = def();
      Standby_Activity* act = _act.get();

      // Before any event is posted: a deferred request may start the next
      // action, which begins an outcome of its own.
      const Standby_Outcome outcome = record_outcome(type, succeeded, canceled);

      // A sync that was not cancelled arms the next one, whatever its
      // outcome; a standby being closed gets no timer (it would be
      // withdrawn at once).
      if (type == TYPE_SYNC && !canceled && !_closing)
        Standby_Scheduler::instance()->schedule(this);

      bool flag = d && d->enabled() && current != typeid(Standby_State_Activating);

      if (canceled)
        {
          _last_outcome = OUTCOME_CANCELED;
          // The reactor may report it before cancel() got the lock to post
          // the cancel: the machine takes the cancel path either way.
          if (current == typeid(Standby_State_Creating) || current == typeid(Standby_State_Syncing) ||
              current == typeid(Standby_State_Switching) || current == typeid(Standby_State_Activating))
            post(Standby_Ev_Cancel());
          _job_state = JOB_STATE_CANCELED;
          if (act != nullptr)
            {
              record_store(act->state, JOB_STATE_CANCELED);
              // Stopped before it changed anything: nothing to restore.
              record_store(act->init_state, STATE_IDLE);
            }
          post(Standby_Ev_Canceled());
          ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: the %C action was cancelled\n"), def_id().c_str(),
                     action_name(type)));
          nlohmann::json detail = nlohmann::json::object();
          const kort::Key2_Value_T<Standby::Action_Type>* row = kort::get_key_value_entry(type_table, type);
          detail["action"] = row->key != nullptr ? std::string(row->key, row->length) : std::string();
          detail["result"] = "canceled";
          write_standby_alert(this, Error_ID::LV_INFO, ALERT_CANCELED, Error_ID::FLAG_COMMON, detail,
                              Error_ID::FL_STANDBY);
        }
      else if (succeeded)
        {
          _last_outcome = OUTCOME_SUCCEEDED;
          // Every action but a removal leaves (or needs) a standby copy.
          if (type == TYPE_REMOVE)
            set_copy_exists(false, false);
          else if (has_cancel_path(type))
            set_copy_exists(true, false);
          if (_job_state.load() == JOB_STATE_CREATING && !_closing)
            Standby_Scheduler::instance()->schedule(this);
          _job_state = JOB_STATE_COMPLETED;
          if (act != nullptr)
            {
              Job_State js = record_load(act->state);
              if (js != JOB_STATE_SKIPPED && js != JOB_STATE_IDLE && js != JOB_STATE_DISABLED)
                record_store(act->state, JOB_STATE_COMPLETED);
            }
          if (current == typeid(Standby_State_Switching))
            flag = true;
          // What the action wrote into the record is on disk before it is
          // reported done.
          if (act != nullptr && !_act_unlinked && _act.sync() != 0)
            ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to flush %C, errno=%d, %m\n"), _act.filename(), errno));
          // A removal that succeeded takes the record's name with it; the
          // record stays in memory until the standby is destroyed.
          if (type == TYPE_REMOVE && act != nullptr && !_act_unlinked)
            {
              if (_act.unlink() == -1)
                {
                  int err = errno;
                  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %C, errno=%d, %m\n"), _act.filename(), err));
                }
              else
                _act_unlinked = true;
            }
          post(Standby_Ev_Success());
          if (act != nullptr)
            record_store(act->init_state, STATE_IDLE);
          if (type == TYPE_SYNC)
            _sync_failed_times = 0;
          else
            write_standby_alert(this, Error_ID::LV_INFO, 17, Error_ID::FLAG_COMMON, type);
        }
      else
        {
          _last_outcome = OUTCOME_FAILED;
          post(Standby_Ev_Failure());
          if (act != nullptr)
            {
              record_store(act->init_state, STATE_ERROR);
              record_store(act->state, JOB_STATE_ERROR);
            }
          _job_state = JOB_STATE_ERROR;
          ++_sync_failed_times;
          if (_sync_failed_times < 11 || type != TYPE_SYNC)
            write_standby_alert(this, Error_ID::LV_ERROR, 19, Error_ID::FLAG_COMMON, type, outcome.reason);
        }

      const std::string& agent = d ? d->agent() : EMPTY;
      if ((type == TYPE_OPEN_READONLY && boost::algorithm::istarts_with(agent, "standby.mssql")) ||
          (type == TYPE_SWITCH && boost::algorithm::istarts_with(agent, "standby.mysql")))
        flag = true;

      Job_State record_state = act != nullptr ? record_load(act->state) : _job_state.load();
      Role source = act != nullptr ? record_load(act->source) : Role_None;
      Role target = act != nullptr ? record_load(act->target) : Role_None;
      Standby_Event* ev = new (std::nothrow)
        Standby_Event(_job_def, record_state, _last_run_time.load(), _next_run_time.load(),
                      d ? d->source().id : EMPTY, d ? d->target().id : EMPTY, role_desc(source),
                      role_desc(target), _primary_db_status, _standby_db_status, flag);
      if (ev != nullptr)
        {
          ev->outcome(standby_action_word(outcome.type), outcome.result, outcome.reason);
          ev->history_seq(outcome.seq);
        }
      if (ev == nullptr || Job_Event_Manager::instance()->putq(ev) < 0)
        result = -1;
      ++_reports;
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
      result = -1;
    }
  return result;
}
