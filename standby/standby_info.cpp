// What a standby shows without waiting for an action: info(), the outcomes
// kept, the accessors and the job definition.

#include "standby/standby.h"

#include "contracts/http_options.h"
#include "runtime/time_utils.h"
#include "standby/standby_utils.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <new>

namespace {

// Decides whether info() shows "progress": outside these five states the key is left out rather
// than shown as zero.
bool working_job_state(Job_State s)
{
  return s == JOB_STATE_CREATING || s == JOB_STATE_SYNCING || s == JOB_STATE_SWITCHING ||
         s == JOB_STATE_ACTIVATING || s == JOB_STATE_OPENING;
}

const std::string EMPTY;

} // namespace

// ---------------------------------------------------------------------------
// Outcomes

Standby_Outcome Standby::last_action() const
{
  // The copy is made before the guard lets go, so the caller holds a whole outcome that a later
  // action cannot change under it.
  std::lock_guard<std::mutex> guard(_outcome_lock);
  return _last_action;
}

Standby_Outcome Standby::last_sync() const
{
  std::lock_guard<std::mutex> guard(_outcome_lock);
  return _last_sync;
}

Standby_Outcome Standby::last_successful_sync() const
{
  std::lock_guard<std::mutex> guard(_outcome_lock);
  return _last_good_sync;
}

int Standby::queued() const
{
  return _queued.load();
}

Standby_History* Standby::history()
{
  // The store stays owned by this standby: callers must not delete the pointer, and must allow for
  // null.
  return _history.get();
}

// ---------------------------------------------------------------------------
// Status and accessors

nlohmann::json Standby::info()
{
  nlohmann::json info = nlohmann::json::object();
  try
    {
      // One handle serves the ids and the enabled flag, so a reply never mixes two definitions
      // when an update comes in between.
      Standby_Def_var d = def();
      const Standby_Activity* act = _act.get();

      info["source"] = nlohmann::json::object();
      info["source"]["id"] = d ? d->source().id : EMPTY;
      info["source"]["role"] = act != nullptr ? role_desc(record_load(act->source)) : ROLE_DESC[Role_None];
      info["target"] = nlohmann::json::object();
      info["target"]["id"] = d ? d->target().id : EMPTY;
      info["target"]["role"] = act != nullptr ? role_desc(record_load(act->target)) : ROLE_DESC[Role_None];
      info["state"] = state_text(state());
      bool enabled = d && d->enabled();
      info["enabled"] = enabled;
      if (act != nullptr && working_job_state(_job_state.load()))
        info["progress"] = record_load(act->progress);

      char buf[32];
      time_t last = _last_run_time.load();
      // Zero means no run to report. The text is copied into the JSON at once, which lets the next
      // time reuse buf.
      if (last != 0 && POSIX_Time_To_ISO8601(last, buf, sizeof buf) > 0)
        info["last_run_time"] = buf;
      time_t next = _next_run_time.load();
      // A disabled standby shows no next run, even while a time is still stored.
      if (enabled && next != 0 && POSIX_Time_To_ISO8601(next, buf, sizeof buf) > 0)
        info["next_run_time"] = buf;

      {
        // The inner block releases the lock before info_i() runs, so that call is not made under
        // it.
        std::lock_guard<std::mutex> guard(_removal_lock);
        if (!_removal_why.empty())
          info["remove_failed"] = _removal_why;
      }

      info_i(info);
    }
  catch (const std::exception& e)
    {
      // The error is only logged: the caller still gets an object, with the keys set before the
      // exception.
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
    }
  return info;
}

bool Standby::info_may_wait() const
{
  return false;
}

Standby::Info_Use Standby::info_use() const
{
  return INFO_READS_BASE;
}

bool Standby::info_parts(Info_Parts& parts, nlohmann::json& own)
{
  const Info_Use use = info_use();
  if (use == INFO_READS_BASE)
    return false;
  // As info() reads them.
  const Standby_Activity* act = _act.get();
  parts.source_role = act != nullptr ? record_load(act->source) : Role_None;
  parts.target_role = act != nullptr ? record_load(act->target) : Role_None;
  parts.has_progress = act != nullptr && working_job_state(_job_state.load());
  parts.progress = parts.has_progress ? record_load(act->progress) : 0;
  own = nlohmann::json::object();
  try
    {
      if (_removal_failed.load())
        {
          std::lock_guard<std::mutex> guard(_removal_lock);
          if (!_removal_why.empty())
            own["remove_failed"] = _removal_why;
        }
      if (use == INFO_ADDS_OWN)
        info_i(own);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
    }
  return true;
}

void Standby::prefetch_status() const
{
  const void* const lines[] = {this,         &_def,     &_job_state,   &_next_run_time, &_act,
                               &_state_id,   &_def_lock, &_removal_failed, &_queued,      &_outcome_lock,
                               &_last_action, &_last_sync, &_pending_seq};
  for (const void* p : lines)
    __builtin_prefetch(p);
}

Standby_Def_var Standby::def() const
{
  std::lock_guard<std::mutex> guard(_def_lock);
  return _def;
}

const std::string& Standby::def_id() const
{
  return _id;
}

std::string Standby::resource_id() const
{
  Standby_Def_var d = def();
  return d ? d->source().id : EMPTY;
}

bool Standby::enabled() const
{
  Standby_Def_var d = def();
  return d && d->enabled();
}

bool Standby::scheduled() const
{
  const Standby_Activity* act = _act.get();
  // Both roles count: with source and target both recorded as primary this is false, and a loaded
  // standby then gets no timer from add_standby().
  return act != nullptr && record_load(act->source) == Role_Primary && record_load(act->target) != Role_Primary;
}

time_t Standby::last_run_time() const
{
  return _last_run_time.load();
}

time_t Standby::next_run_time() const
{
  return _next_run_time.load();
}

void Standby::next_run_time(time_t t)
{
  // The scheduler armed a new sync timer: a pending retry of the old one
  // would sync twice.
  cancel_sync_retry();
  _next_run_time = t;
}

const Standby_Activity* Standby::activity() const
{
  return _act.get();
}

Standby_Activity* Standby::activity()
{
  return _act.get();
}

Job_Definition Standby::job_def() const
{
  std::lock_guard<std::mutex> guard(_def_lock);
  // Equal generations mean the cached job matches the definition. With generations 4 and 5, each
  // call builds a fresh one, without storing it, until refresh_job_def() catches up.
  if (_job_def_generation == _def_generation || !_def)
    return _job_def;
  // Updated since the last action: the job is known by its new definition.
  Job_Definition fresh;
  if (init_job_def(*_def, fresh))
    return fresh;
  // When the new definition yields no job, the previous one is still returned.
  return _job_def;
}

void Standby::refresh_job_def()
{
  std::lock_guard<std::mutex> guard(_def_lock);
  if (_job_def_generation == _def_generation || !_def)
    return;
  // Built aside, so a failed init_job_def() leaves the cached job untouched.
  Job_Definition fresh;
  if (!init_job_def(*_def, fresh))
    return;
  try
    {
      _job_def = fresh;
      // Set only after the copy: if that throws, the generations still differ and the next call
      // tries again.
      _job_def_generation = _def_generation;
    }
  catch (const std::bad_alloc&)
    {
      // The copy may be partial: made again at the next chance.
      errno = ENOMEM;
    }
}

ACE_UINT16 Standby::get_listen_port(bool ssl)
{
  HTTP_Options* options = HTTP_Options::instance();
  HTTP_Listen_Address::Type wanted = ssl ? HTTP_Listen_Address::TYPE_HTTPS : HTTP_Listen_Address::TYPE_HTTP;
  if (options != nullptr)
    for (size_t i = 0;; ++i)
      {
        // The list ends at the first null; of several addresses of the wanted type, the first
        // wins.
        const HTTP_Listen_Address* address = options->listen_address(i);
        if (address == nullptr)
          break;
        if (address->get_type() == wanted)
          return address->get_port();
      }
  // Reached without options or without an address of that type, so callers always get a port
  // number, though not proof of a listener.
  return ssl ? 60309 : 50309;
}
