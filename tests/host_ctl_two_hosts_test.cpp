// standbyctl for a pair on two hosts: two real daemons (host-1, the
// source's, and host-2, the target's) with the host_standby plug-in, named
// by a hosts file. The definition goes to both, each action to the host
// that runs it (seen in each daemon's own history), and status and list
// show both hosts' views, also when one does not answer.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

const char ID[] = "0e000000-0000-4000-8000-00000000000e";

class Host_Ctl_Two_Hosts_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_one.start()) << _one.stderr_text() << _one.log();
    ASSERT_TRUE(_two.start({"--host-id", "host-2"})) << _two.stderr_text() << _two.log();
    write_hosts(_one.url(), _two.url());
  }

  void write_hosts(const std::string& url_one, const std::string& url_two)
  {
    nlohmann::json hosts = {{"hosts",
                             {{{"host_id", "host-1"}, {"url", url_one}}, {{"host_id", "host-2"}, {"url", url_two}}}}};
    ASSERT_TRUE(write_file(hosts_file(), hosts.dump()));
  }
  std::string hosts_file() const { return _dir.path() + "/hosts.json"; }

  Program_Result ctl(std::vector<std::string> args, const std::string& in_text = std::string()) const
  {
    args.insert(args.begin(), {"--hosts-file", hosts_file()});
    return run_program(std::string(TEST_BIN_DIR) + "/standbyctl", args, in_text);
  }

  void submit_pair()
  {
    Program_Result r = ctl({"submit", "-"}, host_def(ID).dump());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string(ID) + "\n", r.out);
    ASSERT_TRUE(eventually([&] { return _one.state_of(ID) == "idle" && _two.state_of(ID) == "idle"; }))
      << _one.log() << _two.log();
  }

  // The actions host ran, oldest first ("create succeeded", ...).
  static std::vector<std::string> actions(const Host_Process& host)
  {
    std::vector<std::string> done;
    Program_Result r = host.ctl({"--json", "history", ID});
    nlohmann::json h = nlohmann::json::parse(r.out, nullptr, false);
    if (!h.is_object() || !h["entries"].is_array())
      return {"no history: " + r.out + r.err};
    for (const nlohmann::json& e : h["entries"])
      done.insert(done.begin(), e.value("type", std::string()) + " " + e.value("result", std::string()));
    return done;
  }

  Temp_Dir _dir{"host_ctl_two_hosts_test"};
  Temp_Dir _dir_two{"host_ctl_two_hosts_test_2"};
  Host_Process _one{_dir.path()};
  Host_Process _two{_dir_two.path()};
};

using Strings = std::vector<std::string>;

TEST_F(Host_Ctl_Two_Hosts_Test, TheDefinitionGoesToBothHostsAndEachActionToTheHostThatRunsIt)
{
  Program_Result r = ctl({"submit", "-"}, host_def(ID).dump());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string(ID) + "\n", r.out);
  // The target's host first: the source's create then finds it there.
  const size_t two = r.err.find("saved on host-2 (the target's host)");
  const size_t one = r.err.find("saved on host-1 (the source's host)");
  ASSERT_NE(std::string::npos, two) << r.err;
  ASSERT_NE(std::string::npos, one) << r.err;
  EXPECT_LT(two, one) << r.err;
  ASSERT_TRUE(eventually([&] { return _one.state_of(ID) == "idle" && _two.state_of(ID) == "idle"; }))
    << _one.log() << _two.log();

  // sync: the primary's host.
  r = ctl({"--timeout", "60", "sync", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("sync " + std::string(ID) + ": on host-1 (the host of its Primary)"))
    << r.out;

  // remove: both, the primary's host first.
  r = ctl({"remove", ID, "--yes"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const size_t first = r.out.find("on host-1 (the host of its Primary, first)");
  const size_t second = r.out.find("on host-2 (the other host, for its own side)");
  ASSERT_NE(std::string::npos, first) << r.out;
  ASSERT_NE(std::string::npos, second) << r.out;
  EXPECT_LT(first, second) << r.out;
  EXPECT_TRUE(_one.status(ID).is_null());
  EXPECT_TRUE(_two.status(ID).is_null());
}

TEST_F(Host_Ctl_Two_Hosts_Test, EachHostRunsOnlyWhatIsMeantForIt)
{
  submit_pair();
  ASSERT_EQ(0, ctl({"--timeout", "60", "sync", ID, "--wait"}).status);
  // failover: the standby (the target, on host-2) becomes the source on
  // both hosts, then host-2 activates it.
  Program_Result r = ctl({"--timeout", "60", "failover", ID, "--wait", "--yes"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("source and target exchanged on both hosts")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("activate " + std::string(ID) + ": on host-2 (the host of its Standby)"))
    << r.out;
  EXPECT_EQ((Strings{"create succeeded", "sync succeeded"}), actions(_one));
  // host-2's create is the target side's (it does nothing here).
  EXPECT_EQ((Strings{"create succeeded", "activate succeeded"}), actions(_two));
  for (const Host_Process* h : {&_one, &_two})
    EXPECT_EQ("tgt-" + std::string(ID), h->status(ID)["source"].value("id", std::string()));
}

TEST_F(Host_Ctl_Two_Hosts_Test, AUrlThatReachesAnotherDaemonIsNeverTakenForSuccess)
{
  submit_pair();
  // host-2's entry points at host-1's daemon: the call meant for host-2
  // gets no answer there, and says so.
  write_hosts(_one.url(), _one.url());
  Program_Result r = ctl({"open-readonly", ID, "--wait"});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("not meant for this host")) << r.err;
  EXPECT_EQ((Strings{"create succeeded"}), actions(_one));
}

TEST_F(Host_Ctl_Two_Hosts_Test, AHostThatDoesNotAnswerIsShownAndStopsASubmitBeforeAnything)
{
  submit_pair();
  ASSERT_TRUE(write_file(_one.lag_file(), R"({"replay_lag_bytes": 2048, "reply_age_ms": 340, "streaming": "streaming",
                                                      "pair": {"switch_in_doubt": "switch-7"}})"));
  Program_Result r = ctl({"status", ID});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("== host-1 (" + _one.url() + ")")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("== host-2 (" + _two.url() + ")")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2.0 KiB behind, last reply 340 ms ago, receiver streaming")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("the switch (operation switch-7): the other host must say")) << r.out;

  ASSERT_EQ(0, _two.stop());
  r = ctl({"--json", "status", ID});
  EXPECT_EQ(3, r.status) << r.out << r.err;
  nlohmann::json both = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(both.is_object()) << r.out;
  EXPECT_EQ(true, both["hosts"][0]["reachable"]) << r.out;
  EXPECT_EQ("idle", both["hosts"][0]["status"].value("state", std::string())) << r.out;
  EXPECT_EQ(false, both["hosts"][1]["reachable"]) << r.out;
  EXPECT_FALSE(both["hosts"][1].value("reason", std::string()).empty()) << r.out;

  r = ctl({"list"});
  EXPECT_EQ(3, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("host-2")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("unreachable")) << r.out;

  // A new definition: host-2 (the target's) is asked first and does not
  // answer, so host-1 is not given it.
  nlohmann::json other = host_def("0f000000-0000-4000-8000-00000000000f");
  r = ctl({"submit", "-"}, other.dump());
  EXPECT_EQ(3, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("submit on host-2 (the target's host)")) << r.err;
  EXPECT_TRUE(_one.status("0f000000-0000-4000-8000-00000000000f").is_null());

  // Switching back needs the definition exchanged on both hosts: refused
  // before anything while one does not answer.
  ASSERT_EQ(0, _one.ctl({"--timeout", "60", "switch", ID, "--wait"}).status) << _one.log();
  r = ctl({"switch", ID, "--yes"});
  EXPECT_EQ(3, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("must reach both hosts")) << r.err;
  EXPECT_EQ("Standby", _one.status(ID)["source"].value("role", std::string()));
}

TEST_F(Host_Ctl_Two_Hosts_Test, TheHostWhoseSwitchIsInDoubtTakesTheNextAction)
{
  submit_pair();
  // host-2's view holds a switch whose answer was lost: whatever the roles
  // say, it asks the other host first, so the next action goes there.
  ASSERT_TRUE(write_file(_two.lag_file(), R"({"pair": {"switch_in_doubt": "switch-9"}})"));
  Program_Result r = ctl({"--timeout", "60", "sync", ID, "--wait"});
  EXPECT_NE(std::string::npos, r.out.find("sync " + std::string(ID) + ": on host-2 (its switch is in doubt there"))
    << r.out << r.err;
  EXPECT_EQ((Strings{"create succeeded"}), actions(_one));
  // Settled (no doubt shown), the Primary's host again.
  ASSERT_TRUE(write_file(_two.lag_file(), "{}"));
  r = ctl({"--timeout", "60", "sync", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ((Strings{"create succeeded", "sync succeeded"}), actions(_one));
}

TEST_F(Host_Ctl_Two_Hosts_Test, SwitchingBackExchangesTheDefinitionOnBothHosts)
{
  submit_pair();
  Program_Result r = ctl({"--timeout", "60", "switch", ID, "--wait", "--yes"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("on host-1 (the host of its Primary)")) << r.out;
  // The host_standby plug-in turns the roles on the host that ran it;
  // host-2's view keeps the older roles: the newer view decides, and both
  // hosts get the exchanged definition.
  r = ctl({"exchange", ID});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("source and target exchanged on both hosts")) << r.out;
  for (const Host_Process* h : {&_one, &_two})
    {
      nlohmann::json def = nlohmann::json::parse(h->ctl({"--json", "status", ID}).out, nullptr, false);
      ASSERT_TRUE(def.is_object());
      EXPECT_EQ("tgt-" + std::string(ID), def["source"].value("id", std::string())) << def.dump();
    }
}

TEST_F(Host_Ctl_Two_Hosts_Test, BadHostListsAreRefusedNamingWhatIsWrong)
{
  struct Case {
    std::string file;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
    {R"({"hosts": [{"host_id": "host-1", "url": "http://127.0.0.1:1"}, {"host_id": "host-1", "url": "http://x:2"}]})",
     {}, "hosts[1]: host host-1 is listed twice"},
    {R"({"hosts": [{"host_id": "host-1"}]})", {}, "hosts[0]: url missing"},
    {R"({"hosts": [{"host_id": "host-1", "url": "http://x:1", "port": 1}]})", {}, "hosts[0]: unknown member port"},
    {R"({"peers": []})", {}, "expected {\"hosts\""},
    {R"({"hosts": []})", {"--host-url", "host-1"}, "--host-url wants HOST_ID=URL, not 'host-1'"},
    {R"({"hosts": [{"host_id": "host-1", "url": "http://x:1"}]})", {"--host", "host-1"},
     "--host goes without --hosts-file"},
    {R"({"hosts": [{"host_id": "host-1", "url": "http://x:1"}]})", {"--url", "http://127.0.0.1:1"},
     "--url names one daemon: it goes without --hosts-file and --host-url"},
  };
  for (const Case& c : cases)
    {
      ASSERT_TRUE(write_file(hosts_file(), c.file));
      std::vector<std::string> args = c.extra;
      args.insert(args.end(), {"sync", ID});
      Program_Result r = ctl(args);
      EXPECT_EQ(2, r.status) << c.file << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.file << ": " << r.err;
    }
  // A definition naming a host the list does not know.
  write_hosts(_one.url(), _two.url());
  nlohmann::json def = host_def(ID);
  def["target"]["host_id"] = "host-9";
  Program_Result r = ctl({"submit", "-"}, def.dump());
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the target's host host-9 is not in the hosts file")) << r.err;
  EXPECT_TRUE(_one.status(ID).is_null());
}

}  // namespace
