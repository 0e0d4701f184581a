/*
 * Answers a request by checking its parameters, calling "peer.hello" on the chosen peers through
 * Peer_Calls and collecting one entry per peer in a single reply. A peer that fails becomes an
 * entry with a reason, not an error for the whole request. Bad parameters are refused before any
 * peer is called.
 */
#include "host/peers_handler.h"

#include "contracts/host_settings.h"
#include "contracts/peer_calls.h"
#include "jsonrpc/json_rpc_object.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <new>

namespace {

const long DEFAULT_DEADLINE_MS = 5000;

int invalid(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request, const std::string& why)
{
  return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request.id(), "Invalid params",
                             nlohmann::json{{"reason", why}});
}

}  // namespace

// The in-class initialisers are only declarations before C++17; these definitions are needed
// wherever a constant is bound to a reference.
const size_t Standby_Peers_Handler::THREADS;
const long Standby_Peers_Handler::MAX_DEADLINE_MS;

Standby_Peers_Handler::Standby_Peers_Handler() : JSON_RPC_Thread_Handler(THREADS) {}

Standby_Peers_Handler::~Standby_Peers_Handler()
{
  // Called here because the base destructor could no longer dispatch to this class's
  // handle_object_i(). The host has already called fini() if the route was added.
  fini();
}

int Standby_Peers_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  // Declared outside the try block so that the catch handler can still answer with the request's
  // id.
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(obj.get());
  if (request == nullptr || request->type() != JSON_RPC_Object::TYPE_REQUEST || channel.null())
    return -1;
  try
    {
      const nlohmann::json& params = request->params();
      std::string only;
      long deadline = DEFAULT_DEADLINE_MS;
      if (!params.is_null())
        {
          if (!params.is_object())
            return invalid(channel, *request, "params: expected nothing or an object {\"host_id\", \"deadline_ms\"}");
          for (auto it = params.begin(); it != params.end(); ++it)
            {
              if (it.key() == "host_id")
                {
                  if (!it->is_string())
                    return invalid(channel, *request, "host_id: expected a host id (string)");
                  only = it->get<std::string>();
                }
              else if (it.key() == "deadline_ms")
                {
                  // The range is checked as long long before narrowing to long. An unsigned value
                  // too large for long long turns negative and is refused too, and 5000.0 is
                  // refused as a float.
                  if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > MAX_DEADLINE_MS)
                    return invalid(channel, *request, "deadline_ms: expected an integer from 1 to 60000");
                  deadline = static_cast<long>(it->get<long long>());
                }
              else
                return invalid(channel, *request, it.key() + ": unknown member (expected \"host_id\" or \"deadline_ms\")");
            }
        }
      // May be null when the host has no peers. The pointer stays valid during the loop because
      // the host finishes this handler before it withdraws the client.
      Peer_Calls* calls = Peer_Calls::instance();
      std::vector<std::string> ids;
      // An empty host_id counts as none given, so all listed peers are called.
      if (!only.empty())
        ids.push_back(only);
      else if (calls != nullptr)
        ids = calls->peers();
      nlohmann::json peers = nlohmann::json::array();
      // The deadline applies to each call, not to the request: three silent peers at 5000 ms can
      // take about 15 seconds.
      for (const std::string& id : ids)
        {
          const auto start = std::chrono::steady_clock::now();
          Peer_Call_Result r;
          if (calls != nullptr)
            r = calls->call(id, "peer.hello", nlohmann::json(), std::chrono::milliseconds(deadline));
          else
            {
              // Reached only when a host_id was asked for, since without a client the list is
              // otherwise empty.
              r.outcome = Peer_Call_Result::PEER_UNKNOWN;
              r.reason = "this host has no peers file (--peers)";
            }
          const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start).count();
          nlohmann::json entry = {{"host_id", id}, {"outcome", Peer_Call_Result::outcome_name(r.outcome)},
                                  {"elapsed_ms", elapsed}};
          if (r.answered())
            entry["hello"] = r.result;
          else
            entry["reason"] = r.reason;
          peers.push_back(std::move(entry));
        }
      JSON_RPC_Response* response = new (std::nothrow) JSON_RPC_Response(*request);
      if (response == nullptr)
        return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, out of memory.",
                                   nlohmann::json());
      JSON_RPC_Object_var reply(response);
      response->result() = {{"host_id", Host_Settings::instance()->host_id()}, {"peers", std::move(peers)}};
      return channel->send(reply);
    }
  catch (const std::exception& e)
    {
      // An exception from the checks, the calls or the reply ends here, so the requester gets an
      // error and the thread goes on.
      ACE_ERROR((LM_ERROR, ACE_TEXT("standby.peers failed: %C\n"), e.what()));
      return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, out of memory.",
                                 nlohmann::json());
    }
}
