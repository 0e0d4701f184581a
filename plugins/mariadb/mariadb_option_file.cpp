/*
 * Reads the server groups of an option file into an ordered list of name and value pairs, looks
 * names up in it, and builds and writes option files. Names pass through normal() both when stored
 * and when asked for, so any spelling finds its setting. File order is kept because a later
 * setting overrides an earlier one, which get() and replica_text() both rely on. load() has to
 * succeed before the lookups mean anything; replica_text() only returns a string, which the caller
 * hands to write().
 */
#include "plugins/mariadb/mariadb_option_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

namespace {

// "\r" is stripped too, so a file with CRLF line ends gives the same names and values.
std::string trim(const std::string& s)
{
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool server_group(std::string g)
{
  std::transform(g.begin(), g.end(), g.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* base : {"mysqld", "mariadbd", "server", "mariadb"})
    if (g == base || g == std::string(base) + "-10.11")
      return true;
  return false;
}

}  // namespace

// Lower case, with '_' turned into '-': " Log_Bin " becomes "log-bin".
std::string Mariadb_Option_File::normal(const std::string& name)
{
  std::string n = trim(name);
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
  return n;
}

// Use the settings only after true: a refusal at an include line comes after earlier lines were
// already stored.
bool Mariadb_Option_File::load(const std::string& path, std::string& why)
{
  _settings.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    {
      why = "cannot read the option file " + path + ": " + std::strerror(errno);
      return false;
    }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20))
    text.append(buf, n);
  ::close(fd);
  bool in_server = false;
  size_t pos = 0;
  while (pos < text.size())
    {
      size_t nl = text.find('\n', pos);
      const std::string line = trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';')
        continue;
      // Tested before the group, so an include is refused even under a group that is otherwise
      // skipped.
      if (line[0] == '!')
        {
          why = "the option file " + path + " includes other files (" + line + "); the plug-in reads only files "
                "that hold every setting themselves";
          return false;
        }
      if (line[0] == '[')
        {
          const size_t close = line.find(']');
          // A header without "]" ends the server group, and the lines under it are skipped.
          in_server = close != std::string::npos && server_group(trim(line.substr(1, close - 1)));
          continue;
        }
      if (!in_server)
        continue;
      const size_t eq = line.find('=');
      // Split at the first '=' only: "init-connect=SET a=1" keeps "SET a=1". A bare option gets an
      // empty value.
      std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      _settings.emplace_back(normal(eq == std::string::npos ? line : line.substr(0, eq)), value);
    }
  return true;
}

std::string Mariadb_Option_File::get(const std::string& name, const std::string& fallback) const
{
  // Searched from the end, so the last setting wins. A bare option returns "", not the fallback;
  // has() tells it from an absent one.
  const std::string n = normal(name);
  for (auto it = _settings.rbegin(); it != _settings.rend(); ++it)
    if (it->first == n)
      return it->second;
  return fallback;
}

bool Mariadb_Option_File::has(const std::string& name) const
{
  const std::string n = normal(name);
  for (const auto& s : _settings)
    if (s.first == n)
      return true;
  return false;
}

std::string Mariadb_Option_File::replica_text(const Mariadb_Option_File& base, const Settings& own)
{
  // Normalised like the stored names, so "server_id" in own drops "server-id" of the base.
  std::set<std::string> replaced;
  for (const auto& s : own)
    replaced.insert(normal(s.first));
  std::string text = "# Written by the standby plug-in for a replica; its own settings come last.\n[mariadbd]\n";
  for (const auto& s : base._settings)
    if (replaced.count(s.first) == 0)
      text += s.first + (s.second.empty() ? "" : "=" + s.second) + "\n";
  for (const auto& s : own)
    text += normal(s.first) + "=" + s.second + "\n";
  return text;
}

bool Mariadb_Option_File::write(const std::string& path, const std::string& text, unsigned uid, unsigned gid,
                                bool replace, std::string& why)
{
  struct stat st;
  // lstat does not follow links, so even a dangling symlink counts as an existing file.
  if (!replace && lstat(path.c_str(), &st) == 0)
    {
      why = "the option file " + path + " exists already";
      return false;
    }
  const std::string dir = path.substr(0, path.rfind('/'));
  std::random_device rd;
  // In the same directory, since rename is atomic only within one file system.
  const std::string tmp = path + ".standby." + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0)
    {
      why = "cannot create " + tmp + ": " + std::strerror(errno);
      return false;
    }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size())
    {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      ok = n > 0;
      if (ok)
        done += n;
    }
  // Only root can give the file away. Done before the rename, so the final name never shows the
  // wrong owner.
  if (ok && geteuid() == 0 && fchown(fd, uid, gid) != 0)
    ok = false;
  // Flushed before the rename, or a crash could leave the final name on incomplete contents.
  if (ok && fsync(fd) != 0)
    ok = false;
  const int err = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
    ok = false;
  if (!ok)
    {
      why = "cannot write the option file " + path + ": " + std::strerror(err != 0 ? err : errno);
      unlink(tmp.c_str());
      return false;
    }
  // Makes the rename itself durable. A failure here does not change the result, as the new file is
  // already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0)
    {
      fsync(dfd);
      ::close(dfd);
    }
  return true;
}
