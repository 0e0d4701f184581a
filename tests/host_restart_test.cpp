// standby-host started again over the same root: after a clean stop and
// after being killed in the middle of actions, every definition is back and
// every standby stands where its record left it.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";
const char ID_C[] = "0c000000-0000-4000-8000-00000000000c";

class Host_Restart_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(_dir.ok());
    start();
  }

  void start() { ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log(); }

  // Submits id; waits for its create to end unless it is held.
  void submit(const std::string& id, bool wait = true)
  {
    Program_Result r = _host.ctl({"submit", "-"}, host_def(id).dump());
    ASSERT_EQ(0, r.status) << r.err;
    if (wait)
      {
        ASSERT_TRUE(eventually([&] { return _host.state_of(id) == "idle"; })) << _host.log();
      }
  }

  void act(const std::string& command, const std::string& id, int expected = 0)
  {
    Program_Result r = _host.ctl({command, id, "--wait"});
    ASSERT_EQ(expected, r.status) << command << " " << id << ": " << r.err << r.out;
  }

  // What survives a restart: state, roles and the enabled flag.
  static nlohmann::json kept(const nlohmann::json& s)
  {
    if (!s.is_object())
      return s;
    return {{"state", s["state"]}, {"source", s["source"]}, {"target", s["target"]}, {"enabled", s["enabled"]}};
  }

  Temp_Dir _dir{"host_restart_test"};
  Host_Process _host{_dir.path()};
};

TEST_F(Host_Restart_Test, ACleanRestartRestoresEveryStandby)
{
  submit(ID_A);
  submit(ID_B);
  submit(ID_C);
  act("switch", ID_A);
  act("disable", ID_B);
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  act("sync", ID_C, 1);
  ::unlink(_host.fail_file().c_str());

  std::vector<nlohmann::json> before;
  for (const char* id : {ID_A, ID_B, ID_C})
    before.push_back(kept(_host.status(id)));
  EXPECT_EQ("Standby", before[0]["source"]["role"]);
  EXPECT_EQ(false, before[1]["enabled"]);
  EXPECT_EQ("error", before[2]["state"]);

  ASSERT_EQ(0, _host.stop(SIGTERM)) << _host.stderr_text();
  start();
  std::vector<nlohmann::json> after;
  for (const char* id : {ID_A, ID_B, ID_C})
    after.push_back(kept(_host.status(id)));
  EXPECT_EQ(before, after);

  // The restored standbys act as before.
  act("open-readonly", ID_A);
  act("enable", ID_B);
  act("sync", ID_C);
  EXPECT_EQ("idle", _host.state_of(ID_C));
}

TEST_F(Host_Restart_Test, KilledDuringActionsLosesNoDefinition)
{
  submit(ID_A);
  submit(ID_B);
  act("switch", ID_B);

  // A sync of A and the create of a new C are under way when the daemon
  // is killed.
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  Program_Result sync = _host.ctl({"sync", ID_A});
  ASSERT_EQ(0, sync.status) << sync.err;
  submit(ID_C, false);
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID_A) == "syncing" && _host.state_of(ID_C) == "creating"; }));

  EXPECT_EQ(128 + SIGKILL, _host.stop(SIGKILL));
  ::unlink(_host.hold_file().c_str());
  start();

  nlohmann::json a = _host.status(ID_A);
  nlohmann::json b = _host.status(ID_B);
  nlohmann::json c = _host.status(ID_C);
  ASSERT_TRUE(a.is_object());
  ASSERT_TRUE(b.is_object());
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ("idle", a["state"]);
  EXPECT_EQ("Primary", a["source"]["role"]);
  EXPECT_EQ("Standby", b["source"]["role"]);
  EXPECT_EQ("Primary", b["target"]["role"]);
  EXPECT_EQ("Primary", c["source"]["role"]);
  // The actions the kill cut short are reported as such.
  auto newest = [&](const char* id) {
    Program_Result r = _host.ctl({"--json", "history", id});
    nlohmann::json h = nlohmann::json::parse(r.out, nullptr, false);
    return h.is_object() && h["entries"].is_array() && !h["entries"].empty() ? h["entries"][0] : nlohmann::json();
  };
  EXPECT_EQ("failed", newest(ID_A)["result"]);
  EXPECT_EQ("interrupted: the daemon stopped during the sync", newest(ID_A)["reason"]);
  EXPECT_EQ("interrupted: the daemon stopped during the create", newest(ID_C)["reason"]);
  // A's copy was made before its sync: a second create is refused.
  act("create", ID_A, 1);

  // The interrupted actions can run again.
  act("sync", ID_A);
  act("create", ID_C);
  act("open-readonly", ID_B);
  EXPECT_EQ(0, _host.stop(SIGTERM)) << _host.stderr_text();
}

} // namespace
