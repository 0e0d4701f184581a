#include "standby/standby.h"

#include "contracts/clock.h"
#include "contracts/error_id.h"
#include "contracts/host_id.h"
#include "contracts/http_options.h"
#include "contracts/job_event_manager.h"
#include "contracts/path_conf.h"
#include "contracts/rand.h"
#include "contracts/resource_state.h"
#include "contracts/simple_reactor.h"
#include "contracts/time_utils.h"
#include "contracts/uuid_utils.h"
#include "kort/thread_helper.h"
#include "standby/standby_history.h"
#include "standby/standby_metrics.h"
#include "standby/standby_reason.h"
#include "standby/standby_registry.h"
#include "standby/standby_scheduler.h"
#include "standby/standby_state.h"
#include "standby/standby_upstream_helpers.h"
#include "standby/standby_utils.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_unistd.h>
#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include <cxxabi.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

const long ACTION_THREAD_FLAGS = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED;


bool working_job_state(Job_State s)
{
  return s == JOB_STATE_CREATING || s == JOB_STATE_SYNCING || s == JOB_STATE_SWITCHING ||
         s == JOB_STATE_ACTIVATING || s == JOB_STATE_OPENING;
}

const std::string EMPTY;

// Releases a lock acquired by tryacquire_write().
// How often the reactor thread tries the standby's lock before it leaves the
// callback to a later turn.
const int REACTOR_LOCK_ATTEMPTS = 64;

struct Adopted_Lock {
  ACE_RW_Thread_Mutex& lock;
  ~Adopted_Lock() { lock.release(); }
};

// For log lines.
const char* action_name(Standby::Action_Type type)
{
  switch (type)
    {
    case Standby::TYPE_CREATE: return "create";
    case Standby::TYPE_SYNC: return "sync";
    case Standby::TYPE_SWITCH: return "switch";
    case Standby::TYPE_ACTIVATE: return "activate";
    case Standby::TYPE_OPEN_READONLY: return "open read-only";
    case Standby::TYPE_REMOVE: return "remove";
    case Standby::TYPE_ENABLE: return "enable";
    case Standby::TYPE_DISABLE: return "disable";
    default: return "no";
    }
}

// The actions whose working state has a cancel path.
bool has_cancel_path(Standby::Action_Type type)
{
  return type == Standby::TYPE_CREATE || type == Standby::TYPE_SYNC || type == Standby::TYPE_SWITCH ||
         type == Standby::TYPE_ACTIVATE;
}

// A record file that existed before this standby opened it and does not hold
// an initialised record: what is wrong with it, or "" when it is sound.
std::string record_damage(const Standby_Activity& act, long long size)
{
  auto role_ok = [](ACE_INT32 r) { return r >= Role_None && r <= Role_Offline; };
  if (size < static_cast<long long>(sizeof(Standby_Activity)))
    return "was " + std::to_string(size) + " bytes long";
  if (act.version != 1)
    return act.version == 0 ? std::string("was zeroed") : "has version " + std::to_string(act.version);
  if (!role_ok(act.source) || !role_ok(act.target))
    return "holds roles out of range";
  // Any other state to restore restores Idle.
  return std::string();
}

// The actions that run on an action thread.
bool has_thread(Standby::Action_Type type)
{
  return has_cancel_path(type) || type == Standby::TYPE_OPEN_READONLY || type == Standby::TYPE_REMOVE;
}

// Alert code of an action stopped by a cancel, between success (17) and
// failure (19).
const ACE_UINT64 ALERT_CANCELED = 18;

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

Standby::Standby(Standby_Def_var def, bool ignore_resource_auth)
  : ACE_Event_Handler(nullptr),
    _agent_port(0),
    _agent_ssl_port(0),
    _ignore_resource_auth(ignore_resource_auth),
    _def(def),
    _state_event(0),
    _job_state(JOB_STATE_NONE),
    _enabled(false),
    _thr_id(ACE_OS::NULL_thread),
    _action_result(false),
    _action_type(TYPE_NONE),
    _last_run_time(0),
    _next_run_time(0),
    _sync_failed_times(0),
    _report_progress(true),
    _state_id(nullptr),
    _thr_finished(false),
    _closing(false),
    _closed(false),
    _stopping(false),
    _def_generation(0),
    _job_def_generation(0),
    _run_type(TYPE_NONE),
    _start_failed(false),
    _act_unlinked(false),
    _sync_retry(*this),
    _cancel_requested(false),
    _cancellable(false),
    _cancel_seen(false),
    _last_outcome(OUTCOME_NONE),
    _reports(0),
    _roles_unconfirmed(false),
    _created(false),
    _completion_due(false),
    _reporting(false),
    _report_type(TYPE_NONE),
    _reactor_missed(false),
    _action_started_at(0),
    _queued(0)
{
  try
    {
      if (_def)
        _id = _def->id();
      _history.reset(new (std::nothrow) Standby_History(_id));
      if (_history)
        {
          // What the last run saw last stays visible after a restart; the
          // newest entries are read only as far as the last successful sync.
          _history->load_swept([this](const nlohmann::json& entry) {
            Standby_Outcome o;
            if (!Standby_Outcome::from_json(entry, o))
              return true;
            if (_last_action.empty())
              _last_action = o;
            if (o.type != TYPE_SYNC)
              return true;
            if (_last_sync.empty() && o.result != "skipped")
              _last_sync = o;
            if (o.result == "succeeded")
              {
                _last_good_sync = o;
                return false;
              }
            return true;
          });
        }
      initiate();
      publish_active_state();

      load_state();

      _agent_port = get_listen_port(false);
      _agent_ssl_port = get_listen_port(true);

      if (!_def)
        {
          ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, _def is NULL:\n%?\n")));
        }
      // A file that is there but holds no sound record is damaged, not new.
      Standby_Activity_Handle::Found found;
      if (_def && _act.open(_def->id().c_str(), true, true, 0750, found) == 0)
        {
          Standby_Activity* act = _act.get();
          // Every opening gets a new id. Stored first: a first store maps
          // the page writable in one fault, a first read would take two.
          uuid_binary(act->id);
          const bool existed = found.existed;
          std::string damage = existed ? record_damage(*act, found.size) : std::string();
          if (!damage.empty())
            {
              // Not a new record: its roles are lost, and by position they
              // could aim a copy at the live primary. Left unmarked (so a
              // restart finds it damaged still) until the plug-in confirms
              // the roles from the data.
              _roles_unconfirmed = true;
              act->source = Role_None;
              act->target = Role_None;
              ACE_ERROR((LM_WARNING,
                         ACE_TEXT("Standby %C: its activity record %C %C; every action but remove is refused until "
                                  "the plug-in has confirmed the roles from the data\n"),
                         _id.c_str(), _act.filename(), damage.c_str()));
            }
          else if (act->version == 0)
            {
              if (_def->enabled())
                {
                  act->source = Role_Primary;
                  act->target = Role_Standby;
                }
              else
                {
                  act->source = Role_Standby;
                  act->target = Role_Primary;
                }
            }
          if (!_roles_unconfirmed)
            act->version = 1;
          act->last_run_time = 0;
          // A definition id or uid that is no UUID text leaves zero bytes.
          uuid_string_to_binary(_def->id().c_str(), act->def_id);
          uuid_string_to_binary(_def->uid().c_str(), act->uid);
          // A new record's roles reach the disk before anything acts on them.
          if (!existed && _act.sync() != 0)
            ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to flush %C, errno=%d, %m\n"), _act.filename(), errno));
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("Standby act state :%d\n"), static_cast<int>(act->init_state)));
          change_state(act->init_state == STATE_ERROR ? STATE_ERROR : STATE_IDLE);
        }

      const Standby_Activity* act = _act.get();
      _last_run_time = act != nullptr ? act->last_run_time : 0;
      // Created before: the last action ran and ended well, the source is the
      // primary and the target its standby.
      _created = act != nullptr && !_roles_unconfirmed && act->start_time != 0 && act->init_state == STATE_IDLE &&
                 (act->state == JOB_STATE_COMPLETED || act->state == JOB_STATE_IDLE) &&
                 act->source == Role_Primary && act->target == Role_Standby;
      _next_run_time = 0;
      _sync_failed_times = 0;

      if (_def)
        init_job_def(*_def, _job_def);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
    }
}

Standby::~Standby()
{
  close();
  // The states must go while the members they may reach still exist.
  terminate();
}

void Standby::close()
{
  Standby* self = this;
  close_all(&self, 1);
}

void Standby::close_all(Standby* const* standbys, size_t n)
{
  bool any = false;
  for (size_t i = 0; i < n; ++i)
    {
      Standby* s = standbys[i];
      // Status readers first: none is using this standby once this returns.
      Standby_Registry::remove(s);
      std::lock_guard<std::mutex> guard(s->_thr_lock);
      if (s->_closed)
        continue;
      s->_closed = true;
      s->_closing = true;
      any = true;
    }
  if (!any)
    return;

  // No new thread, notification or retry can start from here on: the
  // running actions are waited for, then every callback begun before is let
  // finish, then what is still queued or armed is withdrawn. Each step is
  // idempotent, so standbys closed before are passed through harmlessly.
  for (size_t i = 0; i < n; ++i)
    standbys[i]->reap_action_thread(false);

  Simple_Reactor* reactor = Simple_Reactor::instance();
  reactor->fence();
  withdraw_timers(standbys, n);
  for (size_t i = 0; i < n; ++i)
    {
      reactor->purge_pending_notifications(standbys[i]);
      reactor->purge_pending_notifications(&standbys[i]->_sync_retry);
    }
  // A timer popped just before the cancel is being dispatched now; it sees
  // _closing and returns, and this waits for it.
  reactor->fence();

  for (size_t i = 0; i < n; ++i)
    standbys[i]->reap_action_thread(false);
}

void Standby::withdraw_timers(Standby* const* standbys, size_t n)
{
  Simple_Reactor* reactor = Simple_Reactor::instance();
  // A standby's timers: the sync timer (the standby itself) and its retry;
  // all of them in one call, or in slices when memory is short.
  std::vector<ACE_Event_Handler*> all;
  try
    {
      all.resize(2 * n);
    }
  catch (const std::bad_alloc&)
    {
    }
  const bool whole = all.size() == 2 * n;
  const size_t slice = whole ? n : 64;
  ACE_Event_Handler* few[2 * 64];
  ACE_Event_Handler** handlers = whole ? all.data() : few;
  for (size_t done = 0; done < n;)
    {
      size_t k = 0;
      for (; k < slice && done < n; ++k, ++done)
        {
          handlers[2 * k] = standbys[done];
          handlers[2 * k + 1] = &standbys[done]->_sync_retry;
        }
      if (reactor->cancel_timers(handlers, 2 * k) == -1)
        for (size_t i = 0; i < 2 * k; ++i)
          reactor->cancel_timer(handlers[i], 1);
    }
}

void Standby::stop_actions()
{
  _stopping = true;
}

void Standby::resume_actions()
{
  _stopping = false;
}

bool Standby::actions_stopped() const
{
  return _stopping;
}

// ---------------------------------------------------------------------------
// State machine plumbing

// Publishes the innermost active state. Bound to a reference first: typeid
// of the dereference itself would be evaluated for its side effects anyway.
void Standby::publish_active_state()
{
  const boost::statechart::state_machine<Standby, Standby_State_Init>::state_base_type& active = *state_begin();
  publish_state(typeid(active));
}

void Standby::publish_state(const std::type_info& ti)
{
  _state_id.store(&ti, std::memory_order_release);
}

void Standby::process_event(const boost::statechart::event_base& ev)
{
  try
    {
      state_machine::process_event(ev);
    }
  catch (...)
    {
      // A reaction that threw may have left a state already.
      if (!terminated())
        publish_active_state();
      throw;
    }
  if (!terminated())
    publish_active_state();
}

void Standby::post(const boost::statechart::event_base& ev)
{
  try
    {
      process_event(ev);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
    }
}

const std::type_info& Standby::state() const
{
  const std::type_info* ti = _state_id.load(std::memory_order_acquire);
  return ti != nullptr ? *ti : typeid(Standby_State_Init);
}

std::string Standby::state_text(const std::type_info& ti)
{
  std::string name;
  int status = 0;
  char* demangled = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr)
    name = demangled;
  else
    name = ti.name();
  std::free(demangled);

  std::string::size_type colon = name.rfind("::");
  if (colon != std::string::npos)
    name.erase(0, colon + 2);
  std::string::size_type pos = name.find("State_");
  if (pos != std::string::npos)
    name.erase(0, pos + 6);
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// ---------------------------------------------------------------------------
// Record hooks

bool Standby::load_state()
{
  return true;
}

void Standby::change_state(const Init_State& state)
{
  post(Standby_Ev_Init(state));
}

void Standby::set_role(Role source, Role target)
{
  Standby_Activity* act = _act.get();
  if (act == nullptr)
    return;
  if (record_load(act->source) == source && record_load(act->target) == target)
    return;
  record_store(act->source, source);
  record_store(act->target, target);
  // Flushed before the action that changed them reports: after a crash the
  // record must not show the roles from before a hand-over.
  if (_act.sync() != 0)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to flush %C, errno=%d, %m\n"), _act.filename(), errno));
}

bool Standby::confirm_roles_i(Role&, Role&, std::string& why)
{
  Standby_Def_var d = def();
  why = "the plug-in of agent '" + (d ? d->agent() : std::string()) + "' cannot tell the roles from the data";
  return false;
}

bool Standby::roles_confirmed()
{
  if (!_roles_unconfirmed)
    return true;
  Role source = Role_None, target = Role_None;
  std::string why;
  bool ok = false;
  try
    {
      ok = confirm_roles_i(source, target, why);
    }
  catch (...)
    {
      ok = false;
      why = "the plug-in could not check the data";
    }
  if (ok && (source < Role_None || source > Role_Offline || target < Role_None || target > Role_Offline))
    {
      ok = false;
      why = "the plug-in gave no valid roles";
    }
  if (!ok)
    {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Standby %C refused: its activity record was damaged and the roles are not confirmed: %C; "
                          "remove it and submit it again\n"),
                 def_id().c_str(), why.c_str()));
      set_refusal_reason("the activity record was damaged and the roles are not confirmed: " + why);
      return false;
    }
  Standby_Activity* act = _act.get();
  Standby::set_role(source, target);
  act->version = 1;
  _act.sync();
  _roles_unconfirmed = false;
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Standby %C: the roles are confirmed from the data: the source is %C, the target %C\n"),
             def_id().c_str(), role_desc(source), role_desc(target)));
  return true;
}

bool Standby::is_active()
{
  return true;
}

bool Standby::has_record() const
{
  if (_act)
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C has no activity record\n"), def_id().c_str()));
  set_refusal_reason("the standby has no activity record");
  return false;
}

bool Standby::role_is(Role expected, const char* action) const
{
  Role current = record_load(_act.get()->source);
  if (current == expected)
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid role %C, expected %C\n"), role_desc(current), ROLE_DESC[expected]));
  set_refusal_reason(std::string("source is ") + role_desc(current) + ", " + action + " needs " + ROLE_DESC[expected]);
  return false;
}

// ---------------------------------------------------------------------------
// Public operations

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
        return true;
    }
  // A second create would copy over a standby that serves (or fail on it
  // and put a healthy pair into Error): a new copy means remove, submit.
  if (_created)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused create: already created (remove it and submit it again for a "
                                    "new copy)\n"),
                 def_id().c_str()));
      return false;
    }
  _start_failed = false;
  post(Standby_Ev_Create());
  _action_type = TYPE_CREATE;
  return !_start_failed;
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
  _start_failed = false;
  post(Standby_Ev_Sync());
  _action_type = TYPE_SYNC;
  return !_start_failed;
}

bool Standby::switch_()
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record() || !roles_confirmed() || !role_is(Role_Primary, "switch"))
    return false;
  complete_due();
  _start_failed = false;
  post(Standby_Ev_Switch());
  _action_type = TYPE_SWITCH;
  return !_start_failed;
}

bool Standby::activate()
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record() || !roles_confirmed() || !role_is(Role_Standby, "activate"))
    return false;
  complete_due();
  _start_failed = false;
  post(Standby_Ev_Activate());
  _action_type = TYPE_ACTIVATE;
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
  if (spawn_action_thread())
    return true;
  // Fails as any failed action does; the result the previous action left
  // must not make it a success.
  _action_result = false;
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
  _start_failed = false;
  post(Standby_Ev_Remove());
  _action_type = TYPE_REMOVE;
  // The record goes with the removal's success (see complete_due): a
  // removal that fails or never starts keeps the roles for the next start.
  write_standby_alert(this, Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, _action_type);
  return !_start_failed;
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
  // The report of an ended action stays with the completion call, which
  // takes the cancel path when the hook stopped for this cancel.
  const Outcome outcome = !due ? _last_outcome
                          : stopped_by_cancel(type, _action_result) ? OUTCOME_CANCELED
                          : _action_result ? OUTCOME_SUCCEEDED : OUTCOME_FAILED;
  post(Standby_Ev_Cancel());
  if (!due && (!met || _reports.load() == reports))
    return true;   // no action ran
  const char* name = action_name(type);
  if (outcome == OUTCOME_CANCELED)
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: the %C action is cancelled\n"), def_id().c_str(), name));
      return true;
    }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: the %C action was not cancelled, it ended first (%C)\n"),
             def_id().c_str(), name, outcome == OUTCOME_SUCCEEDED ? "succeeded" : "failed"));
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
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record())
    return false;
  complete_due();

  // The flag must reach the file, or a restart would undo the change the
  // caller was told of: a failed save changes nothing and says so.
  if (!save_enabled(true))
    return false;
  _action_type = TYPE_ENABLE;
  start_outcome();
  write_standby_alert(this, Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, _action_type);
  enable_i();
  info();
  Standby_Scheduler::instance()->schedule(this);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is enabled\n"), def_id().c_str()));
  _action_result = true;
  record_store(_act.get()->state, JOB_STATE_IDLE);
  notify_completion(TYPE_ENABLE);
  return true;
}

bool Standby::disable()
{
  if (!acquire_for_operation())
    return false;
  Lock_Release release{*this};
  if (!has_record())
    return false;
  complete_due();

  // The flag must reach the file, or a restart would undo the change the
  // caller was told of: a failed save changes nothing and says so.
  if (!save_enabled(false))
    return false;
  _action_type = TYPE_DISABLE;
  start_outcome();
  write_standby_alert(this, Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, _action_type);
  disable_i();
  info();
  _next_run_time = 0;
  Standby_Scheduler::instance()->cancel(this);
  cancel_sync_retry();
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is disabled\n"), def_id().c_str()));
  _action_result = true;
  record_store(_act.get()->state, JOB_STATE_DISABLED);
  notify_completion(TYPE_DISABLE);
  return true;
}

bool Standby::save_enabled(bool on)
{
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
}

bool Standby::discard_record(std::string& why)
{
  if (!acquire_for_operation(false))
    {
      why = "the standby's lock was not obtained";
      return false;
    }
  Lock_Release release{*this};
  if (!_act || _act_unlinked)
    return true;
  if (ACE_OS::unlink(_act.filename()) == -1 && errno != ENOENT)
    {
      int const err = errno;
      why = std::string("cannot delete its activity record ") + _act.filename() + ": " + std::strerror(err);
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %C, errno=%d, %m\n"), _act.filename(), err));
      return false;
    }
  _act_unlinked = true;
  return true;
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
  std::lock_guard<std::mutex> guard(_outcome_lock);
  _action_reason.clear();
}

Standby_Outcome Standby::record_outcome(Action_Type type, bool succeeded)
{
  Standby_Outcome o;
  try
    {
      const Standby_Activity* act = _act.get();
      const std::string current = state_text(state());
      o.type = type;
      if (current.size() > 10 && current.compare(current.size() - 10, 10, "_canceling") == 0)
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
      if (_history)
        _history->append(o.to_json());
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to record the outcome of standby %C: %C\n"), _id.c_str(), e.what()));
    }
  return o;
}

Standby_Outcome Standby::last_action() const
{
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
  return _history.get();
}

// ---------------------------------------------------------------------------
// Status and accessors

nlohmann::json Standby::info()
{
  nlohmann::json info = nlohmann::json::object();
  try
    {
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
      if (last != 0 && POSIX_Time_To_ISO8601(last, buf, sizeof buf) > 0)
        info["last_run_time"] = buf;
      time_t next = _next_run_time.load();
      if (enabled && next != 0 && POSIX_Time_To_ISO8601(next, buf, sizeof buf) > 0)
        info["next_run_time"] = buf;

      {
        std::lock_guard<std::mutex> guard(_removal_lock);
        if (!_removal_why.empty())
          info["remove_failed"] = _removal_why;
      }

      info_i(info);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %C:\n%?\n"), e.what()));
    }
  return info;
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
  if (_job_def_generation == _def_generation || !_def)
    return _job_def;
  // Updated since the last action: the job is known by its new definition.
  Job_Definition fresh;
  if (init_job_def(*_def, fresh))
    return fresh;
  return _job_def;
}

void Standby::refresh_job_def()
{
  std::lock_guard<std::mutex> guard(_def_lock);
  if (_job_def_generation == _def_generation || !_def)
    return;
  Job_Definition fresh;
  if (!init_job_def(*_def, fresh))
    return;
  try
    {
      _job_def = fresh;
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
        const HTTP_Listen_Address* address = options->listen_address(i);
        if (address == nullptr)
          break;
        if (address->get_type() == wanted)
          return address->get_port();
      }
  return ssl ? 60309 : 50309;
}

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

// ---------------------------------------------------------------------------
// Action thread

namespace {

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
  Standby_Scheduler::instance()->cancel(this);
  if (_closing || _stopping)
    return false;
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
  for (;;)
    {
      if (_lock.acquire_write() != 0)
        {
          set_refusal_reason("the standby's lock could not be taken");
          return false;
        }
      std::unique_lock<std::mutex> guard(_thr_lock);
      const bool started = !ACE_OS::thr_equal(_thr_id, ACE_OS::NULL_thread) && !_thr_finished;
      if (!started)
        {
          if (!starts_action || !_stopping)
            return true;
          // Checked after the wait: a call that queued behind an action
          // while the standby was being removed or the service stopped
          // starts nothing.
          guard.unlock();
          release_lock();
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
  return action_running() || _completion_due.load() || _reporting.load();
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

  set_starting_state(*d, *act);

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
    }
  catch (...)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, a hook threw:\n%?\n")));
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

bool set_starting_state(const Standby_Def& def, Standby_Activity& act)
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
    Job_Event_Manager::instance()->putq(ev);
  return true;
}

// ---------------------------------------------------------------------------
// Reactor callbacks

bool Standby::acquire_for_reactor()
{
  // The reactor thread runs every standby's callbacks: it waits a moment
  // for a public operation, never for an action (as long as its hook) nor
  // for the length of an operation's own hooks; the callers ask again later.
  for (int attempt = 0; attempt < REACTOR_LOCK_ATTEMPTS; ++attempt)
    {
      if (_lock.tryacquire_write() == 0)
        {
          // An action started but not yet holding the lock is as busy as
          // one that holds it.
          if (!action_running())
            return true;
          _lock.release();
          return false;
        }
      if (_closing || action_running())
        return false;
      ACE_OS::thr_yield();
    }
  return false;
}

void Standby::retry_later(Retry_Handler& h)
{
  std::lock_guard<std::mutex> guard(_thr_lock);
  if (_closing)
    return;
  if (Simple_Reactor::instance()->schedule_timer(&h, nullptr, ACE_Time_Value(RETRY_SECONDS)) == -1)
    {
      int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to schedule a retry for standby %C, errno=%d, %m\n"),
                 def_id().c_str(), err));
    }
}

void Standby::cancel_sync_retry()
{
  Simple_Reactor::instance()->cancel_timer(&_sync_retry, 1);
}

int Standby::Retry_Handler::handle_timeout(const ACE_Time_Value& tv, const void*)
{
  return _owner.handle_timeout(tv, nullptr);
}

int Standby::handle_exception(ACE_HANDLE)
{
  if (_closing)
    return 0;

  if (!acquire_for_reactor())
    {
      // An action running now was started by an operation that first
      // reported the completion this call was asked for: nothing is left.
      // Otherwise an operation holds the lock, maybe for as long as a hook
      // of the concrete type (enable_i, clean_up_i): it reports what is due
      // itself, or leaves it (cancel, clean_up) to this call.
      // The holder calls again when it lets go (release_lock), so this
      // thread neither waits nor spins on a lock held for long.
      if (_closing || action_running())
        return 0;
      _reactor_missed = true;
      // Let go just before the flag was set: the holder did not see it.
      if (!acquire_for_reactor())
        return 0;
      _reactor_missed = false;
    }
  Adopted_Lock adopt{_lock};
  return complete_due();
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
      const Standby_Outcome outcome = record_outcome(type, succeeded);

      if (current == typeid(Standby_State_Syncing))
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
            _created = false;
          else if (has_cancel_path(type))
            _created = true;
          if (_job_state.load() == JOB_STATE_CREATING)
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
          // pages stay mapped until the standby is destroyed.
          if (type == TYPE_REMOVE && act != nullptr && !_act_unlinked)
            {
              if (ACE_OS::unlink(_act.filename()) == -1)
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
        ev->outcome(standby_action_word(outcome.type), outcome.result, outcome.reason);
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

int Standby::handle_timeout(const ACE_Time_Value&, const void*)
{
  if (_closing)
    return 0;

  // Busy with an action or a long operation: try again shortly rather than
  // wait, so no scheduled sync is lost.
  if (!acquire_for_reactor())
    {
      retry_later(_sync_retry);
      return 0;
    }
  Adopted_Lock adopt{_lock};

  // An action that ended is reported before this timer decides anything.
  complete_due();

  switch (_job_state.load())
    {
    case JOB_STATE_STARTING:
    case JOB_STATE_DELETING:
    case JOB_STATE_CREATING:
    case JOB_STATE_SYNCING:
    case JOB_STATE_SWITCHING:
    case JOB_STATE_ACTIVATING:
      post(Standby_Ev_Success());
      break;
    default:
      sync_locked();
      break;
    }
  return 0;
}
