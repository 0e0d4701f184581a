// A re-submission that exchanges source and target: the same two
// resources seen from the other end, so the roles go with the resources,
// not with the positions.

#include "standby/standby.h"

#include <ace/Log_Msg.h>

bool Standby::exchanges(const Standby_Def& from, const Standby_Def& to)
{
  return from.source().id != from.target().id && to.source().id == from.target().id &&
         to.target().id == from.source().id;
}

bool Standby::adopt(Standby_Def_var def, std::string& why)
{
  Standby_Def_var old = this->def();
  Standby_Activity* act = _act.get();
  if (!def || !old || act == nullptr || !exchanges(*old, *def))
    return update(def);
  // The roles and the definition change together, which needs the lock a
  // running action holds. The manager calls this under its own lock, so
  // waiting here would hold up every call and listing until the action
  // ends: a busy standby refuses, and the caller submits again later. An
  // action just started may not hold the lock yet: busy all the same.
  if (_lock.tryacquire_write() != 0)
    {
      why = "standby " + def_id() + " is running an action: source and target are exchanged only between actions; "
            "submit again when it has ended";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), why.c_str()), false);
    }
  Lock_Release release{*this};
  if (action_running())
    {
      why = "standby " + def_id() + " is running an action: source and target are exchanged only between actions; "
            "submit again when it has ended";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), why.c_str()), false);
    }
  const Role source = record_load(act->source);
  const Role target = record_load(act->target);
  if (!update(def))
    return false;
  // Through the virtual set_role: a plug-in that keeps roles of its own
  // (by file, by cluster) hears of the change as it would from an action.
  set_role(target, source);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: source and target exchanged; the source %C is now %C, the target %C %C\n"),
             def_id().c_str(), def->source().id.c_str(), role_desc(target), def->target().id.c_str(),
             role_desc(source)));
  return true;
}
