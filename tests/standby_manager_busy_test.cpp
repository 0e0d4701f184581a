// The standby registry under concurrent calls: operations on a busy
// standby wait for its action without holding up the others, and pairs of
// operations from several threads each run as asked.

#include "contracts/alert_upstream_writer.h"
#include "contracts/job.h"
#include "tests/support/standby_manager_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// --- a busy standby against its own calls ---------------------------------

// The operation must not return before the action it met has ended.
TEST_F(Standby_Manager_Test, cancel_of_a_busy_standby_waits_for_the_action)
{
  busy_case(false);
}

TEST_F(Standby_Manager_Test, removal_of_a_busy_standby_waits_for_the_action)
{
  busy_case(true);
}

// --- operations from several threads ---------------------------------------

// Pairs of operations issued back to back through the manager by several
// threads at once, each on a standby of its own: every standby gets exactly
// the hooks, alerts and standby events of its operations one after the
// other, whatever the other threads do meanwhile.
TEST_F(Standby_Manager_Test, back_to_back_pairs_from_several_threads_each_run_as_asked)
{
  Standby_Manager* m = start();
  typedef bool (Standby_Manager::*Call)(const std::string&);
  struct Pair {
    Call a;
    Call b;
    int hooks;                         // hook runs (one starting event each)
    int standby_events;
    std::vector<std::string> alerts;   // "<code>:<action>"
  };
  // No call follows one of its own kind: that one would join the action
  // still running instead of running again (host_call_queue_test).
  const std::vector<Pair> pairs = {
    {&Standby_Manager::sync_standby, &Standby_Manager::cancel_standby, 1, 1, {}},
    {&Standby_Manager::sync_standby, &Standby_Manager::switch_standby, 2, 2, {"16:Switch", "17:Switch"}},
    {&Standby_Manager::sync_standby, &Standby_Manager::enable_standby, 1, 2, {"16:Enable", "17:Enable"}},
    {&Standby_Manager::switch_standby, &Standby_Manager::sync_standby, 2, 2, {"16:Switch", "17:Switch"}},
    {&Standby_Manager::disable_standby, &Standby_Manager::enable_standby, 0, 2,
     {"16:Disable", "17:Disable", "16:Enable", "17:Enable"}},
  };
  const int THREADS = 4, ROUNDS = 5;
  std::vector<std::string> names;
  for (int t = 0; t < THREADS; ++t)
    {
      names.push_back("mt-" + std::to_string(t));
      submit_created(doc(names.back()));
    }
  Job_Event_Manager::instance()->drain();
  std::remove(Host_Settings::instance()->alert_spool().c_str());

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r)
        for (const Pair& p : pairs)
          {
            EXPECT_TRUE((m->*p.a)(names[t]));
            // A cancel that meets the action answers false (its hooks run
            // to their end); one that comes after its end, true.
            bool const second = (m->*p.b)(names[t]);
            if (p.b != &Standby_Manager::cancel_standby)
              {
                EXPECT_TRUE(second);
              }
          }
    });
  for (std::thread& t : threads)
    t.join();
  for (const std::string& n : names)
    while (find(n)->busy())
      std::this_thread::yield();

  std::vector<std::string> expected_alerts;
  int expected_hooks = 0, expected_events = 0;
  for (int r = 0; r < ROUNDS; ++r)
    for (const Pair& p : pairs)
      {
        expected_hooks += p.hooks;
        expected_events += p.standby_events;
        expected_alerts.insert(expected_alerts.end(), p.alerts.begin(), p.alerts.end());
      }
  std::map<std::string, int> starting, standby;
  for (const auto& ev : Job_Event_Manager::instance()->drain())
    {
      if (std::string(ev->kind()) == "starting")
        ++starting[ev->definition().id()];
      else if (std::string(ev->kind()) == "standby")
        {
          ++standby[ev->definition().id()];
          // Nothing failed; enable and disable report idle and disabled.
          EXPECT_TRUE(ev->state() == JOB_STATE_COMPLETED || ev->state() == JOB_STATE_IDLE ||
                      ev->state() == JOB_STATE_DISABLED)
            << job_state_name(ev->state());
        }
    }
  std::map<std::string, std::vector<std::string>> alerts;
  for (const auto& a : read_alert_spool(Host_Settings::instance()->alert_spool()))
    alerts[a.at("standby_id").get<std::string>()].push_back(
      std::to_string(a.at("code").get<ACE_UINT64>() & 0xff) + ":" + a.at("detail").at("action").get<std::string>());
  for (const std::string& n : names)
    {
      SCOPED_TRACE(n);
      EXPECT_EQ(starting[n], expected_hooks);
      EXPECT_EQ(standby[n], expected_events);
      EXPECT_EQ(alerts[n], expected_alerts);
      EXPECT_EQ(Standby::state_text(find(n)->state()), "idle");
    }
  EXPECT_EQ(_script.calls(Standby_Script::HOOK_SWITCH), THREADS * ROUNDS * 2);
  EXPECT_EQ(_script.calls(Standby_Script::HOOK_OPEN_READONLY), 0);
}

// --- a busy standby and everybody else --------------------------------------

// Calls on a standby whose action runs wait for it without the manager's
// lock: while one waits, the other standbys answer, the registry lists, and
// stopping or removing lets the waiting call return without a new action.
class Busy_Standby_Test : public Standby_Manager_Test {
protected:
  // "busy" runs a sync whose hook blocks until released; `queued` is a
  // switch of it, waiting in the manager for that action (a second sync
  // would join the running one instead: Control_Handler_Test).
  void SetUp() override
  {
    Standby_Manager_Test::SetUp();
    _m = start();
    submit_created(doc("busy"));
    submit_created(doc("other"));
    _script.block(Standby_Script::HOOK_SYNC, true);
    ASSERT_TRUE(_m->sync_standby("busy"));
    ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 1));
    _queued = std::thread([this] { _queued_result = _m->switch_standby("busy"); });
    while (_m->calls_under_way("busy") != 1)
      std::this_thread::yield();
  }
  void TearDown() override
  {
    _script.unblock_all();
    if (_queued.joinable())
      _queued.join();
    Standby_Manager_Test::TearDown();
  }
  // Runs f on a thread of its own and says whether it returned: a call
  // kept waiting behind the busy standby does not (a deadline against a
  // hang, not a speed measure).
  bool completes(const std::function<void()>& f)
  {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread t([&] {
      f();
      done.set_value();
    });
    bool const returned = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned)
      _script.unblock_all();   // let it unwind before the join
    t.join();
    return returned;
  }
  bool listed(const std::string& id)
  {
    ACE_Read_Guard<Standby_Manager::lock_type> guard(_m->mutex());
    return _m->standbys().find(id) != _m->standbys().end();
  }
  Standby_Manager* _m = nullptr;
  std::thread _queued;
  std::atomic<bool> _queued_result{true};
};

TEST_F(Busy_Standby_Test, calls_for_other_standbys_and_listings_do_not_wait)
{
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(listed("busy")); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->sync_standby("other")); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(submit(doc("third"))); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->disable_standby("third")); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(_m->sync_standby("nobody")); }));
  // An update of the busy standby's definition needs no standby lock.
  nlohmann::json renamed = doc("busy");
  renamed["name"] = "renamed";
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(submit(renamed)); }));
  EXPECT_EQ(1u, _m->calls_under_way("busy"));

  // The queued switch starts its own action once the sync ended.
  _script.release(Standby_Script::HOOK_SYNC, 2);
  _queued.join();
  EXPECT_TRUE(_queued_result);
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 2));
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_SWITCH, 1));
  EXPECT_EQ(0u, _m->calls_under_way("busy"));
}

TEST_F(Busy_Standby_Test, stop_refuses_new_calls_and_the_queued_call_starts_nothing)
{
  std::thread stopper([&] { _m->shut_down(); });
  // Stopping marks every standby before it waits for the busy one.
  while (!find("busy")->actions_stopped() || !find("other")->actions_stopped())
    std::this_thread::yield();
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(_m->sync_standby("other")); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(submit(doc("late"))); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(listed("other")); }));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby other refused: the standby service is stopping"));

  // The cancel would end the hook; here the test does.
  _script.release(Standby_Script::HOOK_SYNC);
  stopper.join();
  _queued.join();
  EXPECT_FALSE(_queued_result);
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby busy takes no new action"));
  stop();
  EXPECT_EQ(1, _script.calls(Standby_Script::HOOK_SYNC));
}

TEST_F(Busy_Standby_Test, removal_waits_for_the_queued_call_which_starts_nothing)
{
  std::atomic<bool> removed{false};
  std::thread remover([&] { removed = _m->remove_standby("busy"); });
  while (!find("busy")->actions_stopped())
    std::this_thread::yield();
  // Meanwhile: another removal says it is under way, a submission of the
  // same id is refused, the others answer.
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->remove_standby("busy")); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(submit(doc("busy"))); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(_m->enable_standby("busy")); }));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby busy is being removed"));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->sync_standby("other")); }));

  _script.release(Standby_Script::HOOK_SYNC, 2);
  remover.join();
  _queued.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(_queued_result);
  EXPECT_EQ(nullptr, find("busy"));
  // Busy's first and other's (its action thread may still be on its way
  // to the hook); the queued call started none.
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 2));
  EXPECT_EQ(2, _script.calls(Standby_Script::HOOK_SYNC));
  // Its resources are free again.
  EXPECT_TRUE(submit(doc("busy")));
}

}  // namespace
