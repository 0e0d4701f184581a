#include "standby/websvcs_version_handler.h"

#include "contracts/json_rpc_object.h"
#include "standby/standby_creator_map.h"
#include "standby/websvcs_factory.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <new>

#ifndef STANDBY_VERSION
#error "STANDBY_VERSION is set by the build"
#endif

Standby_Version_Handler::Standby_Version_Handler() = default;
Standby_Version_Handler::~Standby_Version_Handler() = default;

int Standby_Version_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(obj.get());
  if (request == nullptr || request->type() != JSON_RPC_Object::TYPE_REQUEST)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is not JSON-RPC request!\n")));
      return -1;
    }
  if (channel.null())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Abort handling JSON-RPC request, requester is gone.\n")));
      return -1;
    }
  JSON_RPC_Response* response = nullptr;
  try
    {
      if (!request->params().is_null())
        return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params",
                                   nlohmann::json{{"reason", "params: expected none"}});
      nlohmann::json result = {{"version", STANDBY_VERSION},
                               {"agents", nlohmann::json::array()},
                               {"failed", nlohmann::json::array()}};
      // Filled while the service initialised, before any request: read
      // without a lock of its own (see Standby_Creator_Map).
      Standby_Creator_Map* creators = Standby_Creator_Map::instance();
      if (creators != nullptr)
        {
          for (const std::string& agent : creators->agents())
            result["agents"].push_back(agent);
          for (const Standby_Creator_Map::Load_Failure& f : creators->failures())
            result["failed"].push_back({{"agent", f.agent}, {"file", f.file}, {"reason", f.reason}});
        }
      response = new (std::nothrow) JSON_RPC_Response(*request);
      if (response != nullptr)
        response->result().swap(result);
    }
  catch (const std::exception&)
    {
      delete response;
      response = nullptr;
    }
  if (response == nullptr)
    {
      errno = ENOMEM;
      return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, out of memory.",
                                 nlohmann::json());
    }
  return channel->send(JSON_RPC_Object_var(response));
}

JSON_RPC_Handler* _make_Standby_Version_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_Version_Handler>(gobbler, _gobble_Standby_Version_Handler);
}

void _gobble_Standby_Version_Handler(void* handler)
{
  delete static_cast<JSON_RPC_Handler*>(handler);
}
