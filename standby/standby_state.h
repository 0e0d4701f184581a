/*
 * Defines the transition table of a standby as a Boost.Statechart machine whose context is Standby
 * itself. A request event leads from a resting state into a working state, and Success or Failure
 * leads out again. Cancel moves a working state, other than Removing, to its canceling partner,
 * which still accepts Success and Failure because the action may finish before it notices the
 * cancel. A request that a state neither handles nor defers has no effect on the state.
 */
#ifndef STANDBY_STANDBY_STATE_H
#define STANDBY_STANDBY_STATE_H

#include "standby/standby.h"
#include "standby/standby_activity.h"
#include "standby/standby_export.h"

// Default visibility for the Statechart templates: see standby/standby.h.
#pragma GCC visibility push(default)
#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/deferral.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/transition.hpp>
#pragma GCC visibility pop

// The states and events of a standby's life. Every state traces its class
// name on entry; the five working states start the action (Standby::do_action)
// and publish their identity first, because the action thread reads it
// before the poster has released the standby's lock.

namespace sc = boost::statechart;

// Carries the state to resume, so a standby can go from Init to a resting state without an action.
struct STANDBY_EXPORT Standby_Ev_Init : sc::event<Standby_Ev_Init> {
  explicit Standby_Ev_Init(Init_State s) : target_state(s) {}
  Init_State target_state;
};
struct STANDBY_EXPORT Standby_Ev_Create : sc::event<Standby_Ev_Create> {};
// The events from Create to Cancel ask for something; Success, Failure and Canceled report how an
// action ended. They carry no data, so the type alone selects the transition.
struct STANDBY_EXPORT Standby_Ev_Sync : sc::event<Standby_Ev_Sync> {};
struct STANDBY_EXPORT Standby_Ev_Switch : sc::event<Standby_Ev_Switch> {};
struct STANDBY_EXPORT Standby_Ev_Activate : sc::event<Standby_Ev_Activate> {};
struct STANDBY_EXPORT Standby_Ev_Remove : sc::event<Standby_Ev_Remove> {};
struct STANDBY_EXPORT Standby_Ev_Cancel : sc::event<Standby_Ev_Cancel> {};
struct STANDBY_EXPORT Standby_Ev_Success : sc::event<Standby_Ev_Success> {};
struct STANDBY_EXPORT Standby_Ev_Failure : sc::event<Standby_Ev_Failure> {};
struct STANDBY_EXPORT Standby_Ev_Canceled : sc::event<Standby_Ev_Canceled> {};

// Declared ahead because the transition lists name each other's states in a cycle, such as Idle to
// Syncing and back.
struct Standby_State_Init;
struct Standby_State_Idle;
struct Standby_State_Creating;
struct Standby_State_Create_Canceling;
struct Standby_State_Syncing;
struct Standby_State_Sync_Canceling;
struct Standby_State_Switching;
struct Standby_State_Switch_Canceling;
struct Standby_State_Activating;
struct Standby_State_Activate_Canceling;
struct Standby_State_Activated;
struct Standby_State_Error;
struct Standby_State_Removing;

// Logs "%s\n" at trace priority with the state's class name.
STANDBY_EXPORT void standby_state_trace(const char* name);

// Nothing exists to work on yet, so only Create and the initial placement have reactions; a Sync
// posted here starts nothing.
struct STANDBY_EXPORT Standby_State_Init : sc::simple_state<Standby_State_Init, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Create, Standby_State_Creating>,
    sc::custom_reaction<Standby_Ev_Init> > reactions;
  Standby_State_Init();
  sc::result react(const Standby_Ev_Init& ev);
};

// Accepts all five requests. Cancel has no reaction, as no action is running.
struct STANDBY_EXPORT Standby_State_Idle : sc::simple_state<Standby_State_Idle, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Create, Standby_State_Creating>,
    sc::transition<Standby_Ev_Sync, Standby_State_Syncing>,
    sc::transition<Standby_Ev_Switch, Standby_State_Switching>,
    sc::transition<Standby_Ev_Activate, Standby_State_Activating>,
    sc::transition<Standby_Ev_Remove, Standby_State_Removing> > reactions;
  Standby_State_Idle();
};

// Requests are not deferred here, unlike in Syncing: a Switch posted during a creation is not kept
// for later.
struct STANDBY_EXPORT Standby_State_Creating : sc::state<Standby_State_Creating, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Cancel, Standby_State_Create_Canceling>,
    sc::transition<Standby_Ev_Success, Standby_State_Idle>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error> > reactions;
  explicit Standby_State_Creating(my_context ctx);
};

// A canceled creation goes back to Init, not Idle, so the standby must be created again before it
// can sync.
struct STANDBY_EXPORT Standby_State_Create_Canceling : sc::simple_state<Standby_State_Create_Canceling, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Canceled, Standby_State_Init>,
    sc::transition<Standby_Ev_Success, Standby_State_Idle>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error> > reactions;
  Standby_State_Create_Canceling();
};

// Switch, Activate and Remove are held back while a sync runs and are handled once the state is
// left. For example, Switch during a sync waits; Success leads to Idle, and the kept Switch then
// leads to Switching. If the sync fails instead, the Switch meets Error, which has no reaction to
// it, whereas a kept Activate or Remove still starts from there.
struct STANDBY_EXPORT Standby_State_Syncing : sc::state<Standby_State_Syncing, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Cancel, Standby_State_Sync_Canceling>,
    sc::transition<Standby_Ev_Success, Standby_State_Idle>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error>,
    sc::deferral<Standby_Ev_Switch>,
    sc::deferral<Standby_Ev_Activate>,
    sc::deferral<Standby_Ev_Remove> > reactions;
  explicit Standby_State_Syncing(my_context ctx);
};

// Repeats the deferrals of Syncing: leaving that state on Cancel releases the kept events, and
// without the same list here they would be lost before the sync has ended.
struct STANDBY_EXPORT Standby_State_Sync_Canceling : sc::simple_state<Standby_State_Sync_Canceling, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Canceled, Standby_State_Idle>,
    sc::transition<Standby_Ev_Success, Standby_State_Idle>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error>,
    sc::deferral<Standby_Ev_Switch>,
    sc::deferral<Standby_Ev_Activate>,
    sc::deferral<Standby_Ev_Remove> > reactions;
  Standby_State_Sync_Canceling();
};

// Success returns to Idle, so a switched standby can be synced or switched again.
struct STANDBY_EXPORT Standby_State_Switching : sc::state<Standby_State_Switching, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Cancel, Standby_State_Switch_Canceling>,
    sc::transition<Standby_Ev_Success, Standby_State_Idle>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error> > reactions;
  explicit Standby_State_Switching(my_context ctx);
};

// Canceled and Success both end in Idle; the state alone does not tell whether the switch took
// place.
struct STANDBY_EXPORT Standby_State_Switch_Canceling : sc::simple_state<Standby_State_Switch_Canceling, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Canceled, Standby_State_Idle>,
    sc::transition<Standby_Ev_Success, Standby_State_Idle>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error> > reactions;
  Standby_State_Switch_Canceling();
};

// The only working state whose Success leads to Activated.
struct STANDBY_EXPORT Standby_State_Activating : sc::state<Standby_State_Activating, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Cancel, Standby_State_Activate_Canceling>,
    sc::transition<Standby_Ev_Success, Standby_State_Activated>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error> > reactions;
  explicit Standby_State_Activating(my_context ctx);
};

// Canceled leads to Idle even when the activation was started from Activated or Error: the earlier
// state is not remembered.
struct STANDBY_EXPORT Standby_State_Activate_Canceling : sc::simple_state<Standby_State_Activate_Canceling, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Canceled, Standby_State_Idle>,
    sc::transition<Standby_Ev_Success, Standby_State_Activated>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error> > reactions;
  Standby_State_Activate_Canceling();
};

// Takes the same requests as Idle. The distinction is lost with the next successful action other
// than an activation: a Sync from here ends in Idle.
struct STANDBY_EXPORT Standby_State_Activated : sc::simple_state<Standby_State_Activated, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Create, Standby_State_Creating>,
    sc::transition<Standby_Ev_Sync, Standby_State_Syncing>,
    sc::transition<Standby_Ev_Switch, Standby_State_Switching>,
    sc::transition<Standby_Ev_Activate, Standby_State_Activating>,
    sc::transition<Standby_Ev_Remove, Standby_State_Removing> > reactions;
  Standby_State_Activated();
};

// Switch is missing on purpose of the table's order: a standby in error must first reach Idle or
// Activated, for example through a successful Sync, before it can switch.
struct STANDBY_EXPORT Standby_State_Error : sc::simple_state<Standby_State_Error, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Create, Standby_State_Creating>,
    sc::transition<Standby_Ev_Sync, Standby_State_Syncing>,
    sc::transition<Standby_Ev_Activate, Standby_State_Activating>,
    sc::transition<Standby_Ev_Remove, Standby_State_Removing> > reactions;
  Standby_State_Error();
};

// Has no reaction to Cancel, so a removal runs to its end. Success returns to Init, from where the
// standby can be created anew; after Failure, Remove can be posted again from Error.
struct STANDBY_EXPORT Standby_State_Removing : sc::state<Standby_State_Removing, Standby> {
  typedef boost::mpl::list<
    sc::transition<Standby_Ev_Success, Standby_State_Init>,
    sc::transition<Standby_Ev_Failure, Standby_State_Error> > reactions;
  explicit Standby_State_Removing(my_context ctx);
};

#endif
