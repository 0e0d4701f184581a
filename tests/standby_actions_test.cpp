// The action machinery of a standby end to end: public operation, state
// machine, action and hook threads, completion on the reactor thread, the
// job events, the activity record and the alerts.

#include "contracts/error_id.h"
#include "contracts/path_conf.h"
#include "contracts/uuid_utils.h"
#include "standby/standby_state.h"
#include "tests/support/scripted_fixture.h"

#include <pthread.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

namespace {

typedef Standby_Script S;

ACE_UINT64 code_of(ACE_UINT64 level, ACE_UINT64 code, ACE_UINT64 module = Module::ST_MSSQL)
{
  return Error_ID(level, Error_ID::FL_STANDBY, module, Error_ID::MT_STANDBY, code, Error_ID::FLAG_COMMON).error();
}

std::string record_path(const std::string& id)
{
  return Path_Conf(Standby_Activity_Path_Conf::prefix, false, id.c_str(), 0750).str();
}

std::string file_bytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> keys(const nlohmann::json& j)
{
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it)
    k.insert(it.key());
  return k;
}

class Standby_Actions_Test : public Scripted_Fixture {
protected:
  // (code, action) of every alert stored so far.
  std::vector<std::pair<ACE_UINT64, std::string>> alert_list() const
  {
    std::vector<std::pair<ACE_UINT64, std::string>> out;
    for (const auto& a : alerts())
      out.emplace_back(a.at("code").get<ACE_UINT64>(), a.at("detail").at("action").get<std::string>());
    return out;
  }

  const Standby_Event& standby_event(const std::vector<std::unique_ptr<Job_Event>>& events)
  {
    return dynamic_cast<const Standby_Event&>(*events.back());
  }
};

const char* const UUID_ID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

TEST_F(Standby_Actions_Test, first_construction_writes_the_record_layout)
{
  for (bool enabled : {true, false})
    {
      std::string id = std::string(UUID_ID).replace(0, 1, enabled ? "1" : "2");
      Standby* s = make(id, enabled);
      EXPECT_EQ(Standby::state_text(s->state()), "idle");
      std::string bytes = file_bytes(record_path(id));
      ASSERT_EQ(bytes.size(), 4096u);
      Standby_Activity rec;
      std::memcpy(&rec, bytes.data(), sizeof rec);
      EXPECT_EQ(rec.version, 1u);
      unsigned char def_id[16];
      ASSERT_EQ(uuid_string_to_binary(id.c_str(), def_id), 0);
      EXPECT_EQ(std::memcmp(rec.def_id, def_id, 16), 0);
      unsigned char uid[16];
      ASSERT_EQ(uuid_string_to_binary("6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a11", uid), 0);
      EXPECT_EQ(std::memcmp(rec.uid, uid, 16), 0);
      EXPECT_NE(std::string(reinterpret_cast<char*>(rec.id), 16), std::string(16, '\0'));
      EXPECT_EQ(bytes.substr(52, 4), std::string(4, '\0'));
      EXPECT_EQ(rec.start_time, 0);
      EXPECT_EQ(rec.last_run_time, 0);
      EXPECT_EQ(rec.type, 0);
      EXPECT_EQ(rec.state, JOB_STATE_NONE);
      EXPECT_EQ(rec.init_state, STATE_IDLE);
      EXPECT_EQ(rec.source, enabled ? Role_Primary : Role_Standby);
      EXPECT_EQ(rec.target, enabled ? Role_Standby : Role_Primary);
      EXPECT_EQ(rec.progress, 0);
      EXPECT_EQ(bytes.substr(96), std::string(4096 - 96, '\0'));
    }
}

TEST_F(Standby_Actions_Test, second_construction_keeps_roles_and_init_state_and_renews_id)
{
  Standby* first = make(UUID_ID);
  first->activity()->source = Role_Offline;
  first->activity()->target = Role_Error;
  first->activity()->init_state = STATE_ERROR;
  first->activity()->last_run_time = 123;
  unsigned char old_id[16];
  std::memcpy(old_id, first->activity()->id, 16);
  destroy(first);

  Standby* second = make(UUID_ID);
  const Standby_Activity* rec = second->activity();
  EXPECT_EQ(rec->source, Role_Offline);
  EXPECT_EQ(rec->target, Role_Error);
  EXPECT_EQ(rec->init_state, STATE_ERROR);
  EXPECT_EQ(rec->last_run_time, 0);
  EXPECT_EQ(second->last_run_time(), 0);
  EXPECT_NE(std::memcmp(rec->id, old_id, 16), 0);
  EXPECT_EQ(Standby::state_text(second->state()), "error");
}

struct Action_Case {
  const char* name;
  std::function<bool(Standby&)> op;
  S::Hook hook;
  Role role;                    // source role the action needs
  const char* alert_action;     // name in the alert detail
  bool is_sync;
  const char* done_state;       // machine state after success
};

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
  for (bool success : {true, false})
    for (const Action_Case& c : ACTIONS)
      {
        SCOPED_TRACE(std::string(c.name) + (success ? " succeeding" : " failing"));
        std::remove(Host_Settings::instance()->alert_spool().c_str());
        _script.outcome(c.hook, success ? S::RESULT_TRUE : S::RESULT_FALSE, true);
        Standby* s = make(std::string(c.name) + (success ? "-ok" : "-ko"));
        s->activity()->source = c.role;
        int calls = _script.calls(c.hook);

        ASSERT_TRUE(c.op(*s));
        auto events = until_standby_event();
        EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "standby"}));
        EXPECT_EQ(_script.calls(c.hook), calls + 1);

        const Standby_Activity* rec = s->activity();
        EXPECT_EQ(rec->state, success ? JOB_STATE_COMPLETED : JOB_STATE_ERROR);
        EXPECT_EQ(rec->init_state, success ? STATE_IDLE : STATE_ERROR);
        EXPECT_EQ(rec->start_time, _clock.now());
        EXPECT_EQ(standby_event(events).state(), rec->state);
        EXPECT_EQ(Standby::state_text(s->state()),
                  success ? c.done_state : (c.hook == S::HOOK_OPEN_READONLY ? "idle" : "error"));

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
      if (c.hook == S::HOOK_REMOVE)
        {
          EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "standby"}));
          EXPECT_EQ(_script.calls(c.hook), calls + 1);
          EXPECT_EQ(s->activity()->state, JOB_STATE_COMPLETED);
        }
      else
        {
          EXPECT_EQ(kinds(events), (std::vector<std::string>{"standby"}));
          EXPECT_EQ(_script.calls(c.hook), calls);
          EXPECT_EQ(s->activity()->state, JOB_STATE_SKIPPED);
          EXPECT_EQ(Standby::state_text(s->state()), c.done_state);
          std::vector<std::pair<ACE_UINT64, std::string>> expected;
          if (!c.is_sync)
            {
              expected.emplace_back(code_of(Error_ID::LV_INFO, 16), c.alert_action);
              expected.emplace_back(code_of(Error_ID::LV_INFO, 17), c.alert_action);
            }
          EXPECT_EQ(alert_list(), expected);
        }
      EXPECT_EQ(keys(s->info()).count("progress"), 0u);
      destroy(s);
    }
}

TEST_F(Standby_Actions_Test, resource_check_refuses_unauthorised_silently_and_unknown_with_message)
{
  Host_Settings::instance()->authorize_all(false);
  const std::vector<std::pair<int, bool>> cases = {{1, false}, {0, true}, {3, true}, {7, true}};
  int index = 0;
  for (const auto& c : cases)
    {
      std::string id = "auth-" + std::to_string(index++);
      Host_Settings::instance()->resource_state("src-" + id, c.first);
      std::remove(Host_Settings::instance()->alert_spool().c_str());
      _log.clear();
      Standby* s = make(id);
      int calls = _script.calls(S::HOOK_SYNC);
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
  Host_Settings::instance()->resource_state("src-auth-ok", 2);
  Standby* s = make("auth-ok");
  ASSERT_TRUE(s->sync());
  EXPECT_EQ(kinds(until_standby_event()), (std::vector<std::string>{"starting", "standby"}));
}

TEST_F(Standby_Actions_Test, hook_returning_true_without_setting_the_result_fails)
{
  _script.outcome(S::HOOK_SWITCH, S::RESULT_LEAVE, true);
  Standby* s = make("leave");
  ASSERT_TRUE(s->switch_());
  until_standby_event();
  EXPECT_EQ(Standby::state_text(s->state()), "error");
  EXPECT_EQ(s->activity()->state, JOB_STATE_ERROR);
}

TEST_F(Standby_Actions_Test, failing_syncs_alert_ten_times_in_a_row_and_a_success_resets)
{
  _script.outcome(S::HOOK_SYNC, S::RESULT_FALSE, true);
  Standby* s = make("eleven");
  auto failures = [&] {
    size_t n = 0;
    for (const auto& a : alert_list())
      n += a.first == code_of(Error_ID::LV_ERROR, 19) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 11; ++i)
    {
      ASSERT_TRUE(s->sync());
      until_standby_event();
    }
  EXPECT_EQ(failures(), 10u);
  // Failures of other actions always alert (and count).
  _script.outcome(S::HOOK_CREATE, S::RESULT_FALSE, true);
  ASSERT_TRUE(s->create());
  until_standby_event();
  EXPECT_EQ(failures(), 11u);
  ASSERT_TRUE(s->sync());
  until_standby_event();
  EXPECT_EQ(failures(), 11u);

  _script.outcome(S::HOOK_SYNC, S::RESULT_TRUE, true);
  ASSERT_TRUE(s->sync());
  until_standby_event();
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
  EXPECT_EQ(ev.source_id(), "src-ids");
  EXPECT_EQ(ev.target_id(), "tgt-ids");
  EXPECT_EQ(ev.source_role(), "Primary");
  EXPECT_EQ(ev.target_role(), "Standby");
  EXPECT_EQ(ev.last_run(), _clock.now());
  EXPECT_EQ(ev.definition().id(), "ids");
  EXPECT_EQ(ev.state(), JOB_STATE_COMPLETED);
}

TEST_F(Standby_Actions_Test, status_object_has_exactly_the_listed_members)
{
  Standby* s = make("status");
  nlohmann::json info = s->info();
  EXPECT_EQ(keys(info), (std::set<std::string>{"source", "target", "state", "enabled"}));
  EXPECT_EQ(info["source"], (nlohmann::json{{"id", "src-status"}, {"role", "Primary"}}));
  EXPECT_EQ(info["target"], (nlohmann::json{{"id", "tgt-status"}, {"role", "Standby"}}));
  EXPECT_EQ(info["state"], "idle");
  EXPECT_EQ(info["enabled"], true);

  ASSERT_TRUE(s->sync());
  until_standby_event();
  s->next_run_time(1700003600);
  info = s->info();
  EXPECT_EQ(keys(info), (std::set<std::string>{"source", "target", "state", "enabled", "last_run_time", "next_run_time"}));
  EXPECT_EQ(info["last_run_time"], "2023-11-14 22:13:20");
  EXPECT_EQ(info["next_run_time"], "2023-11-14 23:13:20");

  Standby* off = make("status-off", false);
  off->next_run_time(1700003600);
  EXPECT_EQ(keys(off->info()), (std::set<std::string>{"source", "target", "state", "enabled"}));
  EXPECT_EQ(off->info()["enabled"], false);
}

TEST_F(Standby_Actions_Test, progress_ticks_every_three_seconds_and_stops_at_99)
{
  _script.report_progress(true);
  _script.block(S::HOOK_SYNC, true);
  Standby* s = make("progress");
  ASSERT_TRUE(s->sync());
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, 1));
  ASSERT_TRUE(_clock.wait_for_sleepers(1));
  nlohmann::json info = s->info();
  EXPECT_EQ(info["state"], "syncing");
  ASSERT_EQ(keys(info).count("progress"), 1u);
  EXPECT_LE(info["progress"].get<int>(), 9);

  ACE_Time_Value wait(30);
  auto starting = Job_Event_Manager::instance()->dequeue(&wait);
  ASSERT_TRUE(starting);
  EXPECT_STREQ(starting->kind(), "starting");

  int last = 0;
  for (int tick = 0; tick < 40; ++tick)
    {
      if (tick == 5)
        s->activity()->progress = 95;   // a long action: the estimate reaches its cap
      _clock.advance(3);
      auto ev = Job_Event_Manager::instance()->dequeue(&wait);
      ASSERT_TRUE(ev);
      ASSERT_STREQ(ev->kind(), "progress");
      int percent = dynamic_cast<Job_Progress_Event&>(*ev).percent();
      EXPECT_EQ(ev->state(), JOB_STATE_SYNCING);
      EXPECT_LE(percent, 99);
      EXPECT_GE(percent, tick == 5 ? 95 : last);
      last = percent;
      ASSERT_TRUE(_clock.wait_for_sleepers(1));
      EXPECT_LE(s->info()["progress"].get<int>(), 99);
    }
  EXPECT_EQ(last, 99);

  // The loop may tick again before it sees the hook's end: let every later
  // sleep return at once instead of racing one advance against it.
  _script.release(S::HOOK_SYNC);
  _clock.auto_advance(true);
  auto events = until_standby_event();
  EXPECT_EQ(kinds(events).back(), "standby");
  EXPECT_EQ(keys(s->info()).count("progress"), 0u);
  EXPECT_EQ(s->activity()->progress, 99);   // not raised to 100 at the end
}

// The progress tick ends when the hook does: the end is reported at once,
// not when the 3-second tick would have run out, with the tick's progress.
TEST_F(Standby_Actions_Test, hook_ending_mid_tick_is_reported_without_the_clock_moving)
{
  _script.report_progress(true);
  _script.block(S::HOOK_SYNC, true);
  Standby* s = make("mid-tick");
  ASSERT_TRUE(s->sync());
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, 1));
  ASSERT_TRUE(_clock.wait_for_sleepers(1));
  const time_t at = _clock.now();
  _script.release(S::HOOK_SYNC);
  auto events = until_standby_event();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "progress", "standby"}));
  EXPECT_EQ(_clock.now(), at);
  EXPECT_EQ(standby_event(events).state(), JOB_STATE_COMPLETED);
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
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

      pthread_attr_t saved, huge;
      ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
      ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
      ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 50), 0);
      ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
      bool ok = c.op(*s);
      EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
      pthread_attr_destroy(&huge);
      pthread_attr_destroy(&saved);

      EXPECT_FALSE(ok);
      EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to spawn the action thread of standby nothread-"));
      auto events = until_standby_event();
      EXPECT_EQ(kinds(events), (std::vector<std::string>{"standby"}));
      EXPECT_EQ(standby_event(events).state(), JOB_STATE_ERROR);
      EXPECT_EQ(Standby::state_text(s->state()), c.state);
      EXPECT_EQ(s->activity()->init_state, STATE_ERROR);
      EXPECT_FALSE(s->action_running());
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
  EXPECT_EQ(Job_Event_Manager::instance()->size(), 0u);
}

TEST_F(Standby_Actions_Test, create_for_a_source_on_another_host_does_nothing)
{
  Host_Settings::instance()->host_id("host-9");
  Standby* s = make("elsewhere");
  s->activity()->source = Role_None;
  EXPECT_TRUE(s->create());
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
  EXPECT_EQ(_script.calls(S::HOOK_CREATE), 0);
  Host_Settings::instance()->host_id("host-1");
  EXPECT_TRUE(s->create());
  until_standby_event();
  EXPECT_EQ(_script.calls(S::HOOK_CREATE), 1);
}

TEST_F(Standby_Actions_Test, enable_and_disable_report_through_the_completion)
{
  Standby* s = make("toggle");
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
  EXPECT_TRUE(s->update(make_def("upd", true)));
  EXPECT_FALSE(s->enabled());
  EXPECT_EQ(id, "upd");
  EXPECT_EQ(resource, "src-upd");
  EXPECT_FALSE(s->update(Standby_Def_var()));
}

TEST_F(Standby_Actions_Test, removal_deletes_the_record_only_when_it_succeeded)
{
  _script.block(S::HOOK_REMOVE, true);
  Standby* s = make("gone");
  std::string path = record_path("gone");
  ASSERT_TRUE(s->remove());
  ASSERT_TRUE(_script.wait_calls(S::HOOK_REMOVE, 1));
  EXPECT_EQ(s->info()["state"], "removing");
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  _script.release(S::HOOK_REMOVE);
  until_standby_event();
  EXPECT_EQ(Standby::state_text(s->state()), "init");
  EXPECT_EQ(s->activity()->state, JOB_STATE_COMPLETED);
  EXPECT_EQ(s->info()["source"]["role"], "Primary");
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // A failed removal keeps the record: the switched roles come back after a
  // restart, so the next sync cannot run the wrong way.
  _script.block(S::HOOK_REMOVE, false);
  _script.outcome(S::HOOK_REMOVE, S::RESULT_FALSE, true);
  Standby* kept = make("kept");
  kept->activity()->source = Role_Standby;
  kept->activity()->target = Role_Primary;
  ASSERT_TRUE(kept->remove());
  until_standby_event();
  EXPECT_EQ(Standby::state_text(kept->state()), "error");
  EXPECT_EQ(access(record_path("kept").c_str(), F_OK), 0);
  destroy(kept);
  Standby* again = make("kept");
  EXPECT_EQ(Standby::state_text(again->state()), "error");
  EXPECT_EQ(again->activity()->source, Role_Standby);
  EXPECT_EQ(again->activity()->target, Role_Primary);
}

TEST_F(Standby_Actions_Test, standby_without_record_refuses_and_reports_no_roles)
{
  std::string act_dir = Path_Conf(Standby_Activity_Path_Conf::prefix, false, nullptr, 0750).str();
  std::filesystem::create_directories(std::filesystem::path(act_dir).parent_path());
  std::ofstream(act_dir) << "not a directory";
  Standby* s = make("norecord");
  EXPECT_EQ(s->activity(), nullptr);
  EXPECT_EQ(Standby::state_text(s->state()), "init");
  EXPECT_FALSE(s->scheduled());
  _log.clear();
  EXPECT_FALSE(s->create());
  EXPECT_FALSE(s->sync());
  EXPECT_FALSE(s->switch_());
  EXPECT_FALSE(s->activate());
  EXPECT_FALSE(s->open_readonly());
  EXPECT_FALSE(s->remove());
  EXPECT_FALSE(s->enable());
  EXPECT_FALSE(s->disable());
  EXPECT_TRUE(s->cancel());
  EXPECT_EQ(_log.count(LM_ERROR, "Standby norecord has no activity record\n"), 8u);
  nlohmann::json info = s->info();
  EXPECT_EQ(info["source"]["role"], "None");
  EXPECT_EQ(info["target"]["role"], "None");
  EXPECT_EQ(keys(info).count("progress"), 0u);
  EXPECT_EQ(s->last_run_time(), 0);
}

TEST_F(Standby_Actions_Test, scheduled_needs_source_primary_and_target_not_primary)
{
  Standby* s = make("sched");
  EXPECT_TRUE(s->scheduled());
  s->activity()->target = Role_Primary;
  EXPECT_FALSE(s->scheduled());
  s->activity()->source = Role_Standby;
  s->activity()->target = Role_Standby;
  EXPECT_FALSE(s->scheduled());
}

TEST_F(Standby_Actions_Test, listen_ports_default_when_not_configured)
{
  Host_Settings::instance()->listen_addresses({});
  EXPECT_EQ(Standby::get_listen_port(true), 60309);
  EXPECT_EQ(Standby::get_listen_port(false), 50309);
  HTTP_Listen_Address https{HTTP_Listen_Address::TYPE_HTTPS, 8443, "0.0.0.0"};
  HTTP_Listen_Address http{HTTP_Listen_Address::TYPE_HTTP, 8080, "0.0.0.0"};
  Host_Settings::instance()->listen_addresses({https, http});
  EXPECT_EQ(Standby::get_listen_port(true), 8443);
  EXPECT_EQ(Standby::get_listen_port(false), 8080);
}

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

} // namespace

namespace {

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

// A sync that ends in Syncing arms the next sync whatever its outcome, one
// that ends in Sync_Canceling does not; a create arms it only on success;
// other actions leave the timer disarmed.
TEST_F(Standby_Completion_Test, only_a_sync_still_syncing_and_a_successful_create_arm_the_next_sync)
{
  struct Case {
    const char* name;
    S::Hook hook;
    bool success;
    bool cancel;
    bool armed;
  };
  const std::vector<Case> cases = {
    {"sync", S::HOOK_SYNC, true, false, true},
    {"sync", S::HOOK_SYNC, false, false, true},
    {"sync", S::HOOK_SYNC, true, true, false},
    {"sync", S::HOOK_SYNC, false, true, false},
    {"create", S::HOOK_CREATE, true, false, true},
    {"create", S::HOOK_CREATE, false, false, false},
    {"switch", S::HOOK_SWITCH, true, false, false},
  };
  int index = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(c.name) + (c.success ? " ok" : " ko") + (c.cancel ? " cancelled" : ""));
      _script.outcome(c.hook, c.success ? S::RESULT_TRUE : S::RESULT_FALSE, true);
      Standby* s = make_hourly("rearm-" + std::to_string(index++));
      int calls = _script.calls(c.hook);
      bool ok = c.hook == S::HOOK_SYNC ? s->sync() : c.hook == S::HOOK_CREATE ? s->create() : s->switch_();
      ASSERT_TRUE(ok);
      ASSERT_TRUE(_script.wait_calls(c.hook, calls + 1));
      while (s->action_running())
        std::this_thread::yield();
      if (c.cancel)
        {
          // The hook ended before the cancel: it says it came too late.
          ASSERT_FALSE(s->cancel());
          ASSERT_EQ(Standby::state_text(s->state()), "sync_canceling");
        }
      ASSERT_EQ(s->next_run_time(), 0);
      complete(s);
      EXPECT_EQ(s->next_run_time() != 0, c.armed);
      EXPECT_EQ(Simple_Reactor::instance()->timers(), c.armed ? 1u : 0u);
      destroy(s);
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

} // namespace
