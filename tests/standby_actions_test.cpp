// The actions of a standby end to end: public operation, state machine,
// action and hook threads, the job events they report and the alerts they
// raise, for every action and outcome.

#include "contracts/host_settings.h"
#include "standby/standby_state.h"
#include "tests/support/standby_actions_fixture.h"

#include <pthread.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef Standby_Script S;

// One row per public operation, pairing it with the hook it must reach and what it must leave
// behind. The hook is the key the tests use to script an outcome and to count calls, so a row
// naming the wrong hook would script one action and run another.
struct Action_Case {
  const char* name;
  std::function<bool(Standby&)> op;
  S::Hook hook;
  Role role;                    // source role the action needs
  const char* alert_action;     // name in the alert detail
  bool is_sync;
  // Also expected when an inactive standby skips the action. After a failure the state is a
  // different one, worked out in the test itself.
  const char* done_state;       // machine state after success
};

// The order matters: Flag_Case further down picks rows by position (1 sync, 2 switch, 3 activate,
// 4 open_readonly). Add new rows at the end, or those indices point at other actions.
const std::vector<Action_Case> ACTIONS = {
  {"create", [](Standby& s) { return s.create(); }, S::HOOK_CREATE, Role_Primary, "Create", false, "idle"},
  {"sync", [](Standby& s) { return s.sync(); }, S::HOOK_SYNC, Role_Primary, "Sync", true, "idle"},
  {"switch", [](Standby& s) { return s.switch_(); }, S::HOOK_SWITCH, Role_Primary, "Switch", false, "idle"},
  {"activate", [](Standby& s) { return s.activate(); }, S::HOOK_ACTIVATE, Role_Standby, "Activate", false, "activated"},
  {"open_readonly", [](Standby& s) { return s.open_readonly(); }, S::HOOK_OPEN_READONLY, Role_Standby, "Open readonly",
   false, "idle"},
  {"remove", [](Standby& s) { return s.remove(); }, S::HOOK_REMOVE, Role_Primary, "Remove", false, "init"},
};

TEST_F(Standby_Actions_Test, each_action_reports_start_outcome_record_and_alerts)
{
  // Six actions with two outcomes make twelve passes over one fixture, so each pass starts by
  // setting up whatever an earlier one could have left behind.
  for (bool success : {true, false})
    for (const Action_Case& c : ACTIONS)
      {
        SCOPED_TRACE(std::string(c.name) + (success ? " succeeding" : " failing"));
        // The alert list is compared whole below, so alerts spooled by the previous pass have to
        // go first.
        std::remove(Host_Settings::instance()->alert_spool().c_str());
        // The failing case still returns true from the hook and only sets the result to false: the
        // result, not the return value alone, decides the outcome.
        _script.outcome(c.hook, success ? S::RESULT_TRUE : S::RESULT_FALSE, true);
        Standby* s = make(std::string(c.name) + (success ? "-ok" : "-ko"));
        // Activate and open_readonly are refused on a Primary source and the others on a Standby
        // one, so the role is set per row before the operation is called.
        s->activity()->source = c.role;
        // The script's counters run on across passes, so the check is for one call more than
        // before, not for a total.
        int calls = _script.calls(c.hook);

        ASSERT_TRUE(c.op(*s));
        // The operation only starts the action, which ends on its own thread. Record, state and
        // alerts are read after the standby event has arrived; read earlier, they could still be
        // changing.
        auto events = until_standby_event();
        EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "standby"}));
        EXPECT_EQ(_script.calls(c.hook), calls + 1);

        const Standby_Activity* rec = s->activity();
        EXPECT_EQ(rec->state, success ? JOB_STATE_COMPLETED : JOB_STATE_ERROR);
        EXPECT_EQ(rec->init_state, success ? STATE_IDLE : STATE_ERROR);
        // Nothing in this pass advances the test clock, so the start time can be compared for
        // equality.
        EXPECT_EQ(rec->start_time, _clock.now());
        EXPECT_EQ(standby_event(events).state(), rec->state);
        // A failed read-only open leaves the machine idle because it does not start through it;
        // the other five failures end in error.
        EXPECT_EQ(Standby::state_text(s->state()),
                  success ? c.done_state : (c.hook == S::HOOK_OPEN_READONLY ? "idle" : "error"));

        // Builds the exact alerts in order. A successful remove gives INFO 16, INFO 16, INFO 17; a
        // failed create gives INFO 16, ERROR 19; a successful sync gives none and a failed one
        // only ERROR 19.
        std::vector<std::pair<ACE_UINT64, std::string>> expected;
        if (c.hook == S::HOOK_REMOVE)
          expected.emplace_back(code_of(Error_ID::LV_INFO, 16), c.alert_action);   // on request
        if (!c.is_sync)
          expected.emplace_back(code_of(Error_ID::LV_INFO, 16), c.alert_action);   // action begins
        if (success && !c.is_sync)
          expected.emplace_back(code_of(Error_ID::LV_INFO, 17), c.alert_action);
        if (!success)
          expected.emplace_back(code_of(Error_ID::LV_ERROR, 19), c.alert_action);
        EXPECT_EQ(alert_list(), expected);
        destroy(s);
      }
}

TEST_F(Standby_Actions_Test, inactive_standby_skips_every_action_but_removal)
{
  _script.active(false);
  for (const Action_Case& c : ACTIONS)
    {
      SCOPED_TRACE(c.name);
      std::remove(Host_Settings::instance()->alert_spool().c_str());
      Standby* s = make(std::string("skip-") + c.name);
      s->activity()->source = c.role;
      int calls = _script.calls(c.hook);
      ASSERT_TRUE(c.op(*s));
      auto events = until_standby_event();
      // Removal has to run its hook even on an inactive standby; the other five are skipped.
      if (c.hook == S::HOOK_REMOVE)
        {
          EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "standby"}));
          EXPECT_EQ(_script.calls(c.hook), calls + 1);
          EXPECT_EQ(s->activity()->state, JOB_STATE_COMPLETED);
        }
      else
        {
          // A skipped action never starts, so there is no "starting" event, yet the completion is
          // still reported and can be waited for.
          EXPECT_EQ(kinds(events), (std::vector<std::string>{"standby"}));
          EXPECT_EQ(_script.calls(c.hook), calls);
          EXPECT_EQ(s->activity()->state, JOB_STATE_SKIPPED);
          // Skipping still moves the machine to the state a success would: a skipped activate ends
          // in "activated" although its hook was not called.
          EXPECT_EQ(Standby::state_text(s->state()), c.done_state);
          std::vector<std::pair<ACE_UINT64, std::string>> expected;
          // A skipped action raises the same begin and success alerts as one that ran, and sync
          // stays quiet here too.
          if (!c.is_sync)
            {
              expected.emplace_back(code_of(Error_ID::LV_INFO, 16), c.alert_action);
              expected.emplace_back(code_of(Error_ID::LV_INFO, 17), c.alert_action);
            }
          EXPECT_EQ(alert_list(), expected);
        }
      // Checked for the removal that ran as well as for the skipped actions: once an action is
      // over, info() lists no progress.
      EXPECT_EQ(keys(s->info()).count("progress"), 0u);
      destroy(s);
    }
}

TEST_F(Standby_Actions_Test, resource_check_refuses_unauthorised_silently_and_unknown_with_message)
{
  // With the blanket authorisation off, the state set for each single resource decides.
  Host_Settings::instance()->authorize_all(false);
  // Each pair is a resource state and whether it must be logged as unknown. State 1 is refused
  // without a message, while 0, 3 and 7 are refused with one; state 2, used at the end of the
  // test, is let through.
  const std::vector<std::pair<int, bool>> cases = {{1, false}, {0, true}, {3, true}, {7, true}};
  int index = 0;
  for (const auto& c : cases)
    {
      std::string id = "auth-" + std::to_string(index++);
      // The key is the definition's source resource, which the fixture names "src-" plus the
      // standby id, so it must be built from the same id that make() gets.
      Host_Settings::instance()->resource_state("src-" + id, c.first);
      std::remove(Host_Settings::instance()->alert_spool().c_str());
      _log.clear();
      Standby* s = make(id);
      int calls = _script.calls(S::HOOK_SYNC);
      // The operation itself still returns true: this refusal shows up as a failed action with an
      // event and an alert, unlike a wrong role, which makes the operation return false and sends
      // no event.
      ASSERT_TRUE(s->sync());
      auto events = until_standby_event();
      EXPECT_EQ(kinds(events), (std::vector<std::string>{"standby"}));
      EXPECT_EQ(_script.calls(S::HOOK_SYNC), calls);
      EXPECT_EQ(Standby::state_text(s->state()), "error");
      EXPECT_EQ(s->activity()->state, JOB_STATE_ERROR);
      EXPECT_EQ(alert_list(), (std::vector<std::pair<ACE_UINT64, std::string>>{
                                {code_of(Error_ID::LV_ERROR, 19), "Sync"}}));
      EXPECT_EQ(_log.contains(LM_ERROR, "Unknown resource state of standby '" + id + "'.\n"), c.second) << c.first;
      destroy(s);
    }
  // The counterpart to the refusals: with state 2 the "starting" event appears, so the check does
  // not simply block every sync once the blanket authorisation is off.
  Host_Settings::instance()->resource_state("src-auth-ok", 2);
  Standby* s = make("auth-ok");
  ASSERT_TRUE(s->sync());
  EXPECT_EQ(kinds(until_standby_event()), (std::vector<std::string>{"starting", "standby"}));
}

TEST_F(Standby_Actions_Test, hook_returning_true_without_setting_the_result_fails)
{
  // The hook returns true but never touches the result, which must count as a failure: success has
  // to be stated, not assumed.
  _script.outcome(S::HOOK_SWITCH, S::RESULT_LEAVE, true);
  Standby* s = make("leave");
  ASSERT_TRUE(s->switch_());
  until_standby_event();
  EXPECT_EQ(Standby::state_text(s->state()), "error");
  EXPECT_EQ(s->activity()->state, JOB_STATE_ERROR);
}

// A hook that leaves the result alone (returning false, without fail()) is
// reported as failed, also right after an action that succeeded: a read-only
// open does not start through the machine, and its result must not carry the
// previous action's over.
TEST_F(Standby_Actions_Test, a_hook_that_leaves_the_result_fails_whatever_the_action_before_left)
{
  struct Case {
    const char* name;
    S::Hook hook;
    Role role;
    std::function<bool(Standby&)> op;
  };
  const std::vector<Case> cases = {
    {"open_readonly", S::HOOK_OPEN_READONLY, Role_Standby, [](Standby& s) { return s.open_readonly(); }},
    {"activate", S::HOOK_ACTIVATE, Role_Standby, [](Standby& s) { return s.activate(); }},
    {"sync", S::HOOK_SYNC, Role_Primary, [](Standby& s) { return s.sync(); }},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      // One standby goes through all three runs, success, untouched result and throw, so the
      // operation must also be accepted again after a success and after a failure.
      Standby* s = make(std::string("carry-") + c.name);
      s->activity()->source = c.role;
      // First an action that succeeds and leaves the result true.
      _script.outcome(c.hook, S::RESULT_TRUE, true);
      ASSERT_TRUE(c.op(*s));
      EXPECT_EQ(standby_event(until_standby_event()).result(), "succeeded");
      _script.outcome(c.hook, S::RESULT_LEAVE, false);
      ASSERT_TRUE(c.op(*s));
      const auto events = until_standby_event();
      EXPECT_EQ(standby_event(events).result(), "failed");
      EXPECT_EQ(standby_event(events).state(), JOB_STATE_ERROR);
      EXPECT_EQ(s->last_action().result, "failed");
      // The hook gave no reason of its own, so this is the standard text put in its place.
      EXPECT_EQ(s->last_action().reason, "the plug-in's action failed without giving a reason");
      // A hook that set its result and then threw did not end as it said.
      _script.outcome(c.hook, S::RESULT_THROW, true);
      ASSERT_TRUE(c.op(*s));
      const auto thrown = until_standby_event();
      EXPECT_EQ(standby_event(thrown).result(), "failed");
      EXPECT_EQ(s->last_action().result, "failed");
      EXPECT_EQ(s->last_action().reason, "the plug-in's action stopped on an unexpected error: scripted failure");
      destroy(s);
    }
}

TEST_F(Standby_Actions_Test, failing_syncs_alert_ten_times_in_a_row_and_a_success_resets)
{
  _script.outcome(S::HOOK_SYNC, S::RESULT_FALSE, true);
  Standby* s = make("eleven");
  // Counts the failure alerts of every action, not just sync. The spool is not emptied in this
  // test, so the numbers below are running totals.
  auto failures = [&] {
    size_t n = 0;
    for (const auto& a : alert_list())
      n += a.first == code_of(Error_ID::LV_ERROR, 19) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 11; ++i)
    {
      ASSERT_TRUE(s->sync());
      // Each sync has to be over before the next is started, so that the failures really follow
      // one another and their alerts are spooled before they are counted.
      until_standby_event();
    }
  // Eleven failures but ten alerts: the eleventh in a row is held back.
  EXPECT_EQ(failures(), 10u);
  // Failures of other actions always alert (and count).
  _script.outcome(S::HOOK_CREATE, S::RESULT_FALSE, true);
  ASSERT_TRUE(s->create());
  until_standby_event();
  EXPECT_EQ(failures(), 11u);
  // The create failure in between does not start the count afresh: this sync failure is still held
  // back and the total stays at 11.
  ASSERT_TRUE(s->sync());
  until_standby_event();
  EXPECT_EQ(failures(), 11u);

  _script.outcome(S::HOOK_SYNC, S::RESULT_TRUE, true);
  ASSERT_TRUE(s->sync());
  until_standby_event();
  // After the success the limit starts again, so the next failure raises an alert and the total
  // goes from 11 to 12.
  _script.outcome(S::HOOK_SYNC, S::RESULT_FALSE, true);
  ASSERT_TRUE(s->sync());
  until_standby_event();
  EXPECT_EQ(failures(), 12u);
}

TEST_F(Standby_Actions_Test, event_flag_follows_enabled_state_and_agent_rules)
{
  struct Flag_Case {
    const char* agent;
    bool enabled;
    int action;     // index into ACTIONS
    bool success;
    bool flag;
  };
  // Taken together, an enabled standby sets the flag except on activation. A disabled one sets it
  // only for a completed switch, for a mysql switch even if it failed, and for an mssql read-only
  // open whether or not it succeeded. The agent is matched by prefix without regard to case, so
  // "standby.mssqlx" counts as mssql.
  const std::vector<Flag_Case> cases = {
    {"standby.mssql.x", true, 1, true, true},      // sync, enabled
    {"standby.mssql.x", false, 1, true, false},    // sync, disabled
    {"standby.mssql.x", true, 3, true, false},     // activation of an enabled definition
    {"standby.mssql.x", false, 2, true, true},     // a completed switch
    {"standby.mssql.x", false, 2, false, false},   // a failed switch of a disabled one
    {"Standby.MySQL.x", false, 2, false, true},    // mysql switch, any case
    {"STANDBY.MSSQL.x", false, 4, true, true},     // mssql read-only open, any case
    {"standby.mssqlx", false, 4, false, true},     // the prefix alone counts
    {"standby.mysql.x", false, 4, true, false},    // mysql read-only open
    {"standby.oracle.x", true, 4, true, true},     // enabled, not activating
  };
  int index = 0;
  for (const Flag_Case& c : cases)
    {
      const Action_Case& a = ACTIONS[c.action];
      SCOPED_TRACE(std::string(c.agent) + " " + a.name);
      _script.outcome(a.hook, c.success ? S::RESULT_TRUE : S::RESULT_FALSE, true);
      // The running index keeps the ids apart, since several cases share both agent and action.
      Standby* s = make("flag-" + std::to_string(index++), c.enabled, c.agent);
      s->activity()->source = a.role;
      ASSERT_TRUE(a.op(*s));
      auto events = until_standby_event();
      EXPECT_EQ(standby_event(events).flag(), c.flag);
      destroy(s);
    }
}

TEST_F(Standby_Actions_Test, standby_event_carries_ids_roles_and_times)
{
  Standby* s = make("ids");
  ASSERT_TRUE(s->sync());
  auto events = until_standby_event();
  const Standby_Event& ev = standby_event(events);
  // The fixture derives both resource ids from the standby id, "src-" and "tgt-" plus "ids".
  EXPECT_EQ(ev.source_id(), "src-ids");
  EXPECT_EQ(ev.target_id(), "tgt-ids");
  EXPECT_EQ(ev.source_role(), "Primary");
  EXPECT_EQ(ev.target_role(), "Standby");
  EXPECT_EQ(ev.last_run(), _clock.now());
  EXPECT_EQ(ev.definition().id(), "ids");
  EXPECT_EQ(ev.state(), JOB_STATE_COMPLETED);
}

// An action whose thread cannot be started fails as any failed action does,
// and the operation says so. Threads are made unstartable by a default stack
// larger than the address space.
TEST_F(Standby_Actions_Test, action_whose_thread_cannot_start_fails_and_the_operation_returns_false)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers start threads their own way";
#else
  struct Case {
    const char* name;
    std::function<bool(Standby&)> op;
    Role role;
    const char* action;
    const char* state;   // the machine's state afterwards
  };
  const std::vector<Case> cases = {
    {"sync", [](Standby& s) { return s.sync(); }, Role_Primary, "Sync", "error"},
    {"switch", [](Standby& s) { return s.switch_(); }, Role_Primary, "Switch", "error"},
    {"remove", [](Standby& s) { return s.remove(); }, Role_Primary, "Remove", "error"},
    {"open_readonly", [](Standby& s) { return s.open_readonly(); }, Role_Standby, "Open readonly", "idle"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::remove(Host_Settings::instance()->alert_spool().c_str());
      Standby* s = make(std::string("nothread-") + c.name);
      s->activity()->source = c.role;
      _log.clear();

      // Two copies of the default attributes: one is changed, the other is kept untouched to put
      // the default back.
      pthread_attr_t saved, huge;
      ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
      ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
      // 2^50 bytes is 1 PiB, eight times the 128 TiB a process gets with 47-bit user addresses, so
      // the stack cannot be mapped and creating the thread fails.
      ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 50), 0);
      // The default applies to the whole process, so it is in force only around the one call and
      // is restored before anything else is checked or waited for.
      ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
      bool ok = c.op(*s);
      EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
      pthread_attr_destroy(&huge);
      pthread_attr_destroy(&saved);

      EXPECT_FALSE(ok);
      EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to spawn the action thread of standby nothread-"));
      // Although the operation returned false, the completion is still reported, without a
      // "starting" event, so whoever waits for the standby event is not left hanging.
      auto events = until_standby_event();
      EXPECT_EQ(kinds(events), (std::vector<std::string>{"standby"}));
      EXPECT_EQ(standby_event(events).state(), JOB_STATE_ERROR);
      EXPECT_EQ(Standby::state_text(s->state()), c.state);
      EXPECT_EQ(s->activity()->init_state, STATE_ERROR);
      // The failed start must not leave the standby marked as busy.
      EXPECT_FALSE(s->action_running());
      // Looks for the one failure alert among whatever else was raised, because the begin alerts
      // differ between these actions.
      bool alerted = false;
      for (const auto& a : alert_list())
        alerted = alerted || a == std::make_pair(code_of(Error_ID::LV_ERROR, 19), std::string(c.action));
      EXPECT_TRUE(alerted);
      destroy(s);
    }
#endif
}

TEST_F(Standby_Actions_Test, role_refusals_name_the_roles_and_sync_still_records_its_time)
{
  Standby* s = make("roles", false);   // source Standby
  // Moves the clock away from the time of make(), so a last run time equal to now() can only come
  // from the refused sync.
  _clock.advance(42);
  EXPECT_FALSE(s->sync());
  EXPECT_TRUE(_log.contains(LM_ERROR, "Invalid role Standby, expected Primary\n"));
  EXPECT_EQ(s->activity()->last_run_time, _clock.now());
  EXPECT_EQ(s->last_run_time(), _clock.now());
  EXPECT_FALSE(s->switch_());

  Standby* p = make("roles-p");
  _log.clear();
  EXPECT_FALSE(p->activate());
  EXPECT_TRUE(_log.contains(LM_ERROR, "Invalid role Primary, expected Standby\n"));
  EXPECT_FALSE(p->open_readonly());
  EXPECT_EQ(Standby::state_text(p->state()), "idle");
  // No event from any of the four refused calls, which is why this test never waits for one: a
  // refusal by role ends inside the operation.
  EXPECT_EQ(Job_Event_Manager::instance()->size(), 0u);
}

TEST_F(Standby_Actions_Test, create_for_a_source_on_another_host_does_nothing)
{
  Host_Settings::instance()->host_id("host-9");
  Standby* s = make("elsewhere");
  // Without a role on record, create has to go by the host, and the source belongs to a host other
  // than "host-9". Doing nothing then is no error, so the call returns true.
  s->activity()->source = Role_None;
  EXPECT_TRUE(s->create());
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
  EXPECT_EQ(_script.calls(S::HOOK_CREATE), 0);
  // The same standby object now creates, so the host id is looked up at each call and not kept
  // from construction.
  Host_Settings::instance()->host_id("host-1");
  EXPECT_TRUE(s->create());
  until_standby_event();
  EXPECT_EQ(_script.calls(S::HOOK_CREATE), 1);
}

TEST_F(Standby_Actions_Test, enable_and_disable_report_through_the_completion)
{
  Standby* s = make("toggle");
  // Set to error beforehand so that the idle value checked below can only come from the disable.
  s->activity()->init_state = STATE_ERROR;
  EXPECT_TRUE(s->disable());
  auto events = until_standby_event();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"standby"}));
  EXPECT_FALSE(s->enabled());
  EXPECT_EQ(s->activity()->state, JOB_STATE_DISABLED);
  EXPECT_EQ(s->activity()->init_state, STATE_IDLE);
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby toggle is disabled\n"));
  EXPECT_TRUE(s->enable());
  until_standby_event();
  EXPECT_TRUE(s->enabled());
  EXPECT_EQ(s->activity()->state, JOB_STATE_IDLE);
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby toggle is enabled\n"));
  // The spool is not emptied between the two calls, so both pairs appear, in the order of the
  // calls.
  EXPECT_EQ(alert_list(), (std::vector<std::pair<ACE_UINT64, std::string>>{
                            {code_of(Error_ID::LV_INFO, 16), "Disable"},
                            {code_of(Error_ID::LV_INFO, 17), "Disable"},
                            {code_of(Error_ID::LV_INFO, 16), "Enable"},
                            {code_of(Error_ID::LV_INFO, 17), "Enable"}}));
}

TEST_F(Standby_Actions_Test, enabling_in_error_keeps_error_but_restores_idle_next_time)
{
  _script.outcome(S::HOOK_SYNC, S::RESULT_FALSE, true);
  Standby* s = make("fix");
  ASSERT_TRUE(s->sync());
  until_standby_event();
  ASSERT_EQ(Standby::state_text(s->state()), "error");
  ASSERT_TRUE(s->enable());
  until_standby_event();
  // The machine's state and the recorded init_state are separate: enabling clears only the record,
  // and the running machine stays in error.
  EXPECT_EQ(Standby::state_text(s->state()), "error");
  EXPECT_EQ(s->activity()->init_state, STATE_IDLE);
}

TEST_F(Standby_Actions_Test, update_keeps_the_enabled_flag)
{
  Standby* s = make("upd", false);
  // References handed out before an update stay readable after it (another
  // thread, the scheduler's log line for one, may still hold them).
  const std::string& id = s->def_id();
  const std::string& resource = s->resource_id();
  // The new definition says enabled while the standby was made disabled; the standby's own flag
  // must win over the one in the definition.
  EXPECT_TRUE(s->update(make_def("upd", true)));
  EXPECT_FALSE(s->enabled());
  EXPECT_EQ(id, "upd");
  EXPECT_EQ(resource, "src-upd");
  // A definition holder with nothing in it is refused with false.
  EXPECT_FALSE(s->update(Standby_Def_var()));
}

}  // namespace
