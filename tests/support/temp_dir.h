#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include "contracts/host_settings.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A fresh directory under the system's temporary directory, removed with its
// content. Tests run in parallel, so each one works in a place of its own.
class Temp_Dir {
public:
  explicit Temp_Dir(const char* prefix = "standby_test")
  {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + ".XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr)
      _path = tmpl;
  }
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;
  ~Temp_Dir()
  {
    std::error_code ec;
    if (!_path.empty())
      std::filesystem::remove_all(_path, ec);
  }

  bool ok() const { return !_path.empty(); }
  const std::string& path() const { return _path; }

private:
  std::string _path;
};

// A Temp_Dir that is the host's file-system root for as long as it lives:
// every absolute path template of the module lands under it.
class Temp_Root : public Temp_Dir {
public:
  explicit Temp_Root(const char* prefix = "standby_test") : Temp_Dir(prefix)
  {
    Host_Settings::instance()->reset();
    Host_Settings::instance()->root(path());
  }
  ~Temp_Root() { Host_Settings::instance()->reset(); }
};

// The names in dir, sorted; none when it cannot be read.
inline std::vector<std::string> sorted_names(const std::string& dir)
{
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#endif
