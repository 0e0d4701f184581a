#include "standby/websvcs_list_handler.h"

#include "jsonrpc/json_rpc_object.h"
#include "standby/standby.h"
#include "standby/standby_registry.h"
#include "standby/websvcs_factory.h"
#include "standby/websvcs_reply.h"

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
  const JSON_RPC_Request* request = websvcs_request_of(obj, channel);
  if (request == nullptr)
    return -1;
  const nlohmann::json& params = request->params();
  if (!params.is_string())
    return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params", nlohmann::json());
  const std::string& id = params.get_ref<const std::string&>();

  nlohmann::json::array_t elements;
  bool built = true;
  // The status registry, not the manager's lock: a submission or an update
  // holds that one for writing (with its creator's checks), and a listing
  // must never wait for it. info() takes no standby lock, so a running
  // action neither delays the listing nor hides its progress.
  Standby_Registry::read([&](const Standby_Registry::map_type& standbys) {
    try
      {
        // Keyed by definition id, which an update never changes: the one
        // entry that can match is found by key (walking all of them cost
        // most of a listing at 10,000 standbys).
        Standby_Registry::map_type::const_iterator it = standbys.find(id);
        if (it != standbys.end() && it->second->def_id() == id)
          elements.push_back(it->second->info());
      }
    catch (const std::exception&)
      {
        built = false;
      }
  });

  JSON_RPC_Response* response = built ? websvcs_new_response(*request) : nullptr;
  if (response == nullptr)
    return websvcs_out_of_memory(channel, *request);
  JSON_RPC_Object_var reply(response);
  nlohmann::json& result = response->result();
  result = nlohmann::json::array();
  result.get_ref<nlohmann::json::array_t&>().swap(elements);
  return channel->send(reply);
}

bool Standby_List_Handler::handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj)
{
  if (websvcs_info_may_wait(obj))
    return false;   // a worker's
  return websvcs_answer_at_once(channel, obj, [this](JSON_RPC_Channel_var c, JSON_RPC_Object_var o) {
    return handle_object_i(c, o);
  });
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
