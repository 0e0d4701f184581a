#ifndef TESTS_SUPPORT_HOST_SIDE_H
#define TESTS_SUPPORT_HOST_SIDE_H

// The host services a standby runs against in a test, set up and taken down
// in one order: this host's id with every resource authorised, the test's
// clock, an open and empty job queue, and the reactor thread.

#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"

#include <gtest/gtest.h>

// Installs `clock` (the clock it replaces goes to *previous) and starts the
// reactor thread, unless the test runs the reactor's calls itself. Call it
// under ASSERT_NO_FATAL_FAILURE: a reactor that did not start ends SetUp.
inline void open_host_side(const char* host_id, Clock* clock, Clock** previous, bool reactor = true)
{
  Host_Settings::instance()->host_id(host_id);
  Host_Settings::instance()->authorize_all(true);
  *previous = Clock::install(clock);
  Job_Event_Manager::instance()->open();
  Job_Event_Manager::instance()->drain();
  if (reactor)
    {
      ASSERT_EQ(Simple_Reactor::instance()->start(), 0);
    }
}

// Stops the reactor thread, puts the previous clock back and drops the job
// events nobody read. The manager and its standbys are closed before.
inline void close_host_side(Clock* previous)
{
  Simple_Reactor::instance()->stop();
  Simple_Reactor::close_instance();
  Clock::install(previous);
  Job_Event_Manager::instance()->drain();
}

#endif
