// A standby whose actions are stopped (a removal under way or failed, the
// service between its stop and its end) and one being closed: no working
// state is left without a thread and without its report, and an action that
// ends during the stop, the removal or the closing is reported like any other.

#include "standby/standby_state.h"
#include "standby/standby_status.h"
#include "tests/support/gate.h"
#include "tests/support/scripted_fixture.h"
#include "tests/support/standby_manager_fixture.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef Standby_Script S;

// Holds the reactor thread inside a callback until let go: notifications
// queued meanwhile wait behind it.
class Reactor_Hold : public ACE_Event_Handler {
public:
  void hold()
  {
    ASSERT_NE(Simple_Reactor::instance()->notify(this), -1);
    _entered.wait();
  }
  void let_go() { _release.open(); }
  int handle_exception(ACE_HANDLE) override
  {
    _entered.open();
    _release.wait();
    return 0;
  }

private:
  Gate _entered;
  Gate _release;
};

// The standby events among the events queued so far, without waiting.
std::vector<std::string> queued_results()
{
  std::vector<std::string> out;
  for (const auto& ev : Job_Event_Manager::instance()->drain())
    if (std::string(ev->kind()) == "standby")
      {
        const Standby_Event& se = dynamic_cast<const Standby_Event&>(*ev);
        out.push_back(se.action() + " " + se.result());
      }
  return out;
}

class Standby_Stop_Test : public Scripted_Fixture {};

// A sync timer that fires while the actions are stopped starts nothing and
// leaves the standby as it was (a cancel finds nothing to move); the sync is
// tried again, and runs once the actions are resumed (a removal that failed).
TEST_F(Standby_Stop_Test, a_timer_on_a_stopped_standby_starts_nothing_and_tries_again)
{
  Standby* s = make("stopped");
  s->stop_actions();
  ASSERT_NE(Simple_Reactor::instance()->schedule_timer(s, nullptr, ACE_Time_Value(5)), -1);
  _clock.advance(5);   // returns once the callback has run
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
  EXPECT_FALSE(s->busy());
  EXPECT_EQ(_script.calls(S::HOOK_SYNC), 0);
  EXPECT_TRUE(s->cancel());   // nothing ran
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
  // Still stopped: the retry starts nothing either, and comes again.
  _clock.advance(Standby::RETRY_SECONDS);
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
  EXPECT_TRUE(queued_results().empty());

  s->resume_actions();
  _clock.advance(Standby::RETRY_SECONDS);
  auto events = until_standby_event();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "standby"}));
  EXPECT_EQ(_script.calls(S::HOOK_SYNC), 1);
  EXPECT_EQ(s->last_action().result, "succeeded");
}

// An action closed out while its completion was queued behind a busy
// reactor: close() makes the report before it withdraws the notification.
TEST_F(Standby_Stop_Test, close_reports_an_action_whose_completion_waits_in_the_reactor)
{
  Standby* s = make("closing");
  Reactor_Hold hold;
  ASSERT_NO_FATAL_FAILURE(hold.hold());
  ASSERT_TRUE(s->sync());
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, 1));
  while (s->action_running())
    std::this_thread::yield();
  ASSERT_TRUE(s->busy());   // its report is due, its notification queued

  // close() waits for the reactor thread to pass (a fence), so it runs on a
  // thread of its own while the reactor stays held.
  std::thread closer([s] { s->close(); });
  auto events = until_standby_event();
  hold.let_go();
  closer.join();
  ASSERT_FALSE(events.empty());
  const Standby_Event& ev = dynamic_cast<const Standby_Event&>(*events.back());
  EXPECT_EQ(ev.result(), "succeeded");
  EXPECT_EQ(s->last_action().result, "succeeded");
  EXPECT_NE(s->activity()->state, JOB_STATE_STARTING);
  EXPECT_FALSE(s->busy());
}

// The completion driven by hand: a working state entered while the actions
// are stopped (a request the machine had deferred, a concrete type driving
// the machine) cannot start its action and ends at once as a failed one.
class Standby_Stop_Manual_Test : public Scripted_Fixture {
protected:
  Standby_Stop_Manual_Test() : Scripted_Fixture(false) {}
};

TEST_F(Standby_Stop_Manual_Test, a_working_state_entered_while_stopped_ends_as_a_failed_action)
{
  struct Case {
    const char* name;
    Role role;
    void (*post)(Standby&);
    const char* action;
  };
  const std::vector<Case> cases = {
    {"sync", Role_Primary, [](Standby& s) { s.process_event(Standby_Ev_Sync()); }, "sync"},
    {"switch", Role_Primary, [](Standby& s) { s.process_event(Standby_Ev_Switch()); }, "switch"},
    {"activate", Role_Standby, [](Standby& s) { s.process_event(Standby_Ev_Activate()); }, "activate"},
    {"remove", Role_Primary, [](Standby& s) { s.process_event(Standby_Ev_Remove()); }, "remove"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      Standby* s = make(std::string("entered-") + c.name);
      s->activity()->source = c.role;
      s->stop_actions();
      c.post(*s);   // nothing else touches the standby: no reactor thread runs
      EXPECT_FALSE(s->action_running());
      EXPECT_TRUE(s->busy()) << "left in " << Standby::state_text(s->state()) << " with no report due";
      s->handle_exception(ACE_INVALID_HANDLE);
      EXPECT_FALSE(s->busy());
      EXPECT_EQ(Standby::state_text(s->state()), "error");
      EXPECT_EQ(queued_results(), std::vector<std::string>{std::string(c.action) + " failed"});
      EXPECT_EQ(s->last_action().result, "failed");
      EXPECT_NE(s->last_action().reason.find("being removed or the service is stopping"), std::string::npos)
        << s->last_action().reason;
      // Nothing is left for a cancel to move.
      EXPECT_TRUE(s->cancel());
      EXPECT_EQ(Standby::state_text(s->state()), "error");
      destroy(s);
    }
  for (S::Hook h : {S::HOOK_CREATE, S::HOOK_SYNC, S::HOOK_SWITCH, S::HOOK_ACTIVATE, S::HOOK_OPEN_READONLY, S::HOOK_REMOVE})
    EXPECT_EQ(_script.calls(h), 0);
}

// The manager's stop and removal: the action they cancel is reported before
// they go on, also while the reactor thread is busy elsewhere.
class Standby_Stop_Manager_Test : public Standby_Manager_Test {};

TEST_F(Standby_Stop_Manager_Test, an_action_cancelled_by_a_removal_is_reported_before_the_standby_goes)
{
  Standby_Manager* m = start();
  submit_created(doc("going"));
  _script.block(S::HOOK_SYNC, true);
  _script.honour_cancel(S::HOOK_SYNC, true);
  ASSERT_TRUE(m->sync_standby("going"));
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, 1));
  Job_Event_Manager::instance()->drain();

  Reactor_Hold hold;
  ASSERT_NO_FATAL_FAILURE(hold.hold());
  std::thread remover([m] { m->remove_standby("going"); });
  auto events = until_event("deleted");
  hold.let_go();
  remover.join();
  std::vector<std::string> seen;
  for (const auto& ev : events)
    if (std::string(ev->kind()) == "standby")
      seen.push_back(dynamic_cast<const Standby_Event&>(*ev).result());
  EXPECT_EQ(seen, std::vector<std::string>{"cancelled"});
  EXPECT_EQ(find("going"), nullptr);
}

TEST_F(Standby_Stop_Manager_Test, an_action_cancelled_by_the_stop_is_reported_by_the_stop)
{
  Standby_Manager* m = start();
  submit_created(doc("stopping"));
  _script.block(S::HOOK_SYNC, true);
  _script.honour_cancel(S::HOOK_SYNC, true);
  ASSERT_TRUE(m->sync_standby("stopping"));
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, 1));
  Job_Event_Manager::instance()->drain();

  Reactor_Hold hold;
  ASSERT_NO_FATAL_FAILURE(hold.hold());
  m->shut_down();
  // Made by the stop itself: the reactor has not run since.
  EXPECT_EQ(queued_results(), std::vector<std::string>{"sync cancelled"});
  Standby* s = find("stopping");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->last_action().result, "cancelled");
  EXPECT_EQ(s->activity()->state, JOB_STATE_CANCELED);
  // A timer that fires between the stop and the end starts nothing.
  hold.let_go();
  ASSERT_NE(Simple_Reactor::instance()->schedule_timer(s, nullptr, ACE_Time_Value(5)), -1);
  _clock.advance(5);
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
  EXPECT_FALSE(s->busy());
  EXPECT_EQ(_script.calls(S::HOOK_SYNC), 1);
  stop();
  EXPECT_TRUE(queued_results().empty());
}

}  // namespace
