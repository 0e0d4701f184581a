// The MariaDB standby's common ground: construction, roles, settings,
// logging, progress and the guard every action hook runs in.
#include "plugins/mariadb/mariadb_standby.h"

#include "contracts/job_event_manager.h"
#include "plugins/mariadb/mariadb_copy_record.h"
#include "plugins/mariadb/mariadb_health_status.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <new>


Mariadb_Standby::Mariadb_Standby(Standby_Def_var def, const Mariadb_Creator_Conf& conf)
  : Standby(def, conf.ignore_resource_auth), _conf(conf), _progress_floor(0), _in_action(false), _past_no_return(false), _heard_ms(-1),
    _replication(nlohmann::json::object()), _lag_limit_transactions(Mariadb_Health_Limits().transactions),
    _silent_limit_seconds(Mariadb_Health_Limits().silent_seconds)
{
  // Progress comes from the bytes copied and from the steps of the other
  // actions, not from the base's estimate.
  _report_progress = false;
  if (def)
    follow_record(def->source().data_dir, def->target().data_dir);
  restore_unfinished_create();
  restore_fence_note();
}

Mariadb_Standby::~Mariadb_Standby()
{
  close();
}

// ---------------------------------------------------------------------------
// Logging

void Mariadb_Standby::log_error(const std::string& msg)
{
  if (_in_action && _action_cause.empty())
    _action_cause = msg;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

void Mariadb_Standby::log_warning(const std::string& msg) const
{
  ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

void Mariadb_Standby::log_info(const std::string& msg) const
{
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

// ---------------------------------------------------------------------------
// Roles and settings

bool Mariadb_Standby::settings(Mariadb_Settings& s)
{
  Standby_Def_var d = def();
  std::string why;
  if (!d)
    {
      log_error("no definition");
      return false;
    }
  if (!Mariadb_Settings::load(*d, _conf, s, why) || !s.read_passwords(why))
    {
      log_error("refused: " + why);
      return false;
    }
  return true;
}

Role Mariadb_Standby::role_of(bool source) const
{
  const Standby_Activity* a = activity();
  if (a == nullptr)
    return Role_None;
  return record_load(source ? a->source : a->target);
}

void Mariadb_Standby::follow_record(const std::string& source_dir, const std::string& target_dir)
{
  if (activity() == nullptr)
    return;
  Mariadb_Copy_Record::Copy rec;
  std::string why;
  if (!Mariadb_Copy_Record(def_id()).load(rec, why))
    return;   // every action fails on it and says why
  Role source = Role_Primary, target = Role_Standby;
  const Role copy_role = rec.fenced ? Role_Error : Role_Standby;
  if (rec.status == Mariadb_Copy_Record::NONE)
    ;   // nothing made yet: the source is the one a create copies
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
      log_info(std::string("the roles follow the copy record ") + Mariadb_Copy_Record(def_id()).path() +
               ": the source is " + role_desc(source) + ", the target " + role_desc(target));
      set_role(source, target);
    }
}

Mariadb_Standby::Pair Mariadb_Standby::pair_of(Mariadb_Settings& s) const
{
  // The source serves unless the record says it is the standby.
  if (role_of(true) == Role_Standby)
    return Pair{&s.target, &s.source, false};
  return Pair{&s.source, &s.target, true};
}

void Mariadb_Standby::roles(bool source_is_primary, Role standby_role)
{
  if (source_is_primary)
    set_role(Role_Primary, standby_role);
  else
    set_role(standby_role, Role_Primary);
}

bool Mariadb_Standby::update(Standby_Def_var def)
{
  // An exchanged re-submission moves the roles in the module (adopt), which
  // calls this with the standby's lock held: only the cached figures of the
  // servers go here.
  const bool ok = Standby::update(def);
  if (ok)
    _replication.invalidate();
  return ok;
}

// ---------------------------------------------------------------------------
// Progress

void Mariadb_Standby::progress(int percent)
{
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

// ---------------------------------------------------------------------------
// Actions

bool Mariadb_Standby::guarded(const char* action, bool (Mariadb_Standby::*step)(Mariadb_Settings&))
{
  _progress_floor = 0;
  _past_no_return = false;
  _action_cause.clear();
  _in_action = true;
  bool ok = false;
  // No exception leaves a hook: it would end the host.
  try
    {
      Mariadb_Settings s;
      Standby_Def_var d = def();
      if (d)
        follow_record(d->source().data_dir, d->target().data_dir);
      // A standby that never made a copy is removed without its settings
      // (a definition the settings refuse can still go).
      Mariadb_Copy_Record::Copy rec;
      std::string why;
      if (step == &Mariadb_Standby::do_remove && d && Mariadb_Copy_Record(def_id()).load(rec, why) &&
          rec.status == Mariadb_Copy_Record::NONE)
        ok = remove_nothing_made(role_of(true) == Role_Standby ? d->source().data_dir : d->target().data_dir);
      else
        // A copy that a create did not finish is discarded and made again
        // before anything else acts on it; a removal deletes it as it is.
        ok = settings(s) &&
             (step == &Mariadb_Standby::do_remove || finish_copy(s, step != &Mariadb_Standby::do_create)) &&
             (this->*step)(s);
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
  _in_action = false;
  // The first error is the cause the outcome carries.
  if (!ok)
    fail(_action_cause.empty() ? std::string(action) + " failed" : _action_cause);
  // What the status measured before no longer holds.
  _replication.invalidate();
  // The cause is shown in the status object until an action succeeds.
  std::lock_guard<std::mutex> g(_failure_lock);
  _failure = ok ? std::string() : _action_cause;
  return ok;
}

bool Mariadb_Standby::create_i()
{
  _action_result = guarded("create", &Mariadb_Standby::do_create);
  return _action_result;
}

bool Mariadb_Standby::sync_i()
{
  _action_result = guarded("sync", &Mariadb_Standby::do_sync);
  return _action_result;
}

bool Mariadb_Standby::switch_i()
{
  _action_result = guarded("switch", &Mariadb_Standby::do_switch);
  return _action_result;
}

bool Mariadb_Standby::activate_i()
{
  _action_result = guarded("activate", &Mariadb_Standby::do_activate);
  return _action_result;
}

bool Mariadb_Standby::open_readonly_i()
{
  _action_result = guarded("open read-only", &Mariadb_Standby::do_open_readonly);
  return _action_result;
}

bool Mariadb_Standby::remove_i()
{
  _action_result = guarded("remove", &Mariadb_Standby::do_remove);
  return _action_result;
}

// The manager's removal of a standby ("standby.remove") ends here: the
// replica goes with its definition.
bool Mariadb_Standby::clean_up_i()
{
  return guarded("remove", &Mariadb_Standby::do_remove);
}

bool Mariadb_Standby::confirm_roles_i(Role& source, Role& target, std::string& why)
{
  try
    {
      Standby_Def_var d = def();
      Mariadb_Copy_Record::Copy rec;
      if (!d || !Mariadb_Copy_Record(def_id()).load(rec, why))
        return false;
      if (rec.status == Mariadb_Copy_Record::NONE)
        {
          why = "the copy record " + Mariadb_Copy_Record(def_id()).path() + " knows no copy of this pair";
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
          why = "the copy record names the copy " + rec.data_dir + ", which is neither data directory";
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
