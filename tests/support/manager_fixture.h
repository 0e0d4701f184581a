#ifndef TESTS_SUPPORT_MANAGER_FIXTURE_H
#define TESTS_SUPPORT_MANAGER_FIXTURE_H

#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/path_conf.h"
#include "contracts/simple_reactor.h"
#include "kort/json_conf_t.h"
#include "runtime/json_conf.h"
#include "runtime/log_capture.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def.h"
#include "standby/standby_manager.h"
#include "standby/standby_scheduler.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"
#include "tests/support/creator_test_support.h"
#include "tests/support/host_side.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// A real Standby_Manager in a private root, with the scripted plug-in's
// creator registered under AGENT, the real reactor thread, the real job
// queue and a manual clock. The manager is opened by start() and closed by
// stop() or at tear-down, in the service's order.
class Manager_Fixture : public ::testing::Test {
protected:
  static constexpr const char* AGENT = "standby.mssql.test";
  static constexpr const char* HOST = "host-1";

  void SetUp() override
  {
    ASSERT_TRUE(_root.ok());
    ASSERT_NO_FATAL_FAILURE(open_host_side(HOST, &_clock, &_previous_clock));

    // The creator's standbys obey _script.
    _dll = dlopen(TEST_LIB_DIR "/libscripted_standby.so", RTLD_NOW);
    ASSERT_NE(_dll, nullptr) << dlerror();
    auto set_script = reinterpret_cast<Scripted_Standby_Set_Script>(dlsym(_dll, SCRIPTED_STANDBY_SCRIPT));
    ASSERT_NE(set_script, nullptr);
    set_script(&_script);
    std::string conf = _conf_dir.write_config(
      "creators.json", {{AGENT, plugin_path("scripted_standby"), SCRIPTED_STANDBY_CREATOR, ""}});
    kort::JSON_Conf_T<Standby_Creator_Conf_Traits> records;
    ASSERT_EQ(1, load_json_config(conf.c_str(), records));
  }

  void TearDown() override
  {
    _script.unblock_all();
    Standby_Scheduler::close_instance();
    Standby_Creator_Map::close_instance();
    Standby_Manager::close_instance();
    Standby_Creator_Map::release_libraries();
    close_host_side(_previous_clock);
    if (_dll != nullptr)
      dlclose(_dll);
  }

  Standby_Manager* start()
  {
    Standby_Manager* m = Standby_Manager::instance();
    EXPECT_TRUE(m->open());
    return m;
  }
  // Closes the manager as the service's fini does, creators staying.
  void stop() { Standby_Manager::close_instance(); }

  static std::string defs_dir() { return Path_Conf(Standby_Def::DEFS_DIR, true, nullptr, 0750).str(); }

  // A definition document of AGENT on this host, on demand, with resources
  // "src-<id>" and "tgt-<id>".
  static nlohmann::json doc(const std::string& id, bool enabled = true)
  {
    return nlohmann::json{{"id", id},
                          {"agent", AGENT},
                          {"name", "pair " + id},
                          {"creation_time", "2023-11-13 22:13:20"},
                          {"enabled", enabled},
                          {"source", {{"id", "src-" + id}, {"host_id", HOST}}},
                          {"target", {{"id", "tgt-" + id}, {"host_id", "host-2"}}},
                          {"schedule", {{"type", "on_demand"}}}};
  }

  static void write_file(const std::string& path, const std::string& text)
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A definition file of any name in the definition directory.
  static std::string write_def(const std::string& name, const nlohmann::json& d)
  {
    std::string path = defs_dir() + "/" + name;
    write_file(path, d.dump());
    return path;
  }

  Standby* find(const std::string& id)
  {
    Standby_Manager* m = Standby_Manager::instance();
    auto it = m->standbys().find(id);
    return it == m->standbys().end() ? nullptr : it->second;
  }

  // Job events until one of `kind` has been seen (that one included).
  std::vector<std::unique_ptr<Job_Event>> until_event(const std::string& kind)
  {
    std::vector<std::unique_ptr<Job_Event>> events;
    for (;;)
      {
        ACE_Time_Value wait(30);
        std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&wait);
        if (!ev)
          {
            ADD_FAILURE() << "no " << kind << " event";
            return events;
          }
        bool last = kind == ev->kind();
        events.push_back(std::move(ev));
        if (last)
          return events;
      }
  }

  Temp_Root _root{"manager-test"};
  Creator_Temp_Dir _conf_dir;
  Manual_Clock _clock{1700000000};
  Clock* _previous_clock = nullptr;
  Standby_Script _script;
  Log_Capture _log;
  void* _dll = nullptr;
};

#endif
