// The reactor side of actions: sync timers that meet a running action or a
// busy lock, and the completion that reports an action's end and arms the
// next sync.

#include "standby/standby_status.h"
#include "tests/support/standby_actions_fixture.h"

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

typedef Standby_Script S;

// A sync timer that fires while an action runs is tried again shortly
// instead of holding up the reactor thread, and the sync is not lost.
TEST_F(Standby_Actions_Test, timer_during_an_action_retries_without_blocking_the_reactor)
{
  _script.block(S::HOOK_SWITCH, true);
  Standby* s = make("busy");
  Standby* other = make("other");
  ASSERT_TRUE(s->switch_());
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SWITCH, 1));
  ASSERT_NE(Simple_Reactor::instance()->schedule_timer(s, nullptr, ACE_Time_Value(5)), -1);
  _clock.advance(5);
  // The reactor thread is free: another standby completes meanwhile.
  ASSERT_TRUE(other->sync());
  auto events = until_standby_event();
  EXPECT_EQ(standby_event(events).definition().id(), "other");
  EXPECT_EQ(_script.calls(S::HOOK_SYNC), 1);

  _script.release(S::HOOK_SWITCH);
  events = until_standby_event();
  EXPECT_EQ(standby_event(events).definition().id(), "busy");
  _clock.advance(Standby::RETRY_SECONDS);
  events = until_standby_event();
  EXPECT_EQ(standby_event(events).definition().id(), "busy");
  EXPECT_EQ(_script.calls(S::HOOK_SYNC), 2);
  EXPECT_EQ(s->activity()->last_run_time, _clock.now());
}

// A public operation may hold the lock for as long as a hook of the concrete
// type (here clean_up_i): a completion call or a timer that meets it leaves
// the callback to a later turn, and other standbys go on meanwhile.
TEST_F(Standby_Actions_Test, slow_operation_hook_does_not_hold_up_the_reactor)
{
  _script.block(S::HOOK_CLEAN_UP, true);
  Standby* s = make("cleaning");
  Standby* other = make("other");
  std::thread cleaner([&] { s->clean_up(); });
  ASSERT_TRUE(_script.wait_calls(S::HOOK_CLEAN_UP, 1));

  // A completion call and an expired timer for the locked standby.
  ASSERT_NE(Simple_Reactor::instance()->notify(s), -1);
  ASSERT_NE(Simple_Reactor::instance()->schedule_timer(s, nullptr, ACE_Time_Value(5)), -1);
  _clock.advance(5);   // returns once the timer's callback has run
  ASSERT_TRUE(other->sync());
  auto events = until_standby_event();
  EXPECT_EQ(standby_event(events).definition().id(), "other");

  _script.release(S::HOOK_CLEAN_UP);
  cleaner.join();
  // The sync the timer asked for starts on its retry.
  _clock.advance(Standby::RETRY_SECONDS);
  events = until_standby_event();
  EXPECT_EQ(standby_event(events).definition().id(), "cleaning");
  EXPECT_EQ(s->activity()->last_run_time, _clock.now());
}

TEST_F(Standby_Actions_Test, timer_on_an_idle_standby_starts_a_sync)
{
  Standby* s = make("tick");
  ASSERT_NE(Simple_Reactor::instance()->schedule_timer(s, nullptr, ACE_Time_Value(60)), -1);
  _clock.advance(60);
  auto events = until_standby_event();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "standby"}));
  EXPECT_EQ(s->last_run_time(), _clock.now());
}

// The completion driven by hand (no reactor thread), so that a cancel can be
// placed between the end of an action and its completion.
class Standby_Completion_Test : public Scripted_Fixture {
protected:
  Standby_Completion_Test() : Scripted_Fixture(false) {}

  Standby* make_hourly(const std::string& id)
  {
    nlohmann::json doc = def_doc(id);
    doc["schedule"] = {{"type", "hourly"}, {"interval", 4}, {"start", "00:00:00"}, {"end", "00:00:00"}};
    Standby_Def_var def = read_standby_def(doc);
    EXPECT_TRUE(def);
    return make(def);
  }

  // Makes the completion of the action that has just ended, as the reactor
  // would: a call that meets the finishing action thread still holding the
  // lock leaves it to a later turn, so call again until the state moved on.
  void complete(Standby* s)
  {
    const std::type_info& before = s->state();
    for (int turn = 0; s->state() == before; ++turn)
      {
        ASSERT_LT(turn, 1000000) << "the completion never came";
        s->handle_exception(ACE_INVALID_HANDLE);
        std::this_thread::yield();
      }
  }
};

// A sync that was not cancelled arms the next sync whatever its outcome, also
// when a cancel came after its hook had ended; one whose hook stopped for a
// cancel does not; a create arms it only on success; other actions leave the
// timer disarmed. A cancel makes the report still due before it answers, so
// what the report says comes from what the hook did.
TEST_F(Standby_Completion_Test, a_sync_not_cancelled_and_a_successful_create_arm_the_next_sync)
{
  enum Cancel { NO_CANCEL, AFTER_THE_END, STOPS_THE_HOOK };
  struct Case {
    const char* name;
    S::Hook hook;
    bool success;
    Cancel cancel;
    bool armed;
    const char* result;   // in the job event, the history and the status
    const char* state;
  };
  const std::vector<Case> cases = {
    {"sync", S::HOOK_SYNC, true, NO_CANCEL, true, "succeeded", "idle"},
    {"sync", S::HOOK_SYNC, false, NO_CANCEL, true, "failed", "error"},
    {"sync", S::HOOK_SYNC, true, AFTER_THE_END, true, "succeeded", "idle"},
    {"sync", S::HOOK_SYNC, false, AFTER_THE_END, true, "failed", "error"},
    {"sync", S::HOOK_SYNC, false, STOPS_THE_HOOK, false, "cancelled", "idle"},
    {"create", S::HOOK_CREATE, true, NO_CANCEL, true, "succeeded", "idle"},
    {"create", S::HOOK_CREATE, false, NO_CANCEL, false, "failed", "error"},
    {"switch", S::HOOK_SWITCH, true, NO_CANCEL, false, "succeeded", "idle"},
  };
  int index = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(c.name) + (c.success ? " ok" : " ko") +
                   (c.cancel == AFTER_THE_END ? " cancelled late" : c.cancel == STOPS_THE_HOOK ? " cancelled" : ""));
      std::remove(Host_Settings::instance()->alert_spool().c_str());
      _script.outcome(c.hook, c.success ? S::RESULT_TRUE : S::RESULT_FALSE, true);
      _script.block(c.hook, c.cancel == STOPS_THE_HOOK);
      _script.honour_cancel(c.hook, c.cancel == STOPS_THE_HOOK);
      Standby* s = make_hourly("rearm-" + std::to_string(index++));
      int calls = _script.calls(c.hook);
      bool ok = c.hook == S::HOOK_SYNC ? s->sync() : c.hook == S::HOOK_CREATE ? s->create() : s->switch_();
      ASSERT_TRUE(ok);
      ASSERT_TRUE(_script.wait_calls(c.hook, calls + 1));
      if (c.cancel == STOPS_THE_HOOK)
        EXPECT_TRUE(s->cancel());
      else
        {
          while (s->action_running())
            std::this_thread::yield();
          ASSERT_EQ(s->next_run_time(), 0);
          if (c.cancel == AFTER_THE_END)
            EXPECT_FALSE(s->cancel());   // it came too late, and says so
          else
            complete(s);
        }
      // Reported once, by whoever came first; the reactor's call that
      // follows finds nothing left.
      s->handle_exception(ACE_INVALID_HANDLE);
      std::vector<std::string> results;
      for (const auto& ev : Job_Event_Manager::instance()->drain())
        if (std::string(ev->kind()) == "standby")
          results.push_back(dynamic_cast<const Standby_Event&>(*ev).result());
      EXPECT_EQ(results, std::vector<std::string>{c.result});
      EXPECT_EQ(s->last_action().result, c.result);
      const nlohmann::json status = standby_status_object(*s);
      EXPECT_EQ(status.at("last_action").at("result"), c.result);
      EXPECT_EQ(status.at("next_run").is_string(), c.armed);
      EXPECT_EQ(Standby::state_text(s->state()), c.state);
      // The alert says what the report says: cancelled (18) or failed (19).
      std::set<ACE_UINT64> codes;
      for (const auto& a : alerts())
        codes.insert(a.at("code").get<ACE_UINT64>());
      EXPECT_EQ(codes.count(code_of(Error_ID::LV_INFO, 18)), std::string(c.result) == "cancelled" ? 1u : 0u);
      EXPECT_EQ(codes.count(code_of(Error_ID::LV_ERROR, 19)), std::string(c.result) == "failed" ? 1u : 0u);
      EXPECT_EQ(s->next_run_time() != 0, c.armed);
      EXPECT_EQ(Simple_Reactor::instance()->timers(), c.armed ? 1u : 0u);
      destroy(s);
      _script.block(c.hook, false);
      _script.honour_cancel(c.hook, false);
    }
}

// An operation that finds the completion of an earlier action still due (the
// reactor has not run it yet) reports it first: each action is reported once,
// under its own type, before the next one starts.
TEST_F(Standby_Completion_Test, an_operation_reports_a_due_completion_before_it_acts)
{
  auto settle = [](Standby* s) {
    while (s->action_running())
      std::this_thread::yield();
  };
  auto standby_states = [] {
    std::vector<Job_State> states;
    for (const auto& ev : Job_Event_Manager::instance()->drain())
      if (std::string(ev->kind()) == "standby")
        states.push_back(ev->state());
    return states;
  };
  auto count_alerts = [this](ACE_UINT64 code, const std::string& action) {
    int n = 0;
    for (const auto& a : alerts())
      if (a.at("code").get<ACE_UINT64>() == code && a.at("detail").at("action").get<std::string>() == action)
        ++n;
    return n;
  };

  // Enable, then a sync before the enable's completion ran.
  {
    Standby* s = make("enable-then-sync");
    ASSERT_TRUE(s->enable());
    int calls = _script.calls(S::HOOK_SYNC);
    ASSERT_TRUE(s->sync());
    ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, calls + 1));
    complete(s);   // the sync's; the enable was reported by sync() itself
    s->handle_exception(ACE_INVALID_HANDLE);   // the enable's call finds nothing left
    EXPECT_EQ(standby_states(), (std::vector<Job_State>{JOB_STATE_IDLE, JOB_STATE_COMPLETED}));
    EXPECT_EQ(count_alerts(code_of(Error_ID::LV_INFO, 17), "Enable"), 1);
    EXPECT_EQ(Standby::state_text(s->state()), "idle");
    destroy(s);
  }

  // A switch requested after the sync's thread ended, before its completion:
  // the sync is reported as a sync (no success alert, counter reset), then the
  // switch runs and is reported as a switch.
  {
    _script.outcome(S::HOOK_SYNC, S::RESULT_TRUE, true);
    Standby* s = make("sync-then-switch");
    int syncs = _script.calls(S::HOOK_SYNC);
    int switches = _script.calls(S::HOOK_SWITCH);
    ASSERT_TRUE(s->sync());
    ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, syncs + 1));
    settle(s);
    ASSERT_TRUE(s->switch_());
    ASSERT_TRUE(_script.wait_calls(S::HOOK_SWITCH, switches + 1));
    complete(s);
    s->handle_exception(ACE_INVALID_HANDLE);
    EXPECT_EQ(standby_states().size(), 2u);
    EXPECT_EQ(count_alerts(code_of(Error_ID::LV_INFO, 17), "Switch"), 1);
    EXPECT_EQ(count_alerts(code_of(Error_ID::LV_INFO, 17), "Sync"), 0);
    EXPECT_EQ(_script.calls(S::HOOK_SWITCH), switches + 1);
    EXPECT_EQ(Standby::state_text(s->state()), "idle");
    destroy(s);
  }
}

}  // namespace
