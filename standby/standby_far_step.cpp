// One step of an action another host drives, and the standby's side of it:
// the step runs under the standby's lock, taken without waiting for an
// action, so that a far host never queues behind this host's own work.
#include "standby/standby_far_step.h"

#include "contracts/host_id.h"
#include "standby/standby.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <exception>

Far_Step::Far_Step(std::string op_id, std::string caller, std::string step, nlohmann::json args)
  : _op_id(std::move(op_id)), _caller(std::move(caller)), _step(std::move(step)), _args(std::move(args)),
    _percent(0), _cancel(false), _phase(PHASE_WAITING), _refused(false), _progressed(false)
{
}

void Far_Step::progress(int percent, const std::string& text)
{
  _percent.store(percent < 0 ? 0 : percent > 100 ? 100 : percent);
  {
    std::lock_guard<std::mutex> g(_text_lock);
    _text = text;
  }
  _progressed.store(true);
  if (_on_change)
    _on_change();
}

std::string Far_Step::text() const
{
  std::lock_guard<std::mutex> g(_text_lock);
  return _text;
}

void Far_Step::refuse(const std::string& reason)
{
  why = reason;
  _refused.store(true);
}

void Far_Step::phase(Phase p)
{
  _phase.store(p);
  if (_on_change)
    _on_change();
}

namespace {

std::string self_host()
{
  const char* self = Host_ID::instance()->c_str();
  return self != nullptr ? self : "";
}

}  // namespace

bool Standby::far_step(Far_Step& step)
{
  auto refuse = [&](const std::string& why) {
    step.why = why;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused step %C (operation %C) of host %C: %C\n"), def_id().c_str(),
               step.step().c_str(), step.op_id().c_str(), step.caller().c_str(), why.c_str()));
    step.phase(Far_Step::PHASE_REFUSED);
    return false;
  };
  const std::string stopping = "standby " + def_id() + " takes no step for another host: it is being removed or the "
                               "service is stopping";
  if (_closing.load() || _stopping.load())
    return refuse(stopping);
  // Between actions the lock is held only for moments (a report, an
  // operation that refuses or starts an action): those are waited for, at
  // most 1 s (op_start waits 2 s for the step to take the work on), as an
  // exchange of the definition waits; an action is not.
  bool locked = false;
  for (int i = 0; i < 100 && !locked && !action_running(); ++i)
    {
      locked = _lock.tryacquire_write() == 0;
      if (!locked)
        ACE_OS::sleep(ACE_Time_Value(0, 10000));
    }
  if (!locked)
    return refuse("busy: " + busy_text() + " on host " + self_host());
  Lock_Release release{*this};
  {
    // An action thread started under the lock its starter just released
    // goes first, as for any operation.
    std::lock_guard<std::mutex> guard(_thr_lock);
    if (!ACE_OS::thr_equal(_thr_id, ACE_OS::NULL_thread) && !_thr_finished)
      return refuse("busy: " + busy_text() + " on host " + self_host());
  }
  // The action that ended is reported with the roles it left before a
  // step changes them; a request its report releases may start another.
  complete_due();
  if (action_running() || _completion_due.load())
    return refuse("busy: " + busy_text() + " on host " + self_host());
  if (_closing.load() || _stopping.load())
    return refuse(stopping);
  if (!has_record())
    return refuse("standby " + def_id() + " has no activity record on host " + self_host());
  if (_roles_unconfirmed)
    return refuse("the roles of standby " + def_id() + " on host " + self_host() +
                  " are not confirmed (its activity record was damaged)");
  // The step belongs to its caller's action: the caller raised the epoch
  // for it, and this host took that number in the call's check.
  _epoch_set = true;
  struct Epoch_Reset {
    bool& set;
    ~Epoch_Reset() { set = false; }
  } epoch_reset{_epoch_set};
  // Busy for the calls that may not wait and for the plug-in's watches,
  // as during an action.
  struct Running {
    Standby& s;
    Running(Standby& owner, const Far_Step& step) : s(owner)
    {
      std::lock_guard<std::mutex> guard(s._outcome_lock);
      s._far_step = &step;
      s._far_running = true;
    }
    ~Running()
    {
      std::lock_guard<std::mutex> guard(s._outcome_lock);
      s._far_step = nullptr;
      s._far_running = false;
    }
  } running(*this, step);
  step.phase(Far_Step::PHASE_ENTERED);
  try
    {
      const bool ok = far_step_i(step);
      if (!ok && step.why.empty())
        step.why = "the step " + step.step() + " failed without saying why";
      if (!ok && step.refused())
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused step %C (operation %C) of host %C: %C\n"),
                     def_id().c_str(), step.step().c_str(), step.op_id().c_str(), step.caller().c_str(),
                     step.why.c_str()));
          step.phase(Far_Step::PHASE_REFUSED);
        }
      return ok;
    }
  catch (const std::exception& e)
    {
      step.why = "the step " + step.step() + " failed: " + e.what();
    }
  catch (...)
    {
      step.why = "the step " + step.step() + " failed: an unexpected error";
    }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), step.why.c_str()));
  return false;
}

bool Standby::far_query(const std::string& query, const nlohmann::json& args, nlohmann::json& answer, std::string& why)
{
  if (_closing.load())
    {
      why = "standby " + def_id() + " is closing on host " + self_host();
      return false;
    }
  try
    {
      const bool ok = far_query_i(query, args, answer, why);
      if (!ok && why.empty())
        why = "the query " + query + " failed without saying why";
      return ok;
    }
  catch (const std::exception& e)
    {
      why = "the query " + query + " failed: " + e.what();
    }
  catch (...)
    {
      why = "the query " + query + " failed: an unexpected error";
    }
  return false;
}

bool Standby::far_step_i(Far_Step& step)
{
  step.refuse("the plug-in runs no steps for other hosts");
  return false;
}

bool Standby::far_query_i(const std::string&, const nlohmann::json&, nlohmann::json&, std::string& why)
{
  why = "the plug-in runs no steps for other hosts";
  return false;
}
