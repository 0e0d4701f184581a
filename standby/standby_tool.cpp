// The tool runner's account, results and process-group records; the run
// itself is in standby_tool_run.cpp.
#include "standby/standby_tool.h"

#include "runtime/owned_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

const size_t ERROR_TAIL_LINES = 12;

// One process as /proc/<pid>/stat tells it: its group, its start time (in
// clock ticks since boot) and whether it is a zombie.
struct Proc_Stat {
  long pgrp = -1;
  unsigned long long start = 0;
  bool zombie = false;
  std::string comm;
};

// One read(2): the file is made whole by the kernel at each read, and the
// descriptor must not reach a child another thread forks meanwhile.
bool proc_stat(pid_t pid, Proc_Stat& st)
{
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char buf[4096];
  ssize_t n;
  do
    n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0)
    return false;
  const std::string text(buf, static_cast<size_t>(n));
  // The command may hold blanks and parentheses: the fields follow the last ')'.
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return false;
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
      if (proc_stat(static_cast<pid_t>(pid), st) && st.pgrp == pgrp && st.start >= since && !st.zombie)
        found.emplace_back(static_cast<pid_t>(pid), st.comm);
    }
  closedir(d);
  return found;
}

// What record_group wrote: the group and its start time; false when the
// file is not one this daemon wrote (a link, someone else's, more than one
// name) or holds nothing, since its group would be killed.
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
bool kill_members(long pgrp, unsigned long long since, std::string* report, int* killed)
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

void Standby_Tool::Tail::add(const char* data, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    {
      char c = data[i];
      if (c == '\n' || c == '\r')
        flush();
      else if (_partial.size() < 4096)
        _partial.push_back(c);
    }
}

std::vector<std::string> Standby_Tool::Tail::lines()
{
  flush();
  return std::vector<std::string>(_lines.begin(), _lines.end());
}

void Standby_Tool::Tail::flush()
{
  if (_partial.empty())
    return;
  _lines.push_back(_partial);
  _partial.clear();
  if (_lines.size() > ERROR_TAIL_LINES)
    _lines.pop_front();
}

// "<pgid> <start time>" in a file named after the group. Not flushed: no
// process survives a reboot. The start time tells the group's members from
// a later group that gets the same id once this one is gone.
Standby_Tool::Group Standby_Tool::record_group(const std::string& dir, pid_t pid)
{
  Group g;
  g.pid = pid;
  Proc_Stat leader;
  g.known = pid > 0 && proc_stat(pid, leader);
  if (!g.known)
    return g;
  g.start = leader.start;
  if (dir.empty())
    return g;
  const std::string path = dir + "/" + std::to_string(pid);
  const std::string text = std::to_string(pid) + " " + std::to_string(g.start) + "\n";
  const int fd = open_owned_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (fd < 0)
    return g;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) == 0 && ok)
    g.record = path;
  return g;
}

// The record goes only once the group is empty: otherwise the next start
// reaps what is left.
void Standby_Tool::end_group(const Group& group)
{
  if (group.known && kill_members(group.pid, group.start, nullptr, nullptr) && !group.record.empty())
    unlink(group.record.c_str());
}

int Standby_Tool::reap_orphans(const std::string& dir, std::string& report)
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
      // file that is not ours names no group to kill: it goes. A group
      // that would not end keeps its record for the next start.
      if (!read_group(path, pgrp, since) || pgrp <= 1 || kill_members(pgrp, since, &report, &killed))
        unlink(path.c_str());
    }
  return killed;
}

bool Standby_Tool_User::lookup(const std::string& name, Standby_Tool_User& user, std::string& why)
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
  if (rc != 0 || found == nullptr)
    {
      why = "unknown OS user '" + name + "'";
      return false;
    }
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

std::string Standby_Tool_Result::describe() const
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

Standby_Tool::Standby_Tool(std::vector<std::string> argv, std::vector<std::string> env, const Standby_Tool_User& user)
  : _argv(std::move(argv)), _env(std::move(env)), _user(user)
{
}

std::string Standby_Tool::text() const
{
  std::string s;
  for (size_t i = 0; i < _argv.size(); ++i)
    {
      const std::string& a = _argv[i];
      if (i == 0)
        s += a.substr(a.find_last_of('/') + 1);
      else
        s += " " + a;
    }
  return s;
}
