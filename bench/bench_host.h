// The start every manager benchmark shares: a private host root, the host's
// services running and the scripted test plug-in registered as the creator
// of one agent, so the benchmark's own definitions have a creator to load.

#ifndef BENCH_BENCH_HOST_H
#define BENCH_BENCH_HOST_H

#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/json_conf.h"
#include "contracts/simple_reactor.h"
#include "kort/json_conf_t.h"
#include "standby/standby_creator.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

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

#endif
