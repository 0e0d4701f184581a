// Test plug-in: a thread handler that answers a request with its params.

#include "jsonrpc/json_rpc_handler.h"

#include <cerrno>
#include <new>

namespace {

// Holds no state of its own: each reply is built from the request object alone, and the work ends
// with the one send or send_error call.
class Echo_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override {
    // Anything but a request is dropped with 0, since there is no id to answer; a request without
    // a channel gives -1 instead. The type test must also come before the static_cast below, which
    // checks nothing at run time.
    if (obj->type() != JSON_RPC_Object::TYPE_REQUEST) return 0;
    if (channel.null()) return -1;
    const JSON_RPC_Request& request = static_cast<const JSON_RPC_Request&>(*obj);
    JSON_RPC_Response* r = new (std::nothrow) JSON_RPC_Response(request);
    if (r == nullptr) return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request.id(), nullptr, nullptr);
    r->result(request.params());
    // The raw response goes into a _var here, which takes over its ownership, so there is no
    // delete on this path.
    return channel->send(JSON_RPC_Object_var(r));
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void _gobble_Echo_Handler(void* p) {
  delete static_cast<Echo_Handler*>(p);
}

extern "C" __attribute__((visibility("default"))) JSON_RPC_Handler* _make_Echo_Handler(
    JSON_RPC_Handler_Exterminator* gobbler) {
  // Set before the allocation, so the caller has the destroyer even when null is returned;
  // deleting null does nothing.
  if (gobbler != nullptr) *gobbler = _gobble_Echo_Handler;
  Echo_Handler* h = new (std::nothrow) Echo_Handler;
  if (h == nullptr) errno = ENOMEM;
  return h;
}

// A params-handler creator whose handlers count the params' events and
// answer a request with that count when destroyed.
#include "runtime/yajl_handler.h"

namespace {

class Counting_Handler : public YAJL_Handler {
public:
  Counting_Handler(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request)
      : _channel(channel), _request(request) {}
  // The reply is sent from the destructor because only then is the count final. The stored _ptr is
  // turned into a _var first, and a null result means there is nobody left to answer.
  ~Counting_Handler() override {
    JSON_RPC_Channel_var channel(_channel);
    if (channel.null() || _request->type() != JSON_RPC_Object::TYPE_REQUEST) return;
    JSON_RPC_Response* r = new (std::nothrow) JSON_RPC_Response(_request->id(), _events);
    if (r != nullptr) channel->send(JSON_RPC_Object_var(r));
  }

protected:
  // The incremented count is positive, so each hook returns true and parsing goes on. Params of
  // {"a":[1,null]} count 7: map start, key, array start, number, null, array end, map end.
  bool handle_null_i() override { return ++_events > 0; }
  bool handle_boolean_i(bool) override { return ++_events > 0; }
  bool handle_number_i(const char*, size_t) override { return ++_events > 0; }
  bool handle_string_i(const char*, size_t) override { return ++_events > 0; }
  bool handle_start_map_i() override { return ++_events > 0; }
  bool handle_map_key_i(const char*, size_t) override { return ++_events > 0; }
  bool handle_end_map_i() override { return ++_events > 0; }
  bool handle_start_array_i() override { return ++_events > 0; }
  bool handle_end_array_i() override { return ++_events > 0; }

private:
  JSON_RPC_Channel_ptr _channel;
  JSON_RPC_Object_var _request;
  int _events = 0;
};

class Echo_Params_Handler_Creator : public JSON_RPC_Params_Handler_Creator {
public:
  YAJL_Handler* create(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request) override {
    Counting_Handler* h = new (std::nothrow) Counting_Handler(channel, request);
    if (h == nullptr) errno = ENOMEM;
    return h;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void _gobble_Echo_Params_Handler_Creator(void* p) {
  // Needed here because fini() is called through the pointer, which delete alone would not
  // require.
  if (p == nullptr) return;
  Echo_Params_Handler_Creator* c = static_cast<Echo_Params_Handler_Creator*>(p);
  c->fini();
  delete c;
}

extern "C" __attribute__((visibility("default"))) JSON_RPC_Params_Handler_Creator* _make_Echo_Params_Handler_Creator(
    JSON_RPC_Handler_Exterminator* gobbler) {
  if (gobbler != nullptr) *gobbler = _gobble_Echo_Params_Handler_Creator;
  Echo_Params_Handler_Creator* c = new (std::nothrow) Echo_Params_Handler_Creator;
  if (c == nullptr) errno = ENOMEM;
  return c;
}
