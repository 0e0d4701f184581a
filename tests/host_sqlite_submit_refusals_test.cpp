// Submits to the real daemon that were taken although they should not be,
// or were taken without a word about what stayed behind: a definition kept
// for another host, text that is no UTF-8, two names of one server, a
// second name of a file outside the allowed directories.

#include "tests/support/host_hostile_fixture.h"
#include "tests/support/sqlite_daemon_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string state_dir(const Host_Process& host)
{
  return host.path("root") + "/var/opt/marvane/orvest/standby";
}

// The reply to a text sent as it is (the JSON library would not write it).
nlohmann::json post(const Host_Process& host, const std::string& text)
{
  httplib::Result res = host_client(host).Post("/jsonrpc", text, "application/json");
  if (!res || res->status != 200)
    return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// The paths the error's data names.
std::vector<std::string> error_paths(const nlohmann::json& reply)
{
  std::vector<std::string> paths;
  if (reply.is_object() && reply.contains("error") && reply["error"].contains("data") &&
      reply["error"]["data"].contains("errors"))
    for (const nlohmann::json& e : reply["error"]["data"]["errors"])
      paths.push_back(e.value("path", std::string()));
  return paths;
}

bool names(const std::vector<std::string>& paths, const std::string& path)
{
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A source on another host whose agent no plug-in here serves: the
// definition is kept (for that host), the error says so, and removing the
// id deletes it.
TEST_F(Host_Hostile_Test, ADefinitionKeptForAnotherHostSaysSoAndGoesWithItsRemoval)
{
  start();
  nlohmann::json d = host_def(ID_B);
  d["agent"] = "standby.mssql.elsewhere";
  d["source"]["host_id"] = "host-9";
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", d}};
  nlohmann::json reply = post(_host, req.dump());
  ASSERT_TRUE(reply.is_object());
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(-32603, reply["error"].value("code", 0));
  const std::string reason = reply["error"]["data"].value("reason", std::string());
  EXPECT_NE(std::string::npos, reason.find("kept for host host-9")) << reply.dump();
  const std::string file = state_dir(_host) + "/standby/" + ID_B;
  EXPECT_TRUE(std::filesystem::exists(file));

  nlohmann::json removed = call("standby.remove", ID_B);
  EXPECT_EQ(true, removed.value("result", false)) << removed.dump();
  EXPECT_FALSE(std::filesystem::exists(file));
  // The daemon does not load it again either.
  EXPECT_EQ(0, _host.stop(SIGTERM));
  start();
  EXPECT_EQ(nullptr, _host.status(ID_B));
}

// Lone surrogate escapes, surrogates and overlong forms in UTF-8 are
// refused at submit, each naming its member.
TEST_F(Host_Hostile_Test, TextThatIsNoUtf8IsRefusedAtSubmitByItsField)
{
  start();
  struct Case {
    const char* what;
    const char* placeholder;   // a member's value in the definition's text
    std::string replacement;
    const char* path;
  };
  const Case cases[] = {
    {"lone high surrogate escape in the name", "NAME", "\\ud800", "name"},
    {"lone low surrogate escape in the name", "NAME", "x\\udfffx", "name"},
    {"high surrogate escape before another escape", "NAME", "\\ud800\\u0041", "name"},
    {"overlong slash in the id", "0b000000-0000-4000-8000-00000000000b", "0b\xc0\xaf" "0000", "id"},
    {"surrogate bytes in the source id", "SRC", "\xed\xa0\x80", "source.id"},
    {"overlong NUL in the target's host", "host-2", "\xc0\x80", "target.host_id"},
  };
  for (const Case& c : cases)
    {
      nlohmann::json d = host_def(ID_B);
      d["name"] = "NAME";
      d["source"]["id"] = "SRC";
      nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", d}};
      std::string text = req.dump();
      const std::string quoted = std::string("\"") + c.placeholder + "\"";
      const size_t at = text.find(quoted);
      ASSERT_NE(std::string::npos, at) << c.what;
      text.replace(at, quoted.size(), "\"" + c.replacement + "\"");
      nlohmann::json reply = post(_host, text);
      ASSERT_TRUE(reply.is_object() && reply.contains("error")) << c.what << ": " << reply.dump();
      EXPECT_EQ(-32602, reply["error"].value("code", 0)) << c.what << ": " << reply.dump();
      EXPECT_TRUE(names(error_paths(reply), c.path)) << c.what << ": " << reply.dump();
    }
  EXPECT_TRUE(sorted_names(state_dir(_host) + "/standby").empty());

  // A pair is one character, taken as it is.
  nlohmann::json d = host_def(ID_B);
  d["name"] = "NAME";
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", d}};
  std::string text = req.dump();
  text.replace(text.find("\"NAME\""), 6, "\"\\ud83d\\ude00\"");
  nlohmann::json reply = post(_host, text);
  EXPECT_EQ(ID_B, reply.value("result", std::string())) << reply.dump();
  nlohmann::json listed = call("standby.status", {{"ids", {ID_B}}});
  ASSERT_TRUE(listed.is_object() && listed["result"].is_array() && listed["result"].size() == 1) << listed.dump();
  EXPECT_EQ("\xf0\x9f\x98\x80", listed["result"][0].value("name", std::string())) << listed.dump();
}

// The PostgreSQL plug-in: two names of one server of this host are one
// address, refused at submit (the plug-in is loaded; no server is needed).
TEST_F(Host_Hostile_Test, TwoNamesOfOneServerAreOneAddress)
{
  ASSERT_TRUE(_dir.ok());
  nlohmann::json creators = nlohmann::json::parse(read_file(TEST_LIB_DIR "/../etc/creators-pgsql.json"), nullptr, false);
  ASSERT_TRUE(creators.is_array());
  const std::string clusters = _host.path("clusters");
  std::filesystem::create_directories(clusters);
  creators[0]["params"] = "-r " + clusters;
  const std::string file = _host.path("creators-pgsql.json");
  ASSERT_TRUE(write_file(file, creators.dump()));
  start({"--creators", file});
  auto side = [&](const char* id, const std::string& address, const char* dir) {
    return nlohmann::json{{"id", id}, {"host_id", Host_Process::HOST_ID}, {"address", address},
                          {"data_dir", clusters + "/" + dir}};
  };
  const std::pair<const char*, const char*> pairs[] = {
    {"localhost:1", "127.0.0.1:1"}, {"127.0.0.1:1", "127.0.0.2:1"}, {"LOCALHOST:1", "localhost:1"}};
  for (const auto& p : pairs)
    {
      nlohmann::json d = {{"id", ID_B},
                          {"agent", "standby.pgsql.stream"},
                          {"name", "pg pair"},
                          {"enabled", true},
                          {"source", side("pg-a", p.first, "a")},
                          {"target", side("pg-b", p.second, "b")},
                          {"schedule", {{"type", "on_demand"}}}};
      nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", d}};
      nlohmann::json reply = post(_host, req.dump());
      ASSERT_TRUE(reply.is_object()) << p.first;
      EXPECT_TRUE(names(error_paths(reply), "target.address")) << p.first << " " << p.second << ": " << reply.dump();
      EXPECT_EQ(nullptr, _host.status(ID_B));
    }
}

class Host_Sqlite_Submit_Test : public sqlite_daemon::Sqlite_Daemon_Fixture {};

// A hard link inside the allowed directory to a file outside it is refused
// at submit, naming the member; the file outside is never read or written.
TEST_F(Host_Sqlite_Submit_Test, AHardLinkToAFileOutsideIsRefusedAtSubmit)
{
  const std::string outside = _dir.path() + "/outside";
  ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
  make_db(outside + "/victim.db", 5);
  ASSERT_EQ(0, ::link((outside + "/victim.db").c_str(), file("linked.db").c_str()));
  make_db(file("a.db"), 3);
  const std::string victim_before = read_file(outside + "/victim.db");
  struct Case {
    const char* what;
    nlohmann::json d;
    const char* path;
  };
  const Case cases[] = {
    {"source", def(sqlite_daemon::ID, "linked.db", "b.db"), "source.name"},
    {"target", def(sqlite_daemon::ID, "a.db", "linked.db"), "target.name"},
  };
  for (const Case& c : cases)
    {
      Program_Result r = submit(c.d);
      EXPECT_EQ(1, r.status) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.path)) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find("hard links")) << c.what << ": " << r.err;
      EXPECT_TRUE(_host.status(sqlite_daemon::ID).is_null()) << c.what;
    }
  EXPECT_EQ(victim_before, read_file(outside + "/victim.db"));
  EXPECT_FALSE(std::filesystem::exists(file("b.db")));
}

}  // namespace
