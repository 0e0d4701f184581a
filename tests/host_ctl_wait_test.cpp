// standbyctl following actions: --wait and wait, on a terminal and off it,
// an action that fails, one another client started, and --timeout.

#include "tests/support/host_ctl_fixture.h"

#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

TEST_F(Host_Ctl_Test, WaitEndsInErrorWhenTheActionFails)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  Program_Result r = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("failed (error)")) << r.out;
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
  EXPECT_NE(std::string::npos, text.find(label + ": succeeded (idle)\n")) << text;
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
  read_until([&] { return screen.find("succeeded") != std::string::npos; });
  EXPECT_EQ(0, wait_program(pid));
  ::close(master);
  EXPECT_TRUE(drawn) << screen;
  EXPECT_NE(std::string::npos, screen.find("succeeded (idle)")) << screen;
}

// wait ID follows an action someone else started; --timeout gives up on a
// wait without touching the action.
TEST_F(Host_Ctl_Test, WaitFollowsAnotherClientsActionAndTimesOut)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  Program_Result started = _host.ctl({"sync", ID_A});
  ASSERT_EQ(0, started.status) << started.err;

  Program_Result late = _host.ctl({"wait", ID_A, "--timeout", "0.2"});
  EXPECT_EQ(4, late.status) << late.out << late.err;
  EXPECT_NE(std::string::npos, late.err.find("still running after 0.2 s")) << late.err;
  EXPECT_EQ(1, std::count(late.err.begin(), late.err.end(), '\n')) << late.err;

  const std::string out = _host.path("wait.out");
  const std::string err = _host.path("wait.err");
  pid_t waiting = _host.start_ctl({"wait", ID_A, "--timeout", "120"}, out, err);
  ASSERT_GT(waiting, 0);
  const std::string label = std::string("wait ") + ID_A;
  bool seen = eventually([&] { return read_file(out).find(label + ": syncing") != std::string::npos; });

  // A call on the busy standby waits for its action: the timeout bounds
  // that too. (The enable runs once the sync has ended; until then it holds
  // up every other call, the waiting client's too.)
  Program_Result blocked = _host.ctl({"--json", "enable", ID_A, "--wait", "--timeout", "0.5"});
  EXPECT_EQ(4, blocked.status) << blocked.out << blocked.err;
  nlohmann::json blocked_json = nlohmann::json::parse(blocked.out, nullptr, false);
  ASSERT_TRUE(blocked_json.is_object()) << blocked.out;
  EXPECT_EQ("timeout", blocked_json["error"]["kind"]);
  EXPECT_NE(std::string::npos, blocked_json["error"]["message"].get<std::string>().find("no answer within 0.5 s"))
    << blocked.out;

  ::unlink(_host.hold_file().c_str());
  EXPECT_EQ(0, wait_program(waiting)) << read_file(err);
  EXPECT_TRUE(seen) << read_file(out);
  EXPECT_NE(std::string::npos, read_file(out).find(label + ": succeeded (idle)\n")) << read_file(out);

  // The enable whose client gave up above still runs once the sync has
  // ended; then nothing runs, and wait says so at once.
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json st = _host.status(ID_A);
    return st.is_object() && !st.contains("running") && st.value("queued", 1) == 0 && st.value("enabled", false);
  })) << _host.status(ID_A).dump();
  Program_Result idle = _host.ctl({"wait", ID_A});
  EXPECT_EQ(0, idle.status) << idle.err;
  EXPECT_NE(std::string::npos, idle.out.find(label + ": nothing running (idle)")) << idle.out;
}

}  // namespace
