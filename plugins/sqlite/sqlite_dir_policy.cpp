/*
 * Turns a resource's directory and name into a path the plug-in may use, or a reason for refusal.
 * allow() stores directories in realpath form, and resolve() puts data_dir through the same call,
 * so inside() can compare plain strings. Checks on the text come first, then those that ask the
 * file system. The path is set only on success.
 */
#include "plugins/sqlite/sqlite_dir_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// realpath() into a string; false with errno set.
bool resolve_dir(const std::string& dir, std::string& out)
{
  // realpath allocates the result when given no buffer, so it is released with free.
  std::unique_ptr<char, void (*)(void*)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real)
    return false;
  out = real.get();
  return true;
}

// Compares whole components: "/a/../b" is caught, while "/a/..b" passes.
bool has_dot_dot(const std::string& path)
{
  size_t start = 0;
  while (start <= path.size())
    {
      size_t end = path.find('/', start);
      if (end == std::string::npos)
        end = path.size();
      if (path.compare(start, end - start, "..") == 0)
        return true;
      start = end + 1;
    }
  return false;
}

} // namespace

bool Sqlite_Dir_Policy::allow(const std::string& dir, std::string& why)
{
  if (dir.empty() || dir[0] != '/')
    {
      why = "allowed directory '" + dir + "' is not an absolute path";
      return false;
    }
  std::string real;
  if (!resolve_dir(dir, real))
    {
      why = "allowed directory '" + dir + "': " + std::strerror(errno);
      return false;
    }
  // realpath also succeeds for a plain file, so the type needs its own check.
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
      why = "allowed directory '" + dir + "' is not a directory";
      return false;
    }
  _dirs.push_back(real);
  return true;
}

bool Sqlite_Dir_Policy::inside(const std::string& dir) const
{
  for (const std::string& allowed : _dirs)
    {
      // The root already ends in a slash, so the boundary test below would miss "/data" under "/".
      if (allowed == "/" || dir == allowed)
        return true;
      // On a component boundary: /data/db2 is not inside /data/db.
      if (dir.size() > allowed.size() && dir.compare(0, allowed.size(), allowed) == 0 &&
          dir[allowed.size()] == '/')
        return true;
    }
  return false;
}

bool Sqlite_Dir_Policy::resolve(const Standby_Def::Resource& resource, std::string& path, std::string& why) const
{
  const std::string& dir = resource.data_dir;
  const std::string& name = resource.name;
  const std::string given = dir + "/" + name;

  if (_dirs.empty())
    {
      why = "no directory is allowed (give the creator --allow-dir DIR), so " + given + " is refused";
      return false;
    }
  // System calls stop at a NUL while std::string does not, so the checks and the kernel would see
  // different names.
  if (dir.find('\0') != std::string::npos || name.find('\0') != std::string::npos)
    {
      why = "the file name of resource " + resource.id + " holds a NUL character";
      return false;
    }
  if (dir.empty() || dir[0] != '/')
    {
      why = "data_dir '" + dir + "' of resource " + resource.id + " is not an absolute path";
      return false;
    }
  // With no slash and no dot name, appending the name cannot leave the resolved directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    {
      why = "name '" + name + "' of resource " + resource.id + " is not a plain file name";
      return false;
    }
  if (has_dot_dot(dir))
    {
      why = "data_dir '" + dir + "' of resource " + resource.id + " reaches outside through '..'";
      return false;
    }

  // data_dir must exist, since realpath fails otherwise; only the file itself may be missing.
  std::string real;
  if (!resolve_dir(dir, real))
    {
      why = "data_dir '" + dir + "' of resource " + resource.id + ": " + std::strerror(errno);
      return false;
    }
  if (!inside(real))
    {
      why = given + " is outside the allowed directories";
      if (real != dir)
        why += " (through a symbolic link it is in " + real + ")";
      return false;
    }

  // An empty prefix for the root gives "/name" rather than "//name".
  std::string file = (real == "/" ? std::string() : real) + "/" + name;
  struct stat st;
  // lstat looks at the link itself; stat would report on its destination and hide it.
  if (::lstat(file.c_str(), &st) == 0)
    {
      if (S_ISLNK(st.st_mode))
        {
          why = file + " is a symbolic link";
          return false;
        }
      if (!S_ISREG(st.st_mode))
        {
          why = file + " is not a regular file";
          return false;
        }
    }
  else if (errno != ENOENT)
    {
      // ENOENT is accepted because a copy may not have been made yet; any other error leaves the
      // file's type unknown, so it is refused.
      why = file + ": " + std::strerror(errno);
      return false;
    }
  path = file;
  return true;
}
