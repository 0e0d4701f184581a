/*
 * Turns the text of one JSON-RPC call into the text of its reply. answer checks nesting, syntax
 * and the shape of the call, then looks among the host's own methods and passes other names to
 * answer_module. The host's table is read without a lock, so it must be complete before calls
 * arrive; the module's table changes while serving and is guarded by _module_lock. Failures of a
 * method become error replies carrying the call's id.
 */
#include "host/peer_methods.h"

#include "contracts/host_settings.h"
#include "runtime/json_depth.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#ifndef STANDBY_VERSION
#error "STANDBY_VERSION is set by the build"
#endif

namespace {

// Never throws on text that is not UTF-8 (a reason from a library).
std::string dumped(const nlohmann::json& v)
{
  // Indent -1 writes a single line; replace puts U+FFFD for invalid bytes where the default
  // handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_text(const nlohmann::json& id, int code, const std::string& message,
                       const nlohmann::json& data = nlohmann::json())
{
  nlohmann::json error = {{"code", code}, {"message", message}};
  // Null stands for no data, and the member is then left out of the reply.
  if (!data.is_null())
    error["data"] = data;
  return dumped(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", error}});
}

std::string utc_now()
{
  // Seconds and milliseconds come from this one reading, so they belong together: 1500 ms after
  // the epoch gives "1970-01-01T00:00:01.500Z".
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm;
  // The reentrant form, because several workers may be formatting a time at once.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

}  // namespace

// For the host's own methods: takes no lock and checks nothing, and a second add of the same name
// replaces the first.
void Peer_Methods::add(const std::string& name, Method method)
{
  _methods[name] = std::move(method);
}

std::string Peer_Methods::answer(const Peer_Caller& caller, const std::string& body) const
{
  // Looks at the raw text before a tree is built from it. No id is known yet, so the reply carries
  // null.
  if (!json_depth_within(body))
    return error_text(nullptr, -32600, "Invalid Request: nested too deep");
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  const nlohmann::json call = nlohmann::json::parse(body, nullptr, false);
  if (call.is_discarded())
    return error_text(nullptr, -32700, "Parse error");
  // A batch fails as a non-object, and a notification for want of an id; a null id is refused as
  // well. Where the object has an id it is sent back as it came, whatever its type.
  if (!call.is_object() || call.value("jsonrpc", nlohmann::json()) != "2.0" || !call.contains("method") ||
      !call["method"].is_string() || !call.contains("id") || !(call["id"].is_string() || call["id"].is_number()))
    return error_text(call.is_object() && call.contains("id") ? call["id"] : nlohmann::json(), -32600,
                      "Invalid Request: one call with \"jsonrpc\": \"2.0\", a method and an id");
  // A reference into call, which stays alive until the reply is built.
  const nlohmann::json& id = call["id"];
  const std::string method = call["method"].get<std::string>();
  const nlohmann::json params = call.contains("params") ? call["params"] : nlohmann::json();
  const auto it = _methods.find(method);
  if (it == _methods.end())
    return answer_module(caller, id, method, params);
  try
    {
      nlohmann::json result = it->second(caller, params);
      return dumped(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
    }
  catch (const Peer_Method_Error& e)
    {
      // A deliberate refusal by the method, so it is passed on as given and not logged, unlike the
      // unexpected exceptions below.
      return error_text(id, e.code, e.message, e.data);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("peer method %C from %C failed: %C\n"), method.c_str(),
                 caller.host_id.c_str(), e.what()));
      return error_text(id, -32603, "Internal error", nlohmann::json{{"reason", e.what()}});
    }
}

std::string Peer_Methods::answer_module(const Peer_Caller& caller, const nlohmann::json& id, const std::string& method,
                                       const nlohmann::json& params) const
{
  // Held until the reply is built. A handler must therefore not call add or remove on this
  // registry: they want the same lock exclusively and would wait for the handler itself.
  std::shared_lock<std::shared_mutex> g(_module_lock);
  const auto it = _module_methods.find(method);
  if (it == _module_methods.end())
    return error_text(id, -32601, "Method not found", nlohmann::json{{"reason", "no peer method " + method}});
  try
    {
      const Peer_Method_Answer a = it->second(caller.host_id, params);
      // A module reports refusals in its answer instead of throwing; its code goes out unchanged
      // and only picks the message.
      if (!a.ok)
        return error_text(id, a.code, a.code == Peer_Method_Answer::INVALID_PARAMS ? "Invalid params" : "Refused",
                          nlohmann::json{{"reason", a.reason}});
      return dumped(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", a.result}});
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("peer method %C from %C failed: %C\n"), method.c_str(),
                 caller.host_id.c_str(), e.what()));
      return error_text(id, -32603, "Internal error", nlohmann::json{{"reason", e.what()}});
    }
}

bool Peer_Methods::add(const std::string& name, Handler handler, std::string& why)
{
  // The bare prefix is too short: "peer." has 5 characters and is refused, "peer.x" has 6 and
  // passes.
  if (name.size() <= 5 || name.compare(0, 5, "peer.") != 0)
    {
      why = "peer method name " + name + " does not start with \"peer.\"";
      return false;
    }
  if (!handler)
    {
      why = "peer method " + name + " has no handler";
      return false;
    }
  std::unique_lock<std::shared_mutex> g(_module_lock);
  // Checked under the same exclusive lock as the insertion, so two adds of one name cannot both
  // succeed. A module cannot take over a name the host serves either.
  if (_methods.count(name) != 0 || _module_methods.count(name) != 0)
    {
      why = "peer method " + name + " is served already";
      return false;
    }
  _module_methods[name] = std::move(handler);
  return true;
}

// A name not in the module's table is ignored, and the host's own methods cannot be removed this
// way.
void Peer_Methods::remove(const std::string& name)
{
  Handler gone;
  {
    std::unique_lock<std::shared_mutex> g(_module_lock);
    const auto it = _module_methods.find(name);
    if (it == _module_methods.end())
      return;
    gone = std::move(it->second);
    _module_methods.erase(it);
  }
  // gone is destroyed here, outside the lock: its captures may be the module's.
}

void add_hello_method(Peer_Methods& methods)
{
  methods.add("peer.hello", [](const Peer_Caller& caller, const nlohmann::json&) {
    // "caller" returns the id this host read from the certificate, so the calling side can see
    // under which name it is known here. The params are ignored.
    return nlohmann::json{{"host_id", Host_Settings::instance()->host_id()},
                          {"version", STANDBY_VERSION},
                          {"time", utc_now()},
                          {"caller", caller.host_id}};
  });
}
