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
  "  status ID          show the standby's status (--json: the status object)\n"
  "  wait ID            follow the standby's running action until it has ended\n"
  "  create|sync|switch|activate|open-readonly|cancel|enable|disable|remove ID\n"
  "         [--host HOST]... [--wait]\n"
  "                     run the action; --host names the hosts meant (repeatable),\n"
  "                     --wait follows the standby until its action has ended\n"
  "Options:\n"
  "  --url URL          the daemon (default $STANDBY_URL, else http://127.0.0.1:50309)\n"
  "  --token-file FILE  send the access token in FILE (default $STANDBY_TOKEN_FILE)\n"
  "  --ca-file FILE     trust this certificate for an https:// URL\n"
  "  --json             print one JSON object, also for errors\n"
  "  --timeout SEC      give up a wait after SEC seconds (the action goes on)\n"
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
  bool dry_run = false;   // submit: check only
  bool help = false;
  double timeout = -1;   // seconds a wait may take; negative: no limit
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
      else if (a == "--json" && !inline_value)
        o.json = true;
      else if (a == "--wait" && !inline_value)
        o.wait = true;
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

// The status object of id (null when it is not registered), or the failure.
bool fetch_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id, nlohmann::json& status,
                  Ctl_Failure& failure)
{
  Rpc_Outcome out = client.call("standby.list", id);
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

int status(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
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
  for (int round = 0;; ++round)
    {
      nlohmann::json st;
      Ctl_Failure failure;
      if (!fetch_status(client, o, id, st, failure))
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
          view.finish((seen_running ? end.result : std::string("nothing running")) + " (" + state + ")");
          break;
        }
      seen_running = true;
      view.update(st);
      const auto pause = std::chrono::milliseconds(round < 20 ? 50 : 250);
      if (limited && std::chrono::steady_clock::now() + pause > deadline)
        {
          view.finish(std::string("still ") + st.value("state", std::string("running")) + " after " +
                      seconds_text(o.timeout) + " s");
          return fail(o, CTL_TIMEOUT,
                      label + ": still running after " + seconds_text(o.timeout) +
                        " s; the action goes on (standbyctl wait " + id + " follows it)");
        }
      std::this_thread::sleep_for(pause);
    }
  if (o.json)
    {
      nlohmann::json j = {{"id", id}, {"command", command}, {"result", end.result}};
      if (!end.standby_status.is_null())
        {
          j["state"] = end.standby_status.value("state", std::string());
          j["status"] = end.standby_status;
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
  const std::string label = command + " " + id;
  Rpc_Outcome out = client.call(CONTROL.at(command), params);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return fail(o, call_failure(o, out, label));
  if (!out.result.is_boolean())
    return fail(o, CTL_REFUSED, label + ": unexpected result " + out.result.dump());
  if (!out.result.get<bool>())
    return fail(o, CTL_REFUSED, label + " refused");
  if (o.wait)
    return follow(client, o, command, id);
  if (o.json)
    print_json({{"id", id}, {"command", command}, {"accepted", true}});
  else
    std::cout << label << ": accepted\n";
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
  if (!is_control && !takes_file && command != "status" && command != "wait")
    return usage_error(o, "unknown command '" + command + "'");
  if (o.words.size() != 2)
    return usage_error(o, command + (takes_file ? " wants one FILE or -" : " wants one standby ID"));
  if (o.dry_run && command != "submit")
    return usage_error(o, "--dry-run goes with submit");
  if (!is_control && (o.wait || !o.hosts.empty()))
    return usage_error(o, "--host and --wait go with an action command");
  if (o.timeout >= 0 && !o.wait && command != "wait")
    return usage_error(o, "--timeout goes with --wait or wait");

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
      return control(client, o, command, o.words[1]);
    }
  catch (const std::exception& e)
    {
      // A reply that cannot be printed (nlohmann refuses some texts) or no
      // memory: say so rather than abort.
      return fail(o, CTL_REFUSED, std::string("unexpected failure: ") + e.what());
    }
}
