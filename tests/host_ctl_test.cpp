// standbyctl against the real standby-host: every action, submit, validate
// and status, host filtering, --json, the environment, the exit codes and
// the error data of a refusal.

#include "tests/support/host_ctl_fixture.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// One standby goes through all its actions in turn, so each step starts from the state and roles
// the step before it left. Reordering the table, or dropping a row, changes what the later rows
// must expect.
TEST_F(Host_Ctl_Test, EveryActionRunsToItsEnd)
{
  submit(ID_A);
  Program_Result table = _host.ctl({"status", ID_A});
  EXPECT_EQ(0, table.status);
  // The match includes the padding after the label, so a change to the width of the table's label
  // column shows up here.
  EXPECT_NE(std::string::npos, table.out.find("state            idle")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("src-" + std::string(ID_A) + " (Primary)")) << table.out;

  // One row: the command, what the daemon's status must hold once it has ended, and a text that
  // standbyctl must print on standard output.
  struct Step {
    const char* command;
    const char* state;
    const char* source_role;
    const char* target_role;
    bool enabled;
    const char* printed;
  };
  // The submit created it: another create is refused, the state left alone.
  Program_Result again = _host.ctl({"create", ID_A, "--wait"});
  EXPECT_EQ(1, again.status);
  EXPECT_NE(std::string::npos, again.err.find(std::string("create ") + ID_A + " refused")) << again.err;
  EXPECT_EQ("idle", _host.state_of(ID_A));
  EXPECT_NE(std::string::npos, _host.log().find(std::string("Standby ") + ID_A + " refused create: already created"));

  // The switch turns Primary/Standby into Standby/Primary, and open-readonly keeps that. activate
  // then makes the source Primary and the target Offline, and the last three rows keep those
  // roles: disable and enable change only the enabled flag.
  const Step steps[] = {
    {"sync", "idle", "Primary", "Standby", true, "succeeded"},
    {"switch", "idle", "Standby", "Primary", true, "succeeded"},
    {"open-readonly", "idle", "Standby", "Primary", true, "succeeded"},
    {"activate", "activated", "Primary", "Offline", true, "succeeded"},
    {"disable", "activated", "Primary", "Offline", false, "succeeded"},
    {"enable", "activated", "Primary", "Offline", true, "succeeded"},
    // Nothing to cancel: it says so, not how an earlier action ended.
    {"cancel", "activated", "Primary", "Offline", true, "nothing was running"},
  };
  for (const Step& s : steps)
    {
      // --wait holds the client until the action has ended, so the status read below shows its
      // outcome and the next step does not overlap it.
      Program_Result r = _host.ctl({s.command, ID_A, "--wait"});
      EXPECT_EQ(0, r.status) << s.command << ": " << r.err;
      EXPECT_NE(std::string::npos, r.out.find(s.printed)) << s.command << ": " << r.out;
      nlohmann::json st = _host.status(ID_A);
      // The subscripts below need an object, so the whole test ends here if the standby has no
      // status.
      ASSERT_TRUE(st.is_object()) << s.command;
      EXPECT_EQ(s.state, st["state"]) << s.command;
      EXPECT_EQ(s.source_role, st["source"]["role"]) << s.command;
      EXPECT_EQ(s.target_role, st["target"]["role"]) << s.command;
      EXPECT_EQ(s.enabled, st["enabled"]) << s.command;
    }
  // Each action that runs a hook reported its start to the job service.
  EXPECT_EQ(5u, journal_count("starting", ID_A));   // submit's create, sync, switch, open, activate

  Program_Result removed = _host.ctl({"remove", ID_A, "--wait"});
  EXPECT_EQ(0, removed.status) << removed.err;
  // A null status is how these tests see that the daemon holds no such standby.
  EXPECT_TRUE(_host.status(ID_A).is_null());
  // The report of the deletion is polled for, since it need not have arrived by the time the
  // client returns.
  EXPECT_TRUE(eventually([&] { return journal_count("deleted", ID_A) == 1; }));

  // A definition from standard input.
  Program_Result piped = _host.ctl({"submit", "-"}, host_def(ID_B).dump());
  EXPECT_EQ(0, piped.status) << piped.err;
  // Compared whole: on success standard output holds the ID and its newline, nothing else, so a
  // script can use it as it is.
  EXPECT_EQ(std::string(ID_B) + "\n", piped.out);
}

// --host may be given several times, and the daemon acts if its own ID is among those named. Both
// directions are checked by the starts reported, not by the exit status alone.
TEST_F(Host_Ctl_Test, HostsNameWhoActs)
{
  submit(ID_A);
  // The submit's create has already reported a start, so the checks below compare with this count
  // instead of with zero.
  const size_t before = journal_count("starting", ID_A);

  // Neither name is this daemon's: it must refuse, and the number of starts must stay as it was.
  Program_Result elsewhere = _host.ctl({"sync", ID_A, "--host", "host-2", "--host", "host-3", "--wait"});
  EXPECT_EQ(1, elsewhere.status);
  EXPECT_NE(std::string::npos, elsewhere.err.find("not meant for this host")) << elsewhere.err;
  EXPECT_EQ(before, journal_count("starting", ID_A));

  // One matching name among several is enough, and it need not come first.
  Program_Result here = _host.ctl({"sync", ID_A, "--host", "host-2", "--host", Host_Process::HOST_ID, "--wait"});
  EXPECT_EQ(0, here.status) << here.err;
  EXPECT_TRUE(eventually([&] { return journal_count("starting", ID_A) == before + 1; }));
}

// Exit status 2 is for a wrong command line or an unusable definition file, 1 for a refusal by the
// daemon or a standby it does not know, and 3 for a daemon that cannot be reached.
TEST_F(Host_Ctl_Test, ExitStatusTellsWhatWentWrong)
{
  submit(ID_A);
  const std::string missing = _host.path("missing.json");
  const std::string not_json = _host.path("not.json");
  ASSERT_TRUE(write_file(not_json, "{\n  \"id\": \"x\",\n  \"agent\": standby\n}\n"));
  const std::string cut_short = _host.path("short.json");
  ASSERT_TRUE(write_file(cut_short, "{\"id\": \"x\",\n"));
  const std::string not_object = _host.path("array.json");
  ASSERT_TRUE(write_file(not_object, "[1, 2]"));
  // status is the exit status, message a text that must occur somewhere in standard error.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // activate is refused here because no switch came before it: the source is still Primary. In
  // EveryActionRunsToItsEnd the same command succeeds after a switch.
  const Case cases[] = {
    {"no command", {}, 2, "no command"},
    {"unknown command", {"frobnicate", ID_A}, 2, "unknown command"},
    {"action without an id", {"sync"}, 2, "one standby ID"},
    {"two ids", {"sync", ID_A, ID_B}, 2, "one standby ID"},
    {"--wait with status", {"status", ID_A, "--wait"}, 2, "--wait"},
    {"unknown option", {"--frobnicate", "status", ID_A}, 2, "unknown option"},
    {"definition file missing", {"submit", missing}, 2, "cannot read"},
    {"definition not JSON", {"submit", not_json}, 2, "JSON syntax error at line 3, column 12"},
    {"definition cut short", {"submit", cut_short}, 2, "JSON syntax error at line 2, column 1"},
    {"definition not an object", {"submit", not_object}, 2, "no JSON object"},
    {"--timeout without a wait", {"status", ID_A, "--timeout", "5"}, 2, "--timeout"},
    {"--timeout not a number", {"wait", ID_A, "--timeout", "soon"}, 2, "--timeout wants seconds"},
    {"wait without an id", {"wait"}, 2, "one standby ID"},
    {"wait for an unknown standby", {"wait", ID_B}, 1, "no standby"},
    {"unknown standby", {"status", ID_B}, 1, "no standby"},
    {"action on an unknown standby", {"sync", ID_B}, 1, "refused"},
    {"action the role refuses", {"activate", ID_A}, 1, "refused"},
    {"definition the module refuses", {"submit", "-"}, 1, "submit refused"},
    {"nobody listening", {"--url", "http://127.0.0.1:1", "status", ID_A}, 3,
     "cannot reach the daemon at http://127.0.0.1:1: Connection refused"},
    {"not a URL", {"--url", "127.0.0.1", "status", ID_A}, 2, "--url"},
  };
  for (const Case& c : cases)
    {
      // The refused definition comes from standard input: an agent no
      // creator serves.
      nlohmann::json bad = host_def(ID_B);
      bad["agent"] = "standby.mssql.nobody";
      // Each run is given this text, but only the row whose file argument is "-" names standard
      // input as its definition.
      Program_Result r = _host.ctl(c.args, bad.dump());
      EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
      // One line, for the operator.
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.what << ": " << r.err;
    }
}

// validate and submit --dry-run check a definition as submit does and save
// nothing; a refusal names each wrong field, one line each, or as JSON.
TEST_F(Host_Ctl_Test, ValidateChecksWithoutSaving)
{
  const std::string good = _host.path("good.json");
  ASSERT_TRUE(write_file(good, host_def(ID_B).dump()));
  // Both spellings must give the same output and the same exit status, and leave the daemon
  // without the standby.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"validate", good}, std::vector<std::string>{"submit", "--dry-run", good}})
    {
      Program_Result r = _host.ctl(args);
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(std::string(ID_B) + ": valid\n", r.out);
      EXPECT_TRUE(_host.status(ID_B).is_null());
    }
  Program_Result js = _host.ctl({"--json", "validate", good});
  EXPECT_EQ(0, js.status) << js.err;
  EXPECT_EQ((nlohmann::json{{"id", ID_B}, {"valid", true}}), nlohmann::json::parse(js.out));

  nlohmann::json bad = host_def(ID_B);
  // Three fields are wrong at once, so that the checks below show one call reporting them all
  // instead of stopping at the first.
  bad["schedule"] = {{"type", "hourly"}, {"start", "02:00"}};
  bad["enabled"] = "yes";
  bad["colour"] = "blue";
  // submit runs here without --dry-run: a refused definition must leave nothing saved on the real
  // path too.
  for (const char* command : {"validate", "submit"})
    {
      SCOPED_TRACE(command);
      Program_Result r = _host.ctl({command, "-"}, bad.dump());
      EXPECT_EQ(1, r.status) << r.err;
      // The line break right after the code matters: with several wrong fields the first line ends
      // there, and each field follows on an indented line of its own.
      EXPECT_NE(std::string::npos, r.err.find("refused: Invalid params (-32602)\n")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("\n  enabled: expected true or false, not a string\n")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("\n  schedule.start: expected a time of day in UTC")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("\n  colour: unknown key")) << r.err;
      EXPECT_TRUE(_host.status(ID_B).is_null());
    }
  Program_Result rj = _host.ctl({"--json", "submit", "--dry-run", "-"}, bad.dump());
  EXPECT_EQ(1, rj.status);
  nlohmann::json e = nlohmann::json::parse(rj.out)["error"];
  EXPECT_EQ(-32602, e["code"]);
  std::vector<std::string> paths;
  for (const auto& entry : e["data"]["errors"])
    paths.push_back(entry["path"]);
  // Comparing the vectors also fixes the order, here alphabetical by path, and allows no fourth
  // entry.
  EXPECT_EQ((std::vector<std::string>{"colour", "enabled", "schedule.start"}), paths);

  Program_Result usage = _host.ctl({"status", ID_A, "--dry-run"});
  EXPECT_EQ(2, usage.status);
  EXPECT_NE(std::string::npos, usage.err.find("--dry-run goes with submit")) << usage.err;
}

// --json: whatever happens, one JSON object on standard output; a failure
// is {"error": {...}} with the exit status in it.
TEST_F(Host_Ctl_Test, JsonForEveryCommandAndEveryFailure)
{
  submit(ID_A);
  const std::string file = _host.path("b.json");
  ASSERT_TRUE(write_file(file, host_def(ID_B).dump()));
  const std::string broken = _host.path("broken.json");
  ASSERT_TRUE(write_file(broken, "{\"id\": }"));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* member;   // a member of the object printed
    nlohmann::json value; // its value (null: any)
  };
  // The rows share one daemon and run in order. The plain wait comes after a sync that was waited
  // for, so it finds nothing running and says so instead of repeating the result of that sync.
  const Case cases[] = {
    {{"submit", file}, 0, "id", ID_B},
    {{"status", ID_A}, 0, "state", "idle"},
    {{"sync", ID_A}, 0, "accepted", true},
    {{"sync", ID_A, "--wait"}, 0, "result", "succeeded"},
    {{"wait", ID_A}, 0, "result", "not running"},
    {{"version"}, 0, "daemon", nullptr},
    {{"enable", ID_A, "--wait", "--timeout", "30"}, 0, "result", "succeeded"},
    {{"status", "nobody"}, 1, "error", nullptr},
    {{"activate", ID_A}, 1, "error", nullptr},
    {{"submit", broken}, 2, "error", nullptr},
    {{"frobnicate", ID_A}, 2, "error", nullptr},
    {{"--frobnicate"}, 2, "error", nullptr},
    {{"--url", "http://127.0.0.1:1", "status", ID_A}, 3, "error", nullptr},
  };
  for (const Case& c : cases)
    {
      // --json goes before the command, so it is in force even for the rows whose command or
      // option is unknown.
      std::vector<std::string> args = {"--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Program_Result r = _host.ctl(args);
      const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string());
      EXPECT_EQ(c.status, r.status) << what << ": " << r.out << r.err;
      // With exceptions turned off, text that is not JSON gives a discarded value, which is no
      // object. The check below then fails and shows the output, where a throw would hide it.
      nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << what << ": " << r.out;
      ASSERT_TRUE(j.contains(c.member)) << what << ": " << r.out;
      // A null value in the table asks only that the member exists, for content that varies, such
      // as the version or an error's details.
      if (!c.value.is_null())
        {
          EXPECT_EQ(c.value, j[c.member]) << what << ": " << r.out;
        }
      if (c.status != 0)
        {
          EXPECT_EQ(c.status, j["error"]["exit_status"]) << what;
          EXPECT_TRUE(j["error"]["message"].is_string()) << what;
          EXPECT_TRUE(j["error"]["kind"].is_string()) << what;
          // Under --json the failure is told on standard output alone, so a caller has one place
          // to read.
          EXPECT_EQ("", r.err) << what;
        }
    }
  // The first row submitted ID_B without waiting for its create. Seeing it idle proves that the
  // submit took effect, not just that it printed the ID.
  EXPECT_TRUE(eventually([&] { return _host.state_of(ID_B) == "idle"; }));
}

// STANDBY_URL and STANDBY_TOKEN_FILE stand in for --url and --token-file,
// and the options win over them.
TEST_F(Host_Ctl_Test, EnvironmentNamesDaemonAndToken)
{
  const std::string token_file = _host.path("token");
  const std::string wrong_file = _host.path("wrong-token");
  ASSERT_TRUE(write_secret_file(token_file, "s3cret-token-of-the-ctl-test\n"));
  ASSERT_TRUE(write_file(wrong_file, "not-it\n"));
  // The daemon is stopped and started again with a token file, so that from here on a call without
  // the right token fails.
  EXPECT_EQ(0, _host.stop());
  ASSERT_TRUE(_host.start({"--token-file", token_file})) << _host.log();
  const std::string ctl = std::string(TEST_BIN_DIR) + "/standbyctl";

  // Status 0 means the call got through with an accepted token; the loop turns that into the exit
  // status the client really gives.
  struct Case {
    const char* what;
    const char* url;    // STANDBY_URL; null: unset
    const char* token;  // STANDBY_TOKEN_FILE; null: unset
    std::vector<std::string> options;
    int status;
  };
  // Read after the restart, so it names the daemon now running. The table keeps pointers into this
  // string, so it must outlive the loop.
  const std::string url = _host.url();
  const Case cases[] = {
    {"both from the environment", url.c_str(), token_file.c_str(), {}, 0},
    {"no token", url.c_str(), nullptr, {}, 3},
    {"wrong token in the environment, right one as option", url.c_str(), wrong_file.c_str(),
     {"--token-file", token_file}, 0},
    {"wrong URL in the environment, right one as option", "http://127.0.0.1:1", token_file.c_str(),
     {"--url", url}, 0},
    {"wrong URL in the environment", "http://127.0.0.1:1", token_file.c_str(), {}, 3},
  };
  for (const Case& c : cases)
    {
      // Both variables are set or removed for each row, because the client inherits this process's
      // environment and would otherwise see the previous row's values.
      if (c.url != nullptr)
        ::setenv("STANDBY_URL", c.url, 1);
      else
        ::unsetenv("STANDBY_URL");
      if (c.token != nullptr)
        ::setenv("STANDBY_TOKEN_FILE", c.token, 1);
      else
        ::unsetenv("STANDBY_TOKEN_FILE");
      std::vector<std::string> args = c.options;
      args.push_back("status");
      args.push_back(ID_A);
      // The client is run directly, so each row alone decides which options stand on its command
      // line.
      Program_Result r = run_program(ctl, args);
      // No standby yet: a call that got through is answered "no standby".
      EXPECT_EQ(c.status == 0 ? 1 : c.status, r.status) << c.what << ": " << r.err;
      if (c.status == 0)
        {
          EXPECT_NE(std::string::npos, r.err.find("no standby")) << c.what << ": " << r.err;
        }
      // Only rows with the wrong URL must name it. The row without a token also ends with 3, but
      // its URL is the right one.
      if (c.status == 3 && std::string(c.url) != url)
        {
          EXPECT_NE(std::string::npos, r.err.find("http://127.0.0.1:1")) << c.what << ": " << r.err;
        }
    }
  ::unsetenv("STANDBY_URL");
  ::unsetenv("STANDBY_TOKEN_FILE");
}

// A stand-in daemon whose error replies carry a "data" member, as the
// daemon's refusals do: the client shows it, readable, and --json keeps it.
class Fake_Daemon {
public:
  // Returns once the server is running, so url() can be used at once. Every call gets the same
  // error, whatever its method.
  explicit Fake_Daemon(nlohmann::json error) : _error(std::move(error))
  {
    _server.Post("/jsonrpc", [this](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json call = nlohmann::json::parse(req.body, nullptr, false);
      // The reply repeats the call's id, which JSON-RPC uses to match the two; a body that is no
      // object gets a null id.
      nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", call.is_object() ? call["id"] : nullptr}, {"error", _error}};
      res.set_content(reply.dump(), "application/json");
    });
    // Binding happens here, not in the thread, so that _port is set before anyone can call url().
    // A free port is picked, which lets tests run side by side.
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    // Without this wait a short-lived object could call stop() before the thread has begun to
    // listen, and the join would then have nothing to end it.
    while (!_server.is_running())
      std::this_thread::yield();
  }
  ~Fake_Daemon()
  {
    // The thread sits in its listening loop until stop() ends it, so the join must come second.
    // Destroying a thread that was not joined would end the whole program.
    _server.stop();
    _thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
  nlohmann::json _error;
  httplib::Server _server;
  int _port = -1;
  std::thread _thread;
};

TEST(Host_Ctl_Error_Data, ShownReadablyAndKeptInJson)
{
  Temp_Dir dir("host_ctl_data");
  const std::string file = dir.path() + "/def.json";
  ASSERT_TRUE(write_file(file, host_def(ID_A).dump()));
  const std::string ctl = std::string(TEST_BIN_DIR) + "/standbyctl";
  // The table uses both entries together and the second one alone, since the client lays out one
  // wrong field differently from several.
  const nlohmann::json fields = nlohmann::json::array(
    {{{"path", "schedule/interval"}, {"message", "an hourly schedule needs an interval of 1 to 24"}},
     {{"path", "agent"}, {"message", "no creator serves 'standby.x.y'"}}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    nlohmann::json data;
    std::string err;   // standard error, whole
  };
  // A single field stays on the refusal's line, while two get an indented line each. A line break
  // inside a reason is printed as the four characters \x0a, so it cannot split the message, and
  // data of a form the client has no layout for appears as compact JSON.
  const Case cases[] = {
    {"a reason", {"sync", ID_A}, "source is Standby, sync needs Primary",
     std::string("standbyctl: sync ") + ID_A +
       " refused: Invalid params (-32602): source is Standby, sync needs Primary\n"},
    {"a reason object", {"sync", ID_A}, {{"reason", "busy: a switch runs"}},
     std::string("standbyctl: sync ") + ID_A + " refused: Invalid params (-32602): busy: a switch runs\n"},
    {"one field", {"submit", file}, nlohmann::json::array({fields[1]}),
     "standbyctl: submit refused: Invalid params (-32602): agent: no creator serves 'standby.x.y'\n"},
    {"fields", {"submit", file}, fields,
     "standbyctl: submit refused: Invalid params (-32602)\n"
     "  schedule/interval: an hourly schedule needs an interval of 1 to 24\n"
     "  agent: no creator serves 'standby.x.y'\n"},
    {"a line break in a reason", {"status", ID_A}, "first\nsecond",
     std::string("standbyctl: status ") + ID_A + " refused: Invalid params (-32602): first\\x0asecond\n"},
    {"something else", {"status", ID_A}, {{"n", 1}},
     std::string("standbyctl: status ") + ID_A + " refused: Invalid params (-32602): {\"n\":1}\n"},
  };
  for (const Case& c : cases)
    {
      Fake_Daemon daemon({{"code", -32602}, {"message", "Invalid params"}, {"data", c.data}});
      std::vector<std::string> args = {"--url", daemon.url()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Program_Result r = run_program(ctl, args);
      EXPECT_EQ(1, r.status) << c.what;
      EXPECT_EQ(c.err, r.err) << c.what;

      // The second run differs from the first only by --json, so both answer the same error data.
      args.insert(args.begin(), "--json");
      Program_Result j = run_program(ctl, args);
      EXPECT_EQ(1, j.status) << c.what;
      nlohmann::json out = nlohmann::json::parse(j.out, nullptr, false);
      ASSERT_TRUE(out.is_object()) << c.what << ": " << j.out;
      // The data must come back unchanged, not in its printable form: the reason "first\nsecond"
      // keeps its real line break here, though the run above showed it escaped.
      EXPECT_EQ(c.data, out["error"]["data"]) << c.what;
      EXPECT_EQ(-32602, out["error"]["code"]) << c.what;
    }
}

}  // namespace
