// The caller's side of the operations: Standby_Far over peer calls that
// reach this host's own served methods as host-2's would (losing answers,
// or reaching nobody), against the scripted plug-in's held step.

#include "standby/standby_epoch.h"
#include "tests/support/peer_ops_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace peer_ops_fixture;

typedef Standby_Peer_Ops_Test Standby_Far_Test;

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
TEST_F(Standby_Far_Test, FarRunFollowsTheStepRetriesALostStartAndCancels)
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
TEST_F(Standby_Far_Test, LostAnswersLeaveARunInDoubtFindTellsTheEndAndTheStatusShowsThePeer)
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

// Between actions the watch asks each pair's other host in turn: its
// reachability in the status follows the answers (a host that does not
// answer is asked once a round), and a newer epoch in an answer while the
// primary is here is news (the critical alert), so that a host cut off
// during an activation hears of it once the link is back.
TEST_F(Standby_Far_Test, TheWatchKeepsThePeerFreshAndBringsNewsOfANewerEpoch)
{
  Standby* p = pair("p");
  pair("q");
  EXPECT_EQ(2u, Standby_Peer_Watch::instance()->round());
  EXPECT_EQ(true, standby_status_object(*p)["peer"]["reachable"]);
  _calls.unreachable(true);
  EXPECT_EQ(1u, Standby_Peer_Watch::instance()->round());
  EXPECT_EQ(false, standby_status_object(*p)["peer"]["reachable"]);
  _calls.unreachable(false);
  EXPECT_EQ(2u, Standby_Peer_Watch::instance()->round());
  EXPECT_EQ(true, standby_status_object(*p)["peer"]["reachable"]);
  EXPECT_FALSE(_log.contains(LM_CRITICAL, "knows epoch"));
  // (News once per epoch in a process: another one each repeat.)
  static uint64_t newer = 40;
  ++newer;
  _calls.their_epoch(newer);
  Standby_Peer_Watch::instance()->round();
  EXPECT_TRUE(_log.contains(LM_CRITICAL, "host host-2 knows epoch " + std::to_string(newer)));
  _calls.their_epoch(0);
}

}  // namespace
