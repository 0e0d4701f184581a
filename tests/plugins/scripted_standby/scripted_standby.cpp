/*
 * Lets a test play the plug-in: nearly every hook a standby is asked to run is handed to a
 * Standby_Script, which decides the outcome. A standby gets its script either directly from
 * scripted_standby_make, or through a creator that uses the one last set with
 * scripted_standby_script, so that call must come before the creator's create(). The script is
 * borrowed: nothing here deletes it, and it must outlive the standbys that point to it.
 */
#include "tests/plugins/scripted_standby/scripted_standby.h"

#include <nlohmann/json.hpp>

#include <new>

namespace {

Standby_Script* g_creator_script = nullptr;

class Scripted_Standby : public Standby {
public:
  Scripted_Standby(Standby_Def_var def, bool ignore_resource_auth, Standby_Script* script)
    : Standby(def, ignore_resource_auth), _script(script)
  {
    // Read once, here: a later change in the script does not reach this standby, unlike
    // is_active(), which asks each time. The script must not be null; both places that construct
    // this class check it first.
    _report_progress = _script->report_progress();
  }
  // Closed here because, once the base's destructor runs, virtual calls no longer reach the
  // overrides of this class.
  ~Scripted_Standby() override { close(); }

protected:
  bool is_active() override { return _script->active(); }
  bool create_i() override { return hook(Standby_Script::HOOK_CREATE); }
  bool sync_i() override { return hook(Standby_Script::HOOK_SYNC); }
  bool switch_i() override { return hook(Standby_Script::HOOK_SWITCH); }
  bool activate_i() override { return hook(Standby_Script::HOOK_ACTIVATE); }
  bool open_readonly_i() override { return hook(Standby_Script::HOOK_OPEN_READONLY); }
  bool remove_i() override { return hook(Standby_Script::HOOK_REMOVE); }
  bool info_i(nlohmann::json&) override
  {
    bool ignored = false;
    return _script->run(Standby_Script::HOOK_INFO, ignored);
  }
  // Its hook is held or timed by tests, and reads nothing of the object.
  Info_Use info_use() const override { return INFO_ADDS_OWN; }
  // Enable, disable and clean-up do not report through _action_result.
  bool enable_i() override { return plain(Standby_Script::HOOK_ENABLE); }
  bool disable_i() override { return plain(Standby_Script::HOOK_DISABLE); }
  bool clean_up_i() override { return plain(Standby_Script::HOOK_CLEAN_UP); }
  std::string interrupted_i(Action_Type type) override { return _script->interrupted(type); }
  bool far_step_i(Far_Step& step) override
  {
    const Standby_Script::Far_Driver d = _script->far_step();
    if (!d)
      return Standby::far_step_i(step);
    // The driver gets set_role as a callback, so it can change the roles of this standby without
    // having the object.
    return d(step, [this](Role source, Role target) { set_role(source, target); });
  }
  bool far_query_i(const std::string& query, const nlohmann::json& args, nlohmann::json& answer,
                   std::string& why) override
  {
    const Standby_Script::Far_Query q = _script->far_query();
    if (!q)
      return Standby::far_query_i(query, args, answer, why);
    return q(query, args, answer, why);
  }

private:
  bool hook(Standby_Script::Hook h)
  {
    // The script writes _action_result by reference and can poll for a cancel while it runs.
    const bool r = _script->run(h, _action_result, def_id(), [this] { return cancel_requested(); });
    // A cancel overrides only the action's result; the hook still returns what the script
    // returned.
    if (_script->stop_on_cancel() && cancel_requested())
      _action_result = false;
    return r;
  }
  bool plain(Standby_Script::Hook h)
  {
    bool ignored = false;
    return _script->run(h, ignored);
  }

  Standby_Script* _script;
};

class Scripted_Standby_Creator : public Standby_Creator {
public:
  int init(int argc, char** argv) override
  {
    // Starts at 0, so the first argument counts as an option too; anything but "-i" is ignored.
    for (int i = 0; i < argc; ++i)
      if (std::string(argv[i]) == "-i")
        _ignore_resource_auth = true;
    return 0;
  }
  Standby* create(Standby_Def_var def) override
  {
    if (g_creator_script == nullptr)
      return nullptr;
    // The standby keeps this pointer: setting another script later affects only standbys created
    // after that.
    return new (std::nothrow) Scripted_Standby(def, _ignore_resource_auth, g_creator_script);
  }

private:
  bool _ignore_resource_auth = false;
};

void destroy_creator(void* creator)
{
  delete static_cast<Scripted_Standby_Creator*>(creator);
}

} // namespace

extern "C" __attribute__((visibility("default"))) Standby* scripted_standby_make(Standby_Def_var def,
                                                                                 bool ignore_resource_auth,
                                                                                 Standby_Script* script)
{
  if (script == nullptr)
    return nullptr;
  return new (std::nothrow) Scripted_Standby(def, ignore_resource_auth, script);
}

extern "C" __attribute__((visibility("default"))) void scripted_standby_script(Standby_Script* script)
{
  g_creator_script = script;
}

extern "C" __attribute__((visibility("default"))) Standby_Creator* make_scripted_standby_creator(
  Standby_Creator_Exterminator* gobbler)
{
  if (gobbler != nullptr)
    *gobbler = &destroy_creator;
  return new (std::nothrow) Scripted_Standby_Creator;
}
