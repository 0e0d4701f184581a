// standbyctl saying what each call did: --wait reports the outcome recorded
// for its own action (by the history seq the reply names), never the
// state the standby ends in or an older action's outcome; calls that did
// nothing say so; refusals say why.

#include "tests/support/host_ctl_fixture.h"

#include <unistd.h>

#include <string>

namespace {

bool has(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}

// The standby's history as standbyctl gives it, newest first.
nlohmann::json history_of(const Host_Process& host, const std::string& id)
{
  Program_Result r = host.ctl({"--json", "history", id});
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_object() ? j.value("entries", nlohmann::json::array()) : nlohmann::json::array();
}

// Each --wait prints its own action's outcome and exits by it: a read-only
// open keeps the state it found, so only the outcome tells a failed one
// from one that worked.
TEST_F(Host_Ctl_Test, WaitReportsTheOutcomeOfItsOwnAction)
{
  submit(ID_A);
  // A read-only open needs the source in the standby role.
  ASSERT_EQ(0, _host.ctl({"switch", ID_A, "--wait"}).status);

  struct Case {
    const char* name;
    const char* command;
    bool failing;
    int status;
    const char* printed;   // after "COMMAND ID: "
    const char* result;
  };
  const Case cases[] = {
    {"open that fails", "open-readonly", true, 1, "failed (", "failed"},
    {"open that works", "open-readonly", false, 0, "succeeded (", "succeeded"},
    {"disable", "disable", false, 0, "succeeded (", "succeeded"},
    {"enable", "enable", false, 0, "succeeded (", "succeeded"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      if (c.failing)
        ASSERT_TRUE(write_file(_host.fail_file(), ""));
      else
        ::unlink(_host.fail_file().c_str());
      Program_Result r = _host.ctl({c.command, ID_A, "--wait"});
      EXPECT_EQ(c.status, r.status) << r.out << r.err;
      EXPECT_TRUE(has(r.out, std::string(c.command) + " " + ID_A + ": " + c.printed)) << r.out;
      EXPECT_EQ(c.failing, has(r.out, "told to fail by")) << r.out;

      // The same outcome, as --json gives it, is the history's newest entry.
      Program_Result j = _host.ctl({"--json", c.command, ID_A, "--wait"});
      nlohmann::json reply = nlohmann::json::parse(j.out, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << j.out;
      EXPECT_EQ(c.result, reply.value("result", std::string())) << j.out;
      const nlohmann::json newest = history_of(_host, ID_A).at(0);
      EXPECT_EQ(newest["seq"], reply["seq"]) << j.out;
      EXPECT_EQ(newest["result"], reply["last_action"]["result"]) << j.out;
    }
}

// wait ID follows the running action by its seq too: an open that fails is
// reported failed, though the state never left idle.
TEST_F(Host_Ctl_Test, WaitFollowsAnotherClientsOpenToItsOutcome)
{
  submit(ID_A);
  ASSERT_EQ(0, _host.ctl({"switch", ID_A, "--wait"}).status);
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  ASSERT_EQ(0, _host.ctl({"open-readonly", ID_A}).status);
  const std::string out = _host.path("wait.out");
  const std::string err = _host.path("wait.err");
  pid_t waiting = _host.start_ctl({"wait", ID_A}, out, err);
  ASSERT_GT(waiting, 0);
  // Released once the client follows the open.
  eventually([&] { return has(read_file(out), std::string("wait ") + ID_A + ": idle"); });
  ::unlink(_host.hold_file().c_str());
  EXPECT_EQ(1, wait_program(waiting)) << read_file(out) << read_file(err);
  EXPECT_TRUE(has(read_file(out), std::string("wait ") + ID_A + ": failed (")) << read_file(out);
  EXPECT_TRUE(has(read_file(out), "told to fail by")) << read_file(out);
}

// Calls that answer true without doing anything say what happened, with
// or without --wait, and never print an older action's outcome.
TEST_F(Host_Ctl_Test, TrueRepliesThatDidNothingSaySo)
{
  submit(ID_A);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string printed;
    const char* never;
  };
  const std::string cancel = std::string("cancel ") + ID_A;
  const Case cases[] = {
    {"removal of an unknown id", {"remove", "nosuch"},
     "remove nosuch: no standby nosuch on this host: nothing removed\n", "accepted"},
    {"the same, waiting", {"remove", "nosuch", "--wait"},
     "remove nosuch: no standby nosuch on this host: nothing removed\n", ": removed"},
    {"cancel with nothing running", {"cancel", ID_A}, "cancel " + std::string(ID_A) + ": nothing was running\n",
     "succeeded"},
    {"the same, waiting", {"cancel", ID_A, "--wait"}, "cancel " + std::string(ID_A) + ": nothing was running\n",
     "succeeded"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      Program_Result r = _host.ctl(c.args);
      EXPECT_EQ(0, r.status) << r.out << r.err;
      EXPECT_EQ(c.printed, r.out);
      EXPECT_FALSE(has(r.out, c.never)) << r.out;
    }
  // In JSON the reason stands beside the result.
  Program_Result j = _host.ctl({"--json", "cancel", ID_A});
  nlohmann::json reply = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << j.out;
  EXPECT_EQ("nothing was running", reply.value("reason", std::string())) << j.out;
  // After a failed sync, a cancel still prints no outcome of that sync.
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  EXPECT_EQ(1, _host.ctl({"sync", ID_A, "--wait"}).status);
  Program_Result after = _host.ctl({"cancel", ID_A, "--wait"});
  EXPECT_EQ(0, after.status) << after.err;
  EXPECT_EQ(cancel + ": nothing was running\n", after.out);
}

// A cancel whose action ends on its own first answers false and says so,
// rather than printing how the standby ended up.
TEST_F(Host_Ctl_Test, CancelThatCameTooLateSaysWhy)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  ASSERT_EQ(0, _host.ctl({"sync", ID_A}).status);
  const std::string out = _host.path("cancel.out");
  const std::string err = _host.path("cancel.err");
  // The test plug-in's hooks never stop for a cancel: it waits for the end.
  pid_t cancelling = _host.start_ctl({"cancel", ID_A, "--wait"}, out, err);
  ASSERT_GT(cancelling, 0);
  ASSERT_TRUE(eventually([&] {
    nlohmann::json st = nlohmann::json::parse(_host.ctl({"--json", "list"}).out, nullptr, false);
    return st.is_array() && !st.empty() && st[0].value("queued", 0) == 1;
  }));
  ::unlink(_host.hold_file().c_str());
  EXPECT_EQ(1, wait_program(cancelling)) << read_file(out);
  EXPECT_TRUE(has(read_file(err), std::string("cancel ") + ID_A +
                                    " refused: the sync was not cancelled: it ended first (succeeded)"))
    << read_file(err);
  EXPECT_FALSE(has(read_file(out), "succeeded (")) << read_file(out);
}

// A refusal says why, on the line standbyctl prints.
TEST_F(Host_Ctl_Test, EveryRefusalCarriesItsReason)
{
  submit(ID_A);
  Program_Result again = _host.ctl({"create", ID_A});
  EXPECT_EQ(1, again.status);
  EXPECT_TRUE(has(again.err, std::string("create ") + ID_A + " refused: already created")) << again.err;
  Program_Result j = _host.ctl({"--json", "create", ID_A});
  nlohmann::json reply = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << j.out;
  EXPECT_TRUE(has(reply["error"]["data"].value("reason", std::string()), "already created")) << j.out;
  Program_Result unknown = _host.ctl({"sync", "nosuch"});
  EXPECT_EQ(1, unknown.status);
  EXPECT_TRUE(has(unknown.err, "sync nosuch refused: no standby nosuch")) << unknown.err;
}

}  // namespace
