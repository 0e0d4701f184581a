#include "standby/websvcs_list_handler.h"

#include "contracts/json_rpc_object.h"
#include "standby/standby_manager.h"
#include "standby/websvcs_factory.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <new>
#include <string>

Standby_List_Handler::Standby_List_Handler() = default;

Standby_List_Handler::~Standby_List_Handler() = default;

int Standby_List_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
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
  const nlohmann::json& params = request->params();
  if (!params.is_string())
    return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params", nlohmann::json());
  const std::string& id = params.get_ref<const std::string&>();

  Standby_Manager* manager = Standby_Manager::instance();
  if (manager == nullptr)
    return -1;
  nlohmann::json::array_t elements;
  bool built = true;
  {
    // Read lock only: info() takes no standby lock, so a running action
    // neither delays the listing nor hides its progress.
    ACE_Read_Guard<Standby_Manager::lock_type> guard(manager->mutex());
    if (!guard.locked())
      return -1;
    try
      {
        // The registry is keyed by definition id and a standby's id never
        // changes (an update keeps it), so the one entry that can match is
        // found by key: walking all of them cost most of a listing at
        // 10,000 standbys.
        Standby_Manager::standbys_type& standbys = manager->standbys();
        Standby_Manager::standbys_type::iterator it = standbys.find(id);
        if (it != standbys.end() && it->second->def_id() == id)
          elements.push_back(it->second->info());
      }
    catch (const std::exception&)
      {
        built = false;
      }
  }

  JSON_RPC_Response* response = nullptr;
  if (built)
    {
      try
        {
          response = new (std::nothrow) JSON_RPC_Response(*request);
        }
      catch (const std::exception&)
        {
          response = nullptr;
        }
    }
  if (response == nullptr)
    {
      errno = ENOMEM;
      return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, out of memory.",
                                 nlohmann::json());
    }
  JSON_RPC_Object_var reply(response);
  nlohmann::json& result = response->result();
  result = nlohmann::json::array();
  result.get_ref<nlohmann::json::array_t&>().swap(elements);
  return channel->send(reply);
}

JSON_RPC_Handler* _make_Standby_List_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_List_Handler>(gobbler, _gobble_Standby_List_Handler);
}

void _gobble_Standby_List_Handler(void* handler)
{
  // The loader hands back the pointer the maker returned.
  delete static_cast<JSON_RPC_Handler*>(handler);
}
