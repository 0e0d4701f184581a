#ifndef TESTS_SUPPORT_PEER_OPS_FIXTURE_H
#define TESTS_SUPPORT_PEER_OPS_FIXTURE_H

// The operations tests' fixture: a real manager on host-1 with the
// scripted plug-in, whose far step holds at named points the test opens
// (Held_Step), the served methods called as the target's host (host-2),
// and Peer_Calls that reach those same methods from this host
// (Loopback_Calls), losing answers or reaching nobody when told.

#include "contracts/peer_calls.h"
#include "standby/standby_epoch.h"
#include "standby/standby_far.h"
#include "standby/standby_far_ops.h"
#include "standby/standby_peer.h"
#include "standby/standby_peer_ops.h"
#include "standby/standby_peer_reach.h"
#include "standby/standby_peer_watch.h"
#include "standby/standby_reason.h"
#include "standby/standby_status.h"
#include "tests/support/manager_fixture.h"
#include "tests/support/minimal_standby.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace peer_ops_fixture {

// This process is host-1 (Manager_Fixture::HOST); the caller is the
// target's host.
const char* const PEER = "host-2";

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
    else if (method == "peer.standby_state")
      handler = &Standby_Peer::standby_state;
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
        std::lock_guard<std::mutex> g(_lock);
        if (_their_epoch > 0 && method == "peer.standby_state")
          r.result["epoch"] = _their_epoch;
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
  // The far host's answers to "peer.standby_state" say it knows epoch n
  // (0: what this host's methods answer).
  void their_epoch(uint64_t n)
  {
    std::lock_guard<std::mutex> g(_lock);
    _their_epoch = n;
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
  uint64_t _their_epoch = 0;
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
      if (step.step() != "clone" && step.step() != "promote")
        {
          step.refuse("no step " + step.step() + " here");
          return false;
        }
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
    // Rounds of the peer watch only where a test runs one.
    Standby_Peer_Watch::instance()->period(std::chrono::seconds(0));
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


}  // namespace peer_ops_fixture

#endif
