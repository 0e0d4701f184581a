// The MariaDB plug-in's tool runner: a relay of one tool's output into
// another's input (counted as it passes), a stop that ends both process
// groups, what the tools leave in their groups ended with them, and what a
// killed daemon's relay left reaped at the next start.
#include "plugins/mariadb/mariadb_tool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Runs real shell commands through the tool runner as the user mysql and then looks in /proc and
// in the registry directory for what is left of them. Scripts that start a background child print
// its pid on standard error; the error sink hands it to the test, which asks alive() about it, a
// zombie counting as ended. The first three tests watch relays and a run from within the process
// that started them. The last one puts the relay in a forked parent, kills that parent and has the
// remains reaped from the registry.
bool alive(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return false;
  // The name in parentheses may itself hold spaces or parentheses, so the last one is searched
  // for. In "12 (sleep) S 1" it is at 9 and the state letter at 11.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Tries for about five seconds, 500 times 10 ms, with one more try after the last sleep.
bool within_a_while(const std::function<bool()>& pred)
{
  for (int i = 0; i < 500; ++i)
    {
      if (pred())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  return pred();
}

class Mariadb_Tool_Test : public ::testing::Test {
protected:
  // Root is needed to hand directories to the user and to start tools as that user; skipping here
  // keeps the test body from running.
  void SetUp() override
  {
    std::string why;
    if (geteuid() != 0 || !Mariadb_Tool_User::lookup("mysql", _user, why))
      GTEST_SKIP() << "needs root and the OS user mysql";
    // The tools create their files in here under their own user, not as root.
    ASSERT_EQ(chown(_dir.path().c_str(), _user.uid, _user.gid), 0);
  }
  Mariadb_Tool_User _user;
  Temp_Dir _dir{"mariadb_tool"};
};

TEST_F(Mariadb_Tool_Test, RelayCarriesEveryByteAndCountsThem)
{
  const std::string file = _dir.path() + "/out";
  // 3000000 is no multiple of the 65536 byte blocks, so a last, partly filled piece has to arrive
  // as well.
  Mariadb_Tool producer({"/usr/bin/head", "-c", "3000000", "/dev/zero"}, {}, _user);
  Mariadb_Tool consumer({"/bin/dd", "of=" + file, "bs=65536", "status=none"}, {}, _user);
  long long counted = 0;
  Mariadb_Tool_Result p, c;
  // The callback gets the running total, not the size of each piece, so assigning it leaves the
  // final count.
  Mariadb_Tool::relay(producer, consumer, [&](long long total) { counted = total; }, p, c);
  EXPECT_TRUE(p.ok()) << p.describe();
  EXPECT_TRUE(c.ok()) << c.describe();
  EXPECT_EQ(counted, 3000000);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000000);
  EXPECT_EQ(st.st_uid, _user.uid) << "the tools run as the user";
}

TEST_F(Mariadb_Tool_Test, AStopEndsBothGroupsAndAFailedConsumerEndsTheProducer)
{
  // The consumer starts a child of its own; a stop ends it too.
  std::string child;
  // After its 100000 bytes the producer sleeps on, so the relay cannot end by itself before the
  // stop.
  Mariadb_Tool producer({"/bin/sh", "-c", "head -c 100000 /dev/zero; sleep 300"}, {"PATH=/usr/bin:/bin"}, _user);
  Mariadb_Tool consumer({"/bin/sh", "-c", "sleep 300 & echo $! >&2; cat >/dev/null"}, {"PATH=/usr/bin:/bin"}, _user);
  consumer.error_sink([&](const std::string& chunk) { child += chunk; });
  long long counted = 0;
  // Holds the stop back until all the bytes are counted and the child's pid has come as a whole
  // line; stopped earlier, there might be no pid to check. Only the producer has this check, yet
  // both results must say stopped.
  producer.stop_check([&](std::string& why) {
    if (counted < 100000 || child.find('\n') == std::string::npos)
      return false;
    why = "cancelled by the operator";
    return true;
  });
  Mariadb_Tool_Result p, c;
  Mariadb_Tool::relay(producer, consumer, [&](long long total) { counted = total; }, p, c);
  EXPECT_TRUE(p.stopped);
  EXPECT_TRUE(c.stopped);
  EXPECT_NE(p.describe().find("stopped: cancelled by the operator"), std::string::npos) << p.describe();
  const pid_t sleeper = static_cast<pid_t>(std::atol(child.c_str()));
  // An empty or unreadable text gives 0, which must not be taken for a pid.
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(within_a_while([&] { return !alive(sleeper); }));

  // A consumer that fails: the producer, which would write on, is ended.
  Mariadb_Tool endless({"/bin/sh", "-c", "while :; do head -c 65536 /dev/zero; done"}, {"PATH=/usr/bin:/bin"}, _user);
  Mariadb_Tool failing({"/bin/sh", "-c", "head -c 1000 >/dev/null; echo 'incorrect chunk magic' >&2; exit 1"},
                       {"PATH=/usr/bin:/bin"}, _user);
  Mariadb_Tool_Result e, f;
  // No progress callback is given: the relay has to work without one.
  Mariadb_Tool::relay(endless, failing, nullptr, e, f);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(f.exit_status, 1);
  EXPECT_NE(f.describe().find("incorrect chunk magic"), std::string::npos) << f.describe();
}

TEST_F(Mariadb_Tool_Test, WhatEitherToolLeavesInItsGroupEndsWithTheRelayOrTheRun)
{
  // Both tools exit well, each leaving a child that holds no pipe of ours:
  // the children are gone when the relay returns, and so are the records.
  Temp_Dir registry("mariadb_tool_left");
  ASSERT_EQ(chown(registry.path().c_str(), _user.uid, _user.gid), 0);
  std::string left;
  // The child's three streams go to /dev/null. If it kept one of the relay's pipes open, the end
  // of that output would not be seen while it sleeps.
  const char* leave = "sleep 300 </dev/null >/dev/null 2>&1 & echo $! >&2; cat >/dev/null";
  Mariadb_Tool producer({"/bin/sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $! >&2; head -c 1000 /dev/zero"},
                        {"PATH=/usr/bin:/bin"}, _user);
  Mariadb_Tool consumer({"/bin/sh", "-c", leave}, {"PATH=/usr/bin:/bin"}, _user);
  // Set on the producer alone; the relay records the consumer's group there too, as the last test
  // counts.
  producer.registry(registry.path());
  producer.error_sink([&](const std::string& chunk) { left += chunk; });
  consumer.error_sink([&](const std::string& chunk) { left += chunk; });
  Mariadb_Tool_Result p, c;
  Mariadb_Tool::relay(producer, consumer, nullptr, p, c);
  EXPECT_TRUE(p.ok()) << p.describe();
  EXPECT_TRUE(c.ok()) << c.describe();
  std::vector<pid_t> children;
  // The two pids arrive in either order in one string. "123\n456\n" gives 123 with the next start
  // at 4, then 456 with the next start at 8, the end; a line without its newline is dropped.
  for (size_t at = 0; at < left.size();)
    {
      const size_t end = left.find('\n', at);
      if (end == std::string::npos)
        break;
      children.push_back(static_cast<pid_t>(std::atol(left.substr(at, end - at).c_str())));
      at = end + 1;
    }
  ASSERT_EQ(children.size(), 2u) << left;
  // Checked at once and without waiting: the relay must have ended the children before it
  // returned.
  for (pid_t child : children)
    EXPECT_FALSE(alive(child)) << "pid " << child;
  EXPECT_TRUE(std::filesystem::is_empty(registry.path()));

  // A plain run ends what its tool left as well.
  std::string one;
  Mariadb_Tool tool({"/bin/sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $! >&2"}, {"PATH=/usr/bin:/bin"},
                    _user);
  tool.error_sink([&](const std::string& chunk) { one += chunk; });
  const Mariadb_Tool_Result r = tool.run();
  EXPECT_TRUE(r.ok()) << r.describe();
  const pid_t child = static_cast<pid_t>(std::atol(one.c_str()));
  ASSERT_GT(child, 0);
  EXPECT_FALSE(alive(child));
}

TEST_F(Mariadb_Tool_Test, WhatAKilledParentsRelayLeftIsReaped)
{
  Temp_Dir registry("mariadb_tool_registry");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The forked process plays the daemon: it runs the relay and is killed in the middle of it.
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0)
    {
      close(out[0]);
      Mariadb_Tool producer({"/bin/sh", "-c", "sleep 300 & echo $! >&2; wait"}, {"PATH=/usr/bin:/bin"}, _user);
      Mariadb_Tool consumer({"/bin/cat"}, {}, _user);
      producer.registry(registry.path());
      // Memory is not shared after the fork, so the pid goes back to the test through the pipe.
      producer.error_sink([&](const std::string& chunk) { ssize_t n = write(out[1], chunk.data(), chunk.size()); (void)n; });
      Mariadb_Tool_Result p, c;
      Mariadb_Tool::relay(producer, consumer, nullptr, p, c);
      // Leaves without running the test framework's remaining code a second time in the forked
      // process.
      _exit(0);
    }
  // With its own write end open, the test would never see the end of the pipe if the forked
  // process died early.
  close(out[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, n);
  close(out[0]);
  const pid_t orphan = static_cast<pid_t>(std::atol(text.c_str()));
  ASSERT_GT(orphan, 0);
  size_t records = 0;
  for (const auto& e : std::filesystem::directory_iterator(registry.path()))
    records += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(records, 2u) << "both tools' groups are recorded while they run";
  // SIGKILL cannot be caught, so the parent gets no chance to end its tools or remove their
  // records.
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  int status = 0;
  waitpid(parent, &status, 0);
  EXPECT_TRUE(alive(orphan));
  std::string report;
  // At least one, not two: the consumer's cat sees the end of its input once the parent is gone
  // and may have exited by itself.
  EXPECT_GE(Mariadb_Tool::reap_orphans(registry.path(), report), 1);
  EXPECT_NE(report.find("sleep (pid " + std::to_string(orphan) + ")"), std::string::npos) << report;
  EXPECT_FALSE(alive(orphan));
  // The first call used up the records, so a second start finds nothing to end.
  EXPECT_EQ(Mariadb_Tool::reap_orphans(registry.path(), report), 0);
}

}  // namespace
