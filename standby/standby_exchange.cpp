// A re-submission that exchanges source and target: the same two
// resources seen from the other end, so the roles go with the resources,
// not with the positions.

#include "standby/standby.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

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
  // waiting for an action would hold up every call and listing until it
  // ends: a standby running one refuses, and the caller submits again
  // later. Between actions the lock is held only for moments (a
  // completion's report, an operation that refuses or starts one), which
  // are waited for, a bounded time.
  const std::string busy_why = "standby " + def_id() + " is running an action: source and target are exchanged only "
                               "between actions; submit again when it has ended";
  bool locked = false;
  for (int i = 0; i < 300 && !locked && !action_running(); ++i)
    {
      locked = _lock.tryacquire_write() == 0;
      if (!locked)
        ACE_OS::sleep(ACE_Time_Value(0, 10000));
    }
  if (!locked)
    {
      why = busy_why;
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), why.c_str()), false);
    }
  Lock_Release release{*this};
  // The action that ended is reported with the definition and roles it ran
  // with; a request its report releases may start the next one.
  complete_due();
  if (action_running() || _completion_due)
    {
      why = busy_why;
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), why.c_str()), false);
    }
  const Role source = record_load(act->source);
  const Role target = record_load(act->target);
  if (!update(def))
    return false;
  // Through the virtual set_role: a plug-in that keeps roles of its own
  // (by file, by cluster) hears of the change as it would from an action.
  // No cluster changed role (the labels moved with them): the epoch stays,
  // so a pair whose two hosts take the exchange at different times never
  // looks stale or newer to either.
  set_role_keeping_epoch(target, source);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: source and target exchanged; the source %C is now %C, the target %C %C\n"),
             def_id().c_str(), def->source().id.c_str(), role_desc(target), def->target().id.c_str(),
             role_desc(source)));
  return true;
}
