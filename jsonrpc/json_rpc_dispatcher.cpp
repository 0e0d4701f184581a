// The dispatcher: its routes and limits, and whole texts served through a
// session (json_rpc_request_reader.cpp reads them, json_rpc_call_router.cpp
// calls the handlers, json_rpc_exchange.cpp collects the replies).
#include "jsonrpc/json_rpc_dispatcher.h"

#include "jsonrpc/json_rpc_handler.h"
#include "jsonrpc/json_rpc_route_table.h"

using json_rpc_detail::Route;

JSON_RPC_Dispatcher::JSON_RPC_Dispatcher() : _routes(new Routes) {}

JSON_RPC_Dispatcher::~JSON_RPC_Dispatcher() = default;

int JSON_RPC_Dispatcher::add_route(const std::string& method, JSON_RPC_Thread_Handler* handler) {
  if (handler == nullptr) return -1;
  // One of handler and creator is set and the other keeps its default; dispatch_call tests the
  // creator first, then the handler, and treats a route with neither as method not found.
  Route r;
  r.handler = handler;
  return _routes->add(method, r);
}

int JSON_RPC_Dispatcher::add_route(const std::string& method, JSON_RPC_Params_Handler_Creator* creator) {
  if (creator == nullptr) return -1;
  Route r;
  r.creator = creator;
  return _routes->add(method, r);
}

int JSON_RPC_Dispatcher::remove_route(const std::string& method) { return _routes->remove(method); }

void JSON_RPC_Dispatcher::limits(size_t max_depth, size_t max_batch) {
  _max_depth = max_depth;
  _max_batch = max_batch;
}

size_t JSON_RPC_Dispatcher::max_depth() const { return _max_depth; }

size_t JSON_RPC_Dispatcher::max_batch() const { return _max_batch; }

JSON_RPC_Dispatcher::Routes& JSON_RPC_Dispatcher::routes() const { return *_routes; }

bool JSON_RPC_Dispatcher::answers_at_once(const std::string& method) const {
  const json_rpc_detail::Route r = _routes->find(method);
  return r.handler != nullptr && r.handler->answers_at_once();
}

int JSON_RPC_Dispatcher::handle_text(const char* text, size_t len, JSON_RPC_Channel_var requester) {
  JSON_RPC_Session session(*this, requester);
  int rc = session.parse(text, len);
  // Called even after a failed parse, since the replies are held back until the text has ended. It
  // also catches text that merely breaks off, which parse() alone can accept.
  if (session.complete() != 0) rc = -1;
  // The session is a local, and destroying it before the calls are done would discard their
  // replies.
  session.wait();
  return rc;
}
