// The PostgreSQL standby's common ground: construction, roles, settings,
// logging, progress and the guard every action hook runs in.
#include "plugins/pgsql/pgsql_standby.h"

#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_replication.h"
#include "standby/standby_far_step.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <cstdlib>
#include <exception>
#include <new>

namespace {

// The clone's share of a create's progress; start and checks take the rest.
const int CLONE_PERCENT = 85;

}  // namespace

Pgsql_Standby::Pgsql_Standby(Standby_Def_var def, const Pgsql_Creator_Conf& conf)
  : Standby(def, conf.ignore_resource_auth), _conf(conf), _clone_percent(-1), _progress_floor(0),
    _in_action(false), _cancel_ignored(false), _replication(pgsql_replication::unmeasured()), _health(*this),
    _health_armed(false), _acting(false)
{
  // Progress comes from the clone itself and from the steps of the other
  // actions, not from the base's estimate.
  _report_progress = false;
  if (def)
    follow_record(def->source().data_dir, def->target().data_dir);
  restore_unfinished_create();
  if (activity() == nullptr || !def)
    return;
  // A switch or activation the daemon died in is settled by interrupted_i,
  // which the module calls at start-up for an action its record shows
  // started. An intent left by an action that was reported (an undo that
  // failed) is settled here, before anything reads the pair's roles: until
  // then no server of the pair may be a primary, or both may. Only then
  // are tools run in the constructor.
  Pgsql_Intent_Record::Intent in;
  std::string why, finding;
  Pgsql_Settings s;
  const bool reported_later = record_load(activity()->state) == JOB_STATE_STARTING;
  if (!reported_later && Pgsql_Intent_Record(def_id()).load(in, why) && in.step != Pgsql_Intent_Record::NONE &&
      settings(s))
    resolve_intent(s, finding);
  // A fenced old primary is named in the status after a restart too.
  Pgsql_Clone_Record::Copy rec;
  if (Pgsql_Clone_Record(def_id()).load(rec, why) && rec.fenced)
    {
      std::string address = rec.data_dir == def->source().data_dir ? def->source().address : def->target().address;
      std::lock_guard<std::mutex> g(_failure_lock);
      if (_old_primary.empty())
        _old_primary = fence_note(address, rec.data_dir, rec.checkpoint);
    }
  const ACE_Time_Value every(HEALTH_SECONDS);
  _health_armed = Simple_Reactor::instance()->schedule_timer(&_health, nullptr, every, every) != -1;
}

Pgsql_Standby::Pgsql_Standby(Standby_Def_var def, const Pgsql_Creator_Conf& conf, Cross_Host)
  : Standby(def, conf.ignore_resource_auth), _conf(conf), _clone_percent(-1), _progress_floor(0),
    _in_action(false), _cancel_ignored(false), _replication(pgsql_replication::unmeasured()), _health(*this),
    _health_armed(false), _acting(false)
{
  _report_progress = false;
}

Pgsql_Cluster_Files_Settings Pgsql_Standby::own_settings(const Pgsql_Settings&, const Pgsql_Side&) const
{
  return {};
}

Pgsql_Standby::~Pgsql_Standby()
{
  // The health timer's callbacks use this object: none may run once it goes.
  if (_health_armed)
    {
      Simple_Reactor::instance()->cancel_timer(&_health);
      Simple_Reactor::instance()->fence();
    }
  close();
}

// ---------------------------------------------------------------------------
// Logging

void Pgsql_Standby::log_error(const std::string& msg)
{
  if (_in_action && _action_cause.empty())
    _action_cause = msg;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

void Pgsql_Standby::log_warning(const std::string& msg) const
{
  ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

void Pgsql_Standby::log_info(const std::string& msg) const
{
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

// ---------------------------------------------------------------------------
// Roles and settings

bool Pgsql_Standby::settings(Pgsql_Settings& s)
{
  Standby_Def_var d = def();
  std::string why;
  if (!d)
    {
      log_error("no definition");
      return false;
    }
  if (!Pgsql_Settings::load(*d, _conf, s, why) || (!s.passfile.empty() && !s.open_passfile(why)))
    {
      log_error("refused: " + why);
      return false;
    }
  return true;
}

Role Pgsql_Standby::role_of(bool source) const
{
  const Standby_Activity* a = activity();
  if (a == nullptr)
    return Role_None;
  return record_load(source ? a->source : a->target);
}

void Pgsql_Standby::follow_record(const std::string& source_dir, const std::string& target_dir)
{
  if (activity() == nullptr)
    return;
  Pgsql_Clone_Record::Copy rec;
  std::string why;
  if (!Pgsql_Clone_Record(def_id()).load(rec, why))
    return;   // every action fails on it and says why
  Role source = Role_Primary, target = Role_Standby;
  const Role copy_role = rec.fenced ? Role_Error : Role_Standby;
  if (rec.status == Pgsql_Clone_Record::NONE)
    ;   // nothing made yet: the source is the one a create clones
  else if (rec.data_dir == target_dir)
    target = copy_role;
  else if (rec.data_dir == source_dir)
    {
      source = copy_role;
      target = Role_Primary;
    }
  else
    return;   // a copy elsewhere: the actions say so
  if (role_of(true) != source || role_of(false) != target)
    {
      log_info(std::string("the roles follow the clone record ") + Pgsql_Clone_Record(def_id()).path() +
               ": the source is " + role_desc(source) + ", the target " + role_desc(target));
      set_role(source, target);
    }
}

Pgsql_Standby::Pair Pgsql_Standby::pair_of(Pgsql_Settings& s) const
{
  // The source serves unless the record says it is the standby.
  if (role_of(true) == Role_Standby)
    return Pair{&s.target, &s.source, false};
  return Pair{&s.source, &s.target, true};
}

void Pgsql_Standby::roles(bool source_is_primary, Role standby_role)
{
  if (source_is_primary)
    set_role(Role_Primary, standby_role);
  else
    set_role(standby_role, Role_Primary);
}

bool Pgsql_Standby::update(Standby_Def_var def)
{
  // An exchange of source and target carries the roles over in the module
  // (Standby::adopt): here only the figures measured for the old pair go.
  const bool ok = Standby::update(def);
  if (ok && def)
    _replication.invalidate();
  return ok;
}

// ---------------------------------------------------------------------------
// Progress

void Pgsql_Standby::progress(int percent)
{
  // A far step's progress goes to the host that drives the action.
  if (_far_step != nullptr)
    {
      _far_step->progress(percent > 99 ? 99 : percent);
      return;
    }
  Standby_Activity* a = activity();
  if (a == nullptr)
    return;
  if (percent > 99)
    percent = 99;
  // Progress only moves forward within an action.
  if (percent < _progress_floor)
    return;
  _progress_floor = percent;
  record_store(a->progress, static_cast<ACE_INT32>(percent));
  Job_Progress_Event* ev = new (std::nothrow) Job_Progress_Event(_job_def, _job_state.load(), percent);
  if (ev != nullptr)
    Job_Event_Manager::instance()->putq(ev);
}

// pg_basebackup -P redraws "123/4567 kB (2%), 0/1 tablespace" on its error
// output; the bytes done over the bytes to copy are the clone's progress.
void Pgsql_Standby::clone_progress(const std::string& chunk)
{
  _clone_text += chunk;
  size_t kb = _clone_text.rfind(" kB");
  if (kb == std::string::npos)
    {
      if (_clone_text.size() > 4096)
        _clone_text.erase(0, _clone_text.size() - 256);
      return;
    }
  size_t slash = _clone_text.rfind('/', kb);
  size_t start = slash == std::string::npos ? std::string::npos : _clone_text.find_last_not_of("0123456789", slash - 1);
  if (slash != std::string::npos && slash > 0)
    {
      start = start == std::string::npos ? 0 : start + 1;
      long long done = std::atoll(_clone_text.substr(start, slash - start).c_str());
      long long total = std::atoll(_clone_text.substr(slash + 1, kb - slash - 1).c_str());
      if (total > 0)
        {
          int pct = static_cast<int>(done * 100 / total);
          if (pct > 100)
            pct = 100;
          if (pct != _clone_percent)
            {
              _clone_percent = pct;
              progress(pct * CLONE_PERCENT / 100);
            }
        }
    }
  _clone_text.erase(0, kb + 3);
}

// ---------------------------------------------------------------------------
// Actions

void Pgsql_Standby::begin_guarded()
{
  _progress_floor = 0;
  _action_cause.clear();
  _in_action = true;
  _cancel_ignored = false;
  _acting = true;
}

bool Pgsql_Standby::end_guarded(const char* action, bool ok)
{
  _in_action = false;
  _cancel_ignored = false;
  _acting = false;
  // The first error is the cause the outcome carries.
  if (!ok)
    fail(_action_cause.empty() ? std::string(action) + " failed" : _action_cause);
  // What the status measured before no longer holds.
  _replication.invalidate();
  // The cause is shown in the status object until an action succeeds.
  std::lock_guard<std::mutex> g(_failure_lock);
  _failure = ok ? std::string() : _action_cause;
  if (ok)
    _interrupted.clear();
  return ok;
}

bool Pgsql_Standby::guarded(const char* action, bool (Pgsql_Standby::*step)(Pgsql_Settings&))
{
  begin_guarded();
  bool ok = false;
  // No exception leaves a hook: it would end the host.
  try
    {
      Pgsql_Settings s;
      Standby_Def_var d = def();
      if (d)
        follow_record(d->source().data_dir, d->target().data_dir);
      // A standby that never made a copy is removed without its settings
      // (a definition the settings refuse can still go).
      Pgsql_Clone_Record::Copy rec;
      std::string why;
      if (step == &Pgsql_Standby::do_remove && d && Pgsql_Clone_Record(def_id()).load(rec, why) &&
          rec.status == Pgsql_Clone_Record::NONE)
        ok = remove_nothing_made(role_of(true) == Role_Standby ? d->source().data_dir : d->target().data_dir);
      else if (settings(s))
        {
          // A switch or activation cut short is finished or undone first;
          // when that moved the roles, the action asked for the old ones
          // and does not run.
          const Role before = role_of(true);
          std::string finding;
          ok = resolve_intent(s, finding);
          if (ok && !finding.empty() && role_of(true) != before && step != &Pgsql_Standby::do_remove)
            {
              log_error(finding + "; the roles changed with it, so the " + action + " asked for was not run");
              ok = false;
            }
          // A copy that a create did not finish is discarded and made again
          // before anything else acts on it; a removal deletes it as it is.
          ok = ok && (step == &Pgsql_Standby::do_remove || finish_clone(s, step != &Pgsql_Standby::do_create)) &&
               (this->*step)(s);
        }
      if (ok)
        log_info(std::string(action) + " done");
      else
        log_error(std::string(action) + " failed");
    }
  catch (const std::exception& e)
    {
      log_error(std::string(action) + " failed: " + e.what());
    }
  catch (...)
    {
      log_error(std::string(action) + " failed");
    }
  return end_guarded(action, ok);
}

bool Pgsql_Standby::create_i()
{
  _action_result = guarded("create", &Pgsql_Standby::do_create);
  return _action_result;
}

bool Pgsql_Standby::sync_i()
{
  _action_result = guarded("sync", &Pgsql_Standby::do_sync);
  return _action_result;
}

bool Pgsql_Standby::switch_i()
{
  _action_result = guarded("switch", &Pgsql_Standby::do_switch);
  return _action_result;
}

bool Pgsql_Standby::activate_i()
{
  _action_result = guarded("activate", &Pgsql_Standby::do_activate);
  return _action_result;
}

bool Pgsql_Standby::open_readonly_i()
{
  _action_result = guarded("open read-only", &Pgsql_Standby::do_open_readonly);
  return _action_result;
}

bool Pgsql_Standby::remove_i()
{
  _action_result = guarded("remove", &Pgsql_Standby::do_remove);
  return _action_result;
}

bool Pgsql_Standby::enable_i()
{
  return true;
}

bool Pgsql_Standby::disable_i()
{
  return true;
}

// The manager's removal of a standby ("standby.remove") ends here: the
// standby copy goes with its definition.
bool Pgsql_Standby::clean_up_i()
{
  return guarded("remove", &Pgsql_Standby::do_remove);
}

bool Pgsql_Standby::confirm_roles_i(Role& source, Role& target, std::string& why)
{
  try
    {
      Standby_Def_var d = def();
      Pgsql_Clone_Record::Copy rec;
      if (!d || !Pgsql_Clone_Record(def_id()).load(rec, why))
        return false;
      if (rec.status == Pgsql_Clone_Record::NONE)
        {
          why = "the clone record " + Pgsql_Clone_Record(def_id()).path() + " knows no copy of this pair";
          return false;
        }
      const Role copy_role = rec.fenced ? Role_Error : Role_Standby;
      if (rec.data_dir == d->target().data_dir)
        {
          source = Role_Primary;
          target = copy_role;
        }
      else if (rec.data_dir == d->source().data_dir)
        {
          source = copy_role;
          target = Role_Primary;
        }
      else
        {
          why = "the clone record names the copy " + rec.data_dir + ", which is neither data directory";
          return false;
        }
      return true;
    }
  catch (const std::exception& e)
    {
      why = e.what();
      return false;
    }
}
