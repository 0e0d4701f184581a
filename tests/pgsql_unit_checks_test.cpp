// What the PostgreSQL plug-in lets through to its commands, connections and
// files, and how it runs a tool; no database server needed.

#include "plugins/pgsql/pgsql_settings.h"
#include "plugins/pgsql/pgsql_tool.h"
#include "standby/standby_def.h"
#include "tests/support/minimal_standby.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace {

Pgsql_Creator_Conf conf_of(std::vector<std::string> words)
{
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(&w[0]);
  argv.push_back(nullptr);
  Pgsql_Creator_Conf conf;
  std::string why;
  EXPECT_TRUE(conf.parse(static_cast<int>(words.size()), argv.data(), why)) << why;
  return conf;
}

nlohmann::json doc()
{
  return {{"id", "Pair-1"},
          {"agent", "standby.pgsql.stream"},
          {"source", {{"id", "s"}, {"address", "127.0.0.1:5432"}, {"data_dir", "/srv/pg/a"}}},
          {"target", {{"id", "t"}, {"address", "db2.example:5433"}, {"name", "app"}, {"data_dir", "/srv/pg/b"}}},
          {"schedule", {{"type", "on_demand"}}}};
}

std::string refusal(const nlohmann::json& d, const Pgsql_Creator_Conf& conf)
{
  Standby_Def_var def = read_standby_def(d);
  if (!def)
    return "definition not read";
  Pgsql_Settings s;
  std::string why;
  return Pgsql_Settings::load(*def, conf, s, why) ? "" : why;
}

}  // namespace

TEST(Pgsql_Checks, AddressesIdentifiersSlotsAndPaths)
{
  std::string host, port;
  EXPECT_TRUE(pgsql_check::address("127.0.0.1:5432", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, "5432");
  EXPECT_TRUE(pgsql_check::address("[::1]:6000", host, port));
  EXPECT_EQ(host, "::1");
  for (const char* bad : {"", "host", ":5432", "h:0", "h:65536", "h:05432", "h:54x", "a b:1", "h'x:1", "-h:1",
                          "h=1 x:1", "[::1 x]:1", "/tmp:5432"})
    EXPECT_FALSE(pgsql_check::address(bad, host, port)) << bad;

  const std::string too_long(64, 'a');
  EXPECT_TRUE(pgsql_check::identifier("replicator_1"));
  for (const char* bad : {"", "1abc", "a b", "a'b", "a=b", "a\\b", too_long.c_str()})
    EXPECT_FALSE(pgsql_check::identifier(bad)) << bad;
  EXPECT_TRUE(pgsql_check::slot("standby_1"));
  for (const char* bad : {"", "Slot", "a-b", "a'b", too_long.c_str()})
    EXPECT_FALSE(pgsql_check::slot(bad)) << bad;
  EXPECT_EQ(pgsql_check::slot_of("Pair-1"), "standby_pair_1");
  EXPECT_EQ(pgsql_check::slot_of(std::string(100, 'x')).size(), 63u);

  for (const char* bad : {"", "rel/dir", "/a//b", "/a/./b", "/a/../b", "/a/b/", "/a/\nb"})
    EXPECT_FALSE(pgsql_check::clean_path(bad)) << bad;
  const std::vector<std::string> roots = {"/srv/pg"};
  EXPECT_TRUE(pgsql_check::under_root("/srv/pg/a", roots));
  for (const char* bad : {"/srv/pg", "/srv/pgx/a", "/srv/pg/../etc", "/srv", "/etc/x"})
    EXPECT_FALSE(pgsql_check::under_root(bad, roots)) << bad;
}

TEST(Pgsql_Checks, DefinitionsAreCheckedAgainstTheCreatorsConfiguration)
{
  const Pgsql_Creator_Conf conf = conf_of({"-r", "/srv/pg"});
  EXPECT_EQ(refusal(doc(), conf), "");
  Standby_Def_var def = read_standby_def(doc());
  ASSERT_TRUE(def);
  Pgsql_Settings s;
  std::string why;
  ASSERT_TRUE(Pgsql_Settings::load(*def, conf, s, why)) << why;
  EXPECT_EQ(s.user.name, "postgres");
  EXPECT_EQ(s.bin_dir, "/usr/lib/postgresql/15/bin");
  EXPECT_EQ(s.slot, "standby_pair_1");
  EXPECT_EQ(s.source.dbname, "postgres");
  EXPECT_EQ(s.target.dbname, "app");
  EXPECT_EQ(s.conninfo(s.target), "host='db2.example' port='5433' user='postgres' application_name='standby_pair_1'");

  struct Case {
    const char* name;
    const char* key;     // options member, or a resource path "target.data_dir"
    nlohmann::json value;
    const char* why;
  };
  const Case cases[] = {
    {"tools as root", "os_user", "root", "not allowed"},
    {"a user the creator does not list", "os_user", "nobody", "not allowed"},
    {"tools from elsewhere", "bin_dir", "/tmp", "not allowed"},
    {"injecting role", "replication_role", "x password=y", "replication role"},
    {"injecting slot", "slot", "a' b", "replication slot"},
    {"password file with blanks", "password_file", "/srv/pg/pass file", "password file"},
    {"relative password file", "password_file", "pgpass", "password file"},
    {"timeout of the wrong type", "timeout", "60", "timeout"},
    {"relative data dir", "target.data_dir", "pg/b", "not a clean absolute path"},
    {"traversing data dir", "target.data_dir", "/srv/pg/../../etc", "not a clean absolute path"},
    {"data dir outside the roots", "source.data_dir", "/var/lib/other", "not under an allowed root"},
    {"the same data dir twice", "target.data_dir", "/srv/pg/a", "same"},
    {"injecting database", "target.name", "app host=x", "database name"},
    {"injecting address", "source.address", "x dbname=y:5432", "host:port"},
  };
  for (const Case& c : cases)
    {
      nlohmann::json d = doc();
      std::string key = c.key;
      size_t dot = key.find('.');
      if (dot == std::string::npos)
        d["options"][key] = c.value;
      else
        d[key.substr(0, dot)][key.substr(dot + 1)] = c.value;
      EXPECT_NE(refusal(d, conf).find(c.why), std::string::npos) << c.name << ": " << refusal(d, conf);
    }
  EXPECT_NE(refusal(doc(), conf_of({})).find("no data directory root"), std::string::npos);
}

TEST(Pgsql_Checks, CreatorParamsAreRefusedWhenMalformed)
{
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
         {"-r"}, {"-r", "relative"}, {"-r", "/"}, {"-t", "0"}, {"-u", "a b"}, {"-x"}})
    {
      std::vector<char*> argv;
      for (std::string& w : words)
        argv.push_back(&w[0]);
      argv.push_back(nullptr);
      Pgsql_Creator_Conf conf;
      std::string why;
      EXPECT_FALSE(conf.parse(static_cast<int>(words.size()), argv.data(), why)) << words[0];
    }
}

TEST(Pgsql_Tool_Test, RunsAsItsUserWithoutAShellAndReportsHowItEnded)
{
  Pgsql_Tool_User user;
  std::string why;
  EXPECT_FALSE(Pgsql_Tool_User::lookup("root", user, why));
  EXPECT_NE(why.find("root"), std::string::npos);
  const char* name = geteuid() == 0 ? "postgres" : nullptr;
  if (name == nullptr || !Pgsql_Tool_User::lookup(name, user, why))
    GTEST_SKIP() << "needs root and the OS user postgres";

  // The argument reaches the program as one word, unexpanded.
  Pgsql_Tool id({"/usr/bin/id", "-u"}, {}, user);
  Pgsql_Tool_Result r = id.run();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.output, std::to_string(user.uid) + "\n");
  Pgsql_Tool echo({"/bin/echo", "$HOME; rm -rf /"}, {}, user);
  r = echo.run();
  EXPECT_EQ(r.output, "$HOME; rm -rf /\n");

  Pgsql_Tool failing({"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14; do echo line$i >&2; done; exit 3"},
                     {}, user);
  r = failing.run();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_status, 3);
  ASSERT_FALSE(r.error_tail.empty());
  EXPECT_EQ(r.error_tail.back(), "line14");
  EXPECT_LE(r.error_tail.size(), 12u);
  EXPECT_NE(r.describe().find("exit status 3"), std::string::npos);

  Pgsql_Tool missing({"/nonexistent/tool"}, {}, user);
  r = missing.run();
  EXPECT_FALSE(r.started);

  Pgsql_Tool slow({"/bin/sleep", "30"}, {}, user);
  slow.timeout(1);
  r = slow.run();
  EXPECT_TRUE(r.timed_out);
}
