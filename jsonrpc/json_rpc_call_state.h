#ifndef JSONRPC_JSON_RPC_CALL_STATE_H
#define JSONRPC_JSON_RPC_CALL_STATE_H

// What the dispatcher knows about the call being read: its members so far,
// its route, and where its params go. Internal to the dispatcher.

#include "jsonrpc/json_rpc_channel.h"
#include "jsonrpc/json_rpc_object.h"
#include "jsonrpc/json_rpc_param_events.h"
#include "jsonrpc/json_rpc_route_table.h"
#include "runtime/yajl_handler.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace json_rpc_detail {

enum Params_Mode { PM_NONE, PM_HANDLER, PM_BUILD, PM_RECORD, PM_SKIP };

// What is known about the call being read.
struct Call_State {
  size_t index = 0;
  JSON_RPC_Channel_var slot;
  std::string key;  // member whose value comes next

  bool seen_jsonrpc = false, jsonrpc_ok = false;
  bool seen_method = false, method_ok = false;
  bool seen_id = false, id_ok = false;
  bool seen_params = false;
  bool duplicate = false;
  std::string method;
  nlohmann::json id;
  Route route;

  Params_Mode mode = PM_NONE;
  bool params_open = false;
  int params_nest = 0;
  bool params_bad = false;  // the builder refused a value
  Json_Builder builder;
  std::vector<Event> recorded;

  JSON_RPC_Object_var request;           // given to the params handler
  std::unique_ptr<YAJL_Handler> handler; // the call's params handler
  bool create_failed = false;
  bool cancelled = false;

  bool valid() const { return jsonrpc_ok && method_ok && (!seen_id || id_ok) && !duplicate; }
  nlohmann::json reply_id() const { return seen_id && id_ok ? id : nlohmann::json(); }
};

}  // namespace json_rpc_detail

#endif
