/*
 * Runs a program on a pseudo-terminal and records what it shows. The parent keeps the master end,
 * while the forked child makes the slave its controlling terminal and standard streams before
 * exec. One loop collects output and types the answer at most once, then the child is reaped and
 * its status and text are returned.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

int status_of(int raw)
{
  if (WIFEXITED(raw))
    return WEXITSTATUS(raw);
  // Death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(raw))
    return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Program_Result run_in_terminal(const std::string& path, const std::vector<std::string>& args,
                               const std::string& prompt, const std::string& answer)
{
  Program_Result r;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr)
    {
      if (master >= 0)
        ::close(master);
      r.err = "no pseudo-terminal";
      return r;
    }
  // Copied because ptsname returns storage that a later call may overwrite.
  const std::string slave_name = ::ptsname(master);
  std::vector<std::string> words = {path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    {
      ::close(master);
      r.err = "fork failed";
      return r;
    }
  if (pid == 0)
    {
      // A session of its own, whose controlling terminal is the slave.
      ::setsid();
      int slave = ::open(slave_name.c_str(), O_RDWR);
      if (slave < 0)
        ::_exit(127);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      // If the slave itself landed on 0, 1 or 2, closing it would take away a standard stream.
      if (slave > 2)
        ::close(slave);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  std::string shown;
  bool typed = prompt.empty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;)
    {
      if (std::chrono::steady_clock::now() > deadline)
        {
          ::kill(pid, SIGKILL);
          break;
        }
      struct pollfd p = {master, POLLIN, 0};
      // Waking every 200 ms lets the deadline be checked even when the program stays silent.
      int n = ::poll(&p, 1, 200);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        continue;
      char buf[4096];
      ssize_t got = ::read(master, buf, sizeof buf);
      // EIO: every end of the slave is closed, the program has ended.
      if (got <= 0)
        break;
      shown.append(buf, static_cast<size_t>(got));
      // Searching all the text so far finds a prompt split over two reads, such as "Contin" then
      // "ue?".
      if (!typed && shown.find(prompt) != std::string::npos)
        {
          typed = true;
          if (::write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            break;
        }
    }
  ::close(master);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR)
    {
    }
  r.status = status_of(raw);
  // Drops a '\r' only directly before '\n': "a\r\nb\rc" becomes "a\nb\rc".
  for (size_t i = 0; i < shown.size(); ++i)
    if (!(shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n'))
      r.out += shown[i];
  return r;
}
