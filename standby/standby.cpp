// A standby's construction from its definition, activity record and history,
// its closing, and the plumbing of its state machine.

#include "standby/standby.h"

#include "contracts/simple_reactor.h"
#include "runtime/uuid_utils.h"
#include "standby/standby_action_type.h"
#include "standby/standby_far_ops.h"
#include "standby/standby_history.h"
#include "standby/standby_registry.h"
#include "standby/standby_state.h"
#include "standby/standby_utils.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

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

// A record written before the copy was a fact of its own: it holds a copy
// unless it shows that no action ever started and no roles were given. Its
// last job state cannot tell (a disable, a failed or cancelled sync, a kill
// during one all overwrite the create's), and refusing a create, which a
// removal and a new submit undo, is safe where a create over a serving
// standby is not.
bool copy_of_before(const Standby_Activity& act)
{
  return act.start_time != 0 || act.source != Role_None || act.target != Role_None;
}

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
    _interrupted_type(TYPE_NONE),
    _history_discarded(false),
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
      if (_def && _act.open(_def->id().c_str(), true, 0750, found) == 0)
        {
          Standby_Activity* act = _act.get();
          // Every opening gets a new id. Nothing else reads the record yet:
          // plain stores, written in one go below.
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
              // Nor can it tell whether a copy exists: one may serve.
              _created = true;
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
          bool judged = false;
          if (!_roles_unconfirmed)
            {
              act->version = 1;
              ACE_UINT16 flags = existed ? act->flags : 0;
              if ((flags & RECORD_FLAGS_KEPT) == 0)
                {
                  judged = existed;
                  flags = static_cast<ACE_UINT16>(
                    RECORD_FLAGS_KEPT | (existed && copy_of_before(*act) ? RECORD_COPY_EXISTS : 0));
                }
              else if (act->state == JOB_STATE_STARTING && has_thread(static_cast<Action_Type>(act->action)))
                {
                  // The last run stopped during this action: it is
                  // reported once the concrete standby exists.
                  _interrupted_type = static_cast<Action_Type>(act->action);
                }
              if (judged && act->state == JOB_STATE_STARTING)
                ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: the last run stopped during an action that its "
                                                "record does not name\n"),
                           _id.c_str()));
              act->flags = flags;
              _created = (flags & RECORD_COPY_EXISTS) != 0;
            }
          act->last_run_time = 0;
          // A definition id or uid that is no UUID text leaves zero bytes.
          uuid_string_to_binary(_def->id().c_str(), act->def_id);
          uuid_string_to_binary(_def->uid().c_str(), act->uid);
          // A new record's roles, and what was judged of an old one's copy,
          // reach the disk before anything acts on them.
          if (_act.store(!existed || judged) != 0)
            ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write %C, errno=%d, %m\n"), _act.filename(), errno));
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("Standby act state :%d\n"), static_cast<int>(act->init_state)));
          change_state(act->init_state == STATE_ERROR ? STATE_ERROR : STATE_IDLE);
        }

      const Standby_Activity* act = _act.get();
      _last_run_time = act != nullptr ? act->last_run_time : 0;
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
  // Steps run for another host hold the lock; from here on none starts
  // (_closing), and the running ones are stopped and joined.
  Standby_Far_Ops::instance()->end_steps(standbys, n);

  // No new thread, notification or retry can start from here on: the
  // running actions are waited for, then every callback begun before is let
  // finish, then what is still queued or armed is withdrawn. Each step is
  // idempotent, so standbys closed before are passed through harmlessly.
  for (size_t i = 0; i < n; ++i)
    standbys[i]->reap_action_thread(false);

  // An action that ended during the stop or the removal still gets its one
  // report (history, record, alert, standby event) before the notification
  // that asked for it is withdrawn below.
  for (size_t i = 0; i < n; ++i)
    standbys[i]->report_due_on_close();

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

void Standby::report_due_on_close()
{
  if (_lock.acquire_write() != 0)
    return;
  // A report may release a deferred request whose action cannot start any
  // more: that one is reported as well, as refused. Bounded: a failed start
  // leaves the machine where nothing more is deferred.
  for (int round = 0; round < 4 && _completion_due.load(); ++round)
    complete_due();
  _lock.release();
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
  // A step another host drives stops as well: the removal or the stop
  // would otherwise wait for its end.
  Standby_Far_Ops::instance()->cancel_for(*this);
}

void Standby::resume_actions()
{
  _history_discarded = false;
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
  // Demangling allocates and walks the name: a status of thousands asks
  // for the same few states, so each thread keeps the texts it made.
  // Known by the mangled name's copy: a plug-in's state type may be
  // unloaded with it.
  struct Known {
    std::string mangled;
    std::string text;
  };
  thread_local std::vector<Known> known;
  const char* mangled = ti.name();
  for (const Known& k : known)
    if (k.mangled == mangled)
      return k.text;
  std::string name = state_text_made(ti);
  if (known.size() < 64)
    known.push_back(Known{mangled, name});
  return name;
}

std::string Standby::state_text_made(const std::type_info& ti)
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
