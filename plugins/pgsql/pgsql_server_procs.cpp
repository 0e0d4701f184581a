/*
 * Finds the processes of one user that run, or are starting, a server on a data directory by
 * walking /proc. pgsql_server_processes() takes the numeric entries, drops those of other users
 * and asks serves(), which judges by command name, arguments and working directory. The small
 * readers behind it return something empty when a process has ended, so one that vanishes during
 * the scan simply does not match.
 */
#include "plugins/pgsql/pgsql_server_procs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Not through a stream: reading the file of a process that has just ended
// fails (ESRCH), and a stream's buffer throws then.
std::string read_all(const std::string& path)
{
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[4096];
  ssize_t n;
  // A read interrupted by a signal is tried again; another error ends the loop with what was read
  // so far.
  while (text.size() < (1 << 16) && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0)
      text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

std::vector<std::string> args_of(pid_t pid)
{
  std::vector<std::string> args;
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  size_t pos = 0;
  while (pos < text.size())
    {
      // Arguments are NUL-terminated, so "postgres\0-D\0/d\0" gives three, and the last NUL adds
      // no empty fourth.
      size_t end = text.find('\0', pos);
      if (end == std::string::npos)
        end = text.size();
      args.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
  return args;
}

std::string name_of(pid_t pid)
{
  std::string comm = read_all("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n')
    comm.pop_back();
  return comm;
}

std::string cwd_of(pid_t pid)
{
  char buf[PATH_MAX];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool serves(pid_t pid, const std::string& dir)
{
  const std::string name = name_of(pid);
  const std::vector<std::string> args = args_of(pid);
  const std::string quoted = "\"" + dir + "\"";
  for (size_t i = 0; i < args.size(); ++i)
    {
      // The directory is compared as text, so `dir` must be spelled as it was given to the tool.
      if ((name == "postgres" || name == "pg_ctl") &&
          ((args[i] == "-D" && i + 1 < args.size() && args[i + 1] == dir) || args[i] == "--pgdata=" + dir ||
           args[i] == "-D" + dir))
        return true;
      // pg_ctl's shell: exec "postgres" -D "dir" < ... >> ... 2>&1
      if (args[i].find("-D " + quoted) != std::string::npos && args[i].find("exec ") != std::string::npos)
        return true;
    }
  // A server's children replace their command line with a status title, so -D is gone there. The
  // server works in its data directory and they inherit that; the kernel adds " (deleted)" once
  // the directory is removed.
  if (name != "postgres")
    return false;
  const std::string cwd = cwd_of(pid);
  return cwd == dir || cwd == dir + " (deleted)";
}

}  // namespace

std::vector<pid_t> pgsql_server_processes(const std::string& dir, uid_t uid)
{
  std::vector<pid_t> found;
  if (dir.empty())
    return found;
  DIR* d = opendir("/proc");
  if (d == nullptr)
    return found;
  const pid_t self = getpid();
  while (struct dirent* e = readdir(d))
    {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
        continue;
      struct stat st;
      if (stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != uid)
        continue;
      if (serves(static_cast<pid_t>(pid), dir))
        found.push_back(static_cast<pid_t>(pid));
    }
  closedir(d);
  return found;
}
