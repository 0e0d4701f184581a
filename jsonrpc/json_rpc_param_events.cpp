/*
 * Passes parse events to a handler, replays recorded ones through the same path, and builds a JSON
 * value out of them. The builder keeps a stack of open containers, and put() places each new value
 * in the innermost one.
 */
#include "jsonrpc/json_rpc_param_events.h"

namespace json_rpc_detail {

// The text arguments matter only for numbers, strings and map keys, and b only for booleans.
bool forward(YAJL_Handler& h, Event_Kind k, const char* s, size_t n, bool b) {
  switch (k) {
    case EV_NULL: return h.handle_null();
    case EV_BOOLEAN: return h.handle_boolean(b);
    case EV_NUMBER: return h.handle_number(s, n);
    case EV_STRING: return h.handle_string(s, n);
    case EV_START_MAP: return h.handle_start_map();
    case EV_MAP_KEY: return h.handle_map_key(s, n);
    case EV_END_MAP: return h.handle_end_map();
    case EV_START_ARRAY: return h.handle_start_array();
    case EV_END_ARRAY: return h.handle_end_array();
  }
  return false;
}

bool replay(YAJL_Handler& h, const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (!forward(h, e.kind, e.text.data(), e.text.size(), e.flag)) return false;
  }
  return true;
}

nlohmann::json* Json_Builder::put(nlohmann::json v) {
  if (_stack.empty()) {
    value = std::move(v);
    return &value;
  }
  nlohmann::json& top = *_stack.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return &top.back();
  }
  // Last of duplicate names wins, as when the library parses text.
  nlohmann::json& member = top[_key];
  member = std::move(v);
  return &member;
}

bool Json_Builder::open(nlohmann::json v) {
  nlohmann::json* c = put(std::move(v));
  // The container is put into its parent first, so the stack points at the stored value and not at
  // a temporary.
  _stack.push_back(c);
  return true;
}

bool Json_Builder::close() {
  if (_stack.empty()) return false;
  _stack.pop_back();
  return true;
}

}  // namespace json_rpc_detail
