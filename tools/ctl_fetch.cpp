#include "tools/ctl_fetch.h"

#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/rpc_client.h"

#include <utility>

namespace {

// The first element of the array a listing method answers for id (null
// when id is not registered), or the failure.
bool fetch_first(Rpc_Client& client, const Ctl_Options& o, const char* method, const nlohmann::json& params,
                 const std::string& id, nlohmann::json& status, Ctl_Failure& failure)
{
  Rpc_Outcome out = client.call(method, params);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    {
      failure = call_failure(o, out, "status " + id);
      return false;
    }
  if (!out.result.is_array())
    {
      failure = Ctl_Failure::of(CTL_REFUSED, "status: unexpected result " + out.result.dump());
      return false;
    }
  status = out.result.empty() ? nlohmann::json() : out.result.front();
  return true;
}

}  // namespace

// A call that gave no result. Under --timeout a reply that did not come in
// time (a call on a busy standby waits for its action) is a timed-out wait.
Ctl_Failure call_failure(const Ctl_Options& o, const Rpc_Outcome& out, const std::string& what)
{
  if (o.timeout >= 0 && out.timed_out)
    return Ctl_Failure::of(CTL_TIMEOUT, what + ": no answer within " + seconds_text(o.timeout) +
                                          " s (the standby may be busy with an action, which goes on)");
  return Ctl_Failure::of_call(out, what);
}

// The standby.status object of id, or the failure.
bool fetch_overview(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                    Ctl_Failure& failure)
{
  return fetch_first(client, o, "standby.status", nlohmann::json{{"ids", {id}}}, id, status, failure);
}

// One page of standby.events: cursor null starts following now.
bool fetch_events(Rpc_Client& client, const Ctl_Options& o, const nlohmann::json& cursor, const std::string& id,
                  double timeout, nlohmann::json& page, Ctl_Failure& failure)
{
  nlohmann::json params = {{"cursor", cursor}, {"timeout", timeout}};
  if (!id.empty())
    params["id"] = id;
  Rpc_Outcome out = client.call("standby.events", params);
  if (out.kind != Rpc_Outcome::KIND_RESULT || !out.result.is_object())
    {
      failure = out.kind == Rpc_Outcome::KIND_RESULT
                  ? Ctl_Failure::of(CTL_REFUSED, "events: unexpected result " + out.result.dump())
                  : call_failure(o, out, "events");
      return false;
    }
  page = out.result;
  return true;
}

// The standby.list object of id, or the failure.
bool fetch_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                  Ctl_Failure& failure)
{
  return fetch_first(client, o, "standby.list", id, id, status, failure);
}

bool fetch_cursor(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& cursor,
                  Ctl_Failure& failure)
{
  nlohmann::json page;
  if (!fetch_events(client, o, nullptr, id, 0, page, failure))
    return false;
  cursor = page.value("cursor", nlohmann::json(0));
  return true;
}

bool fetch_after(Rpc_Client& client, const Ctl_Options& o, const std::string& id, double timeout,
                 nlohmann::json& cursor, Ctl_Failure& failure, nlohmann::json* page)
{
  nlohmann::json next;
  if (!fetch_events(client, o, cursor, id, timeout, next, failure))
    return false;
  cursor = next.value("cursor", cursor);
  if (page != nullptr)
    *page = std::move(next);
  return true;
}
