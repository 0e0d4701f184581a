// The operator's view over the real standby-host: standby.status,
// standby.history and standby.events, the reasons of refusals and failures,
// and the standbyctl commands on them (list, history, watch, --wait).

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a real standby-host and asks it the same things in two ways, by JSON-RPC over HTTP and by
// standbyctl, to check what it reports about standbys, their history and their events. The fixture
// starts a daemon on a fresh directory for each test, and submit() brings a standby to idle, with
// its create recorded, before a test builds on it. Files written under that directory steer the
// test plug-in: one holds an action until it is unlinked, another makes actions fail. Status,
// history and journal change behind the caller's back, so the tests poll with eventually() before
// they read what an action leaves behind.
const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";

// True for a string with 'T' at index 10 and 'Z' at its end, as in YYYY-MM-DDThh:mm:ssZ, where the
// date fills indexes 0 to 9. The digits are not checked. The type is tested first because
// get<std::string>() throws on a null, and the empty test keeps back() off an empty string.
bool ends_with_z(const nlohmann::json& v)
{
  return v.is_string() && !v.get<std::string>().empty() && v.get<std::string>().back() == 'Z' &&
         v.get<std::string>().find('T') == 10;
}

// The helpers turn a lost or failed call into a null JSON value. Indexing a non-const null gives
// another null and its size is 0, so a poll on such a reply is simply false and tries again.
class Host_Status_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a daemon
    // that did not start.
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  }

  // The whole reply of one call.
  nlohmann::json rpc(const std::string& method, const nlohmann::json& params, int read_timeout = 70) const
  {
    // Each call has a client of its own, so several threads can be inside rpc() at once, one of
    // them blocked in a long poll.
    httplib::Client c("127.0.0.1", _host.port());
    // The default of 70 seconds is longer than the 60 second polls the tests ask for, so the
    // daemon's answer comes before the client gives up.
    c.set_read_timeout(read_timeout);
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    httplib::Result res = c.Post("/jsonrpc", req.dump(), "application/json");
    if (!res || res->status != 200)
      return nlohmann::json();
    // With exceptions off, a body that is no JSON gives a discarded value. It is not an object, so
    // result() turns it into null.
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  // Keeps the result member alone. An error reply becomes null and a reason beside the result is
  // dropped, so tests that look at either call rpc() instead.
  nlohmann::json result(const std::string& method, const nlohmann::json& params) const
  {
    nlohmann::json r = rpc(method, params);
    return r.is_object() && r.contains("result") ? r["result"] : nlohmann::json();
  }

  // The ASSERTs here leave only this helper: the test is marked failed, but its body goes on after
  // the call.
  void submit(const std::string& id)
  {
    Program_Result r = _host.ctl({"submit", "-"}, host_def(id).dump());
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(eventually([&] {
      nlohmann::json st = result("standby.status", {{"ids", {id}}});
      // The size is tested first, so st[0] is read only when there is an entry. The last_action
      // test makes sure that the create's record is there as well, since tests read it or count it
      // next.
      return st.size() == 1 && st[0]["state"] == "idle" && st[0]["last_action"].is_object();
    })) << _host.log();
  }

  // An id the daemon does not know is left out of the status list, so the list is empty and this
  // returns null.
  nlohmann::json status_of(const std::string& id) const
  {
    nlohmann::json st = result("standby.status", {{"ids", {id}}});
    return st.is_array() && st.size() == 1 ? st[0] : nlohmann::json();
  }

  // _dir must stay above _host: members are built in this order and _host takes its path from
  // _dir. They are destroyed in reverse, so the directory outlives the host object.
  Temp_Dir _dir{"host_status_test"};
  Host_Process _host{_dir.path()};
};

TEST_F(Host_Status_Test, StatusShowsEveryStandbyInIdOrderAndFilters)
{
  // B goes in before A, so that the order expected below can come only from sorting by id.
  submit(ID_B);
  submit(ID_A);

  // A null params means no filter, as the empty object does further down.
  nlohmann::json all = result("standby.status", nullptr);
  ASSERT_TRUE(all.is_array()) << all.dump();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(ID_A, all[0]["id"]);
  EXPECT_EQ(ID_B, all[1]["id"]);
  for (const nlohmann::json& s : all)
    {
      SCOPED_TRACE(s.dump());
      for (const char* member : {"id", "name", "agent", "enabled", "schedule", "state", "source", "target", "queued",
                                 "last_action", "last_sync", "next_run", "plugin"})
        EXPECT_TRUE(s.contains(member)) << member;
      EXPECT_EQ(Host_Process::AGENT, s["agent"]);
      EXPECT_EQ("idle", s["state"]);
      EXPECT_EQ(0, s["queued"]);
      // A progress member belongs to a running action; the test with the held sync sees it there.
      EXPECT_FALSE(s.contains("progress"));
      EXPECT_TRUE(s["schedule"].contains("type") && s["schedule"].contains("interval") &&
                  s["schedule"]["window"].contains("start") && s["schedule"]["window"].contains("end"));
      EXPECT_EQ("Primary", s["source"]["role"]);
      EXPECT_EQ(Host_Process::HOST_ID, s["source"]["host_id"]);
      EXPECT_EQ("Standby", s["target"]["role"]);
      const nlohmann::json& last = s["last_action"];
      EXPECT_EQ("create", last["type"]);
      EXPECT_EQ("succeeded", last["result"]);
      EXPECT_TRUE(ends_with_z(last["started_at"]));
      EXPECT_TRUE(ends_with_z(last["ended_at"]));
      EXPECT_TRUE(last["duration_ms"].is_number_integer());
      EXPECT_FALSE(last.contains("reason"));
      // Only the create has run, and it does not count as a sync.
      EXPECT_TRUE(s["last_sync"].is_null());
      EXPECT_TRUE(s["plugin"].is_object());
    }

  struct Filter {
    nlohmann::json params;
    std::vector<std::string> ids;
  };
  // Ids are a selection, not an order: B, A and "nope" give A then B, and the unknown one is
  // dropped without an error. An empty ids array selects nothing, while an empty object selects
  // everything. host_id may be one string or an array, and with ids beside it both must match, so
  // A on host-9 gives an empty list.
  const Filter filters[] = {
    {{{"ids", {ID_B}}}, {ID_B}},
    {{{"ids", {ID_B, ID_A, "nope"}}}, {ID_A, ID_B}},
    {{{"ids", nlohmann::json::array()}}, {}},
    {{{"host_id", Host_Process::HOST_ID}}, {ID_A, ID_B}},
    {{{"host_id", {"host-9", Host_Process::HOST_ID}}}, {ID_A, ID_B}},
    {{{"host_id", "host-9"}}, {}},
    {{{"ids", {ID_A}}, {"host_id", "host-9"}}, {}},
    {nlohmann::json::object(), {ID_A, ID_B}},
  };
  for (const Filter& f : filters)
    {
      nlohmann::json got = result("standby.status", f.params);
      ASSERT_TRUE(got.is_array()) << f.params.dump();
      std::vector<std::string> ids;
      for (const nlohmann::json& s : got)
        ids.push_back(s["id"]);
      EXPECT_EQ(f.ids, ids) << f.params.dump();
    }

  struct Bad {
    nlohmann::json params;
    const char* names;
  };
  // A misspelt member such as "idz" has to be an error; ignored, it would leave no filter and the
  // reply would list every standby.
  const Bad bad[] = {
    {5, "params"},
    {"x", "params"},
    {{{"ids", "x"}}, "ids"},
    {{{"ids", {1}}}, "ids"},
    {{{"host_id", 5}}, "host_id"},
    {{{"idz", {ID_A}}}, "idz"},
  };
  for (const Bad& b : bad)
    {
      nlohmann::json r = rpc("standby.status", b.params);
      ASSERT_TRUE(r.contains("error")) << b.params.dump() << " " << r.dump();
      EXPECT_EQ(-32602, r["error"]["code"]);
      // Position 0 means that the reason begins with the member at fault, not merely that it
      // mentions it.
      EXPECT_EQ(0u, r["error"]["data"]["reason"].get<std::string>().find(b.names)) << r.dump();
    }
}

TEST_F(Host_Status_Test, StatusReadsWithoutWaitingForARunningAction)
{
  submit(ID_A);
  // The hold has to be in place before the sync is asked for, or the sync could end before the
  // status is read.
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  // The reply is true while the sync is still held, so it says that the action was taken on, not
  // that it ended.
  EXPECT_EQ(true, result("standby.sync", ID_A));
  // A second call waits for the held sync: it is queued.
  std::thread waiting([&] { rpc("standby.enable", ID_A); });
  ASSERT_TRUE(eventually([&] {
    nlohmann::json st = status_of(ID_A);
    // queued counts the calls that wait, not the one running: the sync shows in state, and the
    // enable makes the 1.
    return st.is_object() && st["state"] == "syncing" && st.contains("progress") && st["queued"] == 1;
  })) << status_of(ID_A).dump();
  ::unlink(_host.hold_file().c_str());
  // The enable is answered once the sync ahead of it has ended, so the hold must be lifted before
  // this join.
  waiting.join();
  ASSERT_TRUE(eventually([&] {
    nlohmann::json st = status_of(ID_A);
    // The enable replaces last_action but leaves last_sync alone, so the sync can still be read
    // after a later action.
    return st["last_sync"].is_object() && st["last_action"]["type"] == "enable";
  })) << status_of(ID_A).dump();
  nlohmann::json st = status_of(ID_A);
  EXPECT_EQ("sync", st["last_sync"]["type"]);
  EXPECT_EQ("succeeded", st["last_sync"]["result"]);
  EXPECT_EQ(0, st["queued"]);
}

// Status reads are parsed, run and answered on the connection's own I/O
// thread: with the only HTTP worker held (a submit whose new standby is
// being made, held by the test plug-in), "standby.list", "standby.status",
// "standby.history", /healthz and /readyz are still answered.
TEST_F(Host_Status_Test, StatusReadsNeedNoWorker)
{
  // SetUp started the daemon with its default limits, so it is stopped and started again with a
  // single worker.
  ASSERT_EQ(0, _host.stop());
  ASSERT_TRUE(_host.start({"--limit", "workers=1"})) << _host.stderr_text() << _host.log();
  // A is submitted before the hold file exists, as its own create would be held otherwise.
  submit(ID_A);
  const std::string hold = _host.path("hold-create");
  ASSERT_TRUE(write_file(hold, ""));
  // Written by the submitting thread and read by this one while both run, hence atomic.
  std::atomic<bool> answered{false};
  std::thread submitting([&] {
    httplib::Client c("127.0.0.1", _host.port());
    c.set_read_timeout(70);
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", host_def(ID_B)}};
    c.Post("/jsonrpc", req.dump(), "application/json");
    // Set when Post returns, whatever the reply. While it is false, the submit is still open.
    answered = true;
  });
  // The only worker waits in the plug-in's create.
  ASSERT_TRUE(eventually([&] { return ::access((hold + ".entered").c_str(), F_OK) == 0; })) << _host.log();

  nlohmann::json listed = result("standby.list", ID_A);
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("idle", listed[0]["state"]);
  EXPECT_EQ("idle", status_of(ID_A)["state"]);
  EXPECT_TRUE(result("standby.history", ID_A).is_object());
  httplib::Client c("127.0.0.1", _host.port());
  httplib::Result health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(200, health->status);
  httplib::Result ready = c.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(200, ready->status);
  // Still unanswered after all the reads, so the one worker was taken during each of them.
  EXPECT_FALSE(answered.load());

  ::unlink(hold.c_str());
  submitting.join();
  EXPECT_TRUE(answered.load());
  EXPECT_TRUE(eventually([&] { return status_of(ID_B)["state"] == "idle"; })) << status_of(ID_B).dump();
}

TEST_F(Host_Status_Test, EveryRefusalAndFailureSaysWhy)
{
  submit(ID_A);

  // The module's own refusals, in the reply and in standbyctl's line.
  struct Refusal {
    std::vector<std::string> args;
    std::string line;
  };
  // standbyctl's command is spelled open-readonly, but the reason is the module's own text and
  // says open_readonly.
  const Refusal refusals[] = {
    {{"activate", ID_A}, std::string("activate ") + ID_A + " refused: source is Primary, activate needs Standby"},
    {{"open-readonly", ID_A}, std::string("open-readonly ") + ID_A +
                                " refused: source is Primary, open_readonly needs Standby"},
    {{"sync", "nope"}, "sync nope refused: no standby nope"},
  };
  // Each refusal runs twice: plain, where the line goes to stderr, and with --json, where the
  // error is an object on stdout. The exit status is 1 both times.
  for (const Refusal& r : refusals)
    {
      Program_Result p = _host.ctl(r.args);
      EXPECT_EQ(1, p.status);
      EXPECT_NE(std::string::npos, p.err.find(r.line)) << p.err;
      std::vector<std::string> json_args = r.args;
      // --json is put in front of the command, where the other calls here have it too.
      json_args.insert(json_args.begin(), "--json");
      Program_Result j = _host.ctl(json_args);
      EXPECT_EQ(1, j.status);
      nlohmann::json e = nlohmann::json::parse(j.out, nullptr, false);
      ASSERT_TRUE(e.is_object()) << j.out;
      EXPECT_EQ(1, e["error"]["exit_status"]);
      // The line is longer than the reason, as it starts with the command and id, so the reason is
      // looked up inside the line.
      EXPECT_NE(std::string::npos, r.line.find(e["error"]["data"]["reason"].get<std::string>())) << j.out;
    }
  // Over JSON-RPC this refusal is no error object: result is false and reason stands beside it.
  // The error with an exit_status seen above is standbyctl's form of it.
  nlohmann::json raw = rpc("standby.activate", ID_A);
  EXPECT_EQ(false, raw["result"]);
  EXPECT_EQ("source is Primary, activate needs Standby", raw["reason"]);

  // A plug-in's failure: its reason in the status, the history, the
  // journal's closing line, the alert and standbyctl's last line.
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  const std::string why = "told to fail by " + _host.fail_file();
  // With --wait the exit status tells how the sync ended; without it, a sync that was taken on and
  // fails later would not show here.
  Program_Result failed = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(1, failed.status) << failed.out << failed.err;
  EXPECT_NE(std::string::npos, failed.out.find("failed (error): " + why)) << failed.out;

  nlohmann::json st = status_of(ID_A);
  EXPECT_EQ("failed", st["last_action"]["result"]);
  EXPECT_EQ(why, st["last_action"]["reason"]);
  EXPECT_EQ(why, st["last_sync"]["reason"]);
  // Entries come newest first, so a limit of 1 gives the sync that just failed.
  nlohmann::json h = result("standby.history", {{"id", ID_A}, {"limit", 1}});
  EXPECT_EQ(why, h["entries"][0]["reason"]) << h.dump();

  // The journal is written by a thread of its own and can lag behind the status, so its line is
  // polled for.
  ASSERT_TRUE(eventually([&] {
    for (const nlohmann::json& line : _host.journal())
      if (line.value("event", std::string()) == "standby" && line.value("reason", std::string()) == why &&
          line.value("result", std::string()) == "failed" && line.value("action", std::string()) == "sync")
        return true;
    return false;
  }));
  EXPECT_NE(std::string::npos, read_file(_host.path("alerts.jsonl")).find(why));
}

TEST_F(Host_Status_Test, HistoryPagesSurvivesRestartsAndGoesWithTheStandby)
{
  submit(ID_A);
  for (int i = 0; i < 3; ++i)
    {
      Program_Result r = _host.ctl({"sync", ID_A, "--wait"});
      ASSERT_EQ(0, r.status) << r.err;
    }
  // One create and three syncs make four entries, with seq 1 to 4.
  ASSERT_TRUE(eventually([&] { return result("standby.history", ID_A)["entries"].size() == 4; }));

  nlohmann::json page = result("standby.history", {{"id", ID_A}, {"limit", 3}});
  ASSERT_EQ(3u, page["entries"].size()) << page.dump();
  EXPECT_EQ(4, page["entries"][0]["seq"]);
  EXPECT_EQ("sync", page["entries"][0]["type"]);
  // The page holds seq 4, 3 and 2, and before is the lowest of them. Handed back, it asks for
  // entries below 2, which leaves seq 1, the create; before is then null because nothing older is
  // left.
  EXPECT_EQ(2, page["before"]);
  nlohmann::json older = result("standby.history", {{"id", ID_A}, {"limit", 3}, {"before", page["before"]}});
  ASSERT_EQ(1u, older["entries"].size()) << older.dump();
  EXPECT_EQ("create", older["entries"][0]["type"]);
  EXPECT_TRUE(older["before"].is_null());

  struct Bad {
    nlohmann::json params;
    const char* names;
  };
  // An unknown id is an error here, while standby.status just leaves it out.
  const Bad bad[] = {
    {{{"id", ID_A}, {"limit", 0}}, "limit"},
    {{{"id", ID_A}, {"limit", 1001}}, "limit"},
    {{{"id", ID_A}, {"before", "x"}}, "before"},
    {{{"limit", 2}}, "id"},
    {{{"id", ID_A}, {"lmit", 2}}, "lmit"},
    {{{"id", "nope"}}, "no standby nope"},
    {5, "params"},
  };
  for (const Bad& b : bad)
    {
      nlohmann::json r = rpc("standby.history", b.params);
      ASSERT_TRUE(r.contains("error")) << b.params.dump();
      EXPECT_EQ(-32602, r["error"]["code"]);
      EXPECT_EQ(0u, r["error"]["data"]["reason"].get<std::string>().find(b.names)) << r.dump();
    }

  // standbyctl history: a table, --json the answer, --limit.
  Program_Result table = _host.ctl({"history", ID_A, "--limit", "2"});
  EXPECT_EQ(0, table.status) << table.err;
  EXPECT_NE(std::string::npos, table.out.find("SEQ")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("sync")) << table.out;
  // The limit of 2 shows seq 4 and 3, both syncs, so the create at seq 1 must not appear.
  EXPECT_EQ(std::string::npos, table.out.find("create")) << table.out;
  Program_Result js = _host.ctl({"--json", "history", ID_A});
  EXPECT_EQ(0, js.status);
  nlohmann::json parsed = nlohmann::json::parse(js.out, nullptr, false);
  EXPECT_EQ(4u, parsed["entries"].size()) << js.out;
  EXPECT_EQ(1, _host.ctl({"history", "nope"}).status);
  // An unknown id exits with 1, as the daemon's refusals do; a limit of 0 exits with 2, like the
  // other wrong arguments in these tests.
  EXPECT_EQ(2, _host.ctl({"history", ID_A, "--limit", "0"}).status);

  // A restart keeps the history and shows the last action again.
  ASSERT_EQ(0, _host.stop());
  ASSERT_TRUE(_host.start()) << _host.log();
  EXPECT_EQ(4u, result("standby.history", ID_A)["entries"].size());
  nlohmann::json st = status_of(ID_A);
  EXPECT_EQ("sync", st["last_action"]["type"]);
  EXPECT_EQ("succeeded", st["last_sync"]["result"]);
  Program_Result again = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(0, again.status) << again.err;
  ASSERT_TRUE(eventually([&] { return result("standby.history", ID_A)["entries"].size() == 5; }));
  // Numbering goes on from the 4 entries kept over the restart. Were it to begin again at 1, seq
  // would no longer order the entries.
  EXPECT_EQ(5, result("standby.history", ID_A)["entries"][0]["seq"]);

  // Removed: the history is gone, and a new standby of the same id starts afresh.
  ASSERT_EQ(0, _host.ctl({"remove", ID_A, "--wait"}).status);
  nlohmann::json gone = rpc("standby.history", ID_A);
  EXPECT_EQ("no standby " + std::string(ID_A), gone["error"]["data"]["reason"]) << gone.dump();
  submit(ID_A);
  nlohmann::json fresh = result("standby.history", ID_A);
  ASSERT_EQ(1u, fresh["entries"].size()) << fresh.dump();
  EXPECT_EQ("create", fresh["entries"][0]["type"]);
  // Seq 1 shows that the removal took the numbering away along with the entries.
  EXPECT_EQ(1, fresh["entries"][0]["seq"]);
}

TEST_F(Host_Status_Test, EventsFollowTheJournalFromACursor)
{
  submit(ID_A);
  submit(ID_B);
  // The journal's thread writes the creates' events after their status
  // shows them done: a cursor taken before their outcomes would move.
  ASSERT_TRUE(eventually([&] {
    // Cursor 0 reads from the oldest event kept, and a timeout of 0 answers at once instead of
    // waiting.
    const nlohmann::json all = result("standby.events", {{"cursor", 0}, {"timeout", 0}});
    int outcomes = 0;
    for (const nlohmann::json& e : all["events"])
      outcomes += e["event"] == "outcome";
    // Each create ends in one outcome event, so two of them mean that both submits are fully
    // written.
    return outcomes == 2;
  }));
  // Without params the call gives the present cursor and no events, which is how a reader begins
  // to follow.
  nlohmann::json start = result("standby.events", nullptr);
  ASSERT_TRUE(start["cursor"].is_number_unsigned()) << start.dump();
  EXPECT_TRUE(start["events"].empty());

  // Nothing new: an empty answer at the timeout, the cursor unchanged.
  nlohmann::json idle = result("standby.events", {{"cursor", start["cursor"]}, {"timeout", 0.05}});
  EXPECT_TRUE(idle["events"].empty()) << idle.dump();
  EXPECT_EQ(start["cursor"], idle["cursor"]);

  // A long poll that is waiting when the sync starts returns its events.
  nlohmann::json woken;
  // The cursor dates from before the sync, so the sync's events come back even if it starts before
  // this poll arrives. woken is written by the thread and read only after the join.
  std::thread poll([&] { woken = result("standby.events", {{"cursor", start["cursor"]}, {"timeout", 60}}); });
  EXPECT_EQ(true, result("standby.sync", ID_A));
  poll.join();
  ASSERT_FALSE(woken["events"].empty()) << woken.dump();

  // Followed to the outcome; every event numbered, timed, named.
  std::vector<nlohmann::json> seen;
  // Starts again from the first cursor, not from where the poll ended, so that seen also holds the
  // events the poll already returned, "starting" among them.
  nlohmann::json cursor = start["cursor"];
  // The number of rounds is bounded, so a missing outcome fails the checks below instead of
  // looping for good.
  for (int round = 0; round < 100; ++round)
    {
      nlohmann::json page = result("standby.events", {{"cursor", cursor}, {"timeout", 10}, {"id", ID_A}});
      ASSERT_TRUE(page.is_object());
      for (const nlohmann::json& e : page["events"])
        seen.push_back(e);
      cursor = page["cursor"];
      if (!seen.empty() && seen.back()["event"] == "outcome")
        break;
    }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ("starting", seen.front()["event"]);
  EXPECT_EQ("outcome", seen.back()["event"]);
  EXPECT_EQ("sync", seen.back()["action"]);
  EXPECT_EQ("succeeded", seen.back()["result"]);
  // A cursor stands for the last event already read, so the first one seen must be above it. The
  // numbers must rise but may skip, as events of other standbys take numbers too.
  unsigned long long last = start["cursor"];
  for (const nlohmann::json& e : seen)
    {
      EXPECT_EQ(ID_A, e["id"]);
      EXPECT_GT(e["seq"].get<unsigned long long>(), last);
      last = e["seq"];
      EXPECT_TRUE(ends_with_z(e["time"])) << e.dump();
    }

  // From the oldest kept, with a limit; a removal is an event too.
  nlohmann::json first = result("standby.events", {{"cursor", 0}, {"limit", 2}, {"timeout", 0}});
  ASSERT_EQ(2u, first["events"].size());
  EXPECT_EQ(1, first["events"][0]["seq"]);
  // The cursor is the seq of the last event returned, 2, not the end of the journal, so a limited
  // read can go on without a gap.
  EXPECT_EQ(2, first["cursor"]);
  ASSERT_EQ(0, _host.ctl({"remove", ID_B}).status);
  // The cursor was moved past A's sync above, so B's earlier create is not returned here.
  nlohmann::json deleted = result("standby.events", {{"cursor", cursor}, {"timeout", 10}, {"id", ID_B}});
  ASSERT_FALSE(deleted["events"].empty()) << deleted.dump();
  EXPECT_EQ("deleted", deleted["events"].back()["event"]);

  // Timeouts of 0 and 60 are accepted above, while -1 and 61 are refused.
  for (const nlohmann::json& bad : {nlohmann::json{{"timeout", 61}}, nlohmann::json{{"timeout", -1}},
                                    nlohmann::json{{"cursor", "x"}}, nlohmann::json{{"limit", 0}},
                                    nlohmann::json{{"curser", 1}}, nlohmann::json(5)})
    {
      nlohmann::json r = rpc("standby.events", bad);
      EXPECT_EQ(-32602, r["error"]["code"]) << bad.dump() << r.dump();
    }
}

// Readers waiting for events at shutdown do not hold the daemon up: their
// calls end, whether they arrived before the signal or with it.
TEST_F(Host_Status_Test, LongPollsWaitingAtShutdownEndWithIt)
{
  submit(ID_A);
  const nlohmann::json start = result("standby.events", nullptr);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] { rpc("standby.events", {{"cursor", start["cursor"]}, {"timeout", 60}}); });
  // stop() follows at once, without waiting for the readers to connect, so some may be polling
  // already and others just arriving. Their replies are not looked at, as a call cut off by the
  // shutdown may come back as null.
  EXPECT_EQ(0, _host.stop()) << _host.log();
  for (std::thread& t : readers)
    t.join();
}

TEST_F(Host_Status_Test, CtlListWatchAndWait)
{
  submit(ID_B);
  submit(ID_A);

  Program_Result table = _host.ctl({"list"});
  EXPECT_EQ(0, table.status) << table.err;
  const std::string& out = table.out;
  EXPECT_EQ(0u, out.find("ID")) << out;
  for (const char* heading : {"NAME", "AGENT", "STATE", "ROLES", "ENABLED", "LAST SYNC", "RESULT", "NEXT RUN"})
    EXPECT_NE(std::string::npos, out.find(heading)) << heading;
  // B was submitted first, so A's row above B's shows that the table is sorted by id.
  EXPECT_LT(out.find(ID_A), out.find(ID_B)) << out;
  EXPECT_NE(std::string::npos, out.find("Primary/Standby")) << out;
  Program_Result js = _host.ctl({"--json", "list"});
  EXPECT_EQ(0, js.status);
  nlohmann::json parsed = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << js.out;
  EXPECT_EQ(2u, parsed.size());
  // list takes no id, so this is a wrong command line and exits with 2.
  EXPECT_EQ(2, _host.ctl({"list", ID_A}).status);

  // watch prints the events of the standby while they happen.
  const std::string watch_out = _host.path("watch.out");
  const std::string watch_err = _host.path("watch.err");
  // start_ctl() returns while the watcher is still running; its output goes to files that the test
  // can read meanwhile.
  pid_t watcher = _host.start_ctl({"--json", "watch", ID_A, "--timeout", "30"}, watch_out, watch_err);
  ASSERT_GT(watcher, 0);
  // The watcher has its cursor once its first call is answered: any event
  // after that reaches it. Its first line shows it is following.
  Program_Result nudge = _host.ctl({"sync", ID_B, "--wait"});
  ASSERT_EQ(0, nudge.status);
  // Nothing tells the test when the watcher has its cursor, and a sync that ends before then goes
  // unseen. Each try therefore runs a new sync of A, until an outcome turns up in the watcher's
  // file.
  ASSERT_TRUE(eventually([&] {
    Program_Result r = _host.ctl({"sync", ID_A, "--wait"});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
    // returns a bool.
    EXPECT_EQ(0, r.status) << r.err;
    return read_file(watch_out).find("\"outcome\"") != std::string::npos;
  }, 20)) << read_file(watch_err);
  ::kill(watcher, SIGTERM);
  // The watcher must have ended before its file is read for the checks below, so that no more
  // lines can follow.
  wait_program(watcher);
  std::string lines = read_file(watch_out);
  EXPECT_EQ(std::string::npos, lines.find(ID_B)) << lines;   // only the standby named
  EXPECT_NE(std::string::npos, lines.find("\"starting\"")) << lines;

  // --wait follows through the events and shows how the action ended.
  Program_Result waited = _host.ctl({"--json", "sync", ID_A, "--wait"});
  EXPECT_EQ(0, waited.status) << waited.err;
  nlohmann::json w = nlohmann::json::parse(waited.out, nullptr, false);
  EXPECT_EQ("succeeded", w["result"]) << waited.out;
  EXPECT_EQ("sync", w["last_action"]["type"]) << waited.out;

  EXPECT_EQ(2, _host.ctl({"watch", ID_A, ID_B}).status);
  // list --watch shows the list, then again at each event, until --timeout.
  Program_Result listed = _host.ctl({"list", "--watch", "--timeout", "0"});
  // With a timeout of 0 the command shows the list once and ends with 0; running out of time is no
  // failure.
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_NE(std::string::npos, listed.out.find(ID_A)) << listed.out;
  // status --watch shows the status at once, then again at each event.
  Program_Result once = _host.ctl({"--json", "status", ID_A, "--watch", "--timeout", "0"});
  EXPECT_EQ(0, once.status) << once.err;
  // Only the first line is parsed, as each further showing would add another document after it.
  // Without a newline, find() gives npos and substr() takes the whole output.
  nlohmann::json shown = nlohmann::json::parse(once.out.substr(0, once.out.find('\n')), nullptr, false);
  EXPECT_EQ("idle", shown["state"]) << once.out;
  // An unknown id is a failure even with --watch; the command does not wait for it to appear.
  EXPECT_EQ(1, _host.ctl({"status", "nope", "--watch", "--timeout", "0"}).status);
  // watch may also be given no id at all, while two ids were refused above.
  EXPECT_EQ(0, _host.ctl({"watch", "--timeout", "0"}).status);
}

}  // namespace
