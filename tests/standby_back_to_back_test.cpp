// Two operations issued back to back on one standby, the second arriving
// before the first one's action thread has taken the standby's lock. Each
// pair must come out as if the second operation had waited for the running
// action: the hooks, alerts and standby events of the pair equal those of
// the same two operations with the first one's report awaited in between.

#include "contracts/error_id.h"
#include "contracts/path_conf.h"
#include "standby/standby_state.h"
#include "tests/support/scripted_fixture.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

namespace {

typedef Standby_Script S;

struct Op {
  const char* name;
  std::function<bool(Standby&)> call;
  Role role;   // the source role it needs
};

const std::vector<Op> OPS = {
  {"create", [](Standby& s) { return s.create(); }, Role_Primary},
  {"sync", [](Standby& s) { return s.sync(); }, Role_Primary},
  {"switch", [](Standby& s) { return s.switch_(); }, Role_Primary},
  {"activate", [](Standby& s) { return s.activate(); }, Role_Standby},
  {"open_readonly", [](Standby& s) { return s.open_readonly(); }, Role_Standby},
  {"remove", [](Standby& s) { return s.remove(); }, Role_Primary},
  {"enable", [](Standby& s) { return s.enable(); }, Role_Primary},
  {"disable", [](Standby& s) { return s.disable(); }, Role_Primary},
  {"cancel", [](Standby& s) { return s.cancel(); }, Role_Primary},
};

const Op& op(const std::string& name)
{
  for (const Op& o : OPS)
    if (name == o.name)
      return o;
  throw std::invalid_argument(name);
}

bool starts_action(const Op& o)
{
  const std::string n = o.name;
  return n != "enable" && n != "disable" && n != "cancel";
}

const S::Hook ACTION_HOOKS[] = {S::HOOK_CREATE, S::HOOK_SYNC, S::HOOK_SWITCH, S::HOOK_ACTIVATE,
                                S::HOOK_OPEN_READONLY, S::HOOK_REMOVE};

// What a pair of operations did to one standby.
struct Outcome {
  bool first = false;
  bool second = false;
  std::vector<int> hooks;                                   // calls per action hook
  std::vector<std::pair<ACE_UINT64, std::string>> alerts;   // (code, action)
  std::vector<Job_State> standby_events;                    // record state carried
  int starting = 0;
  std::string state;
  bool record = false;                                      // the activity file exists

  bool operator==(const Outcome& o) const
  {
    return first == o.first && second == o.second && hooks == o.hooks && alerts == o.alerts &&
           standby_events == o.standby_events && starting == o.starting && state == o.state && record == o.record;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
  out << "returned " << o.first << "," << o.second << "; hooks";
  for (int n : o.hooks)
    out << " " << n;
  out << "; alerts";
  for (const auto& a : o.alerts)
    out << " " << (a.first & 0xff) << ":" << a.second;
  out << "; standby events";
  for (Job_State s : o.standby_events)
    out << " " << job_state_name(s);
  out << "; starting " << o.starting << "; state " << o.state << "; record " << o.record;
  return out;
}

class Standby_Back_To_Back_Test : public Scripted_Fixture {
protected:
  void all_hooks(bool success)
  {
    for (S::Hook h : ACTION_HOOKS)
      _script.outcome(h, success ? S::RESULT_TRUE : S::RESULT_FALSE, true);
  }

  // Waits until the standby has no action running and no report left to
  // make, including actions that a report released.
  static void settle(Standby* s)
  {
    while (s->busy())
      std::this_thread::yield();
  }

  Outcome run(const std::string& id, const Op& a, const Op& b, bool wait_between)
  {
    std::remove(Host_Settings::instance()->alert_spool().c_str());
    Job_Event_Manager::instance()->drain();
    std::vector<int> before;
    for (S::Hook h : ACTION_HOOKS)
      before.push_back(_script.calls(h));

    Standby* s = make(id);
    s->activity()->source = a.role;
    Outcome o;
    o.first = a.call(*s);
    if (wait_between)
      settle(s);
    o.second = b.call(*s);
    settle(s);

    for (size_t i = 0; i < before.size(); ++i)
      o.hooks.push_back(_script.calls(ACTION_HOOKS[i]) - before[i]);
    for (const auto& al : alerts())
      o.alerts.emplace_back(al.at("code").get<ACE_UINT64>(), al.at("detail").at("action").get<std::string>());
    for (const auto& ev : Job_Event_Manager::instance()->drain())
      {
        EXPECT_EQ(ev->definition().id(), id);
        if (std::string(ev->kind()) == "standby")
          o.standby_events.push_back(ev->state());
        else if (std::string(ev->kind()) == "starting")
          ++o.starting;
      }
    o.state = Standby::state_text(s->state());
    o.record = access(Path_Conf(Standby_Activity_Path_Conf::prefix, false, id.c_str(), 0750).str(), F_OK) == 0;
    destroy(s);
    return o;
  }
};

ACE_UINT64 code(ACE_UINT64 level, ACE_UINT64 c)
{
  return Error_ID(level, Error_ID::FL_STANDBY, Module::ST_MSSQL, Error_ID::MT_STANDBY, c, Error_ID::FLAG_COMMON).error();
}

// Every pair, with every hook succeeding and then failing: back to back
// equals one after the other.
TEST_F(Standby_Back_To_Back_Test, every_pair_acts_as_if_the_second_waited_for_the_first)
{
  int index = 0;
  for (bool success : {true, false})
    {
      all_hooks(success);
      for (const Op& a : OPS)
        for (const Op& b : OPS)
          {
            SCOPED_TRACE(std::string(a.name) + "; " + b.name + (success ? ", hooks succeed" : ", hooks fail"));
            std::string n = std::to_string(index++);
            Outcome expected = run("seq-" + n, a, b, true);
            Outcome got = run("b2b-" + n, a, b, false);
            // A cancel after the action's end has nothing to cancel (true);
            // one that meets an action whose hooks never ask for it says
            // the action ended first (false).
            if (std::string(b.name) == "cancel" && starts_action(a))
              {
                EXPECT_TRUE(expected.second);
                EXPECT_FALSE(got.second);
                got.second = expected.second;
              }
            EXPECT_EQ(got, expected);
          }
    }
}

// The pairs that went wrong, spelled out: the first action runs its own
// hook once, under its own type, and the second follows under its own.
TEST_F(Standby_Back_To_Back_Test, the_first_action_keeps_its_hook_type_and_result)
{
  typedef std::vector<std::pair<ACE_UINT64, std::string>> Alerts;
  const ACE_UINT64 begins = code(Error_ID::LV_INFO, 16), succeeded = code(Error_ID::LV_INFO, 17),
                   failed = code(Error_ID::LV_ERROR, 19);
  struct Case {
    const char* a;
    const char* b;
    bool success;
    std::vector<int> hooks;   // create sync switch activate open_readonly remove
    Alerts alerts;
    std::vector<Job_State> events;
    const char* state;
    bool record;
  };
  const std::vector<Case> cases = {
    {"sync", "cancel", true, {0, 1, 0, 0, 0, 0}, {}, {JOB_STATE_COMPLETED}, "idle", true},
    {"create", "cancel", true, {1, 0, 0, 0, 0, 0}, {{begins, "Create"}, {succeeded, "Create"}},
     {JOB_STATE_COMPLETED}, "idle", true},
    {"sync", "switch", true, {0, 1, 1, 0, 0, 0}, {{begins, "Switch"}, {succeeded, "Switch"}},
     {JOB_STATE_COMPLETED, JOB_STATE_COMPLETED}, "idle", true},
    {"switch", "sync", true, {0, 1, 1, 0, 0, 0}, {{begins, "Switch"}, {succeeded, "Switch"}},
     {JOB_STATE_COMPLETED, JOB_STATE_COMPLETED}, "idle", true},
    // A failed sync, then enable: Error stays (the enable's success event is
    // discarded there), the failure is reported as the sync's.
    {"sync", "enable", false, {0, 1, 0, 0, 0, 0}, {{failed, "Sync"}, {begins, "Enable"}, {succeeded, "Enable"}},
     {JOB_STATE_ERROR, JOB_STATE_IDLE}, "error", true},
    {"activate", "open_readonly", true, {0, 0, 0, 1, 1, 0},
     {{begins, "Activate"}, {succeeded, "Activate"}, {begins, "Open readonly"}, {succeeded, "Open readonly"}},
     {JOB_STATE_COMPLETED, JOB_STATE_COMPLETED}, "activated", true},
    {"create", "remove", true, {1, 0, 0, 0, 0, 1},
     {{begins, "Create"}, {succeeded, "Create"}, {begins, "Remove"}, {begins, "Remove"}, {succeeded, "Remove"}},
     {JOB_STATE_COMPLETED, JOB_STATE_COMPLETED}, "init", false},
    // A removal that fails keeps the record (and with it the roles).
    {"create", "remove", false, {1, 0, 0, 0, 0, 1}, {{begins, "Create"}, {failed, "Create"}, {begins, "Remove"},
     {begins, "Remove"}, {failed, "Remove"}}, {JOB_STATE_ERROR, JOB_STATE_ERROR}, "error", true},
  };
  int index = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(c.a) + "; " + c.b + (c.success ? ", hooks succeed" : ", hooks fail"));
      all_hooks(c.success);
      Outcome got = run("pair-" + std::to_string(index++), op(c.a), op(c.b), false);
      EXPECT_TRUE(got.first);
      EXPECT_EQ(got.hooks, c.hooks);
      EXPECT_EQ(got.alerts, c.alerts);
      EXPECT_EQ(got.standby_events, c.events);
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.record, c.record);
    }
}

} // namespace
