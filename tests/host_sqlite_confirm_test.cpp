// standbyctl remove, switch, activate and failover on a terminal ask first,
// naming what they change; --yes and a run without a terminal do not ask;
// remove --keep-data unregisters and keeps every file of the plug-in; the
// removal's answer names what it deleted and kept. Through the real daemon
// with the SQLite plug-in (which says what its removal deletes) and the
// host_standby test plug-in (which does not), the prompts under a
// pseudo-terminal.

#include "tests/support/host_ctl_fixture.h"
#include "tests/support/sqlite_daemon_fixture.h"
#include "tests/support/terminal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using sqlite_daemon::ID;

const char PROMPT[] = "Continue? [y/N] ";

class Ctl_Confirm_Test : public Sqlite_Daemon_Fixture {
protected:
  void SetUp() override
  {
    Sqlite_Daemon_Fixture::SetUp();
    make_db(file("a.db"), 3);
    ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
    ASSERT_TRUE(exists(file("b.db")));
  }
  // standbyctl of this build on a terminal of its own, typing answer at
  // the question.
  Program_Result on_terminal(std::vector<std::string> args, const std::string& answer = "") const
  {
    args.insert(args.begin(), {"--url", _host.url()});
    return run_in_terminal(TEST_BIN_DIR "/standbyctl", args, answer.empty() ? "" : PROMPT, answer);
  }
  std::string record() const { return module_dir() + "/sqlite/" + ID; }
  std::string id() const { return ID; }
};

TEST_F(Ctl_Confirm_Test, ATerminalIsAskedWhatARemovalDeletesAndANoChangesNothing)
{
  ASSERT_TRUE(exists(record()));
  const std::string question = "remove " + id() + ": deletes " + file("b.db") +
                               " (the standby copy, with its -journal, -wal and -shm), deletes " + record() +
                               " (the plug-in's record of the pair); deletes the definition, activity record and "
                               "history of " +
                               id() + ". Continue? [y/N] ";
  // Anything but yes is a no (an empty line, "n", an end of input).
  for (const std::string answer : {"n\n", "\n", "yess\n"})
    {
      Program_Result r = on_terminal({"remove", ID}, answer);
      EXPECT_EQ(1, r.status) << r.out;
      EXPECT_NE(std::string::npos, r.out.find(question)) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("remove " + id() + ": not confirmed; nothing done (--yes acts without "
                                                                 "asking)"))
        << r.out;
      EXPECT_TRUE(_host.status(ID).is_object());
      EXPECT_TRUE(exists(file("b.db")));
    }
  // The same question after a switch names the other file: the source is
  // the copy now, and the primary b.db is never named.
  ASSERT_EQ(0, act("switch"));
  Program_Result after = on_terminal({"remove", ID}, "n\n");
  EXPECT_NE(std::string::npos, after.out.find("remove " + id() + ": deletes " + file("a.db") + " (the standby copy"))
    << after.out;
  EXPECT_EQ(std::string::npos, after.out.find(file("b.db"))) << after.out;

  // Yes removes it, and the answer names what went.
  Program_Result yes = on_terminal({"remove", ID}, "y\n");
  EXPECT_EQ(0, yes.status) << yes.out;
  EXPECT_NE(std::string::npos, yes.out.find("remove " + id() + ": removed; deleted " + file("a.db") +
                                            " (the standby copy, with its -journal, -wal and -shm), deleted " +
                                            record()))
    << yes.out;
  EXPECT_TRUE(_host.status(ID).is_null());
  EXPECT_FALSE(exists(file("a.db")));
  EXPECT_EQ(3, rows(file("b.db")));
}

TEST_F(Ctl_Confirm_Test, YesOrNoTerminalActsWithoutAskingAndKeepDataKeepsEveryFile)
{
  // Without a terminal (a script, a pipe) nothing is asked, as before;
  // --keep-data skips the plug-in's clean-up, and the answer says what stayed.
  Program_Result kept = _host.ctl({"--json", "remove", ID, "--keep-data"});
  ASSERT_EQ(0, kept.status) << kept.out << kept.err;
  nlohmann::json j = nlohmann::json::parse(kept.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << kept.out;
  EXPECT_EQ("removed", j.value("result", std::string()));
  EXPECT_EQ(true, j.value("accepted", false));
  const nlohmann::json copy = {{"action", "delete"}, {"what", file("b.db")},
                               {"note", "the standby copy, with its -journal, -wal and -shm"}};
  ASSERT_TRUE(j["kept"].is_array()) << kept.out;
  EXPECT_EQ(copy, j["kept"][0]) << kept.out;
  EXPECT_EQ(nlohmann::json::array({{{"action", "delete"},
                                    {"what", "the definition, activity record and history of " + id()}}}),
            j["deleted"])
    << kept.out;
  EXPECT_TRUE(_host.status(ID).is_null());
  EXPECT_EQ(3, rows(file("b.db")));
  EXPECT_TRUE(exists(record()));
  EXPECT_FALSE(exists(module_dir() + "/standby/" + id()));
  EXPECT_FALSE(exists(module_dir() + "/act/" + id()));

  // Submitted again beside the copy kept, then removed on a terminal with
  // --yes: no question, and the copy goes.
  ASSERT_TRUE(::unlink(file("b.db").c_str()) == 0 || errno == ENOENT);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  ASSERT_TRUE(exists(file("b.db")));
  Program_Result yes = on_terminal({"remove", ID, "--yes"});
  EXPECT_EQ(0, yes.status) << yes.out;
  EXPECT_EQ(std::string::npos, yes.out.find("Continue?")) << yes.out;
  EXPECT_NE(std::string::npos, yes.out.find(": removed; deleted " + file("b.db"))) << yes.out;
  EXPECT_FALSE(exists(file("b.db")));
  EXPECT_EQ(3, rows(file("a.db")));

  // --keep-data and --yes go with the commands they belong to.
  EXPECT_EQ(2, _host.ctl({"sync", ID, "--keep-data"}).status);
  EXPECT_EQ(2, _host.ctl({"sync", ID, "--yes"}).status);
}

TEST_F(Ctl_Confirm_Test, SwitchActivateAndFailoverAskNamingTheRolesTheyMove)
{
  const std::string a = "src-a.db";
  const std::string b = "tgt-b.db";
  struct Case {
    const char* command;
    std::string question;
  };
  const std::vector<Case> cases = {
    {"switch", a + " (the primary) becomes the standby and " + b + " (the standby) the primary. "},
    {"failover", b + " (the standby) becomes a primary; " + a +
                   " (Primary) must no longer be written; source and target are exchanged first. "},
  };
  for (const Case& c : cases)
    {
      Program_Result no = on_terminal({c.command, ID}, "n\n");
      EXPECT_EQ(1, no.status) << no.out;
      EXPECT_NE(std::string::npos, no.out.find(std::string(c.command) + " " + id() + ": " + c.question + PROMPT))
        << no.out;
      EXPECT_EQ("Primary/Standby", roles()) << c.command;
    }
  // A yes switches; then the switch back asks with the pair turned round.
  Program_Result yes = on_terminal({"switch", ID, "--wait"}, "y\n");
  EXPECT_EQ(0, yes.status) << yes.out;
  EXPECT_EQ("Standby/Primary", roles());
  Program_Result back = on_terminal({"switch", ID}, "n\n");
  EXPECT_NE(std::string::npos, back.out.find(b + " (the primary) becomes the standby and " + a +
                                             " (the standby) the primary; source and target are exchanged first. "))
    << back.out;
  // activate promotes the source, which is the standby now.
  Program_Result activate = on_terminal({"activate", ID}, "n\n");
  EXPECT_NE(std::string::npos,
            activate.out.find("activate " + id() + ": " + a + " (the standby) becomes a primary; " + b +
                              " (Primary) must no longer be written. " + PROMPT))
    << activate.out;
  EXPECT_EQ("Standby/Primary", roles());
}

// A plug-in that does not say what its clean-up deletes is named so.
class Ctl_Confirm_Silent_Test : public Host_Ctl_Test {};

TEST_F(Ctl_Confirm_Silent_Test, APlugInThatDoesNotSayIsNamedSo)
{
  submit(ID_A);
  Program_Result no =
    run_in_terminal(TEST_BIN_DIR "/standbyctl", {"--url", _host.url(), "remove", ID_A}, PROMPT, "n\n");
  EXPECT_NE(std::string::npos,
            no.out.find(std::string("remove ") + ID_A + ": runs its plug-in's clean-up (the plug-in does not say "
                                                        "what it deletes); deletes the definition, activity record "
                                                        "and history of " + ID_A + ". " + PROMPT))
    << no.out;
  EXPECT_EQ(1, no.status);
  // An id this host does not have: nothing to ask about, the removal says so.
  Program_Result unknown =
    run_in_terminal(TEST_BIN_DIR "/standbyctl", {"--url", _host.url(), "remove", "nosuch"}, "", "");
  EXPECT_EQ(0, unknown.status) << unknown.out;
  EXPECT_EQ("remove nosuch: no standby nosuch on this host: nothing removed\n", unknown.out);
  Program_Result removed = _host.ctl({"remove", ID_A});
  EXPECT_EQ(0, removed.status) << removed.err;
  EXPECT_EQ(std::string("remove ") + ID_A + ": removed; cleaned up the plug-in's data (the plug-in does not say "
                                            "what), deleted the definition, activity record and history "
                                            "of " + ID_A + "\n",
            removed.out);
}

}  // namespace
