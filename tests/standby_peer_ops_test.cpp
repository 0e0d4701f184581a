// The operations this host runs for the other host of a pair, through the
// served methods called directly as the target's host (host-2) of a real
// manager on host-1. The step of the scripted plug-in holds at named points
// the test opens.

#include "tests/support/peer_ops_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <string>

namespace {

using namespace peer_ops_fixture;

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
  // Nor is a step the plug-in refuses: nothing ran.
  const Peer_Method_Answer bogus = start_op("p", "op-3", "bogus");
  EXPECT_FALSE(bogus.ok);
  EXPECT_EQ("no step bogus here", bogus.reason);
  EXPECT_EQ(Standby_Peer_Ops::UNKNOWN_OP, wait_op("p", "op-3").code);
  EXPECT_EQ(1u, read_json(ops_file("p"))["ops"].size());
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
  // While it runs the standby is busy here too: a call that may not wait
  // is refused with what runs, and the plug-in's watches see busy().
  EXPECT_TRUE(s->busy());
  set_call_waits(false);
  clear_refusal_reason();
  EXPECT_FALSE(s->sync());
  set_call_waits(true);
  EXPECT_EQ("busy: step clone of host host-2 running (30 %)", take_refusal_reason());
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

  // A damaged operations file is never taken for none: an op id in it
  // could run twice.
  std::filesystem::create_directories(std::filesystem::path(ops_file("q")).parent_path());
  write_file(ops_file("q"), "{\"ops\": [{\"op\": \"op-1\"");
  // As a restart: p's op-1 (held) is stopped first.
  Standby_Far_Ops::instance()->withdraw();
  Standby_Far_Ops::instance()->forget();
  Standby_Far_Ops::instance()->resume();
  a = Standby_Peer_Ops::op_start(PEER, params("q", {{"op", "op-1"}, {"step", "clone"}}, 5));
  EXPECT_EQ("the operations file " + ops_file("q") + " does not hold {\"ops\": [...]}", a.reason);
  EXPECT_EQ(1, _held.runs());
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

// A removal meets a step running for the other host: the step is asked to
// stop, the removal goes on once it ended, and the operations file goes
// with the record (the epoch stays).
TEST_F(Standby_Peer_Ops_Test, ARemovalStopsTheRunningStepAndDeletesTheOperations)
{
  pair("p");
  ASSERT_TRUE(start_op("p", "op-1").ok);
  ASSERT_TRUE(_held.reached("copied"));
  ASSERT_TRUE(std::filesystem::exists(ops_file("p")));
  std::string why;
  ASSERT_TRUE(Standby_Manager::instance()->remove_standby("p", false, why)) << why;
  EXPECT_EQ(nullptr, find("p"));
  EXPECT_FALSE(std::filesystem::exists(ops_file("p")));
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby p: operation op-1 (clone) of host host-2 canceled: stopped at copied"));
}

}  // namespace
