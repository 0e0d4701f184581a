// Calls on a busy standby of standby-host: a call waits behind the running
// action, but standbyctl says so at once and the status shows the queue;
// if_idle refuses instead of waiting; the calls waiting on one standby are
// bounded; a cancel never waits for a worker behind them; and a call of
// the kind already running is answered by that action instead of running
// again. The plug-in's hold file keeps the running action until released.

#include "tests/support/host_client.h"
#include "tests/support/host_ctl_fixture.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

bool has(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}

// One JSON-RPC call on a connection of its own; null when no reply came.
nlohmann::json rpc(const Host_Process& host, const std::string& method, const nlohmann::json& params)
{
  httplib::Client c = host_client(host);
  const std::string body =
    nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  httplib::Result res = c.Post("/jsonrpc", body, "application/json");
  if (!res || res->status != 200)
    return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// The standby.status object of id.
nlohmann::json overview(const Host_Process& host, const std::string& id)
{
  nlohmann::json r = rpc(host, "standby.status", {{"ids", {id}}});
  return r.is_object() && r["result"].is_array() && !r["result"].empty() ? r["result"][0] : nlohmann::json();
}

long long queued(const Host_Process& host, const std::string& id)
{
  nlohmann::json st = overview(host, id);
  return st.is_object() ? st.value("queued", -1LL) : -1;
}

class Host_Call_Queue_Test : public Host_Ctl_Test {
protected:
  void TearDown() override
  {
    ::unlink(_host.hold_file().c_str());
    for (std::thread& t : _callers)
      t.join();
  }
  // n calls of method on id, each on its own connection, left waiting.
  void call_in_background(int n, const std::string& method, const std::string& id, std::vector<nlohmann::json>* replies)
  {
    for (int i = 0; i < n; ++i)
      _callers.emplace_back([this, method, id, replies, i] {
        nlohmann::json r = rpc(_host, method, id);
        if (replies != nullptr)
          (*replies)[static_cast<size_t>(i)] = r;
      });
  }
  std::vector<std::thread> _callers;
};

// standbyctl says at once that its call waits behind the running action,
// the status tables show the queue, and --if-idle refuses at once.
TEST_F(Host_Call_Queue_Test, ACallBehindARunningActionSaysSoAndIsShownQueued)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  ASSERT_EQ(0, _host.ctl({"sync", ID_A}).status);
  // Its action thread has marked the job started: the status shows progress.
  ASSERT_TRUE(eventually([&] { return overview(_host, ID_A).contains("progress"); }));

  const std::string out = _host.path("switch.out");
  const std::string err = _host.path("switch.err");
  pid_t waiting = _host.start_ctl({"switch", ID_A}, out, err);
  ASSERT_GT(waiting, 0);
  const std::string label = std::string("switch ") + ID_A;
  EXPECT_TRUE(eventually([&] { return has(read_file(out), label + ": waiting behind the running sync (0 %)\n"); }))
    << read_file(out) << read_file(err);
  ASSERT_TRUE(eventually([&] { return queued(_host, ID_A) == 1; }));

  Program_Result table = _host.ctl({"status", ID_A});
  EXPECT_TRUE(has(table.out, "1 calls waiting for the running action")) << table.out;
  EXPECT_TRUE(has(table.out, "running")) << table.out;
  Program_Result list = _host.ctl({"list"});
  EXPECT_TRUE(has(list.out, "syncing 0% (1 queued)")) << list.out;

  Program_Result idle_only = _host.ctl({"sync", ID_A, "--if-idle"});
  EXPECT_EQ(1, idle_only.status);
  EXPECT_TRUE(has(idle_only.err, std::string("sync ") + ID_A + " refused: busy: sync running (0 %)")) << idle_only.err;
  nlohmann::json reply = rpc(_host, "standby.enable", {{"id", ID_A}, {"options", {{"if_idle", true}}}});
  EXPECT_EQ(false, reply["result"]) << reply.dump();
  EXPECT_EQ("busy: sync running (0 %)", reply.value("reason", std::string())) << reply.dump();

  ::unlink(_host.hold_file().c_str());
  EXPECT_EQ(0, wait_program(waiting)) << read_file(err);
  EXPECT_TRUE(has(read_file(out), label + ": accepted\n")) << read_file(out);
}

// Beyond the bound a call is refused at once; with every control worker
// held by calls waiting on busy standbys, a cancel is still answered.
TEST_F(Host_Call_Queue_Test, CallsOnOneStandbyAreBoundedAndCancelNeverWaitsBehindThem)
{
  const int BUSY = 4;
  const int BOUND = 16;   // calls one standby keeps waiting
  std::vector<std::string> ids;
  for (int k = 0; k < BUSY; ++k)
    {
      ids.push_back("queue-" + std::to_string(k));
      submit(ids.back());
    }
  submit(ID_B);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  for (const std::string& id : ids)
    ASSERT_EQ(0, _host.ctl({"sync", id}).status);

  call_in_background(BOUND, "standby.enable", ids[0], nullptr);
  ASSERT_TRUE(eventually([&] { return queued(_host, ids[0]) == BOUND; }));
  nlohmann::json refused = rpc(_host, "standby.enable", ids[0]);
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(false, refused["result"]) << refused.dump();
  EXPECT_TRUE(has(refused.value("reason", std::string()), "busy, 16 calls queued")) << refused.dump();
  Program_Result ctl = _host.ctl({"enable", ids[0]});
  EXPECT_EQ(1, ctl.status);
  EXPECT_TRUE(has(ctl.err, "refused: busy, 16 calls queued: sync running")) << ctl.err;

  // The others fill the rest of the 64 control workers.
  for (int k = 1; k < BUSY; ++k)
    call_in_background(BOUND, "standby.enable", ids[static_cast<size_t>(k)], nullptr);
  for (int k = 1; k < BUSY; ++k)
    ASSERT_TRUE(eventually([&] { return queued(_host, ids[static_cast<size_t>(k)]) == BOUND; }));
  nlohmann::json cancelled = rpc(_host, "standby.cancel", ID_B);
  ASSERT_TRUE(cancelled.is_object()) << "no answer to the cancel";
  EXPECT_EQ(true, cancelled["result"]) << cancelled.dump();
  EXPECT_EQ("nothing was running", cancelled.value("reason", std::string())) << cancelled.dump();

  ::unlink(_host.hold_file().c_str());
  for (std::thread& t : _callers)
    t.join();
  _callers.clear();
  for (const std::string& id : ids)
    EXPECT_EQ(0, queued(_host, id)) << id;
}

// Syncs queued behind a running sync are answered with its outcome, by its
// seq, and no second sync runs.
TEST_F(Host_Call_Queue_Test, ACallOfTheKindRunningIsAnsweredByIt)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  nlohmann::json first = rpc(_host, "standby.sync", ID_A);
  ASSERT_TRUE(first.is_object() && first.contains("seq")) << first.dump();
  // The create's start and the sync's.
  ASSERT_TRUE(eventually([&] { return journal_count("starting", ID_A) == 2; }));

  const int JOINING = 5;
  std::vector<nlohmann::json> replies(JOINING);
  call_in_background(JOINING, "standby.sync", ID_A, &replies);
  ASSERT_TRUE(eventually([&] { return queued(_host, ID_A) == JOINING; }));
  // standbyctl waiting the same way prints the running sync's outcome.
  const std::string out = _host.path("sync.out");
  pid_t waiting = _host.start_ctl({"sync", ID_A, "--wait"}, out, _host.path("sync.err"));
  ASSERT_GT(waiting, 0);
  ASSERT_TRUE(eventually([&] { return queued(_host, ID_A) == JOINING + 1; }));

  ::unlink(_host.hold_file().c_str());
  for (std::thread& t : _callers)
    t.join();
  _callers.clear();
  for (const nlohmann::json& r : replies)
    {
      ASSERT_TRUE(r.is_object());
      EXPECT_EQ(true, r["result"]) << r.dump();
      EXPECT_EQ(first["seq"], r["seq"]) << r.dump();
      EXPECT_EQ("answered by the sync that was running", r.value("reason", std::string())) << r.dump();
    }
  EXPECT_EQ(0, wait_program(waiting));
  EXPECT_TRUE(has(read_file(out), std::string("sync ") + ID_A + ": succeeded (idle)")) << read_file(out);
  EXPECT_EQ(2u, journal_count("starting", ID_A));
  Program_Result h = _host.ctl({"--json", "history", ID_A});
  nlohmann::json entries = nlohmann::json::parse(h.out, nullptr, false)["entries"];
  ASSERT_EQ(2u, entries.size()) << h.out;   // the create and the one sync
  EXPECT_EQ(first["seq"], entries[0]["seq"]);
}

}  // namespace
