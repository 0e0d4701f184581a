// JSON-RPC texts through the dispatcher with the module's own handlers
// (control, submit, list) loaded by factory name, over a real manager whose
// standbys are made by the scripted test plug-in (hooks succeed at once). Any
// text must end with well-formed replies and no sanitizer report; between
// inputs the registry is brought back to its one standing standby, so the
// state a text leaves does not pile up.

#include "tests/fuzz/fuzz_support.h"

#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_memory_channel.h"
#include "jsonrpc/json_rpc_routes.h"
#include "kort/json_conf_t.h"
#include "runtime/json_conf.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_manager.h"
#include "standby/standby_scheduler.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char* const AGENT = "standby.mssql.fuzz";
const char* const HOST = "fuzz-host";
const char* const STANDING_ID = "sb-1";

const char* const METHODS[] = {
  "standby.create", "standby.sync", "standby.switch", "standby.activate", "standby.open_readonly",
  "standby.cancel", "standby.enable", "standby.disable", "standby.remove", "standby.list",
};

struct World {
  std::string root;
  Manual_Clock clock{1700000000};
  Standby_Script script;
  JSON_RPC_Dispatcher dispatcher;
  JSON_RPC_Routes routes;
};

World* world = nullptr;

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz set-up failed: %s\n", what);
  std::abort();
}

Standby_Def_var standing_def()
{
  const nlohmann::json doc = {{"id", STANDING_ID},
                              {"agent", AGENT},
                              {"creation_time", "2023-11-13 22:13:20"},
                              {"source", {{"id", "src-1"}, {"host_id", HOST}}},
                              {"target", {{"id", "tgt-1"}, {"host_id", "other-host"}}},
                              {"schedule", {{"type", "on_demand"}}}};
  const std::string text = doc.dump();
  return fuzz_read(text.data(), text.size());
}

std::string routes_text()
{
  const std::string dll = std::string(FUZZ_LIB_DIR) + "/libstandby.so";
  nlohmann::json routes = nlohmann::json::array();
  for (const char* m : METHODS)
    routes.push_back({{"method", m},
                      {"dll", dll},
                      {"factory", std::string(m) == "standby.list" ? "Standby_List_Handler" : "Standby_Control_Handler"},
                      {"kind", "thread"}});
  routes.push_back(
    {{"method", "standby.submit"}, {"dll", dll}, {"factory", "Standby_Def_Params_Handler_Creator"}, {"kind", "params"}});
  return routes.dump();
}

void set_up()
{
  // Under TMPDIR when set (the test script gives each run a scratch one).
  std::string root_template = std::filesystem::temp_directory_path().string() + "/standby-fuzz.XXXXXX";
  char* root = mkdtemp(&root_template[0]);
  if (root == nullptr)
    fail("mkdtemp");
  Host_Settings::instance()->root(root);
  Host_Settings::instance()->host_id(HOST);
  Host_Settings::instance()->authorize_all(true);

  world = new World;
  world->root = root;
  world->clock.auto_advance(true);
  Clock::install(&world->clock);
  Job_Event_Manager::instance()->open();
  if (Simple_Reactor::instance()->start() != 0)
    fail("reactor");

  void* dll = dlopen(FUZZ_LIB_DIR "/libscripted_standby.so", RTLD_NOW);
  if (dll == nullptr)
    fail(dlerror());
  auto set_script = reinterpret_cast<Scripted_Standby_Set_Script>(dlsym(dll, SCRIPTED_STANDBY_SCRIPT));
  if (set_script == nullptr)
    fail("script symbol");
  set_script(&world->script);

  const std::string conf = std::string(root) + "/creators.json";
  {
    std::ofstream out(conf);
    out << nlohmann::json::array({{{"agent", AGENT},
                                   {"dll", FUZZ_LIB_DIR "/libscripted_standby.so"},
                                   {"init", SCRIPTED_STANDBY_CREATOR},
                                   {"params", ""}}})
             .dump();
  }
  kort::JSON_Conf_T<Standby_Creator_Conf_Traits> records;
  if (load_json_config(conf.c_str(), records) != 1)
    fail("creator record");
  Standby_Manager::instance()->open();
  if (world->routes.open_text(routes_text(), world->dispatcher, "fuzz routes") != 0)
    fail("routes");
}

// libFuzzer ends its run with exit(): the service's shutdown must come
// first, or action threads still running would queue job events into a
// queue that exit() is destroying.
void tear_down()
{
  world->routes.close();
  Standby_Scheduler::close_instance();
  Standby_Creator_Map::close_instance();
  Standby_Manager::close_instance();
  Standby_Creator_Map::release_libraries();
  Simple_Reactor::instance()->stop();
  Clock::install(nullptr);
  Job_Event_Manager::instance()->drain();
  std::error_code ec;
  std::filesystem::remove_all(world->root, ec);
}

// Back to the one standing standby, idle: whatever a text submitted goes,
// and the standing one comes back if the text removed it.
void restore_registry()
{
  Standby_Manager* m = Standby_Manager::instance();
  std::vector<std::string> extra;
  bool standing = false;
  {
    ACE_Read_Guard<Standby_Manager::lock_type> guard(m->mutex());
    for (Standby_Manager::standbys_type::iterator it = m->standbys().begin(); it != m->standbys().end(); ++it) {
      if (it->first == STANDING_ID)
        standing = true;
      else
        extra.push_back(it->first);
    }
  }
  for (const std::string& id : extra)
    m->remove_standby(id);
  if (!standing) {
    Standby_Def_var def = standing_def();
    if (!def || !m->submit_standby(def))
      fail("standing standby");
  }
  Job_Event_Manager::instance()->drain();
}

// A reply must be something a requester can read: its wire text parses,
// and it is a JSON-RPC 2.0 object or a batch of them.
void check_reply(const JSON_RPC_Object_var& obj)
{
  if (obj.get() == nullptr) {
    std::fprintf(stderr, "null reply\n");
    std::abort();
  }
  const nlohmann::json wire = nlohmann::json::parse(obj->to_string(), nullptr, false);
  auto well_formed = [](const nlohmann::json& m) {
    return m.is_object() && m.value("jsonrpc", "") == "2.0" && m.contains("id") &&
           (m.contains("result") != m.contains("error"));
  };
  bool ok = wire.is_array() ? !wire.empty() : well_formed(wire);
  if (wire.is_array())
    for (const nlohmann::json& m : wire)
      ok = ok && well_formed(m);
  if (!ok) {
    std::fprintf(stderr, "malformed reply: %s\n", obj->to_string().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz_setup();
  set_up();
  restore_registry();
  // Registered after every singleton it stops was made, so it runs before
  // their destructors.
  std::atexit(tear_down);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // One requester per text; the manual clock stays installed.
  Clock::install(&world->clock);
  JSON_RPC_Memory_Channel* channel = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var requester(channel);
  world->dispatcher.handle_text(reinterpret_cast<const char*>(data), size, requester);
  for (const JSON_RPC_Object_var& obj : channel->objects())
    check_reply(obj);
  restore_registry();
  return 0;
}
