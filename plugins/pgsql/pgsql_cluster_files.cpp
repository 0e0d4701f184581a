/*
 * Changes and inspects files in a PostgreSQL data directory. Writers hand their full content to
 * replace(), which renames a finished temporary file over the target; auto_conf() first merges the
 * old settings into that content. The text readers and server_pid() go through read_at(), which
 * reports no reason for a failure, while writers and removers return false and fill why. No
 * descriptor is kept between calls, so a call sees the files as they are then.
 */
#include "plugins/pgsql/pgsql_cluster_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace {

// Has to run before close() or unlinkat() can change errno, so callers fill why before they clean
// up.
std::string errno_text(const std::string& what)
{
  return what + ": " + std::strerror(errno);
}

// "name = 'value'" with the value quoted as the configuration files want.
std::string setting_line(const std::string& name, const std::string& value)
{
  std::string q;
  for (char c : value)
    {
      // A quote is doubled: it's becomes 'it''s'.
      if (c == '\'')
        q += '\'';
      q += c;
    }
  return name + " = '" + q + "'\n";
}

// The name a line sets, empty for a comment. It ends at a space, tab or '=', so "port = 5432" and
// "port=5432" both give port.
std::string key_of(const std::string& line)
{
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos || line[b] == '#')
    return "";
  size_t e = line.find_first_of(" \t=", b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// A missing file counts as read, with empty content, so auto_conf() can start from nothing.
bool read_file(int dirfd, const char* name, std::string& content)
{
  content.clear();
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    content.append(buf, n);
  close(fd);
  return n == 0;
}

}  // namespace

Pgsql_Cluster_Files::Pgsql_Cluster_Files(const std::string& data_dir, const Pgsql_Tool_User& owner)
  : _dir(data_dir), _owner(owner)
{
}

// Whoever opens the file gets the old content or the whole new one, since the text is written and
// flushed before the rename. On failure the temporary file is removed and the old target stays.
// Temporary file and target share one directory descriptor, so both stay in the same directory.
bool Pgsql_Cluster_Files::replace(const char* name, const std::string& content, std::string& why) const
{
  int dirfd = open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0)
    {
      why = errno_text("cannot open " + _dir);
      return false;
    }
  std::random_device rd;
  std::string tmp = std::string(".") + name + ".standby." + std::to_string(rd());
  int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    {
      why = errno_text("cannot create " + _dir + "/" + tmp);
      close(dirfd);
      return false;
    }
  bool ok = true;
  size_t done = 0;
  while (ok && done < content.size())
    {
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        ok = false;
      else
        done += n;
    }
  if (!ok)
    why = errno_text("cannot write " + _dir + "/" + tmp);
  // As root a failed hand-over is an error, because the server's user could not open root's 0600
  // file. Otherwise it is passed over and the file keeps its owner.
  if (ok && fchown(fd, _owner.uid, _owner.gid) != 0 && geteuid() == 0)
    {
      why = errno_text("cannot hand " + _dir + "/" + tmp + " to " + _owner.name);
      ok = false;
    }
  if (ok && fsync(fd) != 0)
    {
      why = errno_text("cannot sync " + _dir + "/" + tmp);
      ok = false;
    }
  close(fd);
  if (ok && renameat(dirfd, tmp.c_str(), dirfd, name) != 0)
    {
      why = errno_text("cannot rename into " + _dir + "/" + name);
      ok = false;
    }
  if (!ok)
    unlinkat(dirfd, tmp.c_str(), 0);
  close(dirfd);
  return ok;
}

// Keeps other lines, comments included, in their order. With a = '1' and b = '2' in the file and a
// set to 3, the result is b = '2', then a = '3'. A name in both set and reset ends up set, since
// reset touches the old lines alone.
bool Pgsql_Cluster_Files::auto_conf(const Settings& set, const std::vector<std::string>& reset, std::string& why) const
{
  int dirfd = open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0)
    {
      why = errno_text("cannot open " + _dir);
      return false;
    }
  std::string old;
  bool read_ok = read_file(dirfd, "postgresql.auto.conf", old);
  close(dirfd);
  if (!read_ok)
    {
      why = errno_text("cannot read " + _dir + "/postgresql.auto.conf");
      return false;
    }
  std::string content;
  size_t pos = 0;
  while (pos < old.size())
    {
      size_t nl = old.find('\n', pos);
      std::string line = old.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
      pos = nl == std::string::npos ? old.size() : nl + 1;
      std::string key = key_of(line);
      bool drop = false;
      for (const auto& kv : set)
        drop = drop || kv.first == key;
      for (const std::string& k : reset)
        drop = drop || k == key;
      if (!drop)
        {
          content += line;
          // The last old line may lack its newline; the first new setting would then be joined to
          // it.
          if (content.back() != '\n')
            content += '\n';
        }
    }
  for (const auto& kv : set)
    content += setting_line(kv.first, kv.second);
  return replace("postgresql.auto.conf", content, why);
}

bool Pgsql_Cluster_Files::write_standby_signal(std::string& why) const
{
  return replace("standby.signal", "", why);
}

bool Pgsql_Cluster_Files::remove_standby_signal(std::string& why) const
{
  std::string path = _dir + "/standby.signal";
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
      why = errno_text("cannot remove " + path);
      return false;
    }
  return true;
}

const char* const Pgsql_Cluster_Files::MARKER = "standby_copy.id";

bool Pgsql_Cluster_Files::write_marker(const std::string& text, std::string& why) const
{
  return replace(MARKER, text + "\n", why);
}

bool Pgsql_Cluster_Files::remove_marker(std::string& why) const
{
  std::string path = _dir + "/" + MARKER;
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
      why = errno_text("cannot remove " + path);
      return false;
    }
  return true;
}

// Strips the newline write_marker() adds, so the text compares equal to what was written. A
// missing marker gives an empty string.
std::string Pgsql_Cluster_Files::marker() const
{
  std::string text = read_at(MARKER, 0, 512);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// lstat() does not follow links, so a symbolic link of this name does not count.
bool Pgsql_Cluster_Files::has_standby_signal() const
{
  struct stat st;
  return lstat((_dir + "/standby.signal").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Pgsql_Cluster_Files::is_cluster() const
{
  struct stat st;
  return lstat((_dir + "/PG_VERSION").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Pgsql_Cluster_Files::tail(const char* name, size_t bytes) const
{
  return read_at(name, -1, bytes);
}

// A negative offset is turned away because read_at() would take it as a request for the end.
std::string Pgsql_Cluster_Files::read_from(const char* name, long long offset, size_t bytes) const
{
  return offset < 0 ? std::string() : read_at(name, offset, bytes);
}

// Up to `bytes` from `offset`, or from `bytes` before the end when offset is
// negative; links are not followed, and any failure gives what was read.
std::string Pgsql_Cluster_Files::read_at(const char* name, long long offset, size_t bytes) const
{
  std::string path = _dir + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return "";
  std::string out;
  off_t start = static_cast<off_t>(offset);
  if (offset < 0)
    {
      struct stat st;
      // Stays -1, which skips the read, unless this is a regular file. With 10000 bytes in the
      // file and bytes at 4096, reading starts at 5904; a file of 100 bytes is read from 0.
      start = -1;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        start = st.st_size > static_cast<off_t>(bytes) ? st.st_size - static_cast<off_t>(bytes) : 0;
    }
  if (start >= 0 && lseek(fd, start, SEEK_SET) == start)
    {
      char buf[8192];
      ssize_t n;
      while (out.size() < bytes && (n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    }
  close(fd);
  return out;
}

long long Pgsql_Cluster_Files::size_of(const char* name) const
{
  struct stat st;
  if (lstat((_dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return static_cast<long long>(st.st_size);
}

long Pgsql_Cluster_Files::server_pid() const
{
  std::string text = read_at("postmaster.pid", 0, 64);
  long pid = std::strtol(text.c_str(), nullptr, 10);
  // Signal 0 tests for the process without disturbing it, and EPERM means it exists under another
  // user. Values of 0 or below go first, since kill() would address process groups with them.
  if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
    return 0;
  // A dead server's file may name a process id reused by another program,
  // and a killed server stays a zombie until its parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return pid;   // no /proc: trust the signal
  // In "4242 (postgres) S 1" the last ')' is at 14 and the state at 16. The search for ')' runs
  // from the end because a process name may itself hold parentheses.
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
    return 0;
  const std::string name = line.substr(open + 1, close - open - 1);
  const char state = line[close + 2];
  if ((name != "postgres" && name != "postmaster") || state == 'Z' || state == 'X')
    return 0;
  return pid;
}
