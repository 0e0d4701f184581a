// standbyctl: submit standby definitions to standby-host, show their
// status, run their actions and follow them. See host/README.md.
//
// Exit status: 0 done; 1 refused (result false, an error reply, an action
// that failed); 2 usage error; 3 connection or access failure; 4 a wait ran
// out of time.

#include "tools/ctl_failure.h"
#include "tools/rpc_client.h"
#include "tools/status_view.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char DEFAULT_URL[] = "http://127.0.0.1:50309";

const char USAGE[] =
  "Usage: standbyctl [--url URL] [--token-file FILE] [--ca-file FILE] [--json] [--timeout SEC] COMMAND\n"
  "Commands:\n"
  "  submit FILE|- [--dry-run]\n"
  "                     submit a standby definition (JSON); prints its id;\n"
  "                     --dry-run checks it as submit would, saving nothing\n"
  "  validate FILE|-    the same as submit --dry-run\n"
  "  status ID [--watch] show the standby's status (--json: the status object);\n"
  "                     --watch shows it again whenever the standby has an event\n"
  "  list               every standby: id, name, agent, state, roles, enabled,\n"
  "                     last sync and its result, next run, replication lag\n"
  "  history ID [--limit N]\n"
  "                     the standby's last actions and how they ended, newest first\n"
  "  watch [ID]         print the job events (of ID) as they happen\n"
  "  wait ID            follow the standby's running action until it has ended\n"
  "  create|sync|switch|activate|open-readonly|cancel|enable|disable|remove ID\n"
  "         [--host HOST]... [--wait]\n"
  "                     run the action; --host names the hosts meant (repeatable),\n"
  "                     --wait follows the standby until its action has ended\n"
  "  remove ID --force  unregister it even when its clean-up fails (the daemon\n"
  "                     logs what was left behind)\n"
  "  version            this tool's version, the daemon's, its loaded agents and\n"
  "                     the creator records that did not load\n"
  "Options:\n"
  "  --url URL          the daemon (default $STANDBY_URL, else http://127.0.0.1:50309)\n"
  "  --token-file FILE  send the access token in FILE (default $STANDBY_TOKEN_FILE)\n"
  "  --ca-file FILE     trust this certificate for an https:// URL\n"
  "  --json             print one JSON object, also for errors\n"
  "  --timeout SEC      give up a wait after SEC seconds (the action goes on),\n"
  "                     end a watch after SEC seconds\n"
  "  --limit N          history: at most N entries (default 20)\n"
  "Exit status: 0 done, 1 refused or failed, 2 usage error,\n"
  "3 connection or access failure, 4 a wait ran out of time.\n";

// The control commands and their JSON-RPC methods.
const std::map<std::string, std::string> CONTROL = {
  {"create", "standby.create"},   {"sync", "standby.sync"},       {"switch", "standby.switch"},
  {"activate", "standby.activate"}, {"open-readonly", "standby.open_readonly"}, {"cancel", "standby.cancel"},
  {"enable", "standby.enable"},   {"disable", "standby.disable"}, {"remove", "standby.remove"}};

struct Ctl_Options {
  std::string url = DEFAULT_URL;
  std::string token_file;
  std::string ca_file;
  bool json = false;
  bool wait = false;
  bool watch = false;    // status: show it again at each of its events
  bool force = false;
  bool dry_run = false;   // submit: check only
  bool help = false;
  double timeout = -1;   // seconds a wait may take; negative: no limit
  long limit = 20;       // history entries
  std::vector<std::string> hosts;
  std::vector<std::string> words;   // command and its argument
};

// Every failure of the program goes out through here.
int fail(const Ctl_Options& o, const Ctl_Failure& f)
{
  return report_failure(f, o.json, std::cout, std::cerr);
}

int fail(const Ctl_Options& o, int status, const std::string& message)
{
  return fail(o, Ctl_Failure::of(status, message));
}

int usage_error(const Ctl_Options& o, const std::string& message)
{
  return fail(o, CTL_USAGE, message + " (try --help)");
}

void print_json(const nlohmann::json& v)
{
  std::cout << v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

// The environment gives the defaults; options override them.
void from_environment(Ctl_Options& o)
{
  const char* url = std::getenv("STANDBY_URL");
  if (url != nullptr && *url != '\0')
    o.url = url;
  const char* token = std::getenv("STANDBY_TOKEN_FILE");
  if (token != nullptr && *token != '\0')
    o.token_file = token;
}

bool parse_seconds(const std::string& text, double& seconds)
{
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > 1e9)
    return false;
  seconds = v;
  return true;
}

// Options may stand anywhere; "-" alone is a word (standard input).
bool parse(int argc, char** argv, Ctl_Options& o, std::string& error)
{
  for (int i = 1; i < argc; ++i)
    {
      std::string a = argv[i];
      std::string value;
      bool inline_value = false;
      if (a.compare(0, 2, "--") == 0)
        {
          size_t eq = a.find('=');
          if (eq != std::string::npos)
            {
              value = a.substr(eq + 1);
              a = a.substr(0, eq);
              inline_value = true;
            }
        }
      auto take = [&](std::string& into) {
        if (inline_value)
          into = value;
        else if (i + 1 < argc)
          into = argv[++i];
        else
          {
            error = a + " needs a value";
            return false;
          }
        return true;
      };
      if (a == "--url")
        {
          if (!take(o.url))
            return false;
        }
      else if (a == "--token-file")
        {
          if (!take(o.token_file))
            return false;
        }
      else if (a == "--ca-file")
        {
          if (!take(o.ca_file))
            return false;
        }
      else if (a == "--host")
        {
          std::string h;
          if (!take(h))
            return false;
          o.hosts.push_back(h);
        }
      else if (a == "--timeout")
        {
          std::string t;
          if (!take(t))
            return false;
          if (!parse_seconds(t, o.timeout))
            {
              error = "--timeout wants seconds (a number of 0 or more), not '" + t + "'";
              return false;
            }
        }
      else if (a == "--limit")
        {
          std::string t;
          if (!take(t))
            return false;
          char* end = nullptr;
          long n = std::strtol(t.c_str(), &end, 10);
          if (t.empty() || *end != '\0' || n < 1 || n > 1000)
            {
              error = "--limit wants a number from 1 to 1000, not '" + t + "'";
              return false;
            }
          o.limit = n;
        }
      else if (a == "--json" && !inline_value)
        o.json = true;
      else if (a == "--wait" && !inline_value)
        o.wait = true;
      else if (a == "--watch" && !inline_value)
        o.watch = true;
      else if (a == "--force" && !inline_value)
        o.force = true;
      else if (a == "--dry-run" && !inline_value)
        o.dry_run = true;
      else if ((a == "--help" || a == "-h") && !inline_value)
        o.help = true;
      else if (a.size() > 1 && a[0] == '-')
        {
          error = "unknown option " + a;
          return false;
        }
      else
        o.words.push_back(argv[i]);
    }
  return true;
}

bool read_token(const std::string& path, std::string& token, std::string& error)
{
  std::ifstream in(path);
  if (!in)
    {
      error = "cannot read token file " + path;
      return false;
    }
  std::getline(in, token);
  size_t b = token.find_first_not_of(" \t\r\n");
  size_t e = token.find_last_not_of(" \t\r\n");
  token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
  if (token.empty())
    {
      error = "token file " + path + " holds no token";
      return false;
    }
  return true;
}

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
      line_and_column(text, e.byte > 0 ? e.byte - 1 : 0, line, column);
      std::string what = e.what();
      size_t colon = what.find(": ");
      if (colon != std::string::npos)
        what = what.substr(colon + 2);
      error = name + ": JSON syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) +
              ": " + what;
      return false;
    }
  if (!def.is_object())
    {
      error = name + " holds no JSON object";
      return false;
    }
  return true;
}

// Submits the definition in file, or (dry run) has the daemon check it
// the same way without saving anything.
int submit(Rpc_Client& client, const Ctl_Options& o, const std::string& file, bool dry_run)
{
  std::string text;
  if (file == "-")
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  else
    {
      std::ifstream in(file);
      if (!in)
        return fail(o, CTL_USAGE, "cannot read " + file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  nlohmann::json def;
  std::string error;
  if (!parse_definition(text, file == "-" ? std::string("standard input") : file, def, error))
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

std::string seconds_text(double seconds)
{
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// A call that gave no result. Under --timeout a reply that did not come in
// time (a call on a busy standby waits for its action) is a timed-out wait.
Ctl_Failure call_failure(const Ctl_Options& o, const Rpc_Outcome& out, const std::string& what)
{
  if (o.timeout >= 0 && out.timed_out)
    return Ctl_Failure::of(CTL_TIMEOUT, what + ": no answer within " + seconds_text(o.timeout) +
                                          " s (the standby may be busy with an action, which goes on)");
  return Ctl_Failure::of_call(out, what);
}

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

// The standby.status object of id, or the failure.
bool fetch_overview(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                    Ctl_Failure& failure)
{
  return fetch_first(client, o, "standby.status", nlohmann::json{{"ids", {id}}}, id, status, failure);
}

// The wait of a follow loop's next long poll: 30 s, or less when --timeout
// leaves less; 0 once it has passed.
double next_wait(bool limited, std::chrono::steady_clock::time_point deadline)
{
  const double most = 30;
  if (!limited)
    return most;
  const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : (left < most ? left : most);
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

int watch_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id);

int status(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  if (o.watch)
    return watch_status(client, o, id);
  nlohmann::json st;
  Ctl_Failure failure;
  if (!fetch_status(client, o, id, st, failure))
    return fail(o, failure);
  if (st.is_null())
    return fail(o, CTL_REFUSED, "no standby " + id);
  if (o.json)
    print_json(st);
  else
    std::cout << status_table(id, st);
  return CTL_DONE;
}

// How a followed action ended.
struct Wait_End {
  int status;
  std::string result;   // succeeded, failed, removed, gone, not running
  nlohmann::json standby_status;
};

// Polls the status until no action runs, at most o.timeout seconds. A
// removed standby ends its removal by leaving the registry. command is the
// action asked for ("wait" when only following).
int follow(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id)
{
  const std::string label = command + " " + id;
  Progress_View view(o.json ? std::cerr : std::cout, ::isatty(o.json ? STDERR_FILENO : STDOUT_FILENO) == 1, label);
  const bool limited = o.timeout >= 0;
  const auto deadline =
    std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  bool seen_running = command != "wait";
  Wait_End end;
  // Where the journal stands before the status is read: an action that is
  // seen running reports its end after this cursor.
  nlohmann::json cursor;
  {
    nlohmann::json page;
    Ctl_Failure failure;
    if (!fetch_events(client, o, nullptr, id, 0, page, failure))
      return fail(o, failure);
    cursor = page.value("cursor", nlohmann::json(0));
  }
  for (;;)
    {
      nlohmann::json st;
      Ctl_Failure failure;
      if (!fetch_overview(client, o, id, st, failure))
        return fail(o, failure);
      if (st.is_null())
        {
          if (command == "remove" || (command == "wait" && seen_running))
            end = {CTL_DONE, "removed", nullptr};
          else if (command == "wait")
            return fail(o, CTL_REFUSED, "no standby " + id);
          else
            end = {CTL_REFUSED, "gone", nullptr};
          view.finish(end.result == "gone" ? "the standby is gone" : end.result);
          break;
        }
      if (!action_running(st))
        {
          const std::string state = st.value("state", std::string());
          const bool failed = state == "error";
          end = {failed ? CTL_REFUSED : CTL_DONE, seen_running ? (failed ? "failed" : "succeeded") : "not running",
                 st};
          std::string why;
          const nlohmann::json& last = st.contains("last_action") ? st["last_action"] : nlohmann::json();
          if (failed && last.is_object() && last.value("reason", std::string()) != "")
            why = ": " + last.value("reason", std::string());
          view.finish((seen_running ? end.result : std::string("nothing running")) + " (" + state + ")" + why);
          break;
        }
      seen_running = true;
      view.update(st);
      const double wait_for = next_wait(limited, deadline);
      if (limited && wait_for <= 0)
        {
          view.finish(std::string("still ") + st.value("state", std::string("running")) + " after " +
                      seconds_text(o.timeout) + " s");
          return fail(o, CTL_TIMEOUT,
                      label + ": still running after " + seconds_text(o.timeout) +
                        " s; the action goes on (standbyctl wait " + id + " follows it)");
        }
      // Until the standby's next event (progress, its end), not a poll.
      nlohmann::json page;
      if (!fetch_events(client, o, cursor, id, wait_for, page, failure))
        return fail(o, failure);
      cursor = page.value("cursor", cursor);
    }
  if (o.json)
    {
      nlohmann::json j = {{"id", id}, {"command", command}, {"result", end.result}};
      if (!end.standby_status.is_null())
        {
          j["state"] = end.standby_status.value("state", std::string());
          j["status"] = end.standby_status;
          if (end.standby_status.contains("last_action"))
            j["last_action"] = end.standby_status["last_action"];
        }
      print_json(j);
    }
  return end.status;
}

int control(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id)
{
  nlohmann::json params = {{"id", id}};
  if (!o.hosts.empty())
    params["options"] = {{"host_id", o.hosts}};
  if (o.force)
    params["options"]["force"] = true;
  const std::string label = command + " " + id;
  Rpc_Outcome out = client.call(CONTROL.at(command), params);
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
      Ctl_Failure f = Ctl_Failure::of(CTL_REFUSED, label + " refused");
      if (!reason.empty())
        {
          f.has_data = true;
          f.data = nlohmann::json{{"reason", reason}};
        }
      return fail(o, f);
    }
  if (o.wait)
    return follow(client, o, command, id);
  if (o.json)
    print_json({{"id", id}, {"command", command}, {"accepted", true}});
  else
    std::cout << label << ": accepted\n";
  return CTL_DONE;
}

std::string cell(const nlohmann::json& v)
{
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_null())
    return "-";
  return v.dump();
}

std::string padded(const std::string& text, size_t width)
{
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Prints rows as columns, each as wide as its widest cell.
void print_table(const std::vector<std::vector<std::string>>& rows)
{
  std::vector<size_t> width;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i)
      {
        if (width.size() <= i)
          width.push_back(0);
        width[i] = std::max(width[i], row[i].size() + 2);
      }
  for (const auto& row : rows)
    {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i)
        line += i + 1 == row.size() ? row[i] : padded(row[i], width[i]);
      std::cout << line << '\n';
    }
  std::cout << std::flush;
}

int list(Rpc_Client& client, const Ctl_Options& o)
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
    {"ID", "NAME", "AGENT", "STATE", "ROLES", "ENABLED", "LAST SYNC", "RESULT", "NEXT RUN", "LAG"}};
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
      rows.push_back({cell(s.value("id", nlohmann::json())), cell(s.value("name", nlohmann::json())),
                      cell(s.value("agent", nlohmann::json())), state,
                      cell(src.value("role", nlohmann::json())) + "/" + cell(tgt.value("role", nlohmann::json())),
                      s.value("enabled", false) ? "yes" : "no",
                      sync.is_object() ? cell(sync.value("ended_at", nlohmann::json())) : "-",
                      sync.is_object() ? cell(sync.value("result", nlohmann::json())) : "-",
                      cell(s.value("next_run", nlohmann::json())), lag_text(s)});
    }
  print_table(rows);
  return CTL_DONE;
}

int history(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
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
                      seconds_text(static_cast<double>(ms) / 1000.0) + " s", e.value("reason", std::string())});
    }
  if (rows.size() == 1)
    std::cout << "no actions recorded for " << id << '\n';
  else
    print_table(rows);
  return CTL_DONE;
}

// One event as a line: time, standby, what happened.
std::string event_line(const nlohmann::json& e)
{
  const std::string kind = e.value("event", std::string());
  std::string text = e.value("time", std::string()) + "  " + e.value("id", std::string()) + "  " + kind;
  if (kind == "progress")
    text += " " + cell(e.value("percent", nlohmann::json())) + "%";
  else if (kind == "outcome")
    {
      const std::string action = e.value("action", std::string());
      if (!action.empty())
        text += ": " + action + " " + e.value("result", std::string());
      text += " (source " + e.value("source_role", std::string()) + ", target " +
              e.value("target_role", std::string()) + ")";
      const std::string reason = e.value("reason", std::string());
      if (!reason.empty())
        text += ": " + reason;
    }
  return text;
}

// Prints events as they come until --timeout (or for ever).
int watch(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const bool limited = o.timeout >= 0;
  const auto deadline =
    std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  nlohmann::json cursor;
  Ctl_Failure failure;
  {
    nlohmann::json page;
    if (!fetch_events(client, o, nullptr, id, 0, page, failure))
      return fail(o, failure);
    cursor = page.value("cursor", nlohmann::json(0));
  }
  for (;;)
    {
      const double wait_for = next_wait(limited, deadline);
      if (limited && wait_for <= 0)
        return CTL_DONE;
      nlohmann::json page;
      if (!fetch_events(client, o, cursor, id, wait_for, page, failure))
        return fail(o, failure);
      cursor = page.value("cursor", cursor);
      const long long missed = page.value("missed", 0LL);
      if (missed > 0 && !o.json)
        std::cout << "(" << missed << " events were dropped before they could be shown)\n";
      for (const nlohmann::json& e : page.value("events", nlohmann::json::array()))
        {
          if (o.json)
            std::cout << e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
          else
            std::cout << event_line(e) << '\n';
        }
      std::cout << std::flush;
    }
}

// The status table again at every event of the standby, until --timeout.
int watch_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const bool limited = o.timeout >= 0;
  const auto deadline =
    std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  Ctl_Failure failure;
  nlohmann::json page;
  if (!fetch_events(client, o, nullptr, id, 0, page, failure))
    return fail(o, failure);
  nlohmann::json cursor = page.value("cursor", nlohmann::json(0));
  for (;;)
    {
      nlohmann::json st;
      if (!fetch_status(client, o, id, st, failure))
        return fail(o, failure);
      if (st.is_null())
        return fail(o, CTL_REFUSED, "no standby " + id);
      if (o.json)
        std::cout << st.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      else
        std::cout << status_table(id, st) << '\n';
      std::cout << std::flush;
      const double wait_for = next_wait(limited, deadline);
      if (limited && wait_for <= 0)
        return CTL_DONE;
      // Woken by the standby's next event; a quiet standby is shown again
      // when the wait ends.
      nlohmann::json next;
      if (!fetch_events(client, o, cursor, id, wait_for, next, failure))
        return fail(o, failure);
      cursor = next.value("cursor", cursor);
    }
}

// This tool's version and the daemon's: its agents and what did not load.
int version(Rpc_Client& client, const Ctl_Options& o)
{
  if (!o.json)
    std::cout << "standbyctl " << STANDBY_VERSION << '\n' << std::flush;
  Rpc_Outcome out = client.call("standby.version", nullptr);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, call_failure(o, out, "version"));
  const nlohmann::json& r = out.result;
  if (!r.is_object() || !r.value("version", nlohmann::json()).is_string() ||
      !r.value("agents", nlohmann::json()).is_array() || !r.value("failed", nlohmann::json()).is_array())
    return fail(o, CTL_REFUSED, "version: unexpected result " + r.dump());
  if (o.json)
    {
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
      const std::string file = f.is_object() ? f.value("file", std::string()) : std::string();
      const std::string where = agent.empty() ? file : agent + " (" + file + ")";
      std::cout << "failed     "
                << error_data_text({{"path", where}, {"message", f.is_object() ? f.value("reason", std::string())
                                                                                : f.dump()}},
                                   "")
                << '\n';
    }
  std::cout << std::flush;
  return CTL_DONE;
}

// Whether --json is on the command line, so that even a failure to read
// the command line answers in JSON.
bool wants_json(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--json")
      return true;
  return false;
}

}  // namespace

int main(int argc, char** argv)
{
  Ctl_Options o;
  from_environment(o);
  std::string error;
  if (!parse(argc, argv, o, error))
    {
      o.json = wants_json(argc, argv);
      return usage_error(o, error);
    }
  if (o.help)
    {
      std::cout << USAGE;
      return CTL_DONE;
    }
  if (o.words.empty())
    return usage_error(o, "no command");
  const std::string command = o.words[0];
  const bool is_control = CONTROL.count(command) != 0;
  const bool takes_file = command == "submit" || command == "validate";
  if (!is_control && !takes_file && command != "status" && command != "wait" && command != "list" &&
      command != "history" && command != "watch" && command != "version")
    return usage_error(o, "unknown command '" + command + "'");
  if (command == "list" || command == "version")
    {
      if (o.words.size() != 1)
        return usage_error(o, command + " takes no argument");
    }
  else if (command == "watch")
    {
      if (o.words.size() > 2)
        return usage_error(o, "watch takes at most one standby ID");
    }
  else if (o.words.size() != 2)
    return usage_error(o, command + (takes_file ? " wants one FILE or -" : " wants one standby ID"));
  if (o.dry_run && command != "submit")
    return usage_error(o, "--dry-run goes with submit");
  if (!is_control && (o.wait || !o.hosts.empty()))
    return usage_error(o, "--host and --wait go with an action command");
  if (o.watch && command != "status")
    return usage_error(o, "--watch goes with status");
  if (o.force && command != "remove")
    return usage_error(o, "--force goes with remove");
  if (o.timeout >= 0 && !o.wait && command != "wait" && command != "watch" && !o.watch)
    return usage_error(o, "--timeout goes with --wait, wait, watch or status --watch");

  std::string token;
  if (!o.token_file.empty() && !read_token(o.token_file, token, error))
    return usage_error(o, error);
  Rpc_Client client;
  if (!client.open(o.url, token, o.ca_file, error))
    return usage_error(o, error);
  // No call of a limited wait outlasts it.
  if (o.timeout >= 0)
    client.reply_timeout(static_cast<int>(std::ceil(o.timeout)));

  try
    {
      if (takes_file)
        return submit(client, o, o.words[1], o.dry_run || command == "validate");
      if (command == "status")
        return status(client, o, o.words[1]);
      if (command == "wait")
        return follow(client, o, "wait", o.words[1]);
      if (command == "list")
        return list(client, o);
      if (command == "history")
        return history(client, o, o.words[1]);
      if (command == "watch")
        return watch(client, o, o.words.size() > 1 ? o.words[1] : std::string());
      if (command == "version")
        return version(client, o);
      return control(client, o, command, o.words[1]);
    }
  catch (const std::exception& e)
    {
      // A reply that cannot be printed (nlohmann refuses some texts) or no
      // memory: say so rather than abort.
      return fail(o, CTL_REFUSED, std::string("unexpected failure: ") + e.what());
    }
}
