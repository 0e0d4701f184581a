// What the PostgreSQL plug-in lets through to its commands, connections and
// files, and how it runs a tool; no database server needed.

#include "contracts/host_settings.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_settings.h"
#include "plugins/pgsql/pgsql_tool.h"
#include "standby/standby_creator.h"
#include "standby/standby_def.h"
#include "standby/standby_def_errors.h"
#include "tests/support/minimal_standby.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

// Tests the PostgreSQL plug-in's checks, its tool runner and its clone record. One valid
// definition is the baseline, and most cases change a single field of it, so a refusal can be
// traced to that field. The same kinds of fault go through Pgsql_Settings::load, which gives one
// reason, and through the creator's submit check, which collects an entry per field. The tool
// tests start real processes, learn the pid of a background child from standard error and follow
// it in /proc. The record test writes, damages and erases a file under a temporary root.
extern "C" Standby_Creator* make_pgsql_standby_creator(Standby_Creator_Exterminator* gobbler);

namespace {

// The words are taken by value because parse() wants writable strings, and argv points into them
// until the call is over. There is no program name in front, and the closing null is not counted:
// {"-r", "/srv/pg"} gives a count of 2 and an array of 3. A failed parse fails the test, but the
// conf is still returned.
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

// The accepted definition that the cases start from. Its id has a capital and a dash, so that
// deriving a slot name has something to convert, and only the target names a database, so that the
// source shows the default. There is no options member; a case that sets an option creates it.
nlohmann::json doc()
{
  return {{"id", "Pair-1"},
          {"agent", "standby.pgsql.stream"},
          {"source", {{"id", "s"}, {"address", "127.0.0.1:5432"}, {"data_dir", "/srv/pg/a"}}},
          {"target", {{"id", "t"}, {"address", "db2.example:5433"}, {"name", "app"}, {"data_dir", "/srv/pg/b"}}},
          {"schedule", {{"type", "on_demand"}}}};
}

// Empty when the definition is accepted, otherwise the reason from load(). A definition that
// cannot even be read gets a text of its own, so it is not mistaken for a refused setting.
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
  // The brackets only separate an IPv6 address from its port and are not part of the host.
  EXPECT_EQ(host, "::1");
  // Blanks, quotes and equals signs have a meaning in a connection string, a leading dash looks
  // like an option, and libpq takes a host that starts with a slash for a socket directory. 65536
  // is one above the highest port.
  for (const char* bad : {"", "host", ":5432", "h:0", "h:65536", "h:05432", "h:54x", "a b:1", "h'x:1", "-h:1",
                          "h=1 x:1", "[::1 x]:1", "/tmp:5432"})
    EXPECT_FALSE(pgsql_check::address(bad, host, port)) << bad;

  // PostgreSQL names hold at most 63 bytes, so 64 letters are one too many.
  const std::string too_long(64, 'a');
  EXPECT_TRUE(pgsql_check::identifier("replicator_1"));
  for (const char* bad : {"", "1abc", "a b", "a'b", "a=b", "a\\b", too_long.c_str()})
    EXPECT_FALSE(pgsql_check::identifier(bad)) << bad;
  EXPECT_TRUE(pgsql_check::slot("standby_1"));
  // Slot names are narrower than identifiers: PostgreSQL allows only lower-case letters, digits
  // and underscores in them, which rules out "Slot" and "a-b".
  for (const char* bad : {"", "Slot", "a-b", "a'b", too_long.c_str()})
    EXPECT_FALSE(pgsql_check::slot(bad)) << bad;
  EXPECT_EQ(pgsql_check::slot_of("Pair-1"), "standby_pair_1");
  // The prefix and 100 letters would come to 108 characters; the result must still fit into 63.
  EXPECT_EQ(pgsql_check::slot_of(std::string(100, 'x')).size(), 63u);

  for (const char* bad : {"", "rel/dir", "/a//b", "/a/./b", "/a/../b", "/a/b/", "/a/\nb"})
    EXPECT_FALSE(pgsql_check::clean_path(bad)) << bad;
  const std::vector<std::string> roots = {"/srv/pg"};
  EXPECT_TRUE(pgsql_check::under_root("/srv/pg/a", roots));
  // The root itself does not count as being under it. "/srv/pgx/a" shares the root's text but not
  // its directory, so a plain prefix comparison would let it through, and "/srv/pg/../etc" starts
  // inside the root but leads out of it.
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
  // The definition sets no options, so user, tool directory and slot are the values that apply
  // without them.
  EXPECT_EQ(s.user.name, "postgres");
  EXPECT_EQ(s.bin_dir, "/usr/lib/postgresql/15/bin");
  EXPECT_EQ(s.slot, "standby_pair_1");
  EXPECT_EQ(s.source.dbname, "postgres");
  EXPECT_EQ(s.target.dbname, "app");
  // The address is split into host and port, and each value stands in single quotes. No dbname
  // appears, although the target's is "app".
  EXPECT_EQ(s.conninfo(s.target), "host='db2.example' port='5433' user='postgres' application_name='standby_pair_1'");

  struct Case {
    const char* name;
    const char* key;     // options member, or a resource path "target.data_dir"
    nlohmann::json value;
    const char* why;
  };
  // The injecting values hold a blank, a quote or an equals sign, with which one value of a
  // connection string could end and another begin.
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
      // "target.data_dir" is split at the dot and sets that member of the target; a key without a
      // dot, such as "slot", goes into the options.
      size_t dot = key.find('.');
      if (dot == std::string::npos)
        d["options"][key] = c.value;
      else
        d[key.substr(0, dot)][key.substr(dot + 1)] = c.value;
      EXPECT_NE(refusal(d, conf).find(c.why), std::string::npos) << c.name << ": " << refusal(d, conf);
    }
  // A configuration without a root is valid in itself, but it allows no directory at all instead
  // of every one.
  EXPECT_NE(refusal(doc(), conf_of({})).find("no data directory root"), std::string::npos);
}

namespace {

// The creator made by the plug-in's maker, initialised with words.
std::shared_ptr<Standby_Creator> creator_of(std::vector<std::string> words)
{
  // The maker hands out the function that destroys its creators, and the shared pointer must
  // release the creator through it. Without that function the creator is not used.
  Standby_Creator_Exterminator destroy = nullptr;
  Standby_Creator* c = make_pgsql_standby_creator(&destroy);
  if (c == nullptr || destroy == nullptr)
    return nullptr;
  // Ownership is taken before init(), so a creator that refuses its words is destroyed as well.
  std::shared_ptr<Standby_Creator> owned(c, [destroy](Standby_Creator* p) { destroy(p); });
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(&w[0]);
  argv.push_back(nullptr);
  if (owned->init(static_cast<int>(words.size()), argv.data()) != 0)
    return nullptr;
  return owned;
}

// "path: message" of each refusal of the submit check, one a line.
std::string submit_refusals(Standby_Creator& creator, const nlohmann::json& d)
{
  Standby_Def_var def = read_standby_def(d);
  if (!def)
    return "definition not read";
  Standby_Def_Errors errors;
  // The registry is empty, so what is refused comes from the definition itself and not from a
  // clash with another standby.
  Standby_Creator::registry_type none;
  creator.check_submit_fields(*def, nullptr, none, errors);
  std::string out;
  // An entry about the definition as a whole has an empty path, and its line then starts with a
  // colon.
  for (const Standby_Def_Errors::Entry& e : errors.entries())
    out += e.path + ": " + e.message + "\n";
  return out;
}

}  // namespace

TEST(Pgsql_Checks, SubmitNamesEachRefusedFieldByItsPath)
{
  std::string why;
  Pgsql_Tool_User user;
  if (!Pgsql_Tool_User::lookup("postgres", user, why))
    GTEST_SKIP() << "needs the OS user postgres, the creator's default";
  // The definitions from here() name this host at both ends; otherwise the baseline would be
  // refused for its host before a case had changed anything.
  Host_Settings::instance()->host_id("host-1");
  std::shared_ptr<Standby_Creator> creator = creator_of({"-r", "/srv/pg"});
  ASSERT_TRUE(creator);
  auto here = [] {
    nlohmann::json d = doc();
    d["source"]["host_id"] = "host-1";
    d["target"]["host_id"] = "host-1";
    return d;
  };
  EXPECT_EQ(submit_refusals(*creator, here()), "");

  // Each case is a function, not a key and a value, so it can change either end of the pair or any
  // option.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* refusal;   // "path: " and a part of the message
  };
  const Case cases[] = {
    {"another host", [](nlohmann::json& d) { d["target"]["host_id"] = "host-2"; },
     "target.host_id: resource t names host 'host-2'"},
    {"address", [](nlohmann::json& d) { d["source"]["address"] = "x dbname=y:5432"; },
     "source.address: source address 'x dbname=y:5432' is not host:port"},
    {"address without port", [](nlohmann::json& d) { d["target"]["address"] = "db2.example"; },
     "target.address: target address"},
    {"database name", [](nlohmann::json& d) { d["target"]["name"] = "app host=x"; }, "target.name: target database"},
    {"relative data directory", [](nlohmann::json& d) { d["target"]["data_dir"] = "pg/b"; },
     "target.data_dir: target data directory 'pg/b' is not a clean absolute path"},
    {"data directory outside the roots", [](nlohmann::json& d) { d["source"]["data_dir"] = "/var/lib/other"; },
     "source.data_dir: source data directory '/var/lib/other' is not under an allowed root"},
    {"one data directory twice", [](nlohmann::json& d) { d["target"]["data_dir"] = "/srv/pg/a"; },
     "target.data_dir: source and target data directories are the same"},
    {"target inside the source", [](nlohmann::json& d) { d["target"]["data_dir"] = "/srv/pg/a/standby"; },
     "target.data_dir: target data directory '/srv/pg/a/standby' lies inside the source's '/srv/pg/a'"},
    {"target around the source", [](nlohmann::json& d) {
       // In this case the source moves, below the baseline target /srv/pg/b. The refusal is still
       // expected under the target's path.
       d["source"]["data_dir"] = "/srv/pg/b/primary";
     }, "target.data_dir: target data directory '/srv/pg/b' holds the source's '/srv/pg/b/primary'"},
    {"one address twice", [](nlohmann::json& d) { d["target"]["address"] = "127.0.0.1:5432"; },
     "target.address: source and target addresses are the same"},
    {"unknown option", [](nlohmann::json& d) { d["options"]["port"] = 5433; },
     "options.port: unknown option \"port\""},
    {"option of the wrong type", [](nlohmann::json& d) { d["options"]["timeout"] = "60"; },
     "options.timeout: option \"timeout\" is not an integer"},
    {"rate below the tool's least", [](nlohmann::json& d) { d["options"]["clone_max_rate"] = 8; },
     "options.clone_max_rate: "},
    {"tools as root", [](nlohmann::json& d) { d["options"]["os_user"] = "root"; }, "options.os_user: OS user 'root'"},
    {"tools from elsewhere", [](nlohmann::json& d) { d["options"]["bin_dir"] = "/tmp"; }, "options.bin_dir: "},
    {"injecting slot", [](nlohmann::json& d) { d["options"]["slot"] = "a' b"; }, "options.slot: "},
    {"injecting role", [](nlohmann::json& d) { d["options"]["replication_role"] = "x password=y"; },
     "options.replication_role: "},
    {"relative password file", [](nlohmann::json& d) { d["options"]["password_file"] = "pgpass"; },
     "options.password_file: "},
  };
  for (const Case& c : cases)
    {
      nlohmann::json d = here();
      c.change(d);
      const std::string got = submit_refusals(*creator, d);
      // Position 0 and a single newline together mean that one wrong field gives one entry, with
      // no further complaints caused by the same fault.
      EXPECT_EQ(got.find(c.refusal), 0u) << c.name << ":\n" << got;
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << c.name << ":\n" << got;
    }

  // Every wrong field at once, each on its own.
  nlohmann::json d = here();
  d["source"]["host_id"] = "elsewhere";
  d["target"]["data_dir"] = "/etc/b";
  // The slot has the wrong type and the second option is unknown, so two different kinds of fault
  // in the options must both be listed.
  d["options"] = {{"slot", 7}, {"colour", "red"}};
  // The newline put in front lets every entry, the first included, be found as a newline followed
  // by its path, so a path quoted inside a message does not count.
  const std::string got = "\n" + submit_refusals(*creator, d);
  for (const char* path : {"source.host_id: ", "target.data_dir: ", "options.slot: ", "options.colour: "})
    EXPECT_NE(got.find(std::string("\n") + path), std::string::npos) << path << " in\n" << got;

  // A creator that allows no root refuses every definition as a whole.
  std::shared_ptr<Standby_Creator> rootless = creator_of({});
  ASSERT_TRUE(rootless);
  EXPECT_EQ(submit_refusals(*rootless, here()).find(": the creator allows no data directory root"), 0u);
}

TEST(Pgsql_Checks, ATargetThatResolvesInsideOrAroundTheSourceIsRefusedBeforeEveryAction)
{
  std::string why;
  Pgsql_Tool_User user;
  if (!Pgsql_Tool_User::lookup("postgres", user, why))
    GTEST_SKIP() << "needs the OS user postgres, the creator's default";
  Temp_Dir dir("pgsql_nested");
  const std::string root = dir.path();
  ASSERT_EQ(mkdir((root + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/real/a").c_str(), 0755), 0);
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink((root + "/real/a").c_str(), (root + "/alias").c_str()), 0);
  const Pgsql_Creator_Conf conf = conf_of({"-r", root});
  struct Case {
    const char* source;
    const char* target;
    const char* refusal;   // empty: accepted
  };
  // link leads to real and alias to real/a. So /link/b is a plain neighbour of the source,
  // /link/a/standby is really /real/a/standby, and /alias/new becomes /real/a/new although new
  // does not exist.
  const Case cases[] = {
    {"/real/a", "/real/b", ""},
    {"/real/a", "/link/b", ""},
    // Names that differ, places that do not.
    {"/real/a", "/link/a/standby", "lies inside the source's"},
    {"/link/a/primary", "/real/a", "holds the source's"},
    {"/real/a", "/alias", "is the source's"},
    // Not made yet: what exists resolves, the rest is taken as written.
    {"/alias/new", "/real/a/new/standby", "lies inside the source's"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
      nlohmann::json d = doc();
      d["source"]["data_dir"] = root + c.source;
      d["target"]["data_dir"] = root + c.target;
      const std::string got = refusal(d, conf);
      // Acceptance needs its own comparison: an empty text is found in every string, so the search
      // below could not fail for it.
      if (*c.refusal == '\0')
        EXPECT_EQ(got, "");
      else
        EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
    }
}

TEST(Pgsql_Checks, CreatorParamsAreRefusedWhenMalformed)
{
  // conf_of() expects the parse to succeed, so argv is built by hand here. With "-r" alone, the
  // closing null stands where the value should be.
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
  // This comes before the skip because the refusal of root can be tested by any user.
  EXPECT_FALSE(Pgsql_Tool_User::lookup("root", user, why));
  EXPECT_NE(why.find("root"), std::string::npos);
  // Only a process running as root can switch to another user, so without it there is no name to
  // look up and the rest is skipped.
  const char* name = geteuid() == 0 ? "postgres" : nullptr;
  if (name == nullptr || !Pgsql_Tool_User::lookup(name, user, why))
    GTEST_SKIP() << "needs root and the OS user postgres";

  // The argument reaches the program as one word, unexpanded.
  Pgsql_Tool id({"/usr/bin/id", "-u"}, {}, user);
  Pgsql_Tool_Result r = id.run();
  ASSERT_TRUE(r.ok()) << r.describe();
  // id prints the number of the user it runs as, which shows that the switch took place in the
  // child.
  EXPECT_EQ(r.output, std::to_string(user.uid) + "\n");
  Pgsql_Tool echo({"/bin/echo", "$HOME; rm -rf /"}, {}, user);
  r = echo.run();
  EXPECT_EQ(r.output, "$HOME; rm -rf /\n");

  // The script writes 14 lines while at most 12 are kept, so the test sees that the oldest are
  // dropped and that line14 is still the last.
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
  // A program that could not be executed is reported apart from one that ran and failed.
  EXPECT_FALSE(r.started);

  // The tool would sleep for 30 seconds, so the limit is reached long before it ends by itself.
  Pgsql_Tool slow({"/bin/sleep", "30"}, {}, user);
  slow.timeout(1);
  r = slow.run();
  EXPECT_TRUE(r.timed_out);
}

namespace {

// A process that runs and is no zombie.
bool alive(pid_t pid)
{
  // In "4711 (sleep) S 1" the state stands two characters after the closing parenthesis. The last
  // parenthesis is looked for because the name may itself contain some. A process without this
  // file is gone, and a zombie counts as ended because it only waits to be reaped.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text))
    return false;
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// 500 rounds of 10 ms give the condition about five seconds, with one more try at the end.
template <class Pred>
bool within_a_while(Pred pred)
{
  for (int i = 0; i < 500; ++i)
    {
      if (pred())
        return true;
      usleep(10 * 1000);
    }
  return pred();
}

// A directory that cannot be opened counts as empty: the error code keeps the iterator from
// throwing.
size_t entries(const std::string& dir)
{
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    {
      (void)e;
      ++n;
    }
  return n;
}

}  // namespace

TEST(Pgsql_Tool_Test, AStopEndsTheWholeGroupAndWhatAKilledParentLeftIsReaped)
{
  Pgsql_Tool_User user;
  std::string why;
  if (geteuid() != 0 || !Pgsql_Tool_User::lookup("postgres", user, why))
    GTEST_SKIP() << "needs root and the OS user postgres";
  Temp_Dir registry("pgsql_tool_registry");

  // A stop ends the tool and what it started, and says why.
  Pgsql_Tool tool({"/bin/sh", "-c", "sleep 300 & echo $! >&2; wait"}, {}, user);
  std::string child;
  tool.error_sink([&](const std::string& chunk) { child += chunk; });
  // The shell writes the pid of its background sleep to standard error, and it may arrive in
  // pieces. The stop is held back until the newline has come, because an earlier one could leave
  // the test without the pid it has to look for.
  tool.stop_check([&](std::string& reason) {
    if (child.find('\n') == std::string::npos)
      return false;
    reason = "the primary went away";
    return true;
  });
  Pgsql_Tool_Result r = tool.run();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.describe().find("stopped: the primary went away"), std::string::npos) << r.describe();
  const pid_t sleeper = static_cast<pid_t>(std::atol(child.c_str()));
  ASSERT_GT(sleeper, 0);
  // The sleep was started by the shell, so this process cannot wait for it and watches /proc
  // instead.
  EXPECT_TRUE(within_a_while([&] { return !alive(sleeper); }));

  // A parent killed while its tool runs: the tool gets the parent-death
  // signal, what it started stays in its group until reap_orphans ends it.
  int out[2];
  // The pipe must exist before the fork; through it the forked process passes on the pid that its
  // tool prints.
  ASSERT_EQ(pipe(out), 0);
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0)
    {
      close(out[0]);
      Pgsql_Tool t({"/bin/sh", "-c", "sleep 300 & echo $! >&2; wait"}, {}, user);
      t.registry(registry.path());
      t.error_sink([&](const std::string& chunk) { ssize_t n = write(out[1], chunk.data(), chunk.size()); (void)n; });
      t.run();
      // _exit leaves without running the test program's exit handlers or flushing its copied
      // buffers a second time.
      _exit(0);
    }
  // If this end stayed open, the read below would never see the end of the pipe when the forked
  // process ended without writing, and the test would hang.
  close(out[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, n);
  close(out[0]);
  const pid_t orphan = static_cast<pid_t>(std::atol(text.c_str()));
  ASSERT_GT(orphan, 0);
  // The record has to be there while the tool runs, since it is all that a later process has to
  // find the group by.
  ASSERT_EQ(entries(registry.path()), 1u);
  // SIGKILL gives the parent no chance to clean up after its tool.
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  int status = 0;
  waitpid(parent, &status, 0);
  EXPECT_TRUE(alive(orphan));
  std::string report;
  EXPECT_GE(Pgsql_Tool::reap_orphans(registry.path(), report), 1);
  EXPECT_NE(report.find("sleep (pid " + std::to_string(orphan) + ")"), std::string::npos) << report;
  // There is no polling here: when reap_orphans returns, the process must already have ended.
  EXPECT_FALSE(alive(orphan));
  EXPECT_EQ(entries(registry.path()), 0u);
  // With the record gone, a second call finds nothing to end.
  EXPECT_EQ(Pgsql_Tool::reap_orphans(registry.path(), report), 0);
}

TEST(Pgsql_Tool_Test, WhatAToolLeavesInItsGroupEndsWithItHoweverItEnded)
{
  Pgsql_Tool_User user;
  std::string why;
  if (geteuid() != 0 || !Pgsql_Tool_User::lookup("postgres", user, why))
    GTEST_SKIP() << "needs root and the OS user postgres";
  Temp_Dir registry("pgsql_tool_group");
  // A leader that exits well, one that fails and one killed by a signal
  // (as pg_basebackup killed from outside), each leaving a child behind:
  // the child is gone when run() returns, and so is the tool's record.
  struct Case {
    const char* name;
    const char* script;
    // -1 stands for a leader that was ended by a signal and so has no exit status; signal is 0
    // when it exited by itself.
    int exit_status;
    int signal;
  };
  // Each script prints the pid of its sleep before it ends and does not wait for it. In the last
  // one $$ is the shell's own pid, so the leader kills itself.
  const Case cases[] = {
    {"exits 0", "sleep 300 & echo $! >&2; exit 0", 0, 0},
    {"exits 1", "sleep 300 & echo $! >&2; exit 1", 1, 0},
    {"killed", "sleep 300 & echo $! >&2; kill -9 $$", -1, SIGKILL},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      Pgsql_Tool tool({"/bin/sh", "-c", c.script}, {}, user);
      tool.registry(registry.path());
      std::string child;
      tool.error_sink([&](const std::string& chunk) { child += chunk; });
      Pgsql_Tool_Result r = tool.run();
      EXPECT_EQ(r.exit_status, c.exit_status) << r.describe();
      EXPECT_EQ(r.signal, c.signal) << r.describe();
      const pid_t left = static_cast<pid_t>(std::atol(child.c_str()));
      ASSERT_GT(left, 0) << child;
      EXPECT_FALSE(alive(left));
      EXPECT_EQ(entries(registry.path()), 0u);
    }
}

TEST(Pgsql_Clone_Record_Test, KeepsTheCloneStateUnderTheRootAndRefusesWhatItCannotRead)
{
  // The root comes first because the record's path is expected to lie beneath it.
  Temp_Root root("pgsql_clone_record");
  Pgsql_Clone_Record record("0c000000-0000-4000-8000-00000000000c");
  EXPECT_EQ(record.path().find(root.path() + "/var/opt/marvane/orvest/"), 0u) << record.path();

  // The status starts with a value that is wrong for this step, so NONE afterwards shows that
  // load() really set it. A record that does not exist yet is a valid answer, not a failure.
  Pgsql_Clone_Record::Status st = Pgsql_Clone_Record::COMPLETE;
  std::string dir, why;
  ASSERT_TRUE(record.load(st, dir, why)) << why;
  EXPECT_EQ(st, Pgsql_Clone_Record::NONE);

  ASSERT_TRUE(record.store(Pgsql_Clone_Record::STARTED, "/srv/postgresql/b", "127.0.0.1:5432", why)) << why;
  ASSERT_TRUE(record.load(st, dir, why)) << why;
  EXPECT_EQ(st, Pgsql_Clone_Record::STARTED);
  EXPECT_EQ(dir, "/srv/postgresql/b");
  ASSERT_TRUE(record.store(Pgsql_Clone_Record::COMPLETE, "/srv/postgresql/b", "127.0.0.1:5432", why)) << why;
  ASSERT_TRUE(record.load(st, dir, why)) << why;
  EXPECT_EQ(st, Pgsql_Clone_Record::COMPLETE);
  // Replaced whole: no temporary file is left beside it.
  EXPECT_EQ(entries(record.path().substr(0, record.path().rfind('/'))), 1u);

  // What identifies the copy comes back as stored; a fenced old primary
  // keeps its checkpoint.
  Pgsql_Clone_Record::Copy copy;
  // The directory and address differ from those stored above, so an old record would be noticed,
  // and the two directories differ from each other, so swapped ones would be too.
  copy.status = Pgsql_Clone_Record::COMPLETE;
  copy.data_dir = "/srv/postgresql/a";
  copy.primary = "127.0.0.1:5433";
  copy.primary_data_dir = "/srv/postgresql/b";
  // Kept as text, all 19 digits survive; a reader that turned the number into a double would round
  // it.
  copy.system_id = "7315830217093847261";
  copy.marker = Pgsql_Clone_Record::new_marker("0c000000-0000-4000-8000-00000000000c");
  copy.timeline = 3;
  copy.fenced = true;
  copy.checkpoint = "0/30047B8";
  ASSERT_TRUE(record.store(copy, why)) << why;
  Pgsql_Clone_Record::Copy back;
  ASSERT_TRUE(record.load(back, why)) << why;
  EXPECT_EQ(back.status, copy.status);
  EXPECT_EQ(back.data_dir, copy.data_dir);
  EXPECT_EQ(back.primary, copy.primary);
  EXPECT_EQ(back.primary_data_dir, copy.primary_data_dir);
  EXPECT_EQ(back.system_id, copy.system_id);
  EXPECT_EQ(back.marker, copy.marker);
  EXPECT_EQ(back.timeline, 3);
  EXPECT_TRUE(back.fenced);
  EXPECT_EQ(back.checkpoint, copy.checkpoint);
  // The same argument gives a new marker on each call, so a marker tells two copies made for one
  // id apart.
  EXPECT_NE(Pgsql_Clone_Record::new_marker("x"), Pgsql_Clone_Record::new_marker("x"));

  // In turn: nothing at all, a text cut short, the wrong outer type, an unknown clone word, and a
  // record without its directory.
  const char* const bad[] = {"", "{", "[]", "{\"clone\": \"half\", \"data_dir\": \"/x\"}", "{\"clone\": \"started\"}"};
  for (const char* text : bad)
    {
      SCOPED_TRACE(text);
      // The stream is a temporary, closed at the end of this statement, so the text is in the file
      // before load() opens it.
      std::ofstream(record.path(), std::ios::trunc) << text;
      // The reason is cleared so that the path found below comes from this round.
      why.clear();
      EXPECT_FALSE(record.load(st, dir, why));
      EXPECT_NE(why.find(record.path()), std::string::npos) << why;
    }
  // The file still holds the last unreadable text, so erasing must work without understanding it.
  ASSERT_TRUE(record.erase(why)) << why;
  ASSERT_TRUE(record.load(st, dir, why)) << why;
  EXPECT_EQ(st, Pgsql_Clone_Record::NONE);
  // Erasing a record that is already gone counts as success.
  EXPECT_TRUE(record.erase(why));
}
