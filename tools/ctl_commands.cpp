#include "tools/ctl_commands.h"

#include "tools/ctl_confirm.h"
#include "tools/ctl_failure.h"
#include "tools/ctl_fetch.h"
#include "tools/ctl_follow.h"
#include "tools/ctl_full_status.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/ctl_roles.h"
#include "tools/rpc_client.h"
#include "tools/status_view.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// Line and column (from 1) of a byte offset of text.
void line_and_column(const std::string& text, size_t offset, size_t& line, size_t& column)
{
  line = 1;
  column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i)
    {
      if (text[i] == '\n')
        {
          ++line;
          column = 1;
        }
      else
        ++column;
    }
}

// The definition's JSON object, or false with what is wrong with the text
// and where.
bool parse_definition(const std::string& text, const std::string& name, nlohmann::json& def, std::string& error)
{
  try
    {
      def = nlohmann::json::parse(text);
    }
  catch (const nlohmann::json::parse_error& e)
    {
      // e.byte is the 1-based offset just past the byte the parser stopped
      // at; the message after its "...: " prefix says what it expected.
      size_t line = 0;
      size_t column = 0;
      // The test for zero keeps the unsigned subtraction from wrapping round to a huge offset.
      line_and_column(text, e.byte > 0 ? e.byte - 1 : 0, line, column);
      std::string what = e.what();
      // The library's prefix holds its own position, which is dropped because the message built
      // here states one. Without a ": " the whole text is kept.
      size_t colon = what.find(": ");
      if (colon != std::string::npos)
        what = what.substr(colon + 2);
      error = name + ": JSON syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) +
              ": " + what;
      return false;
    }
  // Valid JSON such as an array or a bare string parses well and is turned away only here.
  if (!def.is_object())
    {
      error = name + " holds no JSON object";
      return false;
    }
  return true;
}

// Whether a true reply's reason says the call did nothing (the daemon's own
// texts), rather than how it did it (a forced removal's leftovers).
bool did_nothing(const std::string& command, const std::string& reason)
{
  if (command == "remove")
    return reason.compare(0, 11, "no standby ") == 0 || reason == "a removal of it is under way";
  return !reason.empty();
}

// "waiting behind the running create (16 %), 2 calls queued before it", or
// empty when the status shows the standby idle.
std::string waiting_text(const nlohmann::json& st)
{
  if (!st.is_object())
    return std::string();
  const nlohmann::json running = st.value("running", nlohmann::json());
  const long long queued = st.value("queued", nlohmann::json(0)).is_number() ? st.value("queued", 0LL) : 0;
  std::string text;
  if (running.is_object() || action_running(st))
    {
      text = "waiting behind the running " +
             (running.is_object() ? running.value("type", std::string("action")) : st.value("state", std::string()));
      if (st.contains("progress"))
        text += " (" + cell(st["progress"]) + " %)";
    }
  if (queued > 0)
    text += (text.empty() ? "waiting behind " : ", ") + std::to_string(queued) +
            (queued == 1 ? " call" : " calls") + " queued before it";
  return text;
}

// The call, run while the standby's running action is followed: the wait
// is said at once, and again as its progress changes, until the answer.
Rpc_Outcome call_behind_action(Rpc_Client& client, const Ctl_Options& o, const std::string& label,
                               const std::string& id, const std::string& method, const nlohmann::json& params)
{
  std::unique_ptr<Rpc_Client> watcher = client.another();
  nlohmann::json st;
  nlohmann::json cursor;
  Ctl_Failure ignored;
  if (!watcher || !fetch_cursor(*watcher, o, id, cursor, ignored) || !fetch_overview(*watcher, o, id, st, ignored))
    return client.call(method, params);
  std::string shown = waiting_text(st);
  if (shown.empty())
    return client.call(method, params);
  std::ostream& out = o.json ? std::cerr : std::cout;
  out << label << ": " << shown << '\n' << std::flush;
  std::future<Rpc_Outcome> answer =
    std::async(std::launch::async, [&client, &method, &params] { return client.call(method, params); });
  // Each round ends at the standby's next event, or after a second to
  // look at the answer again.
  while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    {
      if (!fetch_after(*watcher, o, id, 1, cursor, ignored) || !fetch_overview(*watcher, o, id, st, ignored))
        break;
      if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        break;
      // The queue counts this call too once it is waiting.
      if (st.is_object() && st.value("queued", 0LL) > 0)
        st["queued"] = st.value("queued", 0LL) - 1;
      const std::string text = waiting_text(st);
      if (!text.empty() && text != shown)
        {
          out << label << ": " << text << '\n' << std::flush;
          shown = text;
        }
    }
  return answer.get();
}

}  // namespace

// Submits the definition in file, or (dry run) has the daemon check it
// the same way without saving anything.
bool read_definition(const std::string& file, nlohmann::json& def, std::string& error)
{
  std::string text;
  if (file == "-")
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  else
    {
      std::ifstream in(file);
      if (!in)
        {
          error = "cannot read " + file;
          return false;
        }
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  return parse_definition(text, file == "-" ? std::string("standard input") : file, def, error);
}

int submit(Rpc_Client& client, const Ctl_Options& o, const std::string& file, bool dry_run)
{
  nlohmann::json def;
  std::string error;
  if (!read_definition(file, def, error))
    return fail(o, CTL_USAGE, error);
  if (dry_run)
    {
      Rpc_Outcome out = client.call("standby.validate", def);
      if (out.kind != Rpc_Outcome::KIND_RESULT)
        return fail(o, Ctl_Failure::of_call(out, "validate"));
      if (!out.result.is_object() || !out.result.value("valid", false))
        return fail(o, CTL_REFUSED, "validate: unexpected result " + out.result.dump());
      if (o.json)
        print_json(out.result);
      else
        std::cout << out.result.value("id", std::string()) << ": valid\n";
      return CTL_DONE;
    }
  Rpc_Outcome out = client.call("standby.submit", def);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, Ctl_Failure::of_call(out, "submit"));
  if (!out.result.is_string())
    return fail(o, CTL_REFUSED, "submit: unexpected result " + out.result.dump());
  if (o.json)
    print_json({{"id", out.result}});
  else
    std::cout << out.result.get<std::string>() << '\n';
  return CTL_DONE;
}

int show_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  if (o.watch)
    return watch_status(client, o, id);
  nlohmann::json st;
  Ctl_Failure failure;
  if (!fetch_full_status(client, o, id, st, failure))
    return fail(o, failure);
  if (st.is_null())
    return fail(o, CTL_REFUSED, "no standby " + id);
  if (o.json)
    {
      print_json(st);
      return CTL_DONE;
    }
  // The action under way and the calls queued behind it (best effort: the
  // table shows without them).
  nlohmann::json overview;
  Ctl_Failure ignored;
  if (!fetch_overview(client, o, id, overview, ignored))
    overview = nullptr;
  std::cout << status_table(id, st, overview);
  return CTL_DONE;
}

int control(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& method,
            const std::string& id)
{
  nlohmann::json params = {{"id", id}};
  if (!o.hosts.empty())
    params["options"] = {{"host_id", o.hosts}};
  if (o.force)
    params["options"]["force"] = true;
  if (o.keep_data)
    params["options"]["keep_data"] = true;
  if (o.if_idle)
    params["options"]["if_idle"] = true;
  const std::string label = command + " " + id;
  // A call on a busy standby waits for its action: said at once, with the
  // action's progress while it lasts. A cancel and an if-idle call do not.
  Rpc_Outcome out = command == "cancel" || o.if_idle ? client.call(method, params)
                                                     : call_behind_action(client, o, label, id, method, params);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, call_failure(o, out, label));
  if (!out.result.is_boolean())
    return fail(o, CTL_REFUSED, label + ": unexpected result " + out.result.dump());
  if (!out.result.get<bool>())
    {
      // The reason goes as the failure's data: "sync ID refused: <reason>";
      // a removal that failed also keeps it in the status.
      std::string reason = out.reason;
      nlohmann::json st;
      Ctl_Failure ignored;
      if (reason.empty() && command == "remove" && fetch_status(client, o, id, st, ignored) && st.is_object())
        reason = st.value("remove_failed", std::string());
      // The command that does what was meant: after the reason on the
      // line, its own member under --json (the reason stays the daemon's).
      const std::string hint = role_hint(reason, id);
      Ctl_Failure f = Ctl_Failure::of(CTL_REFUSED, label + " refused");
      if (!reason.empty())
        {
          f.has_data = true;
          f.data = nlohmann::json{{"reason", o.json || hint.empty() ? reason : reason + "; " + hint}};
          if (o.json && !hint.empty())
            f.data["hint"] = hint;
        }
      return fail(o, f);
    }
  // A true result that did nothing says so ("nothing was running"), never
  // an older action's outcome; one that joined a running action names it.
  if (o.wait && out.seq != 0 && command != "remove")
    {
      if (!out.reason.empty() && !o.json)
        std::cout << label << ": " << out.reason << '\n' << std::flush;
      return follow_outcome(client, o, command, id, out.seq);
    }
  // A removal that unregistered the standby names what it deleted and
  // kept (and, forced, what it left behind); it has ended when it answers.
  if (command == "remove" && out.reply.is_object() && out.reply.contains("deleted"))
    {
      const nlohmann::json deleted = out.reply.value("deleted", nlohmann::json::array());
      const nlohmann::json kept = out.reply.value("kept", nlohmann::json::array());
      if (o.json)
        {
          nlohmann::json j = {{"id", id},           {"command", command}, {"accepted", true},
                              {"result", "removed"}, {"deleted", deleted}, {"kept", kept}};
          if (!out.reason.empty())
            j["reason"] = out.reason;
          print_json(j);
          return CTL_DONE;
        }
      std::string text = label + ": removed; " + steps_text(deleted, "done");
      if (kept.is_array() && !kept.empty())
        text += "; kept " + steps_text(kept, "kept");
      if (!out.reason.empty())
        text += "; left behind: " + out.reason;
      std::cout << text << '\n';
      return CTL_DONE;
    }
  // A forced removal that left something behind has removed the standby.
  if (command == "remove" && !out.reason.empty() && !did_nothing(command, out.reason))
    {
      if (o.json)
        print_json({{"id", id}, {"command", command}, {"result", "removed"}, {"reason", out.reason}});
      else
        std::cout << label << ": removed; left behind: " << out.reason << '\n';
      return CTL_DONE;
    }
  if (o.wait && !out.reason.empty())
    {
      if (o.json)
        print_json({{"id", id}, {"command", command}, {"result", "nothing done"}, {"reason", out.reason}});
      else
        std::cout << label << ": " << out.reason << '\n';
      return CTL_DONE;
    }
  // A removal has ended when it answers; a daemon that names no outcome
  // is followed by its status.
  if (o.wait)
    return follow(client, o, command, id);
  if (o.json)
    {
      nlohmann::json j = {{"id", id}, {"command", command}, {"accepted", true}};
      if (out.seq != 0)
        j["seq"] = out.seq;
      if (!out.reason.empty())
        j["reason"] = out.reason;
      print_json(j);
    }
  else
    std::cout << label << ": " << (out.reason.empty() ? std::string("accepted") : out.reason) << '\n';
  return CTL_DONE;
}

int list_standbys(Rpc_Client& client, const Ctl_Options& o)
{
  Rpc_Outcome out = client.call("standby.status", nullptr);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, call_failure(o, out, "list"));
  if (!out.result.is_array())
    return fail(o, CTL_REFUSED, "list: unexpected result " + out.result.dump());
  if (o.json)
    {
      print_json(out.result);
      return CTL_DONE;
    }
  std::vector<std::vector<std::string>> rows = {
    {"ID", "NAME", "AGENT", "STATE", "HEALTH", "ROLES", "ENABLED", "LAST SYNC", "RESULT", "NEXT RUN", "LAG"}};
  for (const nlohmann::json& s : out.result)
    {
      if (!s.is_object())
        continue;
      const nlohmann::json src = s.value("source", nlohmann::json::object());
      const nlohmann::json tgt = s.value("target", nlohmann::json::object());
      const nlohmann::json sync = s.value("last_sync", nlohmann::json());
      std::string state = cell(s.value("state", nlohmann::json()));
      if (s.contains("progress"))
        state += " " + cell(s["progress"]) + "%";
      // Calls waiting behind the running action.
      const std::string queued = queued_text(s);
      if (!queued.empty())
        state += " (" + queued + ")";
      rows.push_back({cell(s.value("id", nlohmann::json())), cell(s.value("name", nlohmann::json())),
                      cell(s.value("agent", nlohmann::json())), state, health_text(s),
                      cell(src.value("role", nlohmann::json())) + "/" + cell(tgt.value("role", nlohmann::json())),
                      s.value("enabled", false) ? "yes" : "no",
                      sync.is_object() ? cell(sync.value("ended_at", nlohmann::json())) : "-",
                      sync.is_object() ? cell(sync.value("result", nlohmann::json())) : "-",
                      cell(s.value("next_run", nlohmann::json())), lag_text(s)});
    }
  print_table(rows);
  return CTL_DONE;
}

int show_history(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  Rpc_Outcome out = client.call("standby.history", nlohmann::json{{"id", id}, {"limit", o.limit}});
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, call_failure(o, out, "history " + id));
  if (!out.result.is_object() || !out.result.contains("entries") || !out.result["entries"].is_array())
    return fail(o, CTL_REFUSED, "history: unexpected result " + out.result.dump());
  if (o.json)
    {
      print_json(out.result);
      return CTL_DONE;
    }
  std::vector<std::vector<std::string>> rows = {{"SEQ", "ACTION", "RESULT", "STARTED", "DURATION", "REASON"}};
  for (const nlohmann::json& e : out.result["entries"])
    {
      if (!e.is_object())
        continue;
      const long long ms = e.value("duration_ms", 0LL);
      rows.push_back({cell(e.value("seq", nlohmann::json())), cell(e.value("type", nlohmann::json())),
                      cell(e.value("result", nlohmann::json())), cell(e.value("started_at", nlohmann::json())),
                      seconds_text(static_cast<double>(ms) / 1000.0) + " s",
                      first_line(e.value("reason", std::string()))});
    }
  if (rows.size() == 1)
    std::cout << "no actions recorded for " << id << '\n';
  else
    print_table(rows);
  return CTL_DONE;
}

// This tool's version and the daemon's: its agents and what did not load.
int show_version(Rpc_Client& client, const Ctl_Options& o)
{
  // Printed and flushed before the call, so the tool's own version appears even if the daemon does
  // not answer. In JSON mode nothing is printed yet, because the output must be one document.
  if (!o.json)
    std::cout << "standbyctl " << STANDBY_VERSION << '\n' << std::flush;
  Rpc_Outcome out = client.call("standby.version", nullptr);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, call_failure(o, out, "version"));
  const nlohmann::json& r = out.result;
  // The null default makes a missing key fail its type test. The code below relies on this: r is
  // const, and [] on a const object needs the key to exist.
  if (!r.is_object() || !r.value("version", nlohmann::json()).is_string() ||
      !r.value("agents", nlohmann::json()).is_array() || !r.value("failed", nlohmann::json()).is_array())
    return fail(o, CTL_REFUSED, "version: unexpected result " + r.dump());
  if (o.json)
    {
      // A copy, since r refers to the reply itself and the URL is not part of what the daemon
      // sent.
      nlohmann::json daemon = r;
      daemon["url"] = client.url();
      print_json({{"standbyctl", {{"version", STANDBY_VERSION}}}, {"daemon", daemon}});
      return CTL_DONE;
    }
  std::string agents;
  for (const nlohmann::json& a : r["agents"])
    agents += (agents.empty() ? "" : ", ") + error_data_text(a, "");
  std::cout << "daemon     " << error_data_text(r["version"], "") << " at " << client.url() << '\n'
            << "agents     " << (agents.empty() ? std::string("none") : agents) << '\n';
  if (r["failed"].empty())
    std::cout << "failed     none\n";
  for (const nlohmann::json& f : r["failed"])
    {
      // "agent (file): reason"; a file that could not be read at all has no agent.
      const std::string agent = f.is_object() ? f.value("agent", std::string()) : std::string();
      // An entry that is not an object leaves both names empty, and its JSON text is shown in
      // place of a reason.
      const std::string file = f.is_object() ? f.value("file", std::string()) : std::string();
      const std::string where = agent.empty() ? file : agent + " (" + file + ")";
      // Each failed file gets its own line with the label repeated.
      std::cout << "failed     "
                << error_data_text({{"path", where}, {"message", f.is_object() ? f.value("reason", std::string())
                                                                                : f.dump()}},
                                   "")
                << '\n';
    }
  std::cout << std::flush;
  return CTL_DONE;
}
