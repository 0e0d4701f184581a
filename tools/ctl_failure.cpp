/*
 * Builds the description of a failed command and writes it for an operator or a script.
 * Ctl_Failure::of and of_call fill the value, and report_failure prints it and hands back its
 * status as the exit status. The readable text and error_data_text both split the reply's data
 * through entries_of, so they word it alike, while JSON output passes the data on unsplit.
 */
#include "tools/ctl_failure.h"

#include "runtime/control_chars.h"
#include "tools/rpc_client.h"

#include <cstdio>
#include <vector>

namespace {

const char* kind_of(int status)
{
  switch (status)
    {
    case CTL_USAGE: return "usage";
    case CTL_CONNECTION: return "connection";
    case CTL_TIMEOUT: return "timeout";
    default: return "refused";
    }
}

std::string compact(const nlohmann::json& v)
{
  // Indent -1 keeps the text on one line; the replace handler substitutes invalid UTF-8, where the
  // default would throw while a failure is being reported.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string entry_text(const nlohmann::json& e)
{
  if (e.is_string())
    return escape_control_chars(e.get<std::string>());
  if (e.is_object())
    {
      auto path = e.find("path");
      auto message = e.find("message");
      if (message != e.end() && message->is_string())
        {
          // A path that is not a string is shown as JSON; a missing or empty one leaves the
          // message alone, without ": ".
          std::string where = path != e.end() ? (path->is_string() ? path->get<std::string>() : compact(*path))
                                              : std::string();
          return escape_control_chars(where.empty() ? message->get<std::string>() : where + ": " + message->get<std::string>());
        }
      auto reason = e.find("reason");
      // Only a lone reason is shown as plain text. With further members the whole object is
      // printed, so that none is dropped.
      if (reason != e.end() && reason->is_string() && e.size() == 1)
        return escape_control_chars(reason->get<std::string>());
    }
  return compact(e);
}

std::vector<std::string> entries_of(const nlohmann::json& data)
{
  // An empty "errors" array does not count: the whole object then becomes the one entry. Data that
  // is itself an empty array gives no entries.
  std::vector<std::string> out;
  // A refused definition names each wrong field: one line per field.
  if (data.is_object() && data.contains("errors") && data["errors"].is_array() && !data["errors"].empty())
    return entries_of(data["errors"]);
  if (data.is_array())
    for (const nlohmann::json& e : data)
      out.push_back(entry_text(e));
  else
    out.push_back(entry_text(data));
  return out;
}

}  // namespace

Ctl_Failure Ctl_Failure::of(int status, const std::string& message)
{
  Ctl_Failure f;
  f.status = status;
  f.message = message;
  return f;
}

Ctl_Failure Ctl_Failure::of_call(const Rpc_Outcome& out, const std::string& what)
{
  // The status starts as CTL_REFUSED, and only the connection and access cases change it.
  Ctl_Failure f;
  switch (out.kind)
    {
    case Rpc_Outcome::KIND_CONNECTION:
    case Rpc_Outcome::KIND_AUTH:
      f.status = CTL_CONNECTION;
      f.message = out.message;
      break;
    case Rpc_Outcome::KIND_ERROR:
      // "switch a" refused with message "busy" and code 5 reads "switch a refused: busy (5)".
      f.message = what + " refused: " + escape_control_chars(out.message) + " (" + std::to_string(out.code) + ")";
      f.code = out.code;
      f.has_data = out.has_data;
      f.data = out.data;
      break;
    case Rpc_Outcome::KIND_NO_REPLY:
      f.message = what + ": no reply (the call is not meant for this host)";
      break;
    default:
      f.message = what + ": " + out.message;
      break;
    }
  return f;
}

std::string error_data_text(const nlohmann::json& data, const std::string& separator)
{
  std::string text;
  for (const std::string& e : entries_of(data))
    text += (text.empty() ? "" : separator) + e;
  return text;
}

int report_failure(const Ctl_Failure& f, bool json, std::ostream& out, std::ostream& err)
{
  if (json)
    {
      nlohmann::json e = {{"exit_status", f.status}, {"kind", kind_of(f.status)}, {"message", f.message}};
      if (f.code != 0)
        e["code"] = f.code;
      // Tests the flag, not the value, so a "data" member that is null is still reported.
      if (f.has_data)
        e["data"] = f.data;
      out << compact(nlohmann::json{{"error", e}}) << '\n' << std::flush;
      return f.status;
    }
  err << "standbyctl: " << f.message;
  if (f.has_data)
    {
      // One entry stays on the line; several get a line each.
      std::vector<std::string> entries = entries_of(f.data);
      // With no entries the loop prints nothing and the line ends after the message.
      if (entries.size() == 1)
        err << ": " << entries.front();
      else
        for (const std::string& e : entries)
          err << "\n  " << e;
    }
  err << '\n' << std::flush;
  return f.status;
}
