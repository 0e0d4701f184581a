// Figure 6: "standby.status" over 10,000 standbys against "standby.list" of
// one, each through the JSON-RPC framework (session, handler pool, reply
// object) with the reply rendered as the text the HTTP front would send.
// Standbys are made by the scripted test plug-in (idle, no actions run).

#include "bench/bench_host.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/path_conf.h"
#include "contracts/simple_reactor.h"
#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_memory_channel.h"
#include "kort/json_conf_t.h"
#include "runtime/json_conf.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"
#include "standby/standby_manager.h"
#include "standby/standby_scheduler.h"
#include "standby/websvcs_list_handler.h"
#include "standby/websvcs_status_handler.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"

#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char* const AGENT = "standby.mssql.bench";
const char* const HOST = "bench-host";
const int STANDBYS = 10000;

class Status_World {
public:
  Status_World()
  {
    // An early return here or in the loop leaves _ok false, and the destructor still runs at exit
    // because the constructor itself has completed.
    if (!open_bench_host(_root, "standby-status-bench", HOST, AGENT, &_script))
      return;
    for (int i = 0; i < STANDBYS; ++i)
      {
        // Counting from 10000 gives every id five digits, sb-10000 to sb-19999. The one
        // BM_List_One asks for, sb-15000, is i = 5000, one of the disabled tenth (5000 % 10 == 0).
        const std::string id = "sb-" + std::to_string(10000 + i);
        nlohmann::json doc = {
          {"id", id}, {"agent", AGENT}, {"name", "standby " + id}, {"enabled", i % 10 != 0},
          {"source", {{"id", "src-" + id}, {"host_id", HOST}, {"name", "db1"}}},
          {"target", {{"id", "tgt-" + id}, {"host_id", "host-2"}, {"name", "db2"}}},
          {"schedule", {{"type", "on_demand"}}}};
        if (!save_bench_def(doc))
          return;
      }
    Standby_Manager::instance()->open();
    Job_Event_Manager::instance()->drain();
    // The && chain stops at the first failure, so no route is added unless all 10,000 standbys
    // registered.
    _ok = Standby_Manager::instance()->standbys().size() == static_cast<size_t>(STANDBYS) &&
          _dispatcher.add_route("standby.list", &_list) == 0 && _dispatcher.add_route("standby.status", &_status) == 0;
  }

  ~Status_World()
  {
    // The dispatcher was given the handlers' addresses, and as later members they are destroyed
    // before it; the routes must go first so that it never points at a dead handler.
    _dispatcher.remove_route("standby.list");
    _dispatcher.remove_route("standby.status");
    _list.fini();
    _status.fini();
    Standby_Scheduler::close_instance();
    Standby_Manager::close_instance();
    Standby_Creator_Map::close_instance();
    close_bench_host(_root);
  }

  bool ok() const { return _ok; }

  // One call as a requester sends it; the size of the reply's text.
  size_t call(const std::string& text)
  {
    JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
    JSON_RPC_Channel_var var(requester);
    {
      JSON_RPC_Session session(_dispatcher, var);
      session.parse(text.data(), text.size());
      session.complete();
      session.wait();
    }
    JSON_RPC_Object_var reply = requester->object(0);
    return reply.get() != nullptr ? reply->take_string().size() : 0;   // as the HTTP front sends it
  }

private:
  std::string _root;
  Standby_Script _script;
  JSON_RPC_Dispatcher _dispatcher;
  Standby_List_Handler _list;
  Standby_Status_Handler _status;
  bool _ok = false;
};

Status_World& world()
{
  // Built on the first call, which is the ok() test ahead of a timed loop, so the set-up is not
  // measured.
  static Status_World w;
  return w;
}

void BM_List_One(benchmark::State& state)
{
  if (!world().ok())
    {
      state.SkipWithError("set-up failed");
      return;
    }
  const std::string text = R"({"jsonrpc": "2.0", "id": 1, "method": "standby.list", "params": "sb-15000"})";
  size_t bytes = 0;
  for (auto _ : state)
    bytes = world().call(text);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The inverted rate divides the measured time by 10,000 times the iterations: a call of 50 ms
// reads as 5 microseconds per standby.
void BM_Status_All(benchmark::State& state)
{
  if (!world().ok())
    {
      state.SkipWithError("set-up failed");
      return;
    }
  const std::string text = R"({"jsonrpc": "2.0", "id": 1, "method": "standby.status", "params": null})";
  size_t bytes = 0;
  for (auto _ : state)
    bytes = world().call(text);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // Time per standby: the figure to hold against one list.
  state.counters["per_standby"] =
    benchmark::Counter(static_cast<double>(STANDBYS) * static_cast<double>(state.iterations()),
                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_List_One)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Status_All)->Unit(benchmark::kMillisecond);

}  // namespace
