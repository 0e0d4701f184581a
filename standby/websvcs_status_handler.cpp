/*
 * Answers two read-only JSON-RPC calls: the current status of registered standbys, and one
 * standby's past outcomes page by page. Params are checked before the registry is touched, data is
 * collected inside the Standby_Registry::read callback, and the reply is sent after that callback
 * has returned. handle_at_once runs the same handle_object_i on the dispatching thread; status
 * declines and leaves the call to a worker when reading may wait. A std::exception on the way ends
 * in the out-of-memory reply.
 */
#include "standby/websvcs_status_handler.h"

#include "jsonrpc/json_rpc_object.h"
#include "standby/standby.h"
#include "standby/standby_def.h"
#include "standby/standby_history.h"
#include "standby/standby_registry.h"
#include "standby/standby_status.h"
#include "standby/websvcs_factory.h"
#include "standby/websvcs_reply.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <set>
#include <string>
#include <utility>

namespace {

const size_t DEFAULT_HISTORY_LIMIT = 50;
const size_t MAX_HISTORY_LIMIT = 1000;
// How far ahead a status of all names the standbys it reads next.
const int PREFETCH_AHEAD = 4;

// Returns what send_error returns, so a handler can refuse and leave in one statement. The client
// finds why under "reason" in the error's data.
int invalid(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request, const std::string& why)
{
  return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request.id(), "Invalid params",
                             nlohmann::json{{"reason", why}});
}

// A list of strings from a string or an array of strings; false otherwise.
bool strings_of(const nlohmann::json& v, std::set<std::string>& out)
{
  // The set drops duplicates and sorts, so an id asked for twice is answered once. An empty array
  // succeeds with nothing added. On false, out may already hold the strings before the bad
  // element.
  if (v.is_string())
    {
      out.insert(v.get<std::string>());
      return true;
    }
  if (!v.is_array())
    return false;
  for (const nlohmann::json& e : v)
    {
      if (!e.is_string())
        return false;
      out.insert(e.get<std::string>());
    }
  return true;
}

}  // namespace

Standby_Status_Handler::Standby_Status_Handler() = default;
Standby_Status_Handler::~Standby_Status_Handler() = default;

int Standby_Status_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  const JSON_RPC_Request* request = websvcs_request_of(obj, channel);
  if (request == nullptr)
    return -1;
  try
    {
      const nlohmann::json& params = request->params();
      // These record that a filter was given, not that it has members: {"ids": []} sets by_id with
      // no ids and is answered with [], while absent params list all standbys.
      bool by_id = false;
      bool by_host = false;
      std::set<std::string> ids;
      std::set<std::string> hosts;
      if (!params.is_null())
        {
          if (!params.is_object())
            return invalid(channel, *request, "params: expected nothing or an object with \"ids\" and \"host_id\"");
          for (auto it = params.begin(); it != params.end(); ++it)
            {
              if (it.key() == "ids")
                {
                  by_id = true;
                  // strings_of accepts a lone string too, which host_id allows but ids does not,
                  // hence the array test in front.
                  if (!it->is_array() || !strings_of(*it, ids))
                    return invalid(channel, *request, "ids: expected an array of standby ids");
                }
              else if (it.key() == "host_id")
                {
                  by_host = true;
                  if (!strings_of(*it, hosts))
                    return invalid(channel, *request, "host_id: expected a host id or an array of them");
                }
              else
                return invalid(channel, *request, it.key() + ": unknown member (expected \"ids\" or \"host_id\")");
            }
        }

      // Written straight into the reply's text: a tree of values per
      // standby, its copy and its rendering cost most of a status of
      // thousands.
      std::string result = "[";
      // The registry's own lock, not the manager's: see Standby_Registry.
      Standby_Registry::read([&](const Standby_Registry::map_type& standbys) {
        // Room is reserved just for the unfiltered call, where the count is known beforehand: 1000
        // standbys reserve 640256 bytes. A filtered call may write a few entries, so its text
        // grows as needed.
        if (!by_id && !by_host)
          // An idle standby's is about 480 bytes, 550 with the peer of a pair
          // across hosts; the rest is room for the reply's members around
          // the result (JSON_RPC_Response::take_string).
          result.reserve(standbys.size() * 640 + 256);
        // Shared by both loops below, so ids and host_id combine: a standby named in ids is still
        // left out when neither its source nor its target is on a wanted host.
        auto add = [&](Standby& s) {
          if (by_host)
            {
              Standby_Def_var d = s.def();
              // A standby without a definition has no hosts to compare and is left out, but only
              // when filtering by host.
              if (!d || (hosts.count(d->source().host_id) == 0 && hosts.count(d->target().host_id) == 0))
                return;
            }
          // The text starts as "[", of size 1, so a larger size means an entry was already
          // written. Counting loop rounds instead would put a comma first whenever the host filter
          // drops the first standby.
          if (result.size() > 1)
            result += ',';
          standby_status_text(s, result);
        };
        if (by_id)
          {
            // ids is ordered as the registry is.
            for (const std::string& id : ids)
              {
                Standby_Registry::map_type::const_iterator it = standbys.find(id);
                // An id that is not registered is skipped without an error, so the answer can be
                // shorter than the list asked for.
                if (it != standbys.end())
                  add(*it->second);
              }
          }
        else
          {
            // Each standby's members are a few cache misses: the standbys
            // a few places ahead are asked for while this one is written.
            Standby_Registry::map_type::const_iterator ahead = standbys.begin();
            // With six standbys, this loop asks for places 0 to 3; writing place 0 then asks for
            // 4, writing place 1 asks for 5, and after that ahead is at the end and nothing more
            // is requested.
            for (int i = 0; i < PREFETCH_AHEAD && ahead != standbys.end(); ++i, ++ahead)
              ahead->second->prefetch_status();
            for (const auto& entry : standbys)
              {
                if (ahead != standbys.end())
                  (ahead++)->second->prefetch_status();
                add(*entry.second);
              }
          }
      });
      result += ']';
      JSON_RPC_Response* response = websvcs_new_response(*request);
      if (response == nullptr)
        return websvcs_out_of_memory(channel, *request);
      JSON_RPC_Object_var out(response);
      response->result_text(std::move(result));
      return channel->send(out);
    }
  catch (const std::exception&)
    {
      return websvcs_out_of_memory(channel, *request);
    }
}

bool Standby_Status_Handler::handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj)
{
  // Valid status params are null or an object, not a bare string, so this asks about all
  // registered standbys even when "ids" names a single one.
  if (websvcs_info_may_wait(obj))
    return false;   // a worker's
  return websvcs_answer_at_once(channel, obj, [this](JSON_RPC_Channel_var c, JSON_RPC_Object_var o) {
    return handle_object_i(c, o);
  });
}

Standby_History_Handler::Standby_History_Handler() = default;
Standby_History_Handler::~Standby_History_Handler() = default;

int Standby_History_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  const JSON_RPC_Request* request = websvcs_request_of(obj, channel);
  if (request == nullptr)
    return -1;
  try
    {
      const nlohmann::json& params = request->params();
      std::string id;
      size_t limit = DEFAULT_HISTORY_LIMIT;
      // 0 means no cursor. A missing and a null "before" both give it, and a client's own number
      // must be 1 or more, so the two cannot be confused.
      ACE_UINT64 before = 0;
      if (params.is_string())
        id = params.get<std::string>();
      else if (params.is_object())
        {
          for (auto it = params.begin(); it != params.end(); ++it)
            {
              if (it.key() == "id")
                {
                  if (!it->is_string())
                    return invalid(channel, *request, "id: expected a standby id (string)");
                  id = it->get<std::string>();
                }
              else if (it.key() == "limit")
                {
                  // The type test must come first: it turns away negative numbers, fractions and
                  // strings before get converts the value. 1 and 1000 pass; 0 and 1001 are
                  // refused.
                  if (!it->is_number_unsigned() || it->get<ACE_UINT64>() < 1 ||
                      it->get<ACE_UINT64>() > MAX_HISTORY_LIMIT)
                    return invalid(channel, *request,
                                   "limit: expected an integer from 1 to " + std::to_string(MAX_HISTORY_LIMIT));
                  limit = it->get<size_t>();
                }
              else if (it.key() == "before")
                {
                  // Null is accepted so that a client can send back the "before" of an earlier
                  // answer unchanged, though the null of a last page then means no cursor again.
                  if (!it->is_null() && (!it->is_number_unsigned() || it->get<ACE_UINT64>() < 1))
                    return invalid(channel, *request, "before: expected a \"seq\" of an earlier answer (1 or more)");
                  before = it->is_null() ? 0 : it->get<ACE_UINT64>();
                }
              else
                return invalid(channel, *request,
                               it.key() + ": unknown member (expected \"id\", \"limit\" or \"before\")");
            }
          if (params.find("id") == params.end())
            return invalid(channel, *request, "id: missing (the standby's id)");
        }
      else
        return invalid(channel, *request, "params: expected an object {\"id\", \"limit\"?, \"before\"?}");

      nlohmann::json entries;
      // Two flags keep two failures apart: an id not in the registry is the client's mistake
      // (invalid params), while a known standby with a missing or unreadable history is an
      // internal error.
      bool found = false;
      bool read = false;
      // The history has a lock of its own; the registry's keeps the standby
      // alive meanwhile.
      Standby_Registry::read([&](const Standby_Registry::map_type& standbys) {
        Standby_Registry::map_type::const_iterator it = standbys.find(id);
        if (it != standbys.end())
          {
            found = true;
            Standby_History* history = it->second->history();
            read = history != nullptr && history->read(limit, before, entries);
          }
      });
      if (!found)
        return invalid(channel, *request, "no standby " + id);
      if (!read)
        return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, history unreadable.",
                                   nlohmann::json{{"reason", "the history of " + id + " cannot be read"}});
      nlohmann::json next;
      // A page shorter than limit is the last one, so next stays null. With limit 50, fifty
      // entries ending at seq 51 give 51 as the cursor; ending at seq 1 they give null, as nothing
      // can be older.
      if (entries.size() == limit && !entries.empty())
        {
          const nlohmann::json& oldest = entries.back();
          auto seq = oldest.find("seq");
          if (seq != oldest.end() && seq->is_number_unsigned() && seq->get<ACE_UINT64>() > 1)
            next = *seq;
        }
      // next holds its own copy of the seq, so moving entries away here does not affect it.
      nlohmann::json result = {{"id", id}, {"entries", std::move(entries)}, {"before", next}};
      return websvcs_reply(channel, *request, result);
    }
  catch (const std::exception&)
    {
      return websvcs_out_of_memory(channel, *request);
    }
}

bool Standby_History_Handler::handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj)
{
  // Unlike status, there is no websvcs_info_may_wait test: the call reads a history, not a
  // standby's status.
  return websvcs_answer_at_once(channel, obj, [this](JSON_RPC_Channel_var c, JSON_RPC_Object_var o) {
    return handle_object_i(c, o);
  });
}

JSON_RPC_Handler* _make_Standby_Status_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  // The gobble function passed here must be the one belonging to the handler type made.
  return make_websvcs_object<Standby_Status_Handler>(gobbler, _gobble_Standby_Status_Handler);
}

void _gobble_Standby_Status_Handler(void* handler)
{
  // The void pointer must have been made from a JSON_RPC_Handler*, since the cast back adjusts
  // nothing. The virtual destructor lets delete reach the derived class.
  delete static_cast<JSON_RPC_Handler*>(handler);
}

JSON_RPC_Handler* _make_Standby_History_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  return make_websvcs_object<Standby_History_Handler>(gobbler, _gobble_Standby_History_Handler);
}

void _gobble_Standby_History_Handler(void* handler)
{
  delete static_cast<JSON_RPC_Handler*>(handler);
}
