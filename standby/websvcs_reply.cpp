/*
 * Shares the opening and closing steps of a JSON-RPC call among the module's handlers: a request
 * is checked and unwrapped, then its result or an out-of-memory error goes out on the channel. The
 * pointer websvcs_request_of returns points into obj, so a caller must hold obj for as long as it
 * uses the request.
 */
#include "standby/websvcs_reply.h"

#include "standby/standby.h"
#include "standby/standby_registry.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <exception>
#include <new>

const JSON_RPC_Request* websvcs_request_of(const JSON_RPC_Object_var& obj, const JSON_RPC_Channel_var& channel)
{
  // dynamic_cast of a null pointer gives null, so an empty obj is refused here just like an object
  // of another kind.
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(obj.get());
  if (request == nullptr || request->type() != JSON_RPC_Object::TYPE_REQUEST)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
      return nullptr;
    }
  if (channel.null())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Abort handling JSON-RPC request, requester is gone.\n")));
      return nullptr;
    }
  return request;
}

JSON_RPC_Response* websvcs_new_response(const JSON_RPC_Request& request) noexcept
{
  try
    {
      return new (std::nothrow) JSON_RPC_Response(request);
    }
  catch (const std::exception&)
    {
      return nullptr;   // copying the request's id ran out of memory
    }
}

int websvcs_out_of_memory(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request)
{
  errno = ENOMEM;
  return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request.id(), "Internal error, out of memory.",
                             nlohmann::json());
}

bool websvcs_info_may_wait(const JSON_RPC_Object_var& obj)
{
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(obj.get());
  // The id is a pointer into the request's params, not a copy. The null test comes first because
  // params() needs a request.
  const std::string* id = request != nullptr && request->params().is_string()
                            ? &request->params().get_ref<const std::string&>()
                            : nullptr;
  return Standby_Registry::info_may_wait(id);
}

int websvcs_reply(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request, nlohmann::json& result)
{
  JSON_RPC_Response* response = websvcs_new_response(request);
  if (response == nullptr)
    return websvcs_out_of_memory(channel, request);
  JSON_RPC_Object_var out(response);
  // After the swap, result holds what the new response held before, so the caller must not read it
  // again.
  response->result().swap(result);
  return channel->send(out);
}
