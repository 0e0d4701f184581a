/*
 * Answers a version request with the module's version, the agent keys that have a registered
 * creator and the records that failed to load. handle_object_i checks the request, gathers one
 * JSON object from the creator map and replies on the channel it was given. The two C functions at
 * the end make and destroy the handler and belong together as a pair.
 */
#include "standby/websvcs_version_handler.h"

#include "jsonrpc/json_rpc_object.h"
#include "standby/standby_creator_map.h"
#include "standby/websvcs_factory.h"
#include "standby/websvcs_reply.h"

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
  const JSON_RPC_Request* request = websvcs_request_of(obj, channel);
  if (request == nullptr)
    return -1;
  try
    {
      // An empty object or array is refused too: only null counts as no params.
      if (!request->params().is_null())
        return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params",
                                   nlohmann::json{{"reason", "params: expected none"}});
      // Both lists start as arrays, so without a registry the reply still carries two empty lists
      // and not null.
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
      return websvcs_reply(channel, *request, result);
    }
  catch (const std::exception&)
    {
      return websvcs_out_of_memory(channel, *request);
    }
}

JSON_RPC_Handler* _make_Standby_Version_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_Version_Handler>(gobbler, _gobble_Standby_Version_Handler);
}

void _gobble_Standby_Version_Handler(void* handler)
{
  // The void pointer must hold the JSON_RPC_Handler pointer the maker returned, since a cast from
  // void adjusts no address; the virtual destructor then reaches the derived class.
  delete static_cast<JSON_RPC_Handler*>(handler);
}
