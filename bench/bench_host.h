// The start and end every manager benchmark shares: a private host root,
// the host's services running and the scripted test plug-in registered as
// the creator of one agent, so the benchmark's own definitions have a
// creator to load; and the definitions saved as a submission saves them.

#ifndef BENCH_BENCH_HOST_H
#define BENCH_BENCH_HOST_H

#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "kort/json_conf_t.h"
#include "runtime/json_conf.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// Makes `root` (a fresh directory named after `name` under the temporary
// directory), points the host at it and registers the scripted plug-in,
// driven by `script`, for `agent`. False when any step failed; `root` is then
// whatever was made so far (empty when no directory was).
inline bool open_bench_host(std::string& root, const char* name, const char* host, const char* agent,
                            Standby_Script* script)
{
  root = std::filesystem::temp_directory_path().string() + "/" + name + ".XXXXXX";
  if (mkdtemp(&root[0]) == nullptr)
    {
      root.clear();
      return false;
    }
  ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  Host_Settings::instance()->root(root);
  Host_Settings::instance()->host_id(host);
  Host_Settings::instance()->authorize_all(true);
  Job_Event_Manager::instance()->open();
  Simple_Reactor::instance()->start();

  void* dll = dlopen(BENCH_LIB_DIR "/libscripted_standby.so", RTLD_NOW);
  if (dll == nullptr)
    return false;
  auto set_script = reinterpret_cast<Scripted_Standby_Set_Script>(dlsym(dll, SCRIPTED_STANDBY_SCRIPT));
  if (set_script == nullptr)
    return false;
  set_script(script);
  const std::string conf = root + "/creators.json";
  {
    std::ofstream out(conf);
    out << nlohmann::json::array({{{"agent", agent},
                                   {"dll", BENCH_LIB_DIR "/libscripted_standby.so"},
                                   {"init", SCRIPTED_STANDBY_CREATOR},
                                   {"params", ""}}})
             .dump();
  }
  kort::JSON_Conf_T<Standby_Creator_Conf_Traits> records;
  return load_json_config(conf.c_str(), records) == 1;
}

// Undoes open_bench_host once the benchmark has closed its manager and the
// creator registry: unloads the plug-in libraries, stops the reactor and
// removes root.
inline void close_bench_host(const std::string& root)
{
  Standby_Creator_Map::release_libraries();
  Simple_Reactor::instance()->stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Reads doc as the definition reader reads a submitted text and saves it
// to its file; false when either step failed.
inline bool save_bench_def(const nlohmann::json& doc)
{
  const std::string text = doc.dump();
  Standby_Def_Reader reader;
  return reader.read(text.data(), text.size()) && reader.read(nullptr, 0) && reader.get() && reader.get()->save();
}

#endif
