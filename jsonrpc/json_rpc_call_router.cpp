/*
 * Takes a call from its parsed members to an answer or to a worker. dispatch_call settles the
 * call's type, then uses the route: a creator's handler is built by create_handler (unless it
 * already exists), fed any recorded params and destroyed, while a thread handler gets one request
 * object holding the built params. Errors go out only for requests and invalid calls, so a
 * notification fails silently.
 */
#include "jsonrpc/json_rpc_call_router.h"

#include "jsonrpc/json_rpc_exchange.h"
#include "jsonrpc/json_rpc_handler.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <new>
#include <utility>

namespace json_rpc_detail {

bool create_handler(Call_State& c) {
  // A failed creation is remembered, so the creator is asked once per call and its failure logged
  // once.
  if (c.handler || c.create_failed) return static_cast<bool>(c.handler);
  JSON_RPC_Request* r = new (std::nothrow) JSON_RPC_Request(c.reply_id(), c.method, nlohmann::json());
  if (r != nullptr) {
    c.request = JSON_RPC_Object_var(r);
    // The id may still follow the params, so this type is provisional until destroy_handler sets
    // the final one.
    if (!c.seen_id) r->type(JSON_RPC_Object::TYPE_NOTIFY);
    YAJL_Handler* h = nullptr;
    try {
      h = c.route.creator->create(JSON_RPC_Channel_ptr(c.slot), c.request);
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC params handler not made: %C\n"), e.what()));
    }
    c.handler.reset(h);
  }
  if (!c.handler) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: no params handler for \"%C\": %m\n"), c.method.c_str()));
    c.create_failed = true;
    return false;
  }
  return true;
}

void destroy_handler(Call_State& c, JSON_RPC_Object::Type t) {
  if (!c.handler) return;
  c.request->type(t);
  c.request->id(c.reply_id());
  c.handler.reset();
}

bool dispatch_call(Call_State& c) {
  // A missing id makes a notification, but an id that was seen and found bad makes valid() false:
  // the call is then TYPE_NONE and its error carries a null id.
  const JSON_RPC_Object::Type t = !c.valid()   ? JSON_RPC_Object::TYPE_NONE
                                  : c.seen_id ? JSON_RPC_Object::TYPE_REQUEST
                                              : JSON_RPC_Object::TYPE_NOTIFY;
  const bool request = t == JSON_RPC_Object::TYPE_REQUEST;
  JSON_RPC_Channel_var slot = c.slot;
  bool ended = true;

  if (t == JSON_RPC_Object::TYPE_NONE) {
    destroy_handler(c, t);
    slot->send_error(JSON_RPC_E_INVALID_REQUEST, c.reply_id(), nullptr, nlohmann::json());
  } else if (c.route.creator != nullptr) {
    // A handler that already exists is not replayed to; one made here gets the recorded events, or
    // none when the call had no params.
    bool fresh = !c.handler && !c.create_failed;
    if (fresh && create_handler(c) && c.mode == PM_RECORD) {
      if (!replay(*c.handler, c.recorded)) c.cancelled = true;
    }
    if (!c.handler) {
      if (request) slot->send_error(JSON_RPC_E_INTERNAL_ERROR, c.reply_id(), nullptr, nlohmann::json());
    } else {
      destroy_handler(c, t);
      // The handler may have answered from its destructor just now; checking first avoids a second
      // reply, which the exchange would log and drop.
      if (c.cancelled && request && !static_cast<Reply_Slot*>(slot.get())->replied())
        slot->send_error(JSON_RPC_E_INVALID_PARAMS, c.reply_id(), nullptr, nlohmann::json());
    }
  } else if (c.route.handler != nullptr) {
    if (c.mode == PM_RECORD && !replay(c.builder, c.recorded)) c.params_bad = true;
    if (c.params_bad) {
      if (request) slot->send_error(JSON_RPC_E_INVALID_PARAMS, c.reply_id(), nullptr, nlohmann::json());
    } else {
      JSON_RPC_Request* r = new (std::nothrow)
          JSON_RPC_Request(c.reply_id(), c.method, std::move(c.builder.value));
      JSON_RPC_Object_var obj(r);
      if (r != nullptr) {
        r->type(t);
        // From here the worker ends the call.
        ended = c.route.handler->handle_object(JSON_RPC_Channel_ptr(slot), obj) != 0;
      }
      if (ended && request)
        slot->send_error(JSON_RPC_E_INTERNAL_ERROR, c.reply_id(), nullptr, nlohmann::json());
    }
  } else if (request) {
    slot->send_error(JSON_RPC_E_METHOD_NOT_FOUND, c.reply_id(), nullptr, nlohmann::json());
  }
  return ended;
}

}  // namespace json_rpc_detail
