// Which processes count as a server of a data directory, or one on its way:
// the undo of a create stops or kills them, so a process that only has a
// similar name, a sibling directory or the directory in its arguments
// otherwise must never be among them.

#include "plugins/pgsql/pgsql_server_procs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `prog` (a link whose name is the process's name) with `args` in
// `cwd`; the pid, once it runs `prog` (about 2 s at most).
pid_t spawn(const std::string& prog, std::vector<std::string> args, const std::string& cwd)
{
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0)
    {
      // Its own group: its sleep goes with it.
      setpgid(0, 0);
      if (chdir(cwd.c_str()) == 0)
        execv(prog.c_str(), argv.data());
      _exit(127);
    }
  const std::string name = prog.substr(prog.rfind('/') + 1);
  for (int i = 0; i < 200 && pid > 0; ++i)
    {
      std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
      std::string comm;
      if (std::getline(in, comm) && comm == name)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  return pid;
}

}  // namespace

TEST(Pgsql_Server_Procs_Test, FindsAServerAndItsStartersOfTheDirectoryAndNothingElse)
{
  Temp_Dir tmp("pgsql_server_procs");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path() + "/c";
  const std::string sibling = tmp.path() + "/c2";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(sibling.c_str(), 0700), 0);
  // Shells named as the tools: they wait, and their arguments are as
  // pg_ctl and its server's are.
  const std::string postgres = tmp.path() + "/postgres", pg_ctl = tmp.path() + "/pg_ctl", sh = tmp.path() + "/sh";
  for (const std::string& link : {postgres, pg_ctl, sh})
    ASSERT_EQ(symlink("/bin/sh", link.c_str()), 0);
  const std::string wait = "sleep 30; :";

  struct Case {
    const char* name;
    std::string prog;
    std::vector<std::string> args;
    std::string cwd;
    bool found;
  };
  const Case cases[] = {
    {"a server working in it", postgres, {"postgres", "-c", wait}, dir, true},
    {"a server given it with -D", postgres, {"postgres", "-c", wait, "-D", dir}, "/", true},
    {"pg_ctl's fork before it runs the server", pg_ctl, {"pg_ctl", "-c", wait, "start", "-D", dir}, "/", true},
    {"pg_ctl's shell", sh, {"sh", "-c", wait + " exec \"postgres\" -D \"" + dir + "\" < /dev/null"}, "/", true},
    {"a server of the sibling directory", postgres, {"postgres", "-c", wait, "-D", sibling}, sibling, false},
    {"a server of a directory inside it", postgres, {"postgres", "-c", wait, "-D", dir + "/x"}, "/", false},
    {"a shell working in it", sh, {"sh", "-c", wait}, dir, false},
    {"a program naming it otherwise", sh, {"sh", "-c", wait, dir}, "/", false},
  };
  std::vector<pid_t> all;
  for (const Case& c : cases)
    {
      const pid_t pid = spawn(c.prog, c.args, c.cwd);
      ASSERT_GT(pid, 0) << c.name;
      all.push_back(pid);
    }
  std::vector<pid_t> found = pgsql_server_processes(dir, getuid());
  std::sort(found.begin(), found.end());
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(std::binary_search(found.begin(), found.end(), all[i]), cases[i].found) << cases[i].name;
  EXPECT_TRUE(pgsql_server_processes(dir, getuid() + 1).empty()) << "another user's processes are not looked at";
  for (pid_t pid : all)
    {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  // Once they are gone (a zombie included, until reaped), nothing is found.
  EXPECT_TRUE(pgsql_server_processes(dir, getuid()).empty());
}
