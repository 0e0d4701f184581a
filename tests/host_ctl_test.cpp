// standbyctl against the real standby-host: every action, submit and
// status, host filtering, --wait and the exit codes.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";

class Host_Ctl_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  }

  // Submits id from a file and waits for its create to end.
  void submit(const std::string& id)
  {
    const std::string file = _host.path(id + ".json");
    ASSERT_TRUE(write_file(file, host_def(id).dump()));
    Program_Result r = _host.ctl({"submit", file});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(id + "\n", r.out);
    ASSERT_TRUE(eventually([&] { return _host.state_of(id) == "idle"; })) << _host.log();
  }

  size_t journal_count(const std::string& event, const std::string& id) const
  {
    size_t n = 0;
    for (const nlohmann::json& line : _host.journal())
      if (line.value("event", std::string()) == event && line.value("id", std::string()) == id)
        ++n;
    return n;
  }

  Temp_Dir _dir{"host_ctl_test"};
  Host_Process _host{_dir.path()};
};

TEST_F(Host_Ctl_Test, EveryActionRunsToItsEnd)
{
  submit(ID_A);
  Program_Result table = _host.ctl({"status", ID_A});
  EXPECT_EQ(0, table.status);
  EXPECT_NE(std::string::npos, table.out.find("state            idle")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("src-" + std::string(ID_A) + " (Primary)")) << table.out;

  struct Step {
    const char* command;
    const char* state;
    const char* source_role;
    const char* target_role;
    bool enabled;
  };
  const Step steps[] = {
    {"create", "idle", "Primary", "Standby", true},
    {"sync", "idle", "Primary", "Standby", true},
    {"switch", "idle", "Standby", "Primary", true},
    {"open-readonly", "idle", "Standby", "Primary", true},
    {"activate", "activated", "Primary", "Offline", true},
    {"disable", "activated", "Primary", "Offline", false},
    {"enable", "activated", "Primary", "Offline", true},
    {"cancel", "activated", "Primary", "Offline", true},
  };
  for (const Step& s : steps)
    {
      Program_Result r = _host.ctl({s.command, ID_A, "--wait"});
      EXPECT_EQ(0, r.status) << s.command << ": " << r.err;
      EXPECT_NE(std::string::npos, r.out.find("ended well")) << s.command << ": " << r.out;
      nlohmann::json st = _host.status(ID_A);
      ASSERT_TRUE(st.is_object()) << s.command;
      EXPECT_EQ(s.state, st["state"]) << s.command;
      EXPECT_EQ(s.source_role, st["source"]["role"]) << s.command;
      EXPECT_EQ(s.target_role, st["target"]["role"]) << s.command;
      EXPECT_EQ(s.enabled, st["enabled"]) << s.command;
    }
  // Each action that runs a hook reported its start to the job service.
  EXPECT_EQ(6u, journal_count("starting", ID_A));   // submit's create, create, sync, switch, open, activate

  Program_Result removed = _host.ctl({"remove", ID_A, "--wait"});
  EXPECT_EQ(0, removed.status) << removed.err;
  EXPECT_TRUE(_host.status(ID_A).is_null());
  EXPECT_TRUE(eventually([&] { return journal_count("deleted", ID_A) == 1; }));

  // A definition from standard input.
  Program_Result piped = _host.ctl({"submit", "-"}, host_def(ID_B).dump());
  EXPECT_EQ(0, piped.status) << piped.err;
  EXPECT_EQ(std::string(ID_B) + "\n", piped.out);
}

TEST_F(Host_Ctl_Test, HostsNameWhoActs)
{
  submit(ID_A);
  const size_t before = journal_count("starting", ID_A);

  Program_Result elsewhere = _host.ctl({"sync", ID_A, "--host", "host-2", "--host", "host-3", "--wait"});
  EXPECT_EQ(1, elsewhere.status);
  EXPECT_NE(std::string::npos, elsewhere.err.find("not meant for this host")) << elsewhere.err;
  EXPECT_EQ(before, journal_count("starting", ID_A));

  Program_Result here = _host.ctl({"sync", ID_A, "--host", "host-2", "--host", Host_Process::HOST_ID, "--wait"});
  EXPECT_EQ(0, here.status) << here.err;
  EXPECT_TRUE(eventually([&] { return journal_count("starting", ID_A) == before + 1; }));
}

TEST_F(Host_Ctl_Test, ExitStatusTellsWhatWentWrong)
{
  submit(ID_A);
  const std::string missing = _host.path("missing.json");
  const std::string not_json = _host.path("not.json");
  ASSERT_TRUE(write_file(not_json, "[1, 2"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
    {"no command", {}, 2, "no command"},
    {"unknown command", {"frobnicate", ID_A}, 2, "unknown command"},
    {"action without an id", {"sync"}, 2, "one standby ID"},
    {"two ids", {"sync", ID_A, ID_B}, 2, "one standby ID"},
    {"--wait with status", {"status", ID_A, "--wait"}, 2, "--wait"},
    {"unknown option", {"--frobnicate", "status", ID_A}, 2, "unknown option"},
    {"definition file missing", {"submit", missing}, 2, "cannot read"},
    {"definition not JSON", {"submit", not_json}, 2, "no JSON object"},
    {"unknown standby", {"status", ID_B}, 1, "no standby"},
    {"action on an unknown standby", {"sync", ID_B}, 1, "refused"},
    {"action the role refuses", {"activate", ID_A}, 1, "refused"},
    {"definition the module refuses", {"submit", "-"}, 1, "submit refused"},
    {"nobody listening", {"--url", "http://127.0.0.1:1", "status", ID_A}, 3, "cannot reach"},
    {"not a URL", {"--url", "127.0.0.1", "status", ID_A}, 2, "--url"},
  };
  for (const Case& c : cases)
    {
      // The refused definition comes from standard input: an agent no
      // creator serves.
      nlohmann::json bad = host_def(ID_B);
      bad["agent"] = "standby.mssql.nobody";
      Program_Result r = _host.ctl(c.args, bad.dump());
      EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
      // One line, for the operator.
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.what << ": " << r.err;
    }
}

TEST_F(Host_Ctl_Test, WaitEndsInErrorWhenTheActionFails)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  Program_Result r = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("ended in error")) << r.out;
  EXPECT_EQ("error", _host.state_of(ID_A));

  ::unlink(_host.fail_file().c_str());
  Program_Result again = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ("idle", _host.state_of(ID_A));
}

// Not on a terminal, --wait prints a plain line for each state it sees.
TEST_F(Host_Ctl_Test, WaitFollowsARunningAction)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  const std::string out = _host.path("wait.out");
  const std::string err = _host.path("wait.err");
  pid_t waiting = _host.start_ctl({"sync", ID_A, "--wait"}, out, err);
  ASSERT_GT(waiting, 0);
  const std::string label = std::string("sync ") + ID_A;
  // Held until the client has shown the running action.
  bool seen = eventually([&] { return read_file(out).find(label + ": syncing") != std::string::npos; });
  ::unlink(_host.hold_file().c_str());
  EXPECT_EQ(0, wait_program(waiting)) << read_file(err);
  const std::string text = read_file(out);
  EXPECT_TRUE(seen) << text;
  EXPECT_NE(std::string::npos, text.find(label + ": ended well (idle)\n")) << text;
  EXPECT_EQ(std::string::npos, text.find('\r')) << text;
}

// On a terminal, --wait redraws one line as a progress bar.
TEST_F(Host_Ctl_Test, WaitDrawsABarOnATerminal)
{
  submit(ID_A);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_addclose(&fa, master);
  const std::string program = std::string(TEST_BIN_DIR) + "/standbyctl";
  std::vector<std::string> args = {program, "--url", _host.url(), "sync", ID_A, "--wait"};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(0, ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);

  // Reads what the terminal got until pred holds or the client is done.
  std::string screen;
  auto read_until = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
      {
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0)
          {
            char buf[512];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
              return pred();   // the client closed the terminal
            screen.append(buf, static_cast<size_t>(n));
          }
      }
    return pred();
  };
  const std::string bar = std::string("sync ") + ID_A + " [";
  bool drawn = read_until([&] { return screen.find("\r" + bar) != std::string::npos &&
                                       screen.find("syncing") != std::string::npos; });
  ::unlink(_host.hold_file().c_str());
  read_until([&] { return screen.find("ended well") != std::string::npos; });
  EXPECT_EQ(0, wait_program(pid));
  ::close(master);
  EXPECT_TRUE(drawn) << screen;
  EXPECT_NE(std::string::npos, screen.find("ended well (idle)")) << screen;
}

} // namespace
