// Starting a tool: the child's set-up between fork and exec, and a run to
// its end.
#include "standby/standby_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

const size_t OUTPUT_LIMIT = 1 << 20;

long now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void close_fd(int& fd)
{
  if (fd >= 0)
    {
      ::close(fd);
      fd = -1;
    }
}

}  // namespace

pid_t Standby_Tool::spawn(int in, int out, int err, bool detached, int& exec_errno)
{
  exec_errno = 0;
  // Everything the child needs is made here: after fork() in a threaded
  // process only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (std::string& a : _argv)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : _env)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);

  const bool as_root = geteuid() == 0;
  std::vector<gid_t> groups;
  if (as_root)
    {
      int n = 64;
      groups.resize(n);
      if (getgrouplist(_user.name.c_str(), _user.gid, groups.data(), &n) == -1)
        {
          groups.resize(n);
          if (getgrouplist(_user.name.c_str(), _user.gid, groups.data(), &n) == -1)
            n = 0;
        }
      groups.resize(n);
      if (groups.empty())
        groups.push_back(_user.gid);
    }
  else if (geteuid() != _user.uid)
    {
      exec_errno = EPERM;
      return -1;
    }
  int status[2] = {-1, -1};
  if (pipe2(status, O_CLOEXEC) != 0)
    {
      exec_errno = errno;
      return -1;
    }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0)
    {
      // The child: only async-signal-safe calls until exec.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
      int e = 0;
      if (detached)
        {
          // A server: a session of its own, and the intermediate child
          // exits at once so that nothing of ours waits for it.
          if (setsid() < 0)
            e = errno;
          pid_t grandchild = e == 0 ? fork() : -1;
          if (grandchild < 0 && e == 0)
            e = errno;
          if (grandchild > 0)
            _exit(0);
          if (e != 0)
            {
              ssize_t ignored = write(status[1], &e, sizeof e);
              (void)ignored;
              _exit(127);
            }
        }
      else
        setpgid(0, 0);
      if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        e = errno;
      int status_fd = status[1];
      if (e == 0 && status_fd != 3)
        {
          if (dup2(status_fd, 3) < 0)
            e = errno;
          status_fd = 3;
        }
      if (e == 0)
        {
          fcntl(3, F_SETFD, FD_CLOEXEC);
          syscall(SYS_close_range, 4U, ~0U, 0U);
        }
      if (e == 0 && as_root)
        {
          if (setgroups(groups.size(), groups.data()) != 0 || setgid(_user.gid) != 0 || setuid(_user.uid) != 0)
            e = errno;
          else if (setuid(0) == 0)
            e = EPERM;    // the switch must not be reversible
        }
      // After the switch of user, which clears it. The parent may have
      // died before the signal was armed: then no one would send it.
      if (e == 0 && !detached && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        e = errno;
      if (e == 0 && !detached && getppid() != parent)
        e = ESRCH;
      if (e == 0 && chdir("/") != 0)
        e = errno;
      if (e == 0)
        {
          execve(argv[0], argv.data(), envp.data());
          e = errno;
        }
      ssize_t ignored = write(status_fd, &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
  close_fd(status[1]);
  if (pid < 0)
    {
      exec_errno = errno;
      close_fd(status[0]);
      return -1;
    }
  // exec succeeded when the status pipe closes without a word.
  ssize_t n;
  do
    n = read(status[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof exec_errno))
    exec_errno = 0;
  close_fd(status[0]);
  return pid;
}

Standby_Tool_Result Standby_Tool::run()
{
  Standby_Tool_Result result;
  Tail tail;
  if (!has_program())
    {
      result.error_tail.push_back("no program to run");
      return result;
    }
  if (geteuid() != 0 && geteuid() != _user.uid)
    {
      result.error_tail.push_back("the daemon is neither root nor the OS user '" + _user.name + "'");
      return result;
    }
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    {
      result.error_tail.push_back(std::string("pipe: ") + std::strerror(errno));
      close_fd(null_fd);
      for (int* p : {out, err})
        {
          close_fd(p[0]);
          close_fd(p[1]);
        }
      return result;
    }
  int exec_errno = 0;
  const pid_t pid = spawn(null_fd, out[1], err[1], false, exec_errno);
  close_fd(null_fd);
  close_fd(out[1]);
  close_fd(err[1]);
  if (pid < 0)
    {
      result.error_tail.push_back(std::string("cannot start: ") + std::strerror(exec_errno));
      close_fd(out[0]);
      close_fd(err[0]);
      return result;
    }
  // Not yet waited for, the leader (a zombie at worst) keeps its group's id.
  const Group group = record_group(_registry, pid);
  result.started = exec_errno == 0;
  if (!result.started)
    tail.add(std::strerror(exec_errno), std::strlen(std::strerror(exec_errno)));

  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  const long deadline = now_ms() + static_cast<long>(_timeout) * 1000L;
  long next_check = 0;
  int wstatus = 0;
  bool exited = false;
  long idle_ms = 1;
  char buf[8192];
  for (;;)
    {
      struct pollfd fds[2];
      nfds_t nfds = 0;
      if (out[0] >= 0)
        fds[nfds++] = {out[0], POLLIN, 0};
      if (err[0] >= 0)
        fds[nfds++] = {err[0], POLLIN, 0};
      if (nfds > 0)
        poll(fds, nfds, exited ? 0 : 100);
      // Drain whatever is there; EOF closes the pipe.
      for (int* fd : {&out[0], &err[0]})
        {
          while (*fd >= 0)
            {
              ssize_t n = read(*fd, buf, sizeof buf);
              if (n > 0)
                {
                  if (fd == &out[0])
                    {
                      if (result.output.size() < OUTPUT_LIMIT)
                        result.output.append(buf, n);
                    }
                  else
                    {
                      tail.add(buf, n);
                      if (_sink)
                        _sink(std::string(buf, n));
                    }
                  continue;
                }
              if (n == 0 || (errno != EAGAIN && errno != EINTR))
                close_fd(*fd);
              break;
            }
        }
      if (exited)
        break;
      pid_t w = waitpid(pid, &wstatus, WNOHANG);
      if (w == pid)
        exited = true;   // one more round drains what is left, without waiting
      else if (w < 0 && errno != EINTR)
        break;
      else if (nfds == 0)
        {
          // Both pipes closed: the tool is exiting (its files close before
          // it can be waited for, which under load takes milliseconds) or
          // runs on without them. Look again at once, then less often.
          struct timespec ts = {0, idle_ms * 1000000L};
          nanosleep(&ts, nullptr);
          idle_ms = std::min(idle_ms * 2, 50L);
        }
      std::string why;
      if (!exited && _stop && now_ms() >= next_check && (next_check = now_ms() + 100, _stop(why)))
        {
          kill(-pid, SIGKILL);
          kill(pid, SIGKILL);
          while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
            ;
          result.stopped = true;
          result.stop_reason = why;
          exited = true;
        }
      if (!exited && now_ms() > deadline)
        {
          kill(-pid, SIGKILL);
          kill(pid, SIGKILL);
          while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
            ;
          result.timed_out = true;
          exited = true;
        }
    }
  close_fd(out[0]);
  close_fd(err[0]);
  // Whatever the tool left in its group (pg_basebackup's WAL streamer,
  // which holds the slot while it lives) ends with it, however the tool
  // ended. Servers started detached lead sessions of their own and are not
  // in the group.
  end_group(group);
  if (exited && !result.timed_out && !result.stopped)
    {
      if (WIFEXITED(wstatus))
        result.exit_status = WEXITSTATUS(wstatus);
      else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    }
  result.error_tail = tail.lines();
  return result;
}
