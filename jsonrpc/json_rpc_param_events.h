#ifndef JSONRPC_JSON_RPC_PARAM_EVENTS_H
#define JSONRPC_JSON_RPC_PARAM_EVENTS_H

// A call's params as parse events: handed on to a params handler, recorded
// for replay, or built into a value for a thread handler. Internal to the
// dispatcher.

#include "runtime/yajl_handler.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace json_rpc_detail {

// Parse events, kept for replay when a call's params come before its method.
enum Event_Kind {
  EV_NULL,
  EV_BOOLEAN,
  EV_NUMBER,
  EV_STRING,
  EV_START_MAP,
  EV_MAP_KEY,
  EV_END_MAP,
  EV_START_ARRAY,
  EV_END_ARRAY
};

struct Event {
  Event_Kind kind;
  bool flag;
  std::string text;
};

bool forward(YAJL_Handler& h, Event_Kind k, const char* s, size_t n, bool b);

bool replay(YAJL_Handler& h, const std::vector<Event>& events);

// Builds the params of a call for a thread handler. Numbers are read as the
// JSON library reads them (non-negative integers unsigned, too large ones
// real), so a handler sees what it would see parsing the text itself.
class Json_Builder : public YAJL_Handler {
public:
  nlohmann::json value;

protected:
  bool handle_null_i() override { return put(nlohmann::json()) != nullptr; }
  bool handle_boolean_i(bool b) override { return put(nlohmann::json(b)) != nullptr; }
  bool handle_number_i(const char* s, size_t n) override { return put(nlohmann::json::parse(s, s + n)) != nullptr; }
  bool handle_string_i(const char* s, size_t n) override {
    return put(nlohmann::json(std::string(s, n))) != nullptr;
  }
  bool handle_start_map_i() override { return open(nlohmann::json::object()); }
  bool handle_map_key_i(const char* s, size_t n) override {
    _key.assign(s, n);
    return true;
  }
  bool handle_end_map_i() override { return close(); }
  bool handle_start_array_i() override { return open(nlohmann::json::array()); }
  bool handle_end_array_i() override { return close(); }

private:
  nlohmann::json* put(nlohmann::json v);
  bool open(nlohmann::json v);
  bool close();

  // Containers on the path to the value being built; only the innermost one
  // grows, so pointers to the outer ones stay valid.
  std::vector<nlohmann::json*> _stack;
  std::string _key;
};

}  // namespace json_rpc_detail

#endif
