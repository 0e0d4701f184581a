#ifndef TESTS_SUPPORT_WEBSVCS_FIXTURE_H
#define TESTS_SUPPORT_WEBSVCS_FIXTURE_H

#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_memory_channel.h"
#include "runtime/log_capture.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_manager.h"
#include "standby/standby_scheduler.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"
#include "tests/support/creator_test_support.h"
#include "tests/support/host_side.h"
#include "tests/support/minimal_standby.h"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <memory>
#include <string>

// The module as a host runs it: the service loaded through ACE's service
// configurator with a creator file for the scripted test plug-in (agent
// "standby.mssql.test"), the real reactor, job queue and manager, a manual
// clock, a private root and this host named "host-1". Tests send JSON-RPC
// text through `_dispatcher`; routes are theirs to add and remove.
class Websvcs_Fixture : public ::testing::Test {
protected:
  static constexpr const char* SERVICE = "Standby_Manager_Service";

  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(open_host_side("host-1", &_clock, &_previous_clock));

    _dll = ::dlopen(plugin_path("scripted_standby").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, _dll) << ::dlerror();
    _set_script = reinterpret_cast<Scripted_Standby_Set_Script>(::dlsym(_dll, SCRIPTED_STANDBY_SCRIPT));
    ASSERT_NE(nullptr, _set_script);
    _set_script(&_script);

    std::string creators = _creators.write_config(
      "creators.json", {{"standby.mssql.test", plugin_path("scripted_standby"), SCRIPTED_STANDBY_CREATOR, ""}});
    std::string directive = std::string("dynamic ") + SERVICE + " Service_Object * " + plugin_path("standby") +
                            ":_make_Standby_Manager_Service() \"-f " + creators + "\"";
    ASSERT_EQ(0, ACE_Service_Config::process_directive(directive.c_str()));
    ASSERT_EQ(0, ACE_Service_Repository::instance()->find(SERVICE));
    _manager = Standby_Manager::instance();
  }

  void TearDown() override
  {
    _script.unblock_all();
    if (ACE_Service_Repository::instance()->find(SERVICE) == 0)
      ACE_Service_Config::remove(SERVICE);
    Standby_Creator_Map::close_instance();
    Standby_Creator_Map::release_libraries();
    Simple_Reactor::instance()->stop();
    Simple_Reactor::close_instance();
    Standby_Scheduler::close_instance();
    Clock::install(_previous_clock);
    Job_Event_Manager::instance()->drain();
    if (_set_script != nullptr)
      _set_script(nullptr);
    if (_dll != nullptr)
      ::dlclose(_dll);
  }

  // A definition of the scripted type; its submission starts the create
  // action.
  static nlohmann::json def_doc(const std::string& id, const std::string& source_host = "host-2")
  {
    return nlohmann::json{{"id", id},
                          {"agent", "standby.mssql.test"},
                          {"uid", "6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a11"},
                          {"name", "pair " + id},
                          {"enabled", true},
                          {"source", {{"id", "src-" + id}, {"host_id", source_host}, {"instance_uuid", "inst-1"}}},
                          {"target", {{"id", "tgt-" + id}, {"host_id", "host-3"}}},
                          {"schedule", {{"type", "on_demand"}}}};
  }

  // Registers a standby directly with the manager (its create action
  // starts).
  bool register_standby(const std::string& id, const std::string& source_host = "host-2")
  {
    Standby_Def_var def = read_standby_def(def_doc(id, source_host));
    return def && _manager->submit_standby(def);
  }

  // Job events up to and including the next standby event (the end of an
  // action); false when none comes.
  bool await_standby_event()
  {
    for (;;)
      {
        ACE_Time_Value wait(30);
        std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&wait);
        if (!ev)
          return false;
        if (std::string(ev->kind()) == "standby")
          return true;
      }
  }

  bool registered(const std::string& id)
  {
    ACE_Read_Guard<Standby_Manager::lock_type> guard(_manager->mutex());
    return _manager->standbys().find(id) != _manager->standbys().end();
  }

  // The JSON-RPC text of one call; a null id makes a notify.
  static std::string call_text(const std::string& method, const nlohmann::json& params,
                               const nlohmann::json& id = 1)
  {
    nlohmann::json call{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    if (!id.is_null())
      call["id"] = id;
    return call.dump();
  }

  // Sends text (only its first `len` bytes when given) from a requester of
  // its own, waits until every call has ended and returns the one message
  // the requester got, or null when it got none.
  nlohmann::json send(const std::string& text, size_t len = std::string::npos)
  {
    JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
    JSON_RPC_Channel_var var(requester);
    {
      JSON_RPC_Session session(_dispatcher, var);
      session.parse(text.data(), len < text.size() ? len : text.size());
      session.complete();
      session.wait();
    }
    EXPECT_LE(requester->size(), 1u);
    JSON_RPC_Object_var reply = requester->object(0);
    return reply.get() != nullptr ? reply->to_json() : nlohmann::json();
  }

  static nlohmann::json error(int code, const std::string& message, const nlohmann::json& id = 1)
  {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  }
  static nlohmann::json result(const nlohmann::json& value, const nlohmann::json& id = 1)
  {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", value}};
  }
  // A control call's reply without its "seq" (the history number of the
  // outcome of the action it started), for comparing the rest.
  static nlohmann::json without_seq(nlohmann::json reply)
  {
    if (reply.is_object())
      reply.erase("seq");
    return reply;
  }

  Temp_Root _root{"websvcs-test"};
  Creator_Temp_Dir _creators;
  Manual_Clock _clock{1700000000};
  Clock* _previous_clock = nullptr;
  Standby_Script _script;
  void* _dll = nullptr;
  Scripted_Standby_Set_Script _set_script = nullptr;
  Standby_Manager* _manager = nullptr;
  JSON_RPC_Dispatcher _dispatcher;
  Log_Capture _log;
};

#endif
