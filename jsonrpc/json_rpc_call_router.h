#ifndef JSONRPC_JSON_RPC_CALL_ROUTER_H
#define JSONRPC_JSON_RPC_CALL_ROUTER_H

// Calling a call's handler: the params handler a creator makes for it, or
// the thread handler given the whole call once it is read; the standard
// errors when there is none or it fails. Internal to the dispatcher.

#include "jsonrpc/json_rpc_call_state.h"
#include "jsonrpc/json_rpc_object.h"

namespace json_rpc_detail {

// Makes the call's params handler through its route's creator (once). true
// when the call has one.
bool create_handler(Call_State& c);

// The call's request takes its final id and type and its handler is
// destroyed, which is when a params handler answers.
void destroy_handler(Call_State& c, JSON_RPC_Object::Type t);

// The call has been read to its end: hands it to its handler, or answers it
// with the error that says why not. true when the call has ended here; false
// when a thread handler took it and ends it itself.
bool dispatch_call(Call_State& c);

}  // namespace json_rpc_detail

#endif
