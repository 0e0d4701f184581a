/*
 * Writes creator configuration files for tests and looks inside shared libraries through dlopen
 * and dlsym. The probe opens libtest_creators.so itself, looks up three functions by name and
 * forwards calls to them unchecked, so ok() must be true before the counters are read. Its own
 * handle keeps the library mapped, so library_loaded() holds for that library while a probe is
 * alive.
 */
#include "tests/support/creator_test_support.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

std::string Creator_Temp_Dir::write_config(const std::string& name,
                                           const std::vector<Creator_Record>& records) const
{
  nlohmann::json doc = nlohmann::json::array();
  for (const Creator_Record& r : records)
    doc.push_back({{"agent", r.agent}, {"dll", r.dll}, {"init", r.init}, {"params", r.params}});
  std::string file = path() + "/" + name;
  std::ofstream out(file);
  out << doc.dump(2) << '\n';
  // Flushing here brings out a failed open or write, which the stream's destructor would swallow.
  if (!out.flush())
    throw std::runtime_error("cannot write " + file);
  return file;
}

std::string plugin_path(const std::string& name)
{
  return std::string(TEST_LIB_DIR) + "/lib" + name + ".so";
}

Test_Creators_Probe::Test_Creators_Probe()
  : _handle(::dlopen(plugin_path("test_creators").c_str(), RTLD_NOW)),
    _made(nullptr), _destroyed(nullptr), _args(nullptr)
{
  if (_handle == nullptr)
    return;
  _made = reinterpret_cast<int (*)()>(::dlsym(_handle, "test_creators_made"));
  _destroyed = reinterpret_cast<int (*)()>(::dlsym(_handle, "test_creators_destroyed"));
  _args = reinterpret_cast<const char* (*)(const Standby_Creator*)>(::dlsym(_handle, "test_creators_args"));
}

Test_Creators_Probe::~Test_Creators_Probe()
{
  if (_handle != nullptr)
    ::dlclose(_handle);
}

bool Test_Creators_Probe::ok() const
{
  return _made != nullptr && _destroyed != nullptr && _args != nullptr;
}

int Test_Creators_Probe::made() const
{
  return _made();
}

int Test_Creators_Probe::destroyed() const
{
  return _destroyed();
}

std::string Test_Creators_Probe::args(const Standby_Creator* creator) const
{
  return creator == nullptr ? std::string("<none>") : std::string(_args(creator));
}

bool library_loaded(const std::string& path)
{
  // RTLD_NOLOAD maps nothing, but a hit still adds a reference, so it is closed again to leave the
  // count as it was.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr)
    return false;
  ::dlclose(h);
  return true;
}
