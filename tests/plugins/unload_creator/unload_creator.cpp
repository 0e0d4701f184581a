// A creator plug-in that really leaves memory when its last handle closes:
// it declares its own per-library unload policy (otherwise ACE finds
// libACE's lazy one among the dependencies) and is built without
// STB_GNU_UNIQUE symbols (see plugin.cmake). Its standbys' code, destructor
// included, lives here, so they must be gone before the library is.

#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_export.h"

#include <ace/DLL_Manager.h>

#include <cerrno>
#include <new>

namespace {

class Unload_Standby : public Standby {
public:
  explicit Unload_Standby(Standby_Def_var def) : Standby(def, true) {}
  ~Unload_Standby() override { close(); }

protected:
  bool create_i() override { return true; }
  bool sync_i() override { return true; }
  bool switch_i() override { return true; }
  bool activate_i() override { return true; }
  bool open_readonly_i() override { return true; }
  bool remove_i() override { return true; }
  bool info_i(nlohmann::json&) override { return true; }
  bool enable_i() override { return true; }
  bool disable_i() override { return true; }
  bool clean_up_i() override { return true; }
};

class Unload_Creator : public Standby_Creator {
public:
  Standby* create(Standby_Def_var def) override
  {
    Standby* standby = new (std::nothrow) Unload_Standby(def);
    if (standby == nullptr)
      errno = ENOMEM;
    return standby;
  }
};

void destroy_creator(void* p)
{
  delete static_cast<Unload_Creator*>(p);
}

} // namespace

extern "C" {

STANDBY_EXPORT int _get_dll_unload_policy()
{
  return ACE_DLL_UNLOAD_POLICY_PER_DLL;
}

STANDBY_EXPORT Standby_Creator* make_unload_creator(Standby_Creator_Exterminator* gobbler)
{
  Unload_Creator* creator = new (std::nothrow) Unload_Creator;
  if (creator == nullptr)
  {
    errno = ENOMEM;
    return nullptr;
  }
  *gobbler = destroy_creator;
  return creator;
}

}
