#ifndef JSONRPC_JSON_RPC_ROUTE_TABLE_H
#define JSONRPC_JSON_RPC_ROUTE_TABLE_H

// The dispatcher's routing table: method name to the thread handler or the
// params-handler creator that serves it. Internal to the dispatcher.

#include "jsonrpc/json_rpc_dispatcher.h"

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace json_rpc_detail {

struct Route {
  JSON_RPC_Thread_Handler* handler = nullptr;
  JSON_RPC_Params_Handler_Creator* creator = nullptr;
};

}  // namespace json_rpc_detail

class JSON_RPC_Dispatcher::Routes {
public:
  json_rpc_detail::Route find(const std::string& method) const {
    std::shared_lock<std::shared_mutex> guard(_lock);
    auto it = _map.find(method);
    return it == _map.end() ? json_rpc_detail::Route() : it->second;
  }

  int add(const std::string& method, const json_rpc_detail::Route& r) {
    std::unique_lock<std::shared_mutex> guard(_lock);
    try {
      return _map.emplace(method, r).second ? 0 : -1;
    } catch (const std::exception&) {
      errno = ENOMEM;
      return -1;
    }
  }

  int remove(const std::string& method) {
    std::unique_lock<std::shared_mutex> guard(_lock);
    return _map.erase(method) == 1 ? 0 : -1;
  }

private:
  mutable std::shared_mutex _lock;  // a leaf lock: guards _map
  std::map<std::string, json_rpc_detail::Route> _map;
};

#endif
