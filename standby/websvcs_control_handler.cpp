#include "standby/websvcs_control_handler.h"

#include "contracts/host_id.h"
#include "jsonrpc/json_rpc_object.h"
#include "standby/standby_manager.h"
#include "standby/standby_reason.h"
#include "standby/standby_registry.h"
#include "standby/websvcs_factory.h"
#include "standby/websvcs_reply.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <exception>
#include <new>

const kort::Key_Value_T<standby_action_t> STANDBY_ACTIONS[] = {
  {"standby.create", &Standby_Manager::create_standby},
  {"standby.sync", &Standby_Manager::sync_standby},
  {"standby.switch", &Standby_Manager::switch_standby},
  {"standby.activate", &Standby_Manager::activate_standby},
  {"standby.open_readonly", &Standby_Manager::open_readonly},
  {"standby.cancel", &Standby_Manager::cancel_standby},
  {"standby.enable", &Standby_Manager::enable_standby},
  {"standby.disable", &Standby_Manager::disable_standby},
  {"standby.remove", &Standby_Manager::remove_standby},
  {nullptr, nullptr}};

namespace
{
// An error reply with null data; -1 when the requester has gone.
int reply_error(const JSON_RPC_Channel_var& channel, int code, const nlohmann::json& id, const char* message)
{
  if (channel.null())
    return -1;
  return channel->send_error(code, id, message, nlohmann::json());
}
// Why the operation on id said no: what the refusing code left, else
// whether the standby is registered at all.
std::string refusal_of(Standby_Manager* manager, const std::string& id)
{
  std::string why = take_refusal_reason();
  if (!why.empty() || manager == nullptr)
    return why.empty() ? std::string("the standby service is not running") : why;
  bool registered = false;
  // Not the manager's lock: an operation waiting for an action holds it.
  Standby_Registry::read(
    [&](const Standby_Registry::map_type& standbys) { registered = standbys.find(id) != standbys.end(); });
  if (!registered)
    return "no standby " + id;
  // Every false result says why: a refusal that left no reason is in the log.
  return "refused (the daemon's log says why)";
}

nlohmann::json step_object(const Standby_Removal_Step& step)
{
  nlohmann::json j = {{"action", step.action}, {"what", step.what}};
  if (!step.note.empty())
    j["note"] = step.note;
  return j;
}

// A removal that unregistered the standby names what it deleted and what
// it kept: the plug-in's steps (or that it does not say), then the
// module's own files of the id.
void removal_members(JSON_RPC_Response& response, const std::string& id, const Standby_Manager::Removal& how)
{
  nlohmann::json deleted = nlohmann::json::array();
  nlohmann::json kept = nlohmann::json::array();
  if (how.cleaned || how.keep_data)
    {
      nlohmann::json& into = how.cleaned ? deleted : kept;
      for (const Standby_Removal_Step& step : how.data)
        into.push_back(step_object(step));
      if (!how.plan_said)
        into.push_back(how.cleaned ? step_object({"clean up", "the plug-in's data", "the plug-in does not say what"})
                                   : step_object({"keep", "every file of the plug-in",
                                                  "the plug-in does not say which"}));
    }
  deleted.push_back(step_object({"delete", "the definition, activity record and history of " + id, ""}));
  response.member("deleted", deleted);
  response.member("kept", kept);
}

// Resets the thread's call settings when a call ends, however it ends: the
// worker runs other calls next.
struct Call_Settings {
  Call_Settings(bool waits)
  {
    clear_refusal_reason();
    clear_call_note();
    set_call_waits(waits);
  }
  ~Call_Settings()
  {
    set_call_waits(true);
    clear_call_note();
  }
  Call_Settings(const Call_Settings&) = delete;
  Call_Settings& operator=(const Call_Settings&) = delete;
};
} // namespace

bool match_host(const nlohmann::json& host)
{
  if (!host.is_string())
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, host is not string!\n")));
      return false;
    }
  const char* self = Host_ID::instance()->c_str();
  return self != nullptr && host.get_ref<const std::string&>() == self;
}

Standby_Control_Handler::Standby_Control_Handler() : JSON_RPC_Thread_Handler(THREADS) {}

Standby_Control_Handler::Standby_Control_Handler(size_t threads) : JSON_RPC_Thread_Handler(threads) {}

Standby_Control_Handler::~Standby_Control_Handler() = default;

int Standby_Control_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(obj.get());
  if (request == nullptr ||
      (request->type() != JSON_RPC_Object::TYPE_NOTIFY && request->type() != JSON_RPC_Object::TYPE_REQUEST))
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, obj is neither JSON-RPC request nor notify!\n")));
      return -1;
    }

  const nlohmann::json& params = request->params();
  if (!params.is_string() && !params.is_object())
    return reply_error(channel, JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params");

  std::string id;
  bool force = false;
  bool keep_data = false;
  bool if_idle = false;
  try
    {
      if (params.is_string())
        id = params.get<std::string>();
      else
        {
          id = params.at("id").get<std::string>();
          // What the library's lookup makes of an "options" or "host_id" of
          // another type decides; only present or absent matters here.
          auto options = params.find("options");
          if (options != params.end())
            {
              // standby.remove only: unregister even when its clean-up or
              // a deletion fails.
              auto f = options->find("force");
              if (f != options->end())
                force = f->get<bool>();
              // standby.remove only: unregister, keep every file of the
              // plug-in (its clean-up is skipped).
              auto keep = options->find("keep_data");
              if (keep != options->end())
                keep_data = keep->get<bool>();
              // Refused at once, rather than wait, while an action runs.
              auto idle = options->find("if_idle");
              if (idle != options->end())
                if_idle = idle->get<bool>();
              auto hosts = options->find("host_id");
              if (hosts != options->end())
                {
                  bool mine = false;
                  for (const nlohmann::json& host : *hosts)
                    if (match_host(host))
                      {
                        mine = true;
                        break;
                      }
                  // The call belongs to other hosts: they answer it.
                  if (!mine)
                    return 0;
                }
            }
        }
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid params: %C\n"), e.what()));
      return reply_error(channel, JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params");
    }

  const kort::Key_Value_T<standby_action_t>* row =
    kort::get_key_value_entry(STANDBY_ACTIONS, request->method().c_str());
  if (row->key == nullptr)
    return reply_error(channel, JSON_RPC_E_INVALID_PARAMS, request->id(), "Invalid params: unknown method");

  Standby_Manager* manager = Standby_Manager::instance();
  Call_Settings settings(!if_idle);
  Standby_Manager::Removal removal;
  removal.force = force;
  removal.keep_data = keep_data;
  auto run = [&] {
    std::string why;
    if (manager == nullptr)
      return false;
    if (request->method() == "standby.remove")
      {
        bool const removed = manager->remove_standby(id, removal, why);
        // The removal's own cancel says nothing to the caller.
        clear_call_note();
        if (!removed && !why.empty())
          set_refusal_reason(why);
        // What a removal that answers true did not do, or left behind.
        if (removed && !why.empty())
          note_result_reason(why);
        return removed;
      }
    return (manager->*(row->value))(id);
  };
  if (request->type() == JSON_RPC_Object::TYPE_NOTIFY)
    {
      run();
      return 0;
    }

  // Made before the operation runs: without memory for the answer the
  // caller could not learn its outcome.
  JSON_RPC_Response* response = websvcs_new_response(*request);
  if (response == nullptr)
    return websvcs_out_of_memory(channel, *request);
  JSON_RPC_Object_var reply(response);

  bool result = run();
  const Standby_Call_Note note = take_call_note();
  response->result(nlohmann::json(result));
  if (!result)
    response->reason(refusal_of(manager, id));
  else if (!note.reason.empty())
    response->reason(note.reason);
  // The history number of the outcome that tells how its action ended.
  if (note.seq != 0)
    response->member("seq", note.seq);
  if (result && removal.unregistered)
    removal_members(*response, id, removal);
  if (channel.null())
    return -1;
  return channel->send(reply);
}

JSON_RPC_Handler* _make_Standby_Control_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_Control_Handler>(gobbler, _gobble_Standby_Control_Handler);
}

void _gobble_Standby_Control_Handler(void* handler)
{
  // The loader hands back the pointer the maker returned.
  delete static_cast<JSON_RPC_Handler*>(handler);
}

Standby_Cancel_Handler::Standby_Cancel_Handler() : Standby_Control_Handler(THREADS) {}

Standby_Cancel_Handler::~Standby_Cancel_Handler() = default;

JSON_RPC_Handler* _make_Standby_Cancel_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_Cancel_Handler>(gobbler, _gobble_Standby_Cancel_Handler);
}

void _gobble_Standby_Cancel_Handler(void* handler)
{
  delete static_cast<JSON_RPC_Handler*>(handler);
}
