/*
 * Answers two read-only calls about one standby, both taking the same params. The handler reads
 * the id, then branches on the method name: "standby.removal_plan" goes to removal_plan(), and
 * whatever else is routed here gets the definition. Each path looks the id up inside a
 * Standby_Registry::read callback, carries what it needs out in local variables, and builds and
 * sends its reply after the read has returned.
 */
#include "standby/websvcs_definition_handler.h"

#include "jsonrpc/json_rpc_object.h"
#include "runtime/yajl_printer.h"
#include "standby/standby.h"
#include "standby/standby_def.h"
#include "standby/standby_registry.h"
#include "standby/websvcs_factory.h"
#include "standby/websvcs_reply.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace {

// Returns the result of the send, so a caller can refuse and leave in one statement.
int invalid(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request, const std::string& why)
{
  return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request.id(), "Invalid params",
                             nlohmann::json{{"reason", why}});
}

// An empty note is left out of the object, so a client tests for the member and not for an empty
// string.
nlohmann::json step_json(const Standby_Removal_Step& step)
{
  nlohmann::json j = {{"action", step.action}, {"what", step.what}};
  if (!step.note.empty())
    j["note"] = step.note;
  return j;
}

// "standby.removal_plan": what a removal of id would do now.
int removal_plan(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request, const std::string& id)
{
  // Two separate answers: found tells whether the id is registered, said whether the plug-in
  // described its clean-up.
  bool found = false;
  bool said = false;
  std::vector<Standby_Removal_Step> steps;
  // The registry's lock keeps the standby from being deleted meanwhile;
  // the plan takes no standby lock.
  Standby_Registry::read([&](const Standby_Registry::map_type& standbys) {
    Standby_Registry::map_type::const_iterator it = standbys.find(id);
    if (it == standbys.end())
      return;
    found = true;
    said = it->second->removal_plan(steps);
  });
  // Refused here and not in the callback, so that the send does not hold the registry's lock.
  if (!found)
    return invalid(channel, request, "no standby " + id);
  // Made an array up front: a plan without steps is sent as [] and not as null.
  nlohmann::json data = nlohmann::json::array();
  for (const Standby_Removal_Step& step : steps)
    data.push_back(step_json(step));
  // json::array is spelt out for "module" because a bare brace list would leave the choice between
  // array and object to the library.
  nlohmann::json result = {
    {"id", id},
    {"plugin_says", said},
    {"data", data},
    {"module", nlohmann::json::array({step_json({"delete", "the definition, activity record and history of " + id,
                                                 ""})})}};
  if (!said)
    result["reason"] = "the plug-in does not say what its clean-up deletes";
  return websvcs_reply(channel, request, result);
}

}  // namespace

Standby_Definition_Handler::Standby_Definition_Handler() = default;
Standby_Definition_Handler::~Standby_Definition_Handler() = default;

int Standby_Definition_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  const JSON_RPC_Request* request = websvcs_request_of(obj, channel);
  if (request == nullptr)
    return -1;
  try
    {
      // Inside the try, since copying the id and building the JSON can throw.
      const nlohmann::json& params = request->params();
      std::string id;
      // The size test refuses additional members: {"id": "a", "x": 1} is invalid. contains() has
      // to come before the [] because reading a missing key of a const object is undefined.
      if (params.is_string())
        id = params.get<std::string>();
      else if (params.is_object() && params.size() == 1 && params.contains("id") && params["id"].is_string())
        id = params["id"].get<std::string>();
      else
        return invalid(channel, *request, "params: expected a standby id (string) or {\"id\": ID}");

      if (request->method() == "standby.removal_plan")
        return removal_plan(channel, *request, id);

      Standby_Def_var def;
      Standby_Registry::read([&](const Standby_Registry::map_type& standbys) {
        Standby_Registry::map_type::const_iterator it = standbys.find(id);
        if (it != standbys.end())
          def = it->second->def();
      });
      // Null when the id is not registered, and also when the standby gave no definition.
      if (!def)
        return invalid(channel, *request, "no standby " + id);
      // The same writer as the definition file: what is shown is what a
      // restart would read.
      YAJL_String_Printer printer;
      if (!def->write(printer) || printer.failed())
        return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error",
                                   nlohmann::json{{"reason", "the definition of " + id + " cannot be written"}});
      // Parsed with exceptions off: malformed text gives a discarded value, which is no object, so
      // the test below catches it too.
      nlohmann::json result = nlohmann::json::parse(printer.str(), nullptr, false);
      if (!result.is_object())
        return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error",
                                   nlohmann::json{{"reason", "the definition of " + id + " cannot be written"}});
      return websvcs_reply(channel, *request, result);
    }
  catch (const std::exception&)
    {
      return websvcs_out_of_memory(channel, *request);
    }
}

JSON_RPC_Handler* _make_Standby_Definition_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  // The maker stores the matching deleter before it constructs, and gives null with errno ENOMEM
  // on failure.
  return make_websvcs_object<Standby_Definition_Handler>(gobbler, _gobble_Standby_Definition_Handler);
}

void _gobble_Standby_Definition_Handler(void* handler)
{
  // The cast names the type the maker returned, and the virtual destructor then reaches the
  // derived class.
  delete static_cast<JSON_RPC_Handler*>(handler);
}
