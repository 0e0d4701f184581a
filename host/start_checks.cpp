#include "host/start_checks.h"

#include "runtime/control_chars.h"
#include "runtime/json_conf.h"
#include "runtime/owned_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The agents and libraries of a creator file, without loading any.
class Creator_Records : public JSON_Base_Conf {
public:
  Creator_Records() : JSON_Base_Conf("agent", 5) {}

  bool handle_record() override
  {
    records.push_back({uri_, dll_});
    return true;
  }

  struct Record {
    std::string agent;
    std::string dll;
  };
  std::vector<Record> records;
};

bool has_control_chars(const std::string& text)
{
  for (char ch : text)
    {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f)
        return true;
    }
  return false;
}

// A file the daemon reads its configuration from, and loads code by.
bool check_loaded_file(const std::string& what, const std::string& path, std::string& error)
{
  std::string why;
  if (!check_regular_file(path, false, why) || !check_trusted_path(path, why))
    {
      error = what + " " + path + " refused: " + why;
      return false;
    }
  return true;
}

bool check_creator_file(const std::string& file, std::string& error)
{
  if (!check_loaded_file("creator file", file, error))
    return false;
  Creator_Records conf;
  if (load_json_config(file.c_str(), conf) < 0)
    return true;   // the module's load says why, as before
  for (const Creator_Records::Record& r : conf.records)
    {
      if (r.agent.empty() || has_control_chars(r.agent))
        {
          error = "creator file " + file + " refused: agent \"" + escape_control_chars(r.agent) +
                  "\" is empty or holds control characters";
          return false;
        }
      std::string why;
      if (r.dll.find('/') != std::string::npos && !check_trusted_path(r.dll, why))
        {
          error = "creator \"" + r.agent + "\" of " + file + " refused: library " + why;
          return false;
        }
    }
  return true;
}

bool lstat_dir(const std::string& path, struct stat& st, bool& missing, std::string& error)
{
  missing = false;
  if (::lstat(path.c_str(), &st) != 0)
    {
      if (errno == ENOENT)
        {
          missing = true;
          return true;
        }
      error = path + ": " + std::strerror(errno);
      return false;
    }
  return true;
}

// Every directory or link in dir, down to depth levels.
bool check_entries(const std::string& dir, int depth, std::string& error)
{
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    {
      error = dir + ": " + std::strerror(errno);
      return false;
    }
  bool ok = true;
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d))
    {
      const std::string name = e->d_name;
      if (name == "." || name == "..")
        continue;
      const std::string path = dir + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0)
        continue;   // gone meanwhile
      if (S_ISLNK(st.st_mode))
        {
          error = path + " is a symbolic link";
          ok = false;
          break;
        }
      if (S_ISDIR(st.st_mode))
        subdirs.push_back(path);
    }
  ::closedir(d);
  for (size_t i = 0; ok && i < subdirs.size(); ++i)
    ok = check_owned_dir(subdirs[i], error) && (depth <= 1 || check_entries(subdirs[i], depth - 1, error));
  return ok;
}

}  // namespace

bool check_start_files(const Host_Options& opts, std::string& error)
{
  std::string why;
  if (!opts.tls_key.empty() && !check_regular_file(opts.tls_key, true, why))
    {
      error = "TLS key refused: " + why;
      return false;
    }
  if (!opts.tls_cert.empty() && !check_regular_file(opts.tls_cert, false, why))
    {
      error = "TLS certificate refused: " + why;
      return false;
    }
  if (!opts.resources.empty() && !check_regular_file(opts.resources, false, why))
    {
      error = "resource states refused: " + why;
      return false;
    }
  if (!opts.routes.empty() && !check_loaded_file("routes file", opts.routes, error))
    return false;
  for (const std::string& file : opts.creators)
    if (!check_creator_file(file, error))
      return false;
  return true;
}

bool check_state_dirs(const std::string& root, const std::string& below, std::string& error)
{
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr)
    {
      error = "root " + root + ": " + std::strerror(errno);
      return false;
    }
  const std::string real_root = buf;
  struct stat st;
  if (::stat(real_root.c_str(), &st) != 0)
    {
      error = "root " + root + ": " + std::strerror(errno);
      return false;
    }
  std::string why;
  // The root itself is trusted as a directory above a creator file is, but
  // a shared sticky one (/tmp itself) is no private root.
  if ((st.st_mode & 022) != 0)
    {
      error = "root " + root + " refused: it is writable by group or others";
      return false;
    }
  if (!check_trusted_dirs(real_root, why))
    {
      error = "root " + root + " refused: " + why;
      return false;
    }
  std::string at = real_root == "/" ? std::string() : real_root;
  size_t from = 0;
  while (from < below.size())
    {
      size_t slash = below.find('/', from);
      if (slash == std::string::npos)
        slash = below.size();
      const std::string part = below.substr(from, slash - from);
      from = slash + 1;
      if (part.empty())
        continue;
      at += "/" + part;
      const bool last = from >= below.size();
      bool missing = false;
      if (!lstat_dir(at, st, missing, error))
        return false;
      if (missing)
        return true;   // made by this daemon, below directories checked here
      if (last)
        {
          if (!check_owned_dir(at, why) || !check_entries(at, 2, why))
            {
              error = "state directory refused: " + why;
              return false;
            }
          return true;
        }
      if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0 || !check_trusted_dirs(at, why))
        {
          error = "state directory refused: " +
                  (S_ISLNK(st.st_mode)    ? at + " is a symbolic link"
                   : !S_ISDIR(st.st_mode) ? at + " is not a directory"
                   : (st.st_mode & 022) != 0 ? at + " is writable by group or others"
                                             : why);
          return false;
        }
    }
  return true;
}
