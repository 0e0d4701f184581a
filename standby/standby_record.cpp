// The activity record's hooks: the roles it holds, their confirmation after
// damage, the refusals that check them, and the deletion of its file.

#include "standby/standby.h"

#include "standby/standby_epoch.h"
#include "standby/standby_far_ops.h"
#include "standby/standby_history.h"
#include "standby/standby_reason.h"
#include "standby/standby_state.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <cerrno>
#include <cstring>

bool Standby::load_state()
{
  return true;
}

void Standby::change_state(const Init_State& state)
{
  post(Standby_Ev_Init(state));
}

bool Standby::action_epoch(uint64_t& epoch, std::string& why)
{
  if (_epoch_set)
    return Standby_Epochs::instance()->get(def_id(), epoch, why);
  if (!Standby_Epochs::instance()->raise(def_id(), epoch, why))
    return false;
  _epoch_set = true;
  return true;
}

bool Standby::adopt_epoch(uint64_t theirs, std::string& why)
{
  uint64_t kept = 0;
  return Standby_Epochs::instance()->adopt(def_id(), theirs, kept, why);
}

void Standby::set_role_keeping_epoch(Role source, Role target)
{
  const bool was = _epoch_set;
  _epoch_set = true;
  set_role(source, target);
  _epoch_set = was;
}

void Standby::set_role(Role source, Role target)
{
  Standby_Activity* act = _act.get();
  if (act == nullptr)
    return;
  if (record_load(act->source) == source && record_load(act->target) == target)
    return;
  // The fencing token goes up before the roles do: a crash between the two
  // leaves an epoch raised for nothing, never new roles under an old epoch.
  uint64_t epoch = 0;
  std::string why;
  if (action_epoch(epoch, why))
    ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: roles %C/%C, epoch %Q\n"), def_id().c_str(), role_desc(source),
               role_desc(target), static_cast<ACE_UINT64>(epoch)));
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: its epoch was not raised for a role change: %C\n"), def_id().c_str(),
               why.c_str()));
  record_store(act->source, source);
  record_store(act->target, target);
  // Flushed before the action that changed them reports: after a crash the
  // record must not show the roles from before a hand-over.
  if (_act.sync() != 0)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to flush %C, errno=%d, %m\n"), _act.filename(), errno));
}

void Standby::set_copy_exists(bool on, bool flush)
{
  _created = on;
  Standby_Activity* act = _act.get();
  if (act == nullptr || _act_unlinked)
    return;
  const ACE_UINT16 was = record_load(act->flags);
  const ACE_UINT16 now =
    static_cast<ACE_UINT16>((was & ~RECORD_COPY_EXISTS) | RECORD_FLAGS_KEPT | (on ? RECORD_COPY_EXISTS : 0));
  if (now == was)
    return;
  record_store(act->flags, now);
  if (flush && _act.sync() != 0)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to flush %C, errno=%d, %m\n"), _act.filename(), errno));
}

// The base answer is a refusal: a concrete type that can read the roles from its data overrides
// this.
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
  record_store(act->version, ACE_UINT32(1));
  // Roles told from the data: the copy is there.
  record_store(act->flags, static_cast<ACE_UINT16>(RECORD_FLAGS_KEPT | RECORD_COPY_EXISTS));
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

// Reads the record without a null check, so has_record() must have held before. The role found
// goes through role_desc() because it comes from the record, while expected indexes the table
// directly.
bool Standby::role_is(Role expected, const char* action) const
{
  Role current = record_load(_act.get()->source);
  if (current == expected)
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid role %C, expected %C\n"), role_desc(current), ROLE_DESC[expected]));
  set_refusal_reason(std::string("source is ") + role_desc(current) + ", " + action + " needs " + ROLE_DESC[expected]);
  return false;
}

bool Standby::discard_record(std::string& why)
{
  if (!acquire_for_operation(false))
    {
      why = "the standby's lock was not obtained";
      return false;
    }
  Lock_Release release{*this};
  if (_act && !_act_unlinked)
    {
      if (_act.unlink() == -1 && errno != ENOENT)
        {
          int const err = errno;
          why = std::string("cannot delete its activity record ") + _act.filename() + ": " + std::strerror(err);
          ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %C, errno=%d, %m\n"), _act.filename(), err));
          return false;
        }
      _act_unlinked = true;
    }
  // The history goes with the record, while the definition file still
  // stands: a removal cut short there leaves a standby that is loaded
  // again, never an old record or history for a new standby of this id.
  // Outcomes reported from now on are not appended (record_outcome).
  _history_discarded = true;
  if (_history && !_history->remove())
    {
      int const err = errno;
      why = "cannot delete its history: " + std::string(std::strerror(err));
      return false;
    }
  // The operations run for the other host go too: a standby of this id
  // submitted again starts without them (the epoch file stays).
  std::string ops_why;
  if (!Standby_Far_Ops::instance()->discard(def_id(), ops_why))
    {
      why = "cannot delete its operations file: " + ops_why;
      return false;
    }
  return true;
}
