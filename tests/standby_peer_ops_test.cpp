// The operations this host runs for the other host of a pair, through the
// served methods called directly as the target's host (host-2) of a real
// manager on host-1, and through Standby_Far over peer calls that reach
// those same methods (losing answers, or reaching nobody). The step of the
// scripted plug-in holds at named points the test opens.

#include "contracts/peer_calls.h"
#include "standby/standby_epoch.h"
#include "standby/standby_far.h"
#include "standby/standby_far_ops.h"
#include "standby/standby_peer.h"
#include "standby/standby_peer_ops.h"
#include "standby/standby_peer_reach.h"
#include "standby/standby_status.h"
#include "tests/support/manager_fixture.h"
#include "tests/support/minimal_standby.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const ME = "host-1";     // this process
const char* const PEER = "host-2";   // the target's host, the caller

// A step that reports 30 % and holds at "copied" until opened, then 60 %
// and holds at "synced", then ends well (result {"copied": true}); a
// cancel ends it at either point. Counts how often it ran.
class Held_Step {
public:
  bool run(Far_Step& step)
  {
    {
      std::lock_guard<std::mutex> g(_lock);
      ++_runs;
      _open.clear();   // each run holds at its points anew
      _where = "entered";
      _changed.notify_all();
    }
    step.progress(30, "copying");
    if (!hold(step, "copied"))
      return false;
    step.progress(60, "syncing");
    if (!hold(step, "synced"))
      return false;
    step.result = {{"copied", true}};
    return true;
  }
  // Lets the step go on from `point`.
  void open(const std::string& point)
  {
    std::lock_guard<std::mutex> g(_lock);
    _open.push_back(point);
    _changed.notify_all();
  }
  // Until the step waits at `point`.
  bool reached(const std::string& point)
  {
    std::unique_lock<std::mutex> g(_lock);
    return _changed.wait_for(g, std::chrono::seconds(20), [&] { return _where == point; });
  }
  int runs()
  {
    std::lock_guard<std::mutex> g(_lock);
    return _runs;
  }

private:
  bool hold(Far_Step& step, const std::string& point)
  {
    std::unique_lock<std::mutex> g(_lock);
    _where = point;
    _changed.notify_all();
    // cancel_requested() raises nothing to wait on: asked every few ms.
    while (std::find(_open.begin(), _open.end(), point) == _open.end())
      {
        if (step.cancel_requested())
          {
            step.why = "stopped at " + point + " for a cancel";
            _where = "stopped";
            _changed.notify_all();
            return false;
          }
        _changed.wait_for(g, std::chrono::milliseconds(2));
      }
    return true;
  }

  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::string> _open;
  std::string _where;
  int _runs = 0;
};

// Peer calls from this host that reach this host's own methods as if
// host-2 had called them: Standby_Far's protocol against the real
// methods. lose(method, n): the next n calls of it run and their answers
// are lost (in doubt); drop(method, n): they never arrive (in doubt as
// well); unreachable(): nothing is sent.
class Loopback_Calls : public Peer_Calls {
public:
  Peer_Call_Result call(const std::string& host_id, const std::string& method, const nlohmann::json& params,
                        std::chrono::milliseconds) override
  {
    Peer_Call_Result r;
    std::function<Peer_Method_Answer(const std::string&, const nlohmann::json&)> handler;
    if (method == "peer.op_start")
      handler = &Standby_Peer_Ops::op_start;
    else if (method == "peer.op_wait")
      handler = &Standby_Peer_Ops::op_wait;
    else if (method == "peer.op_cancel")
      handler = &Standby_Peer_Ops::op_cancel;
    else if (method == "peer.standby_query")
      handler = &Standby_Peer_Ops::standby_query;
    bool lost = false;
    {
      std::lock_guard<std::mutex> g(_lock);
      _methods.push_back(method);
      if (_unreachable || !handler)
        {
          r.outcome = Peer_Call_Result::PEER_UNREACHABLE;
          r.reason = method + " to " + host_id + " not sent: connection refused";
          return r;
        }
      if (_drop[method] > 0)
        {
          --_drop[method];
          r.outcome = Peer_Call_Result::PEER_IN_DOUBT;
          r.reason = method + " to " + host_id + " not known to have run: no answer in time";
          return r;
        }
      if (_lose[method] > 0)
        {
          --_lose[method];
          lost = true;
        }
    }
    const Peer_Method_Answer a = handler(PEER, params);
    if (lost)
      {
        r.outcome = Peer_Call_Result::PEER_IN_DOUBT;
        r.reason = method + " to " + host_id + " not known to have run: the answer was lost";
      }
    else if (a.ok)
      {
        r.outcome = Peer_Call_Result::PEER_ANSWERED;
        r.result = a.result;
      }
    else
      {
        r.outcome = Peer_Call_Result::PEER_ERROR;
        r.code = a.code;
        r.reason = method + " answered by " + host_id + " with error " + std::to_string(a.code) + " Refused: " +
                   a.reason;
      }
    return r;
  }
  std::vector<std::string> peers() const override { return {PEER}; }

  void lose(const std::string& method, int n)
  {
    std::lock_guard<std::mutex> g(_lock);
    _lose[method] = n;
  }
  // The next n calls of method are sent and never arrive: in doubt too.
  void drop(const std::string& method, int n)
  {
    std::lock_guard<std::mutex> g(_lock);
    _drop[method] = n;
  }
  void unreachable(bool on)
  {
    std::lock_guard<std::mutex> g(_lock);
    _unreachable = on;
  }
  int count(const std::string& method)
  {
    std::lock_guard<std::mutex> g(_lock);
    return static_cast<int>(std::count(_methods.begin(), _methods.end(), method));
  }

private:
  std::mutex _lock;
  std::map<std::string, int> _lose;
  std::map<std::string, int> _drop;
  bool _unreachable = false;
  std::vector<std::string> _methods;
};

class Standby_Peer_Ops_Test : public Manager_Fixture {
protected:
  void SetUp() override
  {
    Manager_Fixture::SetUp();
    if (HasFatalFailure())
      return;
    // As a fresh process: nothing read of the root before this test's.
    Standby_Epochs::instance()->forget();
    Standby_Far_Ops::instance()->forget();
    Standby_Far_Ops::instance()->resume();
    Standby_Peer_Reach::instance()->forget();
    _script.far([this](Far_Step& step, const std::function<void(Role, Role)>& set_roles) {
      if (step.step() == "promote")
        {
          // A role change of the far side: it raises this host's epoch.
          set_roles(Role_Standby, Role_Primary);
          return true;
        }
      return _held.run(step);
    }, [](const std::string& query, const nlohmann::json& args, nlohmann::json& answer, std::string& why) {
      if (query != "position")
        {
          why = "no query " + query;
          return false;
        }
      answer = {{"lsn", "0/3000060"}, {"asked", args}};
      return true;
    });
    Peer_Calls::instance(&_calls);
    start();
  }
  void TearDown() override
  {
    _held.open("copied");
    _held.open("synced");
    Standby_Far_Ops::instance()->withdraw();
    Peer_Calls::instance(nullptr);
    Manager_Fixture::TearDown();
    Standby_Far_Ops::instance()->forget();
    Standby_Epochs::instance()->forget();
  }

  // The pair of ID: source on this host, target on host-2; created.
  Standby* pair(const std::string& id, bool source_here = true)
  {
    nlohmann::json d = doc(id);
    if (!source_here)
      std::swap(d["source"]["host_id"], d["target"]["host_id"]);
    EXPECT_TRUE(Standby_Manager::instance()->submit_standby(read_standby_def(d)));
    until_event("standby");
    _digest = read_standby_def(d)->digest();
    return find(id);
  }
  nlohmann::json params(const std::string& id, nlohmann::json more = nlohmann::json::object(), uint64_t epoch = 0)
  {
    more["id"] = id;
    more["digest"] = _digest;
    more["epoch"] = epoch;
    return more;
  }
  Peer_Method_Answer start_op(const std::string& id, const std::string& op, const std::string& step = "clone")
  {
    return Standby_Peer_Ops::op_start(PEER, params(id, {{"op", op}, {"step", step}, {"args", {{"from", "a"}}}}));
  }
  Peer_Method_Answer wait_op(const std::string& id, const std::string& op, unsigned wait_ms = 0,
                             nlohmann::json seen = nlohmann::json::object())
  {
    seen["op"] = op;
    seen["wait_ms"] = wait_ms;
    return Standby_Peer_Ops::op_wait(PEER, params(id, seen));
  }
  static std::string ops_file(const std::string& id)
  {
    return Path_Conf(Standby_Far_Ops::DIR, false, id.c_str(), 0750).str();
  }
  static nlohmann::json read_json(const std::string& path)
  {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text, nullptr, false);
  }

  Held_Step _held;
  Loopback_Calls _calls;
  std::string _digest;
};

// The same op id twice runs once and is answered with its state; another
// op id meanwhile is refused busy; the record is on disk, running, before
// the step does anything, and says how it ended afterwards.
TEST_F(Standby_Peer_Ops_Test, AnOperationRunsOnceUnderItsIdAndAloneOnItsStandby)
{
  pair("p");
  Peer_Method_Answer a = start_op("p", "op-1");
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ("running", a.result["state"]);
  EXPECT_EQ("op-1", a.result["op"]);
  EXPECT_EQ("clone", a.result["step"]);
  EXPECT_EQ(0u, a.result["epoch"]);
  ASSERT_TRUE(_held.reached("copied"));
  const nlohmann::json recorded = read_json(ops_file("p"));
  ASSERT_TRUE(recorded.is_object()) << ops_file("p");
  EXPECT_EQ("running", recorded["ops"][0]["state"]);
  EXPECT_EQ(PEER, recorded["ops"][0]["caller"]);

  a = start_op("p", "op-1");
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ("running", a.result["state"]);
  EXPECT_EQ(30, a.result["percent"]);
  EXPECT_EQ("copying", a.result["text"]);

  const Peer_Method_Answer busy = start_op("p", "op-2");
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(+Peer_Method_Answer::REFUSED, busy.code);
  EXPECT_EQ("busy: operation op-1 (clone) running", busy.reason);
  const Peer_Method_Answer other_step = start_op("p", "op-1", "promote");
  EXPECT_EQ("operation op-1 is a clone, not a promote", other_step.reason);

  _held.open("copied");
  _held.open("synced");
  a = wait_op("p", "op-1", 20000);
  ASSERT_TRUE(a.ok) << a.reason;
  if (a.result["state"] == "running")
    a = wait_op("p", "op-1", 20000, {{"percent", a.result["percent"]}, {"text", a.result["text"]}});
  EXPECT_EQ("succeeded", a.result["state"]) << a.result.dump();
  EXPECT_EQ(100, a.result["percent"]);
  EXPECT_EQ((nlohmann::json{{"copied", true}}), a.result["result"]);

  a = start_op("p", "op-1");
  EXPECT_EQ("succeeded", a.result["state"]);
  EXPECT_EQ(1, _held.runs());
  EXPECT_EQ("succeeded", read_json(ops_file("p"))["ops"][0]["state"]);
  // op-2 was never recorded.
  const Peer_Method_Answer unknown = wait_op("p", "op-2");
  EXPECT_EQ(Standby_Peer_Ops::UNKNOWN_OP, unknown.code);
  EXPECT_EQ("operation op-2 is not known on host host-1", unknown.reason);
}

// A long-poll returns when the progress moves from what the caller saw,
// and when the step ends; a cancel stops the step at its next point.
TEST_F(Standby_Peer_Ops_Test, LongPollFollowsProgressAndTheEndAndACancelStopsTheStep)
{
  pair("p");
  ASSERT_TRUE(start_op("p", "op-1").ok);
  ASSERT_TRUE(_held.reached("copied"));
  std::future<Peer_Method_Answer> poll =
    std::async(std::launch::async, [&] { return wait_op("p", "op-1", 20000, {{"percent", 30}, {"text", "copying"}}); });
  _held.open("copied");
  Peer_Method_Answer a = poll.get();
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ("running", a.result["state"]);
  EXPECT_EQ(60, a.result["percent"]);
  EXPECT_EQ("syncing", a.result["text"]);
  poll = std::async(std::launch::async, [&] { return wait_op("p", "op-1", 20000, {{"percent", 60}, {"text", "syncing"}}); });
  _held.open("synced");
  a = poll.get();
  EXPECT_EQ("succeeded", a.result["state"]) << a.result.dump();

  // The next one is cancelled while it holds.
  ASSERT_TRUE(start_op("p", "op-2").ok);
  ASSERT_TRUE(_held.reached("copied"));
  poll = std::async(std::launch::async, [&] { return wait_op("p", "op-2", 20000, {{"percent", 30}, {"text", "copying"}}); });
  a = Standby_Peer_Ops::op_cancel(PEER, params("p", {{"op", "op-2"}}));
  ASSERT_TRUE(a.ok) << a.reason;
  a = poll.get();
  EXPECT_EQ("canceled", a.result["state"]) << a.result.dump();
  EXPECT_EQ("stopped at copied for a cancel", a.result["reason"]);
  EXPECT_EQ(30, a.result["percent"]);
  // The standby is free again.
  EXPECT_TRUE(start_op("p", "op-3", "promote").ok);
}

// A standby busy with an action of its own refuses a step, and records
// nothing of it; so does one that is stopping.
TEST_F(Standby_Peer_Ops_Test, AStandbyBusyOrStoppingRefusesAStepAndRecordsNothing)
{
  Standby* s = pair("p");
  _script.block(Standby_Script::HOOK_SYNC, true);
  ASSERT_TRUE(Standby_Manager::instance()->sync_standby("p"));
  ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 1));
  Peer_Method_Answer a = start_op("p", "op-1");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ("busy: sync running (0 %) on host host-1", a.reason);
  EXPECT_EQ(Standby_Peer_Ops::UNKNOWN_OP, wait_op("p", "op-1").code);
  _script.release(Standby_Script::HOOK_SYNC);
  Standby_Outcome out;
  Standby::Action_Type type = Standby::TYPE_NONE;
  unsigned long long seq = 0;
  if (s->pending_action(type, seq))
    {
      ASSERT_TRUE(s->await_outcome(seq, out));
    }

  // Free now: the same op id starts.
  a = start_op("p", "op-1");
  ASSERT_TRUE(a.ok) << a.reason;
  ASSERT_TRUE(_held.reached("copied"));
  // A removal stops the step it meets, and the standby starts no other.
  s->stop_actions();
  a = wait_op("p", "op-1", 20000, {{"percent", 30}, {"text", "copying"}});
  EXPECT_EQ("canceled", a.result["state"]) << a.result.dump();
  a = start_op("p", "op-2");
  EXPECT_EQ("standby p takes no step for another host: it is being removed or the service is stopping", a.reason);
  s->resume_actions();
}

// An operation the file shows running when this process first reads it
// (the daemon stopped during it) is failed "agent restarted"; the
// module's withdrawal stops a running step and records how it ended.
TEST_F(Standby_Peer_Ops_Test, ARestartFailsTheOperationThatRanAndAWithdrawalStopsOne)
{
  pair("p");
  ASSERT_TRUE(start_op("p", "op-1").ok);
  ASSERT_TRUE(_held.reached("copied"));
  const std::string file = ops_file("p");
  const std::string left = file + ".left";
  std::filesystem::copy_file(file, left);

  Standby_Far_Ops::instance()->withdraw();
  EXPECT_EQ("canceled", read_json(file)["ops"][0]["state"]);
  EXPECT_EQ("host host-1 is stopping its peer service", start_op("p", "op-2").reason);

  // As after a kill during op-1.
  Standby_Far_Ops::instance()->forget();
  std::filesystem::rename(left, file);
  EXPECT_EQ("running", read_json(file)["ops"][0]["state"]);
  Standby_Far_Ops::instance()->resume();
  Standby_Far_Ops::instance()->recover();
  EXPECT_EQ("failed", read_json(file)["ops"][0]["state"]);
  const Peer_Method_Answer a = wait_op("p", "op-1");
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ("failed", a.result["state"]);
  EXPECT_EQ("agent restarted", a.result["reason"]);
  EXPECT_TRUE(a.result.contains("ended_at"));
  EXPECT_EQ(1, _held.runs());
  EXPECT_TRUE(_log.contains(LM_WARNING, "operation op-1 (clone) of host host-2 was running when the daemon stopped"));
}

// Who may start an operation, and what a newer epoch does: adopted while
// no side here is Primary, news (the critical alert) while one is.
TEST_F(Standby_Peer_Ops_Test, StartIsRefusedToOtherHostsDefinitionsAndStaleEpochsAndNewerOnesAreNews)
{
  pair("p");
  uint64_t epoch = 0;
  std::string why;
  ASSERT_TRUE(Standby_Epochs::instance()->raise("p", epoch, why)) << why;
  ASSERT_EQ(1u, epoch);
  const nlohmann::json op = {{"op", "op-1"}, {"step", "clone"}};
  struct Case {
    const char* what;
    std::string caller;
    nlohmann::json params;
    int code;
    std::string reason;
  } cases[] = {
    {"a host of no side", "host-x", params("p", op, 1), Peer_Method_Answer::REFUSED,
     "host host-x is neither the source's host (host-1) nor the target's (host-2) of standby p"},
    {"another definition", PEER, [&] { nlohmann::json p = params("p", op, 1); p["digest"] = "00"; return p; }(),
     Peer_Method_Answer::REFUSED, "the definition of standby p differs: digest 00, this host has " + _digest},
    {"a stale epoch", PEER, params("p", op, 0), Peer_Method_Answer::REFUSED, "stale epoch 0, this host has 1"},
    {"no op", PEER, params("p", {{"step", "clone"}}, 1), Peer_Method_Answer::INVALID_PARAMS, "\"op\""},
    {"an op id with a slash", PEER, params("p", {{"op", "../x"}, {"step", "clone"}}, 1),
     Peer_Method_Answer::INVALID_PARAMS, "\"op\""},
    {"no step", PEER, params("p", {{"op", "op-1"}}, 1), Peer_Method_Answer::INVALID_PARAMS, "\"step\""},
  };
  for (const Case& c : cases)
    {
      const Peer_Method_Answer a = Standby_Peer_Ops::op_start(c.caller, c.params);
      EXPECT_FALSE(a.ok) << c.what;
      EXPECT_EQ(c.code, a.code) << c.what;
      EXPECT_NE(std::string::npos, a.reason.find(c.reason)) << c.what << ": " << a.reason;
    }
  EXPECT_EQ(0, _held.runs());
  EXPECT_FALSE(std::filesystem::exists(ops_file("p")));

  // The source here is Primary: a newer epoch over there is news, not
  // adopted. (News once per epoch in a process: another one each repeat.)
  static uint64_t newer = 6;
  ++newer;
  Peer_Method_Answer a = Standby_Peer_Ops::op_start(PEER, params("p", op, newer));
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ(1u, a.result["epoch"]);
  EXPECT_TRUE(_log.contains(LM_CRITICAL, "host host-2 knows epoch " + std::to_string(newer) + ", this host has 1"));

  // A pair whose primary is over there: this host takes the newer epoch.
  pair("q", false);
  a = Standby_Peer_Ops::standby_query(PEER, params("q", {{"query", "position"}, {"args", {{"n", 1}}}}, 5));
  ASSERT_TRUE(a.ok) << a.reason;
  EXPECT_EQ(5u, a.result["epoch"]);
  EXPECT_EQ((nlohmann::json{{"lsn", "0/3000060"}, {"asked", {{"n", 1}}}}), a.result["answer"]);
  Standby_Epochs::instance()->forget();
  ASSERT_TRUE(Standby_Epochs::instance()->get("q", epoch, why));
  EXPECT_EQ(5u, epoch);
  a = Standby_Peer_Ops::standby_query(PEER, params("q", {{"query", "nope"}}, 5));
  EXPECT_EQ("no query nope", a.reason);
}

// What a caller collects of a run's progress, and waits for.
class Progress_Seen {
public:
  void operator()(int percent, const std::string& text)
  {
    std::lock_guard<std::mutex> g(_lock);
    _seen.emplace_back(percent, text);
    _changed.notify_all();
  }
  bool saw(int percent)
  {
    std::unique_lock<std::mutex> g(_lock);
    return _changed.wait_for(g, std::chrono::seconds(20), [&] {
      for (const auto& p : _seen)
        if (p.first == percent)
          return true;
      return false;
    });
  }
  std::pair<int, std::string> last()
  {
    std::lock_guard<std::mutex> g(_lock);
    return _seen.empty() ? std::make_pair(-1, std::string()) : _seen.back();
  }

private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::pair<int, std::string>> _seen;
};

// The caller's side over peer calls that reach these methods: a run
// follows the step's progress to its result; a start whose answer was
// lost is sent again under its id and the step runs once; a cancel stops it.
TEST_F(Standby_Peer_Ops_Test, FarRunFollowsTheStepRetriesALostStartAndCancels)
{
  Standby* s = pair("p");
  _clock.auto_advance(true);   // the pause after a lost answer
  Standby_Far far(*s, PEER);
  Progress_Seen progress;
  auto on_progress = [&](int p, const std::string& t) { progress(p, t); };
  _calls.lose("peer.op_start", 1);
  std::future<Standby_Far::Result> run = std::async(std::launch::async, [&] {
    return far.run("op-1", "clone", {{"from", "a"}}, std::chrono::seconds(600), on_progress, nullptr);
  });
  ASSERT_TRUE(_held.reached("copied"));
  ASSERT_TRUE(progress.saw(30));
  _held.open("copied");
  ASSERT_TRUE(progress.saw(60));
  _held.open("synced");
  Standby_Far::Result r = run.get();
  EXPECT_EQ(Standby_Far::FAR_DONE, r.outcome) << r.reason;
  EXPECT_EQ((nlohmann::json{{"copied", true}}), r.result);
  EXPECT_EQ("op-1", r.op_id);
  EXPECT_EQ(100, progress.last().first);
  EXPECT_EQ(1, _held.runs());
  EXPECT_EQ(2, _calls.count("peer.op_start"));

  // Cancelled as soon as it is known to run.
  r = far.run("op-2", "clone", nullptr, std::chrono::seconds(600), nullptr, [] { return true; });
  EXPECT_EQ(Standby_Far::FAR_CANCELED, r.outcome) << r.reason;
  EXPECT_EQ("stopped at copied for a cancel", r.reason);
  EXPECT_EQ(1, _calls.count("peer.op_cancel"));
  // A refusal there is a refusal here: nothing ran.
  r = far.run("op-2", "promote", nullptr, std::chrono::seconds(600), nullptr, nullptr);
  EXPECT_EQ(Standby_Far::FAR_REFUSED, r.outcome);
  EXPECT_NE(std::string::npos, r.reason.find("operation op-2 is a clone, not a promote")) << r.reason;
}

// Answers that never come leave a run in doubt, never guessed; find()
// asks what became of it. A peer that cannot be reached is said so, and
// the status shows the peer's reachability and since when.
TEST_F(Standby_Peer_Ops_Test, LostAnswersLeaveARunInDoubtFindTellsTheEndAndTheStatusShowsThePeer)
{
  Standby* s = pair("p");
  _clock.auto_advance(true);
  Standby_Far far(*s, PEER);
  _calls.drop("peer.op_wait", 100);
  Standby_Far::Result r = far.run("op-1", "clone", nullptr, std::chrono::seconds(600), nullptr, nullptr);
  EXPECT_EQ(Standby_Far::FAR_IN_DOUBT, r.outcome);
  EXPECT_NE(std::string::npos, r.reason.find("operation op-1 (clone) on host host-2: no answer 4 times in a row"))
    << r.reason;
  _calls.drop("peer.op_wait", 0);
  ASSERT_TRUE(_held.reached("copied"));
  r = far.find("op-1", Standby_Far::CALL_DEADLINE);
  EXPECT_EQ(Standby_Far::FAR_IN_DOUBT, r.outcome);
  EXPECT_EQ("operation op-1 (clone) is still running on host host-2 (30 %)", r.reason);
  _held.open("copied");
  _held.open("synced");
  wait_op("p", "op-1", 20000, {{"percent", 30}, {"text", "copying"}});
  wait_op("p", "op-1", 20000, {{"percent", 60}, {"text", "syncing"}});
  r = far.find("op-1", Standby_Far::CALL_DEADLINE);
  EXPECT_EQ(Standby_Far::FAR_DONE, r.outcome) << r.reason;
  EXPECT_EQ((nlohmann::json{{"copied", true}}), r.result);
  EXPECT_EQ(Standby_Far::FAR_REFUSED, far.find("op-9", Standby_Far::CALL_DEADLINE).outcome);

  _clock.auto_advance(false);
  const std::string at = utc_time_text(_clock.now());
  _calls.unreachable(true);
  r = far.run("op-2", "clone", nullptr, std::chrono::seconds(600), nullptr, nullptr);
  EXPECT_EQ(Standby_Far::FAR_UNREACHABLE, r.outcome);
  EXPECT_EQ("peer.op_start to host-2 not sent: connection refused", r.reason);
  EXPECT_EQ(Standby_Peer_Ops::UNKNOWN_OP, wait_op("p", "op-2").code);
  nlohmann::json status = standby_status_object(*s);
  // This host's epoch, which each run raised for its action (here the far
  // side is this same standby: its step ends the "action").
  uint64_t epoch = 0;
  std::string why;
  ASSERT_TRUE(Standby_Epochs::instance()->get("p", epoch, why)) << why;
  EXPECT_LE(1u, epoch);
  EXPECT_EQ((nlohmann::json{{"host_id", PEER}, {"reachable", false}, {"since", at}, {"epoch", epoch}}),
            status["peer"]);

  _calls.unreachable(false);
  _clock.advance(5);
  r = far.query("position", {{"n", 2}}, Standby_Far::CALL_DEADLINE);
  EXPECT_EQ(Standby_Far::FAR_DONE, r.outcome) << r.reason;
  EXPECT_EQ("0/3000060", r.result["lsn"]);
  status = standby_status_object(*s);
  EXPECT_EQ((nlohmann::json{{"host_id", PEER}, {"reachable", true}, {"since", utc_time_text(_clock.now())},
                            {"epoch", epoch}}),
            status["peer"]);
  // The status text, read without info()'s tree, says the same.
  std::string text;
  standby_status_text(*s, text);
  EXPECT_EQ(status, nlohmann::json::parse(text));
}

// A step runs at its caller's epoch: the caller raised it for its action,
// this host takes it, and the roles the step changes raise nothing more,
// so that both hosts end the action at one number. The caller's later
// questions about that operation are answered even at an older epoch,
// while a new operation at one is refused.
TEST_F(Standby_Peer_Ops_Test, AStepRunsAtItsCallersEpochAndAStaleOneStartsNothingNew)
{
  // The caller's side is the source, this host's the target it promotes.
  pair("p", false);
  Peer_Method_Answer a =
    Standby_Peer_Ops::op_start(PEER, params("p", {{"op", "op-1"}, {"step", "promote"}}, 2));
  ASSERT_TRUE(a.ok) << a.reason;
  if (a.result["state"] == "running")
    a = wait_op("p", "op-1", 20000, {{"percent", a.result["percent"]}, {"text", a.result["text"]}});
  EXPECT_EQ("succeeded", a.result["state"]) << a.result.dump();
  EXPECT_EQ(2u, a.result["epoch"]);
  a = start_op("p", "op-1", "promote");
  EXPECT_EQ("succeeded", a.result["state"]) << a.reason;
  a = Standby_Peer_Ops::op_cancel(PEER, params("p", {{"op", "op-1"}}));
  EXPECT_EQ("succeeded", a.result["state"]) << a.reason;
  a = start_op("p", "op-2", "promote");
  EXPECT_EQ("stale epoch 0, this host has 2", a.reason);
  EXPECT_TRUE(Standby_Peer_Ops::op_start(PEER, params("p", {{"op", "op-2"}, {"step", "promote"}}, 2)).ok);
}

}  // namespace
