/*
 * Builds error replies and passes them to the derived channel's send(); end_request() forwards to
 * a hook that does nothing unless overridden.
 */
#include "jsonrpc/json_rpc_channel.h"

#include <cerrno>
#include <new>

JSON_RPC_Channel::JSON_RPC_Channel() = default;

JSON_RPC_Channel::~JSON_RPC_Channel() = default;

int JSON_RPC_Channel::send_error(int code, const nlohmann::json& id, const char* message,
                                 const nlohmann::json& data) {
  JSON_RPC_Error* e = nullptr;
  try {
    // nothrow covers only the object's own allocation; its constructor can still throw, hence the
    // catch.
    e = new (std::nothrow)
        JSON_RPC_Error(code, id, message != nullptr ? message : JSON_RPC_Error::default_message(code), data);
  } catch (const std::exception&) {
    // Copying the id, text or data ran out of memory.
    e = nullptr;
  }
  if (e == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return send(JSON_RPC_Object_var(e));
}

void JSON_RPC_Channel::end_request() { end_request_i(); }

void JSON_RPC_Channel::end_request_i() {}
