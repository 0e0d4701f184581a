/*
 * Serves a long-poll method on top of the job journal. take() checks the parameters, reads the
 * journal once without blocking, and either sends the page or hands the call to Events_Waiters,
 * which later replies through the same answer() function. Its return value 1 decides who ends the
 * HTTP request: on 1 the waiters do, otherwise handle_at_once() does. Shutdown passes through
 * fini(), which answers the kept calls before the base handler stops.
 */
#include "host/events_handler.h"

#include "host/job_journal.h"
#include "jsonrpc/json_rpc_object.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <new>

namespace {

const double DEFAULT_TIMEOUT_SECONDS = 30;
const size_t DEFAULT_LIMIT = 500;
const size_t MAX_LIMIT = 1000;

// Returns the send result, so take() can return it directly. The reason goes into the error's
// data, while the message stays the standard one.
int invalid(const JSON_RPC_Channel_var& channel, const JSON_RPC_Request& request, const std::string& why)
{
  return channel->send_error(JSON_RPC_E_INVALID_PARAMS, request.id(), "Invalid params",
                             nlohmann::json{{"reason", why}});
}

// The page as the call's answer: {"cursor", "missed", "events"}, the
// journal's standby events named "outcome".
int answer(const JSON_RPC_Channel_var& channel, const JSON_RPC_Object_var& obj, unsigned long long cursor,
           unsigned long long missed, nlohmann::json& events)
{
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(obj.get());
  if (request == nullptr || channel.null())
    return -1;
  // The events are renamed in place and then moved into the reply, so the caller's page is spent
  // afterwards. An event without an "event" member reads as an empty string and is left as it is.
  for (nlohmann::json& e : events)
    if (e.value("event", std::string()) == "standby")
      e["event"] = "outcome";
  JSON_RPC_Response* response = new (std::nothrow) JSON_RPC_Response(*request);
  if (response == nullptr)
    return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, out of memory.",
                               nlohmann::json());
  // The reply holds the response from here on, and the raw pointer serves only to fill in the
  // result.
  JSON_RPC_Object_var reply(response);
  response->result() = {{"cursor", cursor}, {"missed", missed}, {"events", std::move(events)}};
  return channel->send(reply);
}

}  // namespace

// Static constants initialised in the class still need this definition if they are bound to a
// reference.
const size_t Standby_Events_Handler::THREADS;
const int Standby_Events_Handler::MAX_TIMEOUT_SECONDS;

// The waiters' callback type returns void, so the send result of answer() is dropped for kept
// calls. The journal is held by reference and must outlive this handler.
Standby_Events_Handler::Standby_Events_Handler(Job_Journal& journal)
  : JSON_RPC_Thread_Handler(THREADS), _journal(journal), _waiters(journal, answer)
{
}

Standby_Events_Handler::~Standby_Events_Handler()
{
  fini();
}

int Standby_Events_Handler::fini()
{
  _waiters.stop();
  return JSON_RPC_Thread_Handler::fini();
}

size_t Standby_Events_Handler::waiting()
{
  return _waiters.kept();
}

bool Standby_Events_Handler::handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj)
{
  JSON_RPC_Channel_var strong(channel);
  if (strong.null())
    return true;   // nobody to answer, nothing to end
  // Once kept, the call is ended by Events_Waiters::finish(); ending it here too would end it
  // twice.
  if (take(strong, obj, true) != 1)
    strong->end_request();
  return true;
}

int Standby_Events_Handler::handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj)
{
  // The worker ends the call: it must not be kept.
  return channel.null() ? -1 : take(channel, obj, false);
}

int Standby_Events_Handler::take(const JSON_RPC_Channel_var& channel, const JSON_RPC_Object_var& obj, bool may_keep)
{
  // The deadline counts from the call's arrival, whoever serves it.
  const auto arrived = std::chrono::steady_clock::now();
  // Anything but a request gets no reply, only -1.
  const JSON_RPC_Request* request = dynamic_cast<const JSON_RPC_Request*>(obj.get());
  if (request == nullptr || request->type() != JSON_RPC_Object::TYPE_REQUEST)
    return -1;
  try
    {
      const nlohmann::json& params = request->params();
      unsigned long long cursor = 0;
      bool has_cursor = false;
      double timeout = DEFAULT_TIMEOUT_SECONDS;
      size_t limit = DEFAULT_LIMIT;
      std::string id;
      if (!params.is_null())
        {
          if (!params.is_object())
            return invalid(channel, *request, "params: expected nothing or an object {\"cursor\", \"timeout\", \"id\", \"limit\"}");
          // The first bad member ends the call. Unknown names are refused as well, so a misspelt
          // "timout" is reported and does not quietly leave the default in force.
          for (auto it = params.begin(); it != params.end(); ++it)
            {
              const nlohmann::json& v = *it;
              if (it.key() == "cursor")
                {
                  // A null cursor counts as none, whereas 0 is a real position. Negative numbers
                  // and fractions such as 1.0 are not unsigned to the JSON library and are
                  // refused.
                  if (!v.is_null() && !v.is_number_unsigned())
                    return invalid(channel, *request, "cursor: expected the \"cursor\" of a previous answer");
                  has_cursor = !v.is_null();
                  cursor = v.is_null() ? 0 : v.get<unsigned long long>();
                }
              else if (it.key() == "timeout")
                {
                  // NaN would pass both range comparisons, hence the finite check. The upper bound
                  // also keeps the later conversion to milliseconds in range.
                  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0 ||
                      v.get<double>() > MAX_TIMEOUT_SECONDS)
                    return invalid(channel, *request, "timeout: expected seconds from 0 to 60");
                  timeout = v.get<double>();
                }
              else if (it.key() == "id")
                {
                  if (!v.is_string())
                    return invalid(channel, *request, "id: expected a standby id (string)");
                  id = v.get<std::string>();
                }
              else if (it.key() == "limit")
                {
                  if (!v.is_number_unsigned() || v.get<unsigned long long>() < 1 ||
                      v.get<unsigned long long>() > MAX_LIMIT)
                    return invalid(channel, *request, "limit: expected an integer from 1 to 1000");
                  limit = v.get<size_t>();
                }
              else
                return invalid(channel, *request,
                               it.key() + ": unknown member (expected \"cursor\", \"timeout\", \"id\" or \"limit\")");
            }
        }

      // Without a cursor the caller starts following now: the answer is
      // where it stands, without waiting.
      Job_Journal::Page page;
      // On this path id, limit and timeout have been checked but have no effect.
      if (!has_cursor)
        {
          page.cursor = _journal.latest();
          return answer(channel, obj, page.cursor, page.missed, page.events);
        }
      page = _journal.events(cursor, id, std::chrono::milliseconds(0), limit);
      // A timeout of 1.5 gives 1500 ms. One below a millisecond, such as 0.0004, rounds to 0 ms
      // but is still kept, and is answered in the waiters' next round.
      const auto deadline = arrived + std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
      if (!page.events.empty() || timeout <= 0 || !may_keep)
        return answer(channel, obj, page.cursor, page.missed, page.events);
      // The wait goes on from the page's cursor and carries its missed count, so the final answer
      // includes what this first read reported. The values are copied because page is still needed
      // if keep() refuses.
      Events_Waiters::Wait w;
      w.channel = channel;
      w.request = obj;
      w.cursor = page.cursor;
      w.missed = page.missed;
      w.id = id;
      w.limit = limit;
      w.deadline = deadline;
      // Beyond the bound (or stopping): the empty page now.
      if (!_waiters.keep(std::move(w)))
        return answer(channel, obj, page.cursor, page.missed, page.events);
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("standby.events: %B waits kept\n"), _waiters.kept()));
      // The waiters' thread may already have answered and ended the call by now.
      return 1;
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("standby.events failed: %C\n"), e.what()));
      return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request->id(), "Internal error, out of memory.",
                                 nlohmann::json());
    }
}
