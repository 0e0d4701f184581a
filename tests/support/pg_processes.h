#ifndef TESTS_SUPPORT_PG_PROCESSES_H
#define TESTS_SUPPORT_PG_PROCESSES_H

// What is left of a server in a data directory, seen from outside the
// plug-in: for tests that must find no server, starting or running, in a
// copy that was discarded.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

// Every process (of any user) working in `dir` or naming it in its
// arguments, as "pid: command line".
inline std::vector<std::string> pg_processes_of(const std::string& dir)
{
  std::vector<std::string> found;
  DIR* d = opendir("/proc");
  while (d != nullptr)
    {
      struct dirent* e = readdir(d);
      if (e == nullptr)
        break;
      const std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid()))
        continue;
      // Not through a stream, whose buffer throws for a process just ended.
      std::string args;
      const int fd = open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      char buf[4096];
      ssize_t got = 0;
      while (fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0)
        args.append(buf, static_cast<size_t>(got));
      if (fd >= 0)
        close(fd);
      for (char& c : args)
        c = c == '\0' ? ' ' : c;
      char cwd[PATH_MAX];
      const ssize_t n = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
      const std::string at = n > 0 ? std::string(cwd, static_cast<size_t>(n)) : std::string();
      if ((" " + args + " ").find(" " + dir + " ") != std::string::npos ||
          args.find("\"" + dir + "\"") != std::string::npos || at == dir || at == dir + " (deleted)")
        found.push_back(pid + ": " + args);
    }
  if (d != nullptr)
    closedir(d);
  return found;
}

#endif
