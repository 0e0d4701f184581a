#include "plugins/pgsql/pgsql_tool.h"

#include "runtime/owned_files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

namespace {

// Tested before each append, so the stored output can pass 1048576 bytes by less than one
// 8192-byte read. What comes after is still read and dropped; otherwise the tool would block on a
// full pipe.
const size_t OUTPUT_LIMIT = 1 << 20;
const size_t ERROR_TAIL_LINES = 12;

// The monotonic clock keeps a change of the system time from shortening or stretching a time
// limit.
long now_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Setting the descriptor to -1 makes a second call harmless and lets the loops in run() use "fd >=
// 0" as "still open".
void close_fd(int& fd)
{
  if (fd >= 0)
    {
      ::close(fd);
      fd = -1;
    }
}

// Keeps the last lines of a stream that arrives in pieces.
class Tail {
public:
  // An unfinished line waits in _partial for the next piece: "ab" and then "c\rd\n" give the lines
  // "abc" and "d". Bytes of a line beyond 4096 are dropped until its end.
  void add(const char* data, size_t n)
  {
    for (size_t i = 0; i < n; ++i)
      {
        char c = data[i];
        // pg_basebackup redraws its progress line with '\r'.
        if (c == '\n' || c == '\r')
          flush();
        else if (_partial.size() < 4096)
          _partial.push_back(c);
      }
  }
  // Ends the line in progress first, so a last message without a newline is kept as well.
  std::vector<std::string> lines()
  {
    flush();
    return std::vector<std::string>(_lines.begin(), _lines.end());
  }

private:
  void flush()
  {
    // Empty lines are skipped, so "\r\n" ends one line and adds no blank one.
    if (_partial.empty())
      return;
    _lines.push_back(_partial);
    _partial.clear();
    if (_lines.size() > ERROR_TAIL_LINES)
      _lines.pop_front();
  }
  std::deque<std::string> _lines;
  std::string _partial;
};

// One process as /proc/<pid>/stat tells it: its group, its start time (in
// clock ticks since boot) and whether it is a zombie.
struct Proc_Stat {
  long pgrp = -1;
  unsigned long long start = 0;
  bool zombie = false;
  std::string comm;
};

// False when the process is gone or the line cannot be parsed; st may then be partly filled and
// must not be used.
bool proc_stat(pid_t pid, Proc_Stat& st)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text))
    return false;
  // The command may hold blanks and parentheses: the fields follow the last ')'.
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return false;
  // For "42 (a) b) S 1 42 ..." the name is "a) b", and the text parsed next starts at the state
  // "S".
  st.comm = text.substr(open + 1, close - open - 1);
  std::istringstream f(text.substr(close + 1));
  std::string state, field;
  long ppid = 0;
  f >> state >> ppid >> st.pgrp;
  // Fields 6 to 21, then the start time (field 22).
  for (int i = 6; i <= 21 && f >> field; ++i)
    ;
  f >> st.start;
  st.zombie = state == "Z" || state == "X";
  return !f.fail();
}

// The live members of group `pgrp` started at or after `since`.
std::vector<std::pair<pid_t, std::string>> group_members(long pgrp, unsigned long long since)
{
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* d = opendir("/proc");
  if (d == nullptr)
    return found;
  while (struct dirent* e = readdir(d))
    {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0)
        continue;
      Proc_Stat st;
      // A process that ended since readdir() listed it fails proc_stat() and is skipped. The
      // comparison includes equality because the group's leader started exactly at the recorded
      // time. A zombie is left out: SIGKILL cannot remove it, and reap_orphans() would keep
      // waiting for it.
      if (proc_stat(static_cast<pid_t>(pid), st) && st.pgrp == pgrp && st.start >= since && !st.zombie)
        found.emplace_back(static_cast<pid_t>(pid), st.comm);
    }
  closedir(d);
  return found;
}

// Records a running tool's group: "<pgid> <start time>" in a file named
// after the group. Not flushed: no process survives a reboot.
std::string record_group(const std::string& dir, pid_t pid, unsigned long long start)
{
  if (dir.empty())
    return "";
  std::string path = dir + "/" + std::to_string(pid);
  const std::string text = std::to_string(pid) + " " + std::to_string(start) + "\n";
  const int fd = open_owned_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (fd < 0)
    return "";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok ? path : "";
}

// What record_group wrote: the group and its start time; false when the
// file is not one this daemon wrote (a link, someone else's) or holds
// nothing, since its group would be killed.
bool read_group(const std::string& path, long& pgrp, unsigned long long& since)
{
  const int fd = open_owned_file(path.c_str(), O_RDONLY, 0);
  if (fd < 0)
    return false;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0)
    return false;
  buf[n] = '\0';
  std::istringstream in(buf);
  in >> pgrp >> since;
  return static_cast<bool>(in);
}

// Kills every live member of group `pgrp` started at or after `since`
// until none is left (at most about 2 s); true when the group is empty.
// Members are killed one by one, never by the group id: once its leader
// is reaped, the id may name a later group. `report` (when given) gets
// what was killed.
bool end_group(long pgrp, unsigned long long since, std::string* report, int* killed)
{
  for (int round = 0; round < 100; ++round)
    {
      std::vector<std::pair<pid_t, std::string>> left = group_members(pgrp, since);
      if (left.empty())
        return true;
      for (const auto& m : left)
        if (kill(m.first, SIGKILL) == 0 && round == 0)
          {
            if (killed != nullptr)
              ++*killed;
            if (report != nullptr)
              *report += (report->empty() ? "" : ", ") + m.second + " (pid " + std::to_string(m.first) + ")";
          }
      struct timespec ts = {0, 20 * 1000000L};
      nanosleep(&ts, nullptr);
    }
  return group_members(pgrp, since).empty();
}

}  // namespace

int Pgsql_Tool::reap_orphans(const std::string& dir, std::string& report)
{
  report.clear();
  int killed = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return 0;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.')
      names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names)
    {
      const std::string path = dir + "/" + name;
      long pgrp = -1;
      unsigned long long since = 0;
      // The group id cannot be handed to a new process while a member
      // lives; the start time keeps a reused one of a later group out. A
      // group that would not end keeps its record for the next start.
      if (!read_group(path, pgrp, since) || pgrp <= 1 || end_group(pgrp, since, &report, &killed))
        unlink(path.c_str());
    }
  return killed;
}

bool Pgsql_Tool_User::lookup(const std::string& name, Pgsql_Tool_User& user, std::string& why)
{
  if (name.empty())
    {
      why = "no OS user named";
      return false;
    }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  // An unknown name is not an error for getpwnam_r(): it returns 0 and leaves found null, so both
  // are tested.
  if (rc != 0 || found == nullptr)
    {
      why = "unknown OS user '" + name + "'";
      return false;
    }
  // The test is on the uid, so another account name that shares uid 0 is refused too.
  if (pw.pw_uid == 0)
    {
      why = "OS user '" + name + "' is root: the database tools never run as root";
      return false;
    }
  user.name = name;
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  user.home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
  return true;
}

// The order of the tests matters: a failed exec also leaves exit status 127, and a run ended by
// the stop check or the time limit has neither status nor signal filled in.
std::string Pgsql_Tool_Result::describe() const
{
  std::string s;
  if (!started)
    s = "could not be started";
  else if (stopped)
    s = "stopped: " + stop_reason;
  else if (timed_out)
    s = "killed after its time limit";
  else if (signal != 0)
    s = "ended by signal " + std::to_string(signal);
  else
    s = "exit status " + std::to_string(exit_status);
  if (!error_tail.empty())
    {
      s += "; last error output:";
      for (const std::string& l : error_tail)
        s += "\n    " + l;
    }
  return s;
}

Pgsql_Tool::Pgsql_Tool(std::vector<std::string> argv, std::vector<std::string> env, const Pgsql_Tool_User& user)
  : _argv(std::move(argv)), _env(std::move(env)), _user(user)
{
}

std::string Pgsql_Tool::text() const
{
  std::string s;
  for (size_t i = 0; i < _argv.size(); ++i)
    {
      const std::string& a = _argv[i];
      // Without a slash find_last_of() gives npos, and npos + 1 wraps to 0, which keeps the whole
      // name.
      if (i == 0)
        s += a.substr(a.find_last_of('/') + 1);
      else
        s += " " + a;
    }
  return s;
}

Pgsql_Tool_Result Pgsql_Tool::run()
{
  Pgsql_Tool_Result result;
  Tail tail;
  if (_argv.empty() || _argv[0].empty() || _argv[0][0] != '/')
    {
      result.error_tail.push_back("no program to run");
      return result;
    }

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
      result.error_tail.push_back("the daemon is neither root nor the OS user '" + _user.name + "'");
      return result;
    }

  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0)
    {
      result.error_tail.push_back(std::string("pipe: ") + std::strerror(errno));
      close_fd(null_fd);
      for (int* p : {out, err, status})
        {
          close_fd(p[0]);
          close_fd(p[1]);
        }
      return result;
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
      setpgid(0, 0);
      int e = 0;
      if (dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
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
      if (e == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        e = errno;
      if (e == 0 && getppid() != parent)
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

  close_fd(null_fd);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status[1]);
  // The group's start time tells its members from a later group that
  // gets the same id once this one is gone.
  Proc_Stat leader;
  const bool known = pid > 0 && proc_stat(pid, leader);
  const std::string record = known ? record_group(_registry, pid, leader.start) : std::string();
  if (pid < 0)
    {
      result.error_tail.push_back(std::string("fork: ") + std::strerror(errno));
      close_fd(out[0]);
      close_fd(err[0]);
      close_fd(status[0]);
      return result;
    }

  // exec succeeded when the status pipe closes without a word.
  int exec_errno = 0;
  {
    ssize_t n;
    do
      n = read(status[0], &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof exec_errno))
      exec_errno = 0;
    close_fd(status[0]);
  }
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
  // ended. The record goes only once the group is empty: otherwise the
  // next start reaps what is left. Servers that pg_ctl starts lead
  // sessions of their own and are not in the group.
  if (known && end_group(pid, leader.start, nullptr, nullptr) && !record.empty())
    unlink(record.c_str());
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
