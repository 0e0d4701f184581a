/*
 * Implements what happens on entry to each state. The resting and canceling states only trace
 * their name; the working states also launch the action, so posting an event such as
 * Standby_Ev_Sync is what starts the work. The first move out of Init is chosen here from the
 * state carried by the event.
 */
#include "standby/standby_state.h"

#include <ace/Log_Msg.h>

#include <typeinfo>

void standby_state_trace(const char* name)
{
  ACE_DEBUG((LM_TRACE, ACE_TEXT("%s\n"), name));
}

Standby_State_Init::Standby_State_Init()
{
  standby_state_trace("Standby_State_Init");
}

// A custom reaction because the target depends on the event's value: STATE_ERROR, for instance,
// leads to Standby_State_Error without running an action.
sc::result Standby_State_Init::react(const Standby_Ev_Init& ev)
{
  switch (ev.target_state)
    {
    case STATE_IDLE:
      return transit<Standby_State_Idle>();
    case STATE_ACTIVATED:
      return transit<Standby_State_Activated>();
    case STATE_ERROR:
      return transit<Standby_State_Error>();
    }
  // A value no build of the module wrote: stay in Init.
  return discard_event();
}

Standby_State_Idle::Standby_State_Idle()
{
  standby_state_trace("Standby_State_Idle");
}

// The working states publish themselves before starting the action: the
// action thread reads the state before the poster releases the lock.
#define STANDBY_WORKING_STATE(NAME)                        \
  NAME::NAME(my_context ctx) : my_base(ctx)                \
  {                                                        \
    standby_state_trace(#NAME);                            \
    Standby& sb = context<Standby>();                      \
    sb.publish_state(typeid(NAME));                        \
    sb.do_action();                                        \
  }

// These constructors need the context argument: only with it can a state reach its Standby while
// it is still being constructed.
STANDBY_WORKING_STATE(Standby_State_Creating)
STANDBY_WORKING_STATE(Standby_State_Syncing)
STANDBY_WORKING_STATE(Standby_State_Switching)
STANDBY_WORKING_STATE(Standby_State_Activating)
STANDBY_WORKING_STATE(Standby_State_Removing)

#undef STANDBY_WORKING_STATE

Standby_State_Create_Canceling::Standby_State_Create_Canceling()
{
  // Entering a canceling state starts nothing; the machine waits here for the event that tells how
  // the running action ended.
  standby_state_trace("Standby_State_Create_Canceling");
}

Standby_State_Sync_Canceling::Standby_State_Sync_Canceling()
{
  standby_state_trace("Standby_State_Sync_Canceling");
}

Standby_State_Switch_Canceling::Standby_State_Switch_Canceling()
{
  standby_state_trace("Standby_State_Switch_Canceling");
}

Standby_State_Activate_Canceling::Standby_State_Activate_Canceling()
{
  standby_state_trace("Standby_State_Activate_Canceling");
}

Standby_State_Activated::Standby_State_Activated()
{
  standby_state_trace("Standby_State_Activated");
}

Standby_State_Error::Standby_State_Error()
{
  standby_state_trace("Standby_State_Error");
}
