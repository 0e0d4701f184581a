// standbyctl switch in either direction, failover, exchange, and the
// command each role refusal names, through the real daemon with the
// host_standby plug-in (switch swaps the roles, activate makes the source
// the primary and takes the target offline).

#include "tests/support/host_client.h"
#include "tests/support/host_ctl_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include <unistd.h>

namespace {

class Host_Ctl_Exchange_Test : public Host_Ctl_Test {
protected:
  // A pair on this host, its create ended.
  void submit_pair(const std::string& id)
  {
    nlohmann::json d = host_def(id);
    d["target"]["host_id"] = Host_Process::HOST_ID;
    Program_Result r = _host.ctl({"submit", "-"}, d.dump());
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_TRUE(eventually([&] { return _host.state_of(id) == "idle"; })) << _host.log();
  }
  // "SOURCE-ID Role/TARGET-ID Role"
  std::string pair(const std::string& id) const
  {
    nlohmann::json s = _host.status(id);
    if (!s.is_object())
      return "none";
    return s["source"]["id"].get<std::string>() + " " + s["source"]["role"].get<std::string>() + "/" +
           s["target"]["id"].get<std::string>() + " " + s["target"]["role"].get<std::string>();
  }
  Program_Result run(const std::string& command, const std::string& id, bool wait = true) const
  {
    if (wait)
      return _host.ctl({"--timeout", "60", command, id, "--wait"});
    return _host.ctl({command, id});
  }
  static std::string src(const std::string& id) { return "src-" + std::string(id); }
  static std::string tgt(const std::string& id) { return "tgt-" + std::string(id); }
};

const std::string EXCHANGED = "source and target exchanged";

TEST_F(Host_Ctl_Exchange_Test, SwitchWorksInEitherDirection)
{
  submit_pair(ID_A);
  Program_Result r = run("switch", ID_A);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find(EXCHANGED)) << r.out;
  EXPECT_EQ(src(ID_A) + " Standby/" + tgt(ID_A) + " Primary", pair(ID_A));

  // Back: the definition is turned round first, then switched.
  r = run("switch", ID_A);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("switch " + std::string(ID_A) + ": " + EXCHANGED +
                                          "; the source is now " + tgt(ID_A) + " (Primary)"))
    << r.out;
  EXPECT_EQ(tgt(ID_A) + " Standby/" + src(ID_A) + " Primary", pair(ID_A));

  // And once more, under --json: one object on standard output.
  r = _host.ctl({"--json", "--timeout", "60", "switch", ID_A, "--wait"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ("succeeded", j.value("result", std::string())) << r.out;
  EXPECT_NE(std::string::npos, r.err.find(EXCHANGED)) << r.err;
  EXPECT_EQ(src(ID_A) + " Standby/" + tgt(ID_A) + " Primary", pair(ID_A));
  // The definition is the submitted one, turned round: name and schedule kept.
  r = _host.ctl({"--json", "list"});
  nlohmann::json all = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(all.is_array() && all.size() == 1) << r.out;
  EXPECT_EQ("pair " + std::string(ID_A), all[0].value("name", std::string()));
}

// Options named for a side describe that side's resource (the MariaDB
// plug-in's option files): the exchange turns them round with the sides.
TEST_F(Host_Ctl_Exchange_Test, OptionsNamedForASideGoWithIt)
{
  nlohmann::json d = host_def(ID_A);
  d["target"]["host_id"] = Host_Process::HOST_ID;
  d["options"] = {{"source_file", "/a.cnf"}, {"target_file", "/b.cnf"}, {"source_only", 1}, {"timeout", 30}};
  Program_Result r = _host.ctl({"submit", "-"}, d.dump());
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID_A) == "idle"; })) << _host.log();
  ASSERT_EQ(0, run("switch", ID_A).status);
  r = run("exchange", ID_A, false);
  ASSERT_EQ(0, r.status) << r.out << r.err;

  httplib::Client c = host_client(_host);
  const std::string body =
    nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.definition"}, {"params", ID_A}}.dump();
  httplib::Result res = c.Post("/jsonrpc", body, "application/json");
  ASSERT_TRUE(res && res->status == 200);
  const nlohmann::json def = nlohmann::json::parse(res->body, nullptr, false)["result"];
  ASSERT_TRUE(def.is_object()) << res->body;
  EXPECT_EQ(tgt(ID_A), def["source"].value("id", std::string()));
  const nlohmann::json want = {{"source_file", "/b.cnf"}, {"target_file", "/a.cnf"}, {"target_only", 1}, {"timeout", 30}};
  EXPECT_EQ(want, def["options"]) << def.dump();
}

TEST_F(Host_Ctl_Exchange_Test, FailoverActivatesTheStandbyWhereverItStands)
{
  // The standby is the target: turned round, then activated.
  submit_pair(ID_A);
  Program_Result r = run("failover", ID_A);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find(EXCHANGED + "; the source is now " + tgt(ID_A) + " (Standby)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("succeeded")) << r.out;
  EXPECT_EQ(tgt(ID_A) + " Primary/" + src(ID_A) + " Offline", pair(ID_A));

  // The standby is the source already (after a switch): activated as it is.
  submit_pair(ID_B);
  ASSERT_EQ(0, run("switch", ID_B).status);
  r = run("failover", ID_B);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find(EXCHANGED)) << r.out;
  EXPECT_EQ(src(ID_B) + " Primary/" + tgt(ID_B) + " Offline", pair(ID_B));
}

// A pair that must be turned round while an action runs is refused, saying
// why, and left as it was; once the action has ended the same switch works.
TEST_F(Host_Ctl_Exchange_Test, ASwitchThatMustExchangeWhileAnActionRunsIsRefusedAndChangesNothing)
{
  submit_pair(ID_B);
  ASSERT_EQ(0, run("switch", ID_B).status);   // Standby/Primary
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  ASSERT_EQ(0, run("open-readonly", ID_B, false).status);
  ASSERT_TRUE(eventually([&] { return _host.status(ID_B).contains("progress"); })) << _host.log();

  Program_Result r = run("switch", ID_B, false);
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("switch " + std::string(ID_B) + ": exchanging source and target refused"))
    << r.err;
  EXPECT_NE(std::string::npos, r.err.find("is running an action")) << r.err;
  EXPECT_EQ(src(ID_B) + " Standby/" + tgt(ID_B) + " Primary", pair(ID_B));

  ASSERT_EQ(0, ::unlink(_host.hold_file().c_str()));
  ASSERT_EQ(0, _host.ctl({"--timeout", "60", "wait", ID_B}).status) << _host.log();
  r = run("switch", ID_B);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(tgt(ID_B) + " Standby/" + src(ID_B) + " Primary", pair(ID_B));
}

// What an operator typed, and the answer: every refusal for the source's
// role names the command that does what was meant.
TEST_F(Host_Ctl_Exchange_Test, RefusalsNameTheCommandThatDoesWhatWasMeant)
{
  submit_pair(ID_A);   // stays Primary/Standby
  submit_pair(ID_B);
  ASSERT_EQ(0, run("switch", ID_B).status);   // Standby/Primary
  const std::string a = ID_A;
  const std::string b = ID_B;
  struct Case {
    std::string command;
    std::string id;
    int status;
    std::string says;
  };
  const Case cases[] = {
    {"activate", a, 1,
     "activate " + a + " refused: source is Primary, activate needs Standby; `standbyctl failover " + a +
       "` activates the standby when the primary is lost"},
    {"open-readonly", a, 1,
     "source is Primary, open_readonly needs Standby; `standbyctl exchange " + a + "` makes the standby the source"},
    {"sync", b, 1,
     "source is Standby, sync needs Primary; `standbyctl exchange " + b + "` makes the primary the source"},
    {"exchange", a, 0, "the source is the primary already; nothing exchanged"},
    {"failover", "no-such-standby", 1, "failover no-such-standby refused: no standby no-such-standby"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.command + " " + c.id);
      Program_Result r = run(c.command, c.id, false);
      EXPECT_EQ(c.status, r.status) << r.out << r.err;
      EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.out << r.err;
    }
  // Under --json the reason stays the daemon's; the command has its member.
  Program_Result j = _host.ctl({"--json", "activate", a});
  EXPECT_EQ(1, j.status);
  nlohmann::json e = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(e.is_object()) << j.out;
  EXPECT_EQ("source is Primary, activate needs Standby", e["error"]["data"].value("reason", std::string())) << j.out;
  EXPECT_EQ("`standbyctl failover " + a + "` activates the standby when the primary is lost",
            e["error"]["data"].value("hint", std::string()))
    << j.out;

  // Nothing of it changed a pair.
  EXPECT_EQ(src(a) + " Primary/" + tgt(a) + " Standby", pair(a));
  EXPECT_EQ(src(b) + " Standby/" + tgt(b) + " Primary", pair(b));

  // exchange turns b round; then the sync goes from its primary.
  Program_Result r = run("exchange", b, false);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(tgt(b) + " Primary/" + src(b) + " Standby", pair(b));
  EXPECT_EQ(0, run("sync", b).status);

  // After a failover neither resource of a is a standby.
  ASSERT_EQ(0, run("failover", a).status);
  r = run("failover", a, false);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("neither resource is a standby (source Primary, target Offline)")) << r.err;
}

}  // namespace
