// Test plug-in: a thread handler that answers a request with its params.

#include "contracts/json_rpc_handler.h"

#include <cerrno>
#include <new>

namespace {

class Echo_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override {
    if (obj->type() != JSON_RPC_Object::TYPE_REQUEST) return 0;
    if (channel.null()) return -1;
    const JSON_RPC_Request& request = static_cast<const JSON_RPC_Request&>(*obj);
    JSON_RPC_Response* r = new (std::nothrow) JSON_RPC_Response(request);
    if (r == nullptr) return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request.id(), nullptr, nullptr);
    r->result(request.params());
    return channel->send(JSON_RPC_Object_var(r));
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void _gobble_Echo_Handler(void* p) {
  delete static_cast<Echo_Handler*>(p);
}

extern "C" __attribute__((visibility("default"))) JSON_RPC_Handler* _make_Echo_Handler(
    JSON_RPC_Handler_Exterminator* gobbler) {
  if (gobbler != nullptr) *gobbler = _gobble_Echo_Handler;
  Echo_Handler* h = new (std::nothrow) Echo_Handler;
  if (h == nullptr) errno = ENOMEM;
  return h;
}
