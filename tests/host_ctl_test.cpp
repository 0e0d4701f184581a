// standbyctl against the real standby-host: every action, submit and
// status, host filtering, --wait and wait, --json, the environment and the
// exit codes.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";

class Host_Ctl_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  }

  // Submits id from a file and waits for its create to end.
  void submit(const std::string& id)
  {
    const std::string file = _host.path(id + ".json");
    ASSERT_TRUE(write_file(file, host_def(id).dump()));
    Program_Result r = _host.ctl({"submit", file});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(id + "\n", r.out);
    ASSERT_TRUE(eventually([&] { return _host.state_of(id) == "idle"; })) << _host.log();
  }

  size_t journal_count(const std::string& event, const std::string& id) const
  {
    size_t n = 0;
    for (const nlohmann::json& line : _host.journal())
      if (line.value("event", std::string()) == event && line.value("id", std::string()) == id)
        ++n;
    return n;
  }

  Temp_Dir _dir{"host_ctl_test"};
  Host_Process _host{_dir.path()};
};

TEST_F(Host_Ctl_Test, EveryActionRunsToItsEnd)
{
  submit(ID_A);
  Program_Result table = _host.ctl({"status", ID_A});
  EXPECT_EQ(0, table.status);
  EXPECT_NE(std::string::npos, table.out.find("state            idle")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("src-" + std::string(ID_A) + " (Primary)")) << table.out;

  struct Step {
    const char* command;
    const char* state;
    const char* source_role;
    const char* target_role;
    bool enabled;
  };
  // The submit created it: another create is refused, the state left alone.
  Program_Result again = _host.ctl({"create", ID_A, "--wait"});
  EXPECT_EQ(1, again.status);
  EXPECT_NE(std::string::npos, again.err.find(std::string("create ") + ID_A + " refused")) << again.err;
  EXPECT_EQ("idle", _host.state_of(ID_A));
  EXPECT_NE(std::string::npos, _host.log().find(std::string("Standby ") + ID_A + " refused create: already created"));

  const Step steps[] = {
    {"sync", "idle", "Primary", "Standby", true},
    {"switch", "idle", "Standby", "Primary", true},
    {"open-readonly", "idle", "Standby", "Primary", true},
    {"activate", "activated", "Primary", "Offline", true},
    {"disable", "activated", "Primary", "Offline", false},
    {"enable", "activated", "Primary", "Offline", true},
    {"cancel", "activated", "Primary", "Offline", true},
  };
  for (const Step& s : steps)
    {
      Program_Result r = _host.ctl({s.command, ID_A, "--wait"});
      EXPECT_EQ(0, r.status) << s.command << ": " << r.err;
      EXPECT_NE(std::string::npos, r.out.find("succeeded")) << s.command << ": " << r.out;
      nlohmann::json st = _host.status(ID_A);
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
  EXPECT_TRUE(_host.status(ID_A).is_null());
  EXPECT_TRUE(eventually([&] { return journal_count("deleted", ID_A) == 1; }));

  // A definition from standard input.
  Program_Result piped = _host.ctl({"submit", "-"}, host_def(ID_B).dump());
  EXPECT_EQ(0, piped.status) << piped.err;
  EXPECT_EQ(std::string(ID_B) + "\n", piped.out);
}

TEST_F(Host_Ctl_Test, HostsNameWhoActs)
{
  submit(ID_A);
  const size_t before = journal_count("starting", ID_A);

  Program_Result elsewhere = _host.ctl({"sync", ID_A, "--host", "host-2", "--host", "host-3", "--wait"});
  EXPECT_EQ(1, elsewhere.status);
  EXPECT_NE(std::string::npos, elsewhere.err.find("not meant for this host")) << elsewhere.err;
  EXPECT_EQ(before, journal_count("starting", ID_A));

  Program_Result here = _host.ctl({"sync", ID_A, "--host", "host-2", "--host", Host_Process::HOST_ID, "--wait"});
  EXPECT_EQ(0, here.status) << here.err;
  EXPECT_TRUE(eventually([&] { return journal_count("starting", ID_A) == before + 1; }));
}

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
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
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
  bad["schedule"] = {{"type", "hourly"}, {"start", "02:00"}};
  bad["enabled"] = "yes";
  bad["colour"] = "blue";
  for (const char* command : {"validate", "submit"})
    {
      SCOPED_TRACE(command);
      Program_Result r = _host.ctl({command, "-"}, bad.dump());
      EXPECT_EQ(1, r.status) << r.err;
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
  EXPECT_EQ((std::vector<std::string>{"colour", "enabled", "schedule.start"}), paths);

  Program_Result usage = _host.ctl({"status", ID_A, "--dry-run"});
  EXPECT_EQ(2, usage.status);
  EXPECT_NE(std::string::npos, usage.err.find("--dry-run goes with submit")) << usage.err;
}

TEST_F(Host_Ctl_Test, WaitEndsInErrorWhenTheActionFails)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.fail_file(), ""));
  Program_Result r = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("failed (error)")) << r.out;
  EXPECT_EQ("error", _host.state_of(ID_A));

  ::unlink(_host.fail_file().c_str());
  Program_Result again = _host.ctl({"sync", ID_A, "--wait"});
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ("idle", _host.state_of(ID_A));
}

// Not on a terminal, --wait prints a plain line for each state it sees.
TEST_F(Host_Ctl_Test, WaitFollowsARunningAction)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  const std::string out = _host.path("wait.out");
  const std::string err = _host.path("wait.err");
  pid_t waiting = _host.start_ctl({"sync", ID_A, "--wait"}, out, err);
  ASSERT_GT(waiting, 0);
  const std::string label = std::string("sync ") + ID_A;
  // Held until the client has shown the running action.
  bool seen = eventually([&] { return read_file(out).find(label + ": syncing") != std::string::npos; });
  ::unlink(_host.hold_file().c_str());
  EXPECT_EQ(0, wait_program(waiting)) << read_file(err);
  const std::string text = read_file(out);
  EXPECT_TRUE(seen) << text;
  EXPECT_NE(std::string::npos, text.find(label + ": succeeded (idle)\n")) << text;
  EXPECT_EQ(std::string::npos, text.find('\r')) << text;
}

// On a terminal, --wait redraws one line as a progress bar.
TEST_F(Host_Ctl_Test, WaitDrawsABarOnATerminal)
{
  submit(ID_A);
  int master = -1;
  int slave = -1;
  ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_addclose(&fa, master);
  const std::string program = std::string(TEST_BIN_DIR) + "/standbyctl";
  std::vector<std::string> args = {program, "--url", _host.url(), "sync", ID_A, "--wait"};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(0, ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);

  // Reads what the terminal got until pred holds or the client is done.
  std::string screen;
  auto read_until = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
      {
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0)
          {
            char buf[512];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
              return pred();   // the client closed the terminal
            screen.append(buf, static_cast<size_t>(n));
          }
      }
    return pred();
  };
  const std::string bar = std::string("sync ") + ID_A + " [";
  bool drawn = read_until([&] { return screen.find("\r" + bar) != std::string::npos &&
                                       screen.find("syncing") != std::string::npos; });
  ::unlink(_host.hold_file().c_str());
  read_until([&] { return screen.find("succeeded") != std::string::npos; });
  EXPECT_EQ(0, wait_program(pid));
  ::close(master);
  EXPECT_TRUE(drawn) << screen;
  EXPECT_NE(std::string::npos, screen.find("succeeded (idle)")) << screen;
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
      std::vector<std::string> args = {"--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Program_Result r = _host.ctl(args);
      const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string());
      EXPECT_EQ(c.status, r.status) << what << ": " << r.out << r.err;
      nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(j.is_object()) << what << ": " << r.out;
      ASSERT_TRUE(j.contains(c.member)) << what << ": " << r.out;
      if (!c.value.is_null())
        {
          EXPECT_EQ(c.value, j[c.member]) << what << ": " << r.out;
        }
      if (c.status != 0)
        {
          EXPECT_EQ(c.status, j["error"]["exit_status"]) << what;
          EXPECT_TRUE(j["error"]["message"].is_string()) << what;
          EXPECT_TRUE(j["error"]["kind"].is_string()) << what;
          EXPECT_EQ("", r.err) << what;
        }
    }
  EXPECT_TRUE(eventually([&] { return _host.state_of(ID_B) == "idle"; }));
}

// version: the tool's own, the daemon's, its agents and the creator
// records that did not load; a daemon out of reach names URL and cause.
// A plug-in built with the other NDEBUG setting than the module would share
// state machine code of two layouts with it: the module refuses it before
// its init; the daemon runs on without its agent, and says why.
TEST_F(Host_Ctl_Test, APluginBuiltWithTheOtherNdebugSettingIsNotLoadedAndSaysWhy)
{
  EXPECT_EQ(0, _host.stop());
  const std::string lib = std::string(TEST_LIB_DIR) + "/libmismatched_creator.so";
  const std::string mismatched = _host.path("mismatched.json");
  ASSERT_TRUE(write_file(mismatched, nlohmann::json::array({{{"agent", "standby.mssql.mismatch"},
                                                             {"dll", lib},
                                                             {"init", "make_mismatched_creator"},
                                                             {"params", ""}}})
                                       .dump()));
  ASSERT_TRUE(_host.start({"--creators", mismatched})) << _host.log();
  EXPECT_NE(std::string::npos, _host.log().find("Refused standby creator 'standby.mssql.mismatch' from dll '" + lib +
                                                "': it was built with NDEBUG "))
    << _host.log();

  Program_Result j = _host.ctl({"--json", "version"});
  ASSERT_EQ(0, j.status) << j.out << j.err;
  nlohmann::json v = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << j.out;
  EXPECT_EQ(nlohmann::json::array({Host_Process::AGENT}), v["daemon"]["agents"]) << j.out;
  ASSERT_EQ(1u, v["daemon"]["failed"].size()) << j.out;
  EXPECT_EQ("standby.mssql.mismatch", v["daemon"]["failed"][0]["agent"]);
  const std::string reason = v["daemon"]["failed"][0].value("reason", std::string());
  EXPECT_EQ(0u, reason.find(lib + " refused: it was built with NDEBUG ")) << reason;
  EXPECT_NE(std::string::npos, reason.find(", the module with NDEBUG ")) << reason;

  // Readiness names what serves, not what merely opens.
  httplib::Client client("127.0.0.1", _host.port());
  httplib::Result ready = client.Get("/readyz");
  ASSERT_TRUE(ready);
  nlohmann::json readiness = nlohmann::json::parse(ready->body, nullptr, false);
  EXPECT_EQ(nlohmann::json::array({Host_Process::AGENT}), readiness["agents"]) << ready->body;

  nlohmann::json def = host_def(ID_A);
  def["agent"] = "standby.mssql.mismatch";
  const std::string file = _host.path("mismatch-def.json");
  ASSERT_TRUE(write_file(file, def.dump()));
  Program_Result refused = _host.ctl({"validate", file});
  EXPECT_EQ(1, refused.status) << refused.out << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find("no loaded plug-in serves agent 'standby.mssql.mismatch'"))
    << refused.err;
  EXPECT_EQ(0, _host.stop());
}

TEST_F(Host_Ctl_Test, VersionNamesAgentsAndWhatFailedToLoad)
{
  // Two records the module refuses, though their library and maker load:
  // params the creator does not take, and an agent given twice.
  EXPECT_EQ(0, _host.stop());
  const std::string creators = _host.path("creators.json");
  nlohmann::json records = nlohmann::json::parse(read_file(creators));
  ASSERT_TRUE(records.is_array() && records.size() == 1) << records.dump();
  nlohmann::json picky = records[0];
  picky["agent"] = "standby.mssql.picky";
  picky["params"] = "--no-such-option x";
  records.push_back(picky);
  records.push_back(records[0]);
  ASSERT_TRUE(write_file(creators, records.dump(2)));
  ASSERT_TRUE(_host.start()) << _host.log();

  Program_Result j = _host.ctl({"--json", "version"});
  ASSERT_EQ(0, j.status) << j.out << j.err;
  nlohmann::json v = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << j.out;
  const nlohmann::json& daemon = v["daemon"];
  ASSERT_TRUE(v["standbyctl"]["version"].is_string()) << j.out;
  // One build: the tool and the daemon have the same version.
  EXPECT_EQ(v["standbyctl"]["version"], daemon["version"]) << j.out;
  EXPECT_EQ(_host.url(), daemon["url"]);
  EXPECT_EQ(nlohmann::json::array({Host_Process::AGENT}), daemon["agents"]) << j.out;
  ASSERT_EQ(2u, daemon["failed"].size()) << j.out;
  EXPECT_EQ("standby.mssql.picky", daemon["failed"][0]["agent"]);
  EXPECT_EQ(creators, daemon["failed"][0]["file"]);
  EXPECT_NE(std::string::npos, daemon["failed"][0]["reason"].get<std::string>().find("--no-such-option x")) << j.out;
  EXPECT_EQ(Host_Process::AGENT, daemon["failed"][1]["agent"]);
  EXPECT_NE(std::string::npos, daemon["failed"][1]["reason"].get<std::string>().find("same key")) << j.out;

  Program_Result plain = _host.ctl({"version"});
  ASSERT_EQ(0, plain.status) << plain.err;
  const std::string version = v["standbyctl"]["version"];
  const std::string lines[] = {
    "standbyctl " + version + "\n",
    "daemon     " + version + " at " + _host.url() + "\n",
    "agents     " + std::string(Host_Process::AGENT) + "\n",
    "failed     standby.mssql.picky (" + creators + "): ",
    "failed     " + std::string(Host_Process::AGENT) + " (" + creators + "): an earlier record has the same key\n",
  };
  size_t at = 0;
  for (const std::string& line : lines)
    {
      const size_t found = plain.out.find(line, at);
      ASSERT_NE(std::string::npos, found) << line << " in\n" << plain.out;
      at = found + line.size();
    }

  Program_Result extra = _host.ctl({"version", "now"});
  EXPECT_EQ(2, extra.status) << extra.err;

  const std::string url = _host.url();
  EXPECT_EQ(0, _host.stop());
  Program_Result gone = run_program(std::string(TEST_BIN_DIR) + "/standbyctl", {"--url", url, "version"});
  EXPECT_EQ(3, gone.status);
  EXPECT_EQ("standbyctl " + version + "\n", gone.out);
  EXPECT_NE(std::string::npos, gone.err.find("cannot reach the daemon at " + url + ": Connection refused")) << gone.err;
  Program_Result gone_json =
    run_program(std::string(TEST_BIN_DIR) + "/standbyctl", {"--json", "--url", url, "version"});
  EXPECT_EQ(3, gone_json.status);
  nlohmann::json e = nlohmann::json::parse(gone_json.out, nullptr, false);
  EXPECT_EQ("connection", e["error"]["kind"]) << gone_json.out;
}

// STANDBY_URL and STANDBY_TOKEN_FILE stand in for --url and --token-file,
// and the options win over them.
TEST_F(Host_Ctl_Test, EnvironmentNamesDaemonAndToken)
{
  const std::string token_file = _host.path("token");
  const std::string wrong_file = _host.path("wrong-token");
  ASSERT_TRUE(write_file(token_file, "s3cret-token\n"));
  ASSERT_TRUE(write_file(wrong_file, "not-it\n"));
  EXPECT_EQ(0, _host.stop());
  ASSERT_TRUE(_host.start({"--token-file", token_file})) << _host.log();
  const std::string ctl = std::string(TEST_BIN_DIR) + "/standbyctl";

  struct Case {
    const char* what;
    const char* url;    // STANDBY_URL; null: unset
    const char* token;  // STANDBY_TOKEN_FILE; null: unset
    std::vector<std::string> options;
    int status;
  };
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
      Program_Result r = run_program(ctl, args);
      // No standby yet: a call that got through is answered "no standby".
      EXPECT_EQ(c.status == 0 ? 1 : c.status, r.status) << c.what << ": " << r.err;
      if (c.status == 0)
        {
          EXPECT_NE(std::string::npos, r.err.find("no standby")) << c.what << ": " << r.err;
        }
      if (c.status == 3 && std::string(c.url) != url)
        {
          EXPECT_NE(std::string::npos, r.err.find("http://127.0.0.1:1")) << c.what << ": " << r.err;
        }
    }
  ::unsetenv("STANDBY_URL");
  ::unsetenv("STANDBY_TOKEN_FILE");
}

// wait ID follows an action someone else started; --timeout gives up on a
// wait without touching the action.
TEST_F(Host_Ctl_Test, WaitFollowsAnotherClientsActionAndTimesOut)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  Program_Result started = _host.ctl({"sync", ID_A});
  ASSERT_EQ(0, started.status) << started.err;

  Program_Result late = _host.ctl({"wait", ID_A, "--timeout", "0.2"});
  EXPECT_EQ(4, late.status) << late.out << late.err;
  EXPECT_NE(std::string::npos, late.err.find("still running after 0.2 s")) << late.err;
  EXPECT_EQ(1, std::count(late.err.begin(), late.err.end(), '\n')) << late.err;

  const std::string out = _host.path("wait.out");
  const std::string err = _host.path("wait.err");
  pid_t waiting = _host.start_ctl({"wait", ID_A, "--timeout", "120"}, out, err);
  ASSERT_GT(waiting, 0);
  const std::string label = std::string("wait ") + ID_A;
  bool seen = eventually([&] { return read_file(out).find(label + ": syncing") != std::string::npos; });

  // A call on the busy standby waits for its action: the timeout bounds
  // that too. (The enable runs once the sync has ended; until then it holds
  // up every other call, the waiting client's too.)
  Program_Result blocked = _host.ctl({"--json", "enable", ID_A, "--wait", "--timeout", "0.5"});
  EXPECT_EQ(4, blocked.status) << blocked.out << blocked.err;
  nlohmann::json blocked_json = nlohmann::json::parse(blocked.out, nullptr, false);
  ASSERT_TRUE(blocked_json.is_object()) << blocked.out;
  EXPECT_EQ("timeout", blocked_json["error"]["kind"]);
  EXPECT_NE(std::string::npos, blocked_json["error"]["message"].get<std::string>().find("no answer within 0.5 s"))
    << blocked.out;

  ::unlink(_host.hold_file().c_str());
  EXPECT_EQ(0, wait_program(waiting)) << read_file(err);
  EXPECT_TRUE(seen) << read_file(out);
  EXPECT_NE(std::string::npos, read_file(out).find(label + ": succeeded (idle)\n")) << read_file(out);

  // Nothing runs now: wait says so at once.
  Program_Result idle = _host.ctl({"wait", ID_A});
  EXPECT_EQ(0, idle.status) << idle.err;
  EXPECT_NE(std::string::npos, idle.out.find(label + ": nothing running (idle)")) << idle.out;
}

// A stand-in daemon whose error replies carry a "data" member, as the
// daemon's refusals do: the client shows it, readable, and --json keeps it.
class Fake_Daemon {
public:
  explicit Fake_Daemon(nlohmann::json error) : _error(std::move(error))
  {
    _server.Post("/jsonrpc", [this](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json call = nlohmann::json::parse(req.body, nullptr, false);
      nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", call.is_object() ? call["id"] : nullptr}, {"error", _error}};
      res.set_content(reply.dump(), "application/json");
    });
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    while (!_server.is_running())
      std::this_thread::yield();
  }
  ~Fake_Daemon()
  {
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
  const nlohmann::json fields = nlohmann::json::array(
    {{{"path", "schedule/interval"}, {"message", "an hourly schedule needs an interval of 1 to 24"}},
     {{"path", "agent"}, {"message", "no creator serves 'standby.x.y'"}}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    nlohmann::json data;
    std::string err;   // standard error, whole
  };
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

      args.insert(args.begin(), "--json");
      Program_Result j = run_program(ctl, args);
      EXPECT_EQ(1, j.status) << c.what;
      nlohmann::json out = nlohmann::json::parse(j.out, nullptr, false);
      ASSERT_TRUE(out.is_object()) << c.what << ": " << j.out;
      EXPECT_EQ(c.data, out["error"]["data"]) << c.what;
      EXPECT_EQ(-32602, out["error"]["code"]) << c.what;
    }
}

} // namespace
