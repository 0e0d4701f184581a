// standbyctl: submit standby definitions to standby-host, show their
// status, and run their actions. See host/README.md.
//
// Exit status: 0 done; 1 refused (result false, an error reply, an action
// that ended in error); 2 usage error; 3 connection or access failure.

#include "tools/rpc_client.h"
#include "tools/status_view.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Exit_Status { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_USAGE = 2, EXIT_CONNECTION = 3 };

const char DEFAULT_URL[] = "http://127.0.0.1:50309";

const char USAGE[] =
  "Usage: standbyctl [--url URL] [--token-file FILE] [--ca-file FILE] [--json] COMMAND\n"
  "Commands:\n"
  "  submit FILE|-      submit a standby definition (JSON); prints its id\n"
  "  status ID          show the standby's status (--json: the status object)\n"
  "  create|sync|switch|activate|open-readonly|cancel|enable|disable|remove ID\n"
  "         [--host HOST]... [--wait]\n"
  "                     run the action; --host names the hosts meant (repeatable),\n"
  "                     --wait follows the standby until its action has ended\n"
  "Options:\n"
  "  --url URL          the daemon (default http://127.0.0.1:50309)\n"
  "  --token-file FILE  send the access token in FILE\n"
  "  --ca-file FILE     trust this certificate for an https:// URL\n"
  "  --json             print JSON instead of text\n"
  "Exit status: 0 done, 1 refused or ended in error, 2 usage error,\n"
  "3 connection or access failure.\n";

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
  bool help = false;
  std::vector<std::string> hosts;
  std::vector<std::string> words;   // command and its argument
};

int fail(int status, const std::string& message)
{
  std::cerr << "standbyctl: " << message << '\n';
  return status;
}

int usage_error(const std::string& message)
{
  return fail(EXIT_USAGE, message + " (try --help)");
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
      else if (a == "--json" && !inline_value)
        o.json = true;
      else if (a == "--wait" && !inline_value)
        o.wait = true;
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

// The daemon's text on one line: control characters (a name in a
// definition may hold any) shown as \xNN.
std::string printable(const std::string& text)
{
  std::string out;
  for (char ch : text)
    {
      unsigned char const c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f)
        {
          char code[8];
          std::snprintf(code, sizeof code, "\\x%02x", c);
          out += code;
        }
      else
        out += ch;
    }
  return out;
}

// Exit status and message of a call that did not give a result.
int call_failed(const Rpc_Outcome& out, const std::string& what)
{
  switch (out.kind)
    {
    case Rpc_Outcome::KIND_CONNECTION:
    case Rpc_Outcome::KIND_AUTH:
      return fail(EXIT_CONNECTION, out.message);
    case Rpc_Outcome::KIND_ERROR:
      return fail(EXIT_REFUSED, what + " refused: " + out.message + " (" + std::to_string(out.code) + ")" +
                                  (out.reason.empty() ? std::string() : ": " + printable(out.reason)));
    case Rpc_Outcome::KIND_NO_REPLY:
      return fail(EXIT_REFUSED, what + ": no reply (the call is not meant for this host)");
    default:
      return fail(EXIT_REFUSED, what + ": " + out.message);
    }
}

int submit(Rpc_Client& client, const Ctl_Options& o, const std::string& file)
{
  std::string text;
  if (file == "-")
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  else
    {
      std::ifstream in(file);
      if (!in)
        return usage_error("cannot read " + file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  nlohmann::json def = nlohmann::json::parse(text, nullptr, false);
  if (!def.is_object())
    return usage_error((file == "-" ? std::string("standard input") : file) + " holds no JSON object");
  Rpc_Outcome out = client.call("standby.submit", def);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return call_failed(out, "submit");
  if (!out.result.is_string())
    return fail(EXIT_REFUSED, "submit: unexpected result " + out.result.dump());
  if (o.json)
    std::cout << out.result.dump() << '\n';
  else
    std::cout << out.result.get<std::string>() << '\n';
  return EXIT_DONE;
}

// The status object of id: EXIT_DONE with it in status, or the failure.
int fetch_status(Rpc_Client& client, const std::string& id, nlohmann::json& status)
{
  Rpc_Outcome out = client.call("standby.list", id);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return call_failed(out, "status");
  if (!out.result.is_array())
    return fail(EXIT_REFUSED, "status: unexpected result " + out.result.dump());
  if (out.result.empty())
    {
      status = nullptr;
      return EXIT_DONE;
    }
  status = out.result.front();
  return EXIT_DONE;
}

int status(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  nlohmann::json st;
  int rc = fetch_status(client, id, st);
  if (rc != EXIT_DONE)
    return rc;
  if (st.is_null())
    return fail(EXIT_REFUSED, "no standby " + id);
  if (o.json)
    std::cout << st.dump(2) << '\n';
  else
    std::cout << status_table(id, st);
  return EXIT_DONE;
}

// Polls the status until no action runs. A removed standby ends its
// removal by leaving the registry.
int wait_for(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id)
{
  Progress_View view(o.json ? std::cerr : std::cout, ::isatty(o.json ? STDERR_FILENO : STDOUT_FILENO) == 1,
                     command + " " + id);
  for (int round = 0;; ++round)
    {
      nlohmann::json st;
      int rc = fetch_status(client, id, st);
      if (rc != EXIT_DONE)
        return rc;
      if (st.is_null())
        {
          if (command == "remove")
            {
              view.finish("removed");
              return EXIT_DONE;
            }
          view.finish("the standby is gone");
          return EXIT_REFUSED;
        }
      if (!action_running(st))
        {
          std::string state = st.value("state", std::string());
          bool failed = state == "error";
          view.finish(failed ? "ended in error" : "ended well (" + state + ")");
          if (o.json)
            std::cout << st.dump(2) << '\n';
          return failed ? EXIT_REFUSED : EXIT_DONE;
        }
      view.update(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(round < 20 ? 50 : 250));
    }
}

int control(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id)
{
  nlohmann::json params = {{"id", id}};
  if (!o.hosts.empty())
    params["options"] = {{"host_id", o.hosts}};
  Rpc_Outcome out = client.call(CONTROL.at(command), params);
  if (out.kind != Rpc_Outcome::KIND_RESULT)
    return call_failed(out, command + " " + id);
  if (!out.result.is_boolean())
    return fail(EXIT_REFUSED, command + " " + id + ": unexpected result " + out.result.dump());
  if (!out.result.get<bool>())
    {
      if (o.json)
        std::cout << "false\n";
      return fail(EXIT_REFUSED, command + " " + id + " refused");
    }
  if (!o.wait)
    {
      if (o.json)
        std::cout << "true\n";
      else
        std::cout << command << " " << id << ": accepted\n";
      return EXIT_DONE;
    }
  return wait_for(client, o, command, id);
}

}  // namespace

int main(int argc, char** argv)
{
  Ctl_Options o;
  std::string error;
  if (!parse(argc, argv, o, error))
    return usage_error(error);
  if (o.help)
    {
      std::cout << USAGE;
      return EXIT_DONE;
    }
  if (o.words.empty())
    return usage_error("no command");
  const std::string command = o.words[0];
  const bool is_control = CONTROL.count(command) != 0;
  if (!is_control && command != "submit" && command != "status")
    return usage_error("unknown command '" + command + "'");
  if (o.words.size() != 2)
    return usage_error(command + (command == "submit" ? " wants one FILE or -" : " wants one standby ID"));
  if (!is_control && (o.wait || !o.hosts.empty()))
    return usage_error("--host and --wait go with an action command");

  std::string token;
  if (!o.token_file.empty() && !read_token(o.token_file, token, error))
    return usage_error(error);
  Rpc_Client client;
  if (!client.open(o.url, token, o.ca_file, error))
    return usage_error(error);

  if (command == "submit")
    return submit(client, o, o.words[1]);
  if (command == "status")
    return status(client, o, o.words[1]);
  return control(client, o, command, o.words[1]);
}
