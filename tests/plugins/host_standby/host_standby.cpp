// Creator plug-in for the host daemon tests: its standbys' actions succeed
// at once, unless the test, from outside the daemon's process, holds them
// with a file or makes them fail with another.
//
// Record params (all optional):
//   --hold FILE   while FILE exists, an action's hook waits
//   --fail FILE   while FILE exists, an action fails (FILE's text, when it
//                 has one, is the reason)
//   --lag FILE    while FILE holds a JSON object, the status shows it as the
//                 plug-in's "pgsql" member (replay lag, as the PostgreSQL
//                 plug-in reports it)
//   --status FILE while FILE holds a JSON object, its members are set in the
//                 status beside the base's (the generic "health",
//                 "lag_seconds", ... every plug-in can fill)
//   --hold-create FILE  while FILE exists, making a new standby waits (the
//                 submit's HTTP worker with it), a minute at most; it
//                 makes FILE.entered when it begins to wait
// Roles: switch swaps the two roles, activate makes the source the primary
// and takes the target offline; the other actions leave them.

#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

namespace {

struct Host_Standby_Params {
  std::string hold;
  std::string fail;
  std::string lag;
  std::string status;
  std::string hold_create;
};

nlohmann::json json_file(const std::string& path)
{
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text, nullptr, false);
}

bool exists(const std::string& path)
{
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

class Host_Standby : public Standby {
public:
  Host_Standby(Standby_Def_var def, const Host_Standby_Params& params) : Standby(def, false), _params(params)
  {
    // Progress ticks sleep three seconds each: too slow for these tests.
    _report_progress = false;
  }
  ~Host_Standby() override { close(); }

protected:
  bool create_i() override { return act(); }
  bool sync_i() override { return act(); }
  bool switch_i() override
  {
    if (act())
      {
        const Standby_Activity* a = activity();
        if (a != nullptr)
          set_role(a->target, a->source);
      }
    return true;
  }
  bool activate_i() override
  {
    if (act())
      set_role(Role_Primary, Role_Offline);
    return true;
  }
  bool open_readonly_i() override { return act(); }
  bool remove_i() override { return act(); }
  bool info_i(nlohmann::json& info) override
  {
    info["plugin"] = "host_standby";
    if (!_params.lag.empty())
      {
        std::ifstream in(_params.lag);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        nlohmann::json lag = nlohmann::json::parse(text, nullptr, false);
        if (lag.is_object())
          info["pgsql"] = std::move(lag);
      }
    if (!_params.status.empty())
      {
        nlohmann::json members = json_file(_params.status);
        if (members.is_object())
          for (auto it = members.begin(); it != members.end(); ++it)
            info[it.key()] = it.value();
      }
    return true;
  }
  bool enable_i() override { return true; }
  bool disable_i() override { return true; }
  bool clean_up_i() override { return true; }

private:
  // The hook's work: wait while held, then succeed unless told to fail.
  bool act()
  {
    while (exists(_params.hold))
      ::usleep(10 * 1000);
    if (exists(_params.fail))
      {
        // The file's text is the reason (tool output, several lines), or
        // a default one.
        std::ifstream in(_params.fail);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fail(text.empty() ? "told to fail by " + _params.fail : text);
        return false;
      }
    _action_result = true;
    return true;
  }

  const Host_Standby_Params _params;
};

class Host_Standby_Creator : public Standby_Creator {
public:
  int init(int argc, char** argv) override
  {
    for (int i = 0; i + 1 < argc; i += 2)
      {
        std::string opt = argv[i];
        if (opt == "--hold")
          _params.hold = argv[i + 1];
        else if (opt == "--fail")
          _params.fail = argv[i + 1];
        else if (opt == "--lag")
          _params.lag = argv[i + 1];
        else if (opt == "--status")
          _params.status = argv[i + 1];
        else if (opt == "--hold-create")
          _params.hold_create = argv[i + 1];
        else
          {
            init_failed("unknown option '" + opt + "'");
            errno = EINVAL;
            return -1;
          }
      }
    if (argc % 2 != 0)
      {
        init_failed(std::string("'") + argv[argc - 1] + "' wants a value");
        errno = EINVAL;
        return -1;
      }
    return 0;
  }

  Standby* create(Standby_Def_var def) override
  {
    if (exists(_params.hold_create))
      std::ofstream(_params.hold_create + ".entered").flush();   // tells the test it waits
    for (int i = 0; i < 6000 && exists(_params.hold_create); ++i)
      ::usleep(10 * 1000);
    return new (std::nothrow) Host_Standby(def, _params);
  }

private:
  Host_Standby_Params _params;
};

void destroy_creator(void* creator)
{
  delete static_cast<Host_Standby_Creator*>(creator);
}

} // namespace

extern "C" STANDBY_EXPORT Standby_Creator* make_host_standby_creator(Standby_Creator_Exterminator* gobbler)
{
  Host_Standby_Creator* creator = new (std::nothrow) Host_Standby_Creator;
  if (creator == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  if (gobbler != nullptr)
    *gobbler = destroy_creator;
  return creator;
}
