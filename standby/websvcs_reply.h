#ifndef STANDBY_WEBSVCS_REPLY_H
#define STANDBY_WEBSVCS_REPLY_H

#include "jsonrpc/json_rpc_channel.h"
#include "jsonrpc/json_rpc_object.h"
#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

// What every request handler of the module does before and after its own
// work, said once.

// The request obj carries, or null (logged) when obj is no request or its
// requester is gone: there is nobody to answer then.
STANDBY_EXPORT const JSON_RPC_Request* websvcs_request_of(const JSON_RPC_Object_var& obj, const JSON_RPC_Channel_var& channel);

// A response to request, or null when there is no memory for one.
STANDBY_EXPORT JSON_RPC_Response* websvcs_new_response(const JSON_RPC_Request& request) noexcept;

// The answer to a request that ran out of memory (errno ENOMEM).
STANDBY_EXPORT int websvcs_out_of_memory(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request);

// Runs a call of a handler that never blocks (it waits for no action, no
// manager lock and no disk) on the dispatching thread instead of a worker:
// `run` is the handler's handle_object_i, then the channel is told
// end_request() as a worker would. For handle_at_once; always true.
template <class Run>
bool websvcs_answer_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj, Run&& run) noexcept
{
  JSON_RPC_Channel_var strong(channel);
  try
    {
      run(strong, obj);
    }
  catch (...)
    {
    }
  if (!strong.null())
    strong->end_request();
  return true;
}

// True when a status read for obj may wait in a standby's info() (a type
// that measures, Standby::info_may_wait): a request naming one standby by a
// string id (standby.list) asks that one, any other every registered
// standby. Such a read goes to the handler's workers.
STANDBY_EXPORT bool websvcs_info_may_wait(const JSON_RPC_Object_var& obj);

// Sends result (swapped out, never copied) as request's response.
STANDBY_EXPORT int websvcs_reply(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request, nlohmann::json& result);

#endif
