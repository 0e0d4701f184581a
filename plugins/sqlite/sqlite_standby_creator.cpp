#include "plugins/sqlite/sqlite_standby_creator.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace {

// Matches "--name VALUE" (advancing i) or "--name=VALUE". False when argv[i]
// is another option; a missing value is reported through missing.
bool option(const char* name, int argc, char** argv, int& i, std::string& value, bool& missing)
{
  const char* arg = argv[i];
  size_t len = std::strlen(name);
  if (std::strncmp(arg, name, len) != 0)
    return false;
  if (arg[len] == '=')
    {
      value = arg + len + 1;
      return true;
    }
  if (arg[len] != '\0')
    return false;
  if (i + 1 >= argc)
    {
      missing = true;
      return true;
    }
  value = argv[++i];
  return true;
}

bool number(const std::string& text, long low, long high, int& out)
{
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
    return false;
  out = static_cast<int>(v);
  return true;
}

int refuse(const std::string& why)
{
  ACE_ERROR((LM_ERROR, ACE_TEXT("SQLite standby creator: %C\n"), why.c_str()));
  errno = EINVAL;   // for the registry's "%m"
  return -1;
}

void destroy_creator(void* creator)
{
  delete static_cast<Sqlite_Standby_Creator*>(creator);
}

} // namespace

Sqlite_Standby_Creator::Sqlite_Standby_Creator() = default;

Sqlite_Standby_Creator::~Sqlite_Standby_Creator() = default;

int Sqlite_Standby_Creator::init(int argc, char** argv)
{
  try
    {
      for (int i = 0; i < argc; ++i)
        {
          std::string value;
          bool missing = false;
          if (option("--allow-dir", argc, argv, i, value, missing))
            {
              std::string why;
              if (missing)
                return refuse("--allow-dir needs a directory");
              if (!_settings.dirs.allow(value, why))
                return refuse(why);
            }
          else if (option("--busy-timeout", argc, argv, i, value, missing))
            {
              if (missing || !number(value, 0, 3600000, _settings.copy.busy_timeout_ms))
                return refuse("--busy-timeout needs milliseconds, 0 to 3600000");
            }
          else if (option("--step-pages", argc, argv, i, value, missing))
            {
              if (missing || !number(value, 1, 1000000, _settings.copy.step_pages))
                return refuse("--step-pages needs a number of pages, 1 to 1000000");
            }
          else
            return refuse(std::string("unknown option '") + argv[i] + "'");
        }
    }
  catch (const std::exception& e)
    {
      return refuse(e.what());
    }

  if (_settings.dirs.empty())
    ACE_ERROR((LM_WARNING, ACE_TEXT("SQLite standby creator: no directory is allowed, every action will fail; "
                                    "name one with --allow-dir DIR\n")));
  for (const std::string& dir : _settings.dirs.dirs())
    ACE_DEBUG((LM_INFO, ACE_TEXT("SQLite standby creator: files under %C are allowed\n"), dir.c_str()));
  return 0;
}

Standby* Sqlite_Standby_Creator::create(Standby_Def_var def)
{
  try
    {
      Standby* s = new (std::nothrow) Sqlite_Standby(def, _settings);
      if (s == nullptr)
        errno = ENOMEM;
      return s;
    }
  catch (const std::exception&)
    {
      // Copying the settings may run out of memory.
      errno = ENOMEM;
      return nullptr;
    }
}

Standby_Creator* make_sqlite_standby_creator(Standby_Creator_Exterminator* destroy)
{
  if (destroy == nullptr)
    return nullptr;
  Sqlite_Standby_Creator* creator = new (std::nothrow) Sqlite_Standby_Creator;
  if (creator == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  *destroy = &destroy_creator;
  return creator;
}
