// What the MariaDB plug-in lets through to its statements, command lines and
// option files, and its submit checks by field; no server needed.
#include "contracts/host_settings.h"
#include "plugins/mariadb/mariadb_option_file.h"
#include "plugins/mariadb/mariadb_settings.h"
#include "standby/standby_creator.h"
#include "standby/standby_def.h"
#include "standby/standby_def_errors.h"
#include "tests/support/minimal_standby.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

// Makes the creator through its C factory, gives it whole definitions as JSON and compares the
// refusals it returns as text, then loads an option file written to a temporary directory. For the
// submit checks a definition goes from doc() through one change per case to submit_refusals(),
// which parses it, runs the field checks and joins the errors into one string. A case passes when
// its change yields exactly one error with the expected path and message start. The option file
// test uses a single file throughout, so its steps depend on their order: first loaded as it is,
// then compared with a side's settings, at last spoiled by an include line.
extern "C" Standby_Creator* make_mariadb_standby_creator(Standby_Creator_Exterminator* gobbler);

namespace {

// The definition every case starts from. It is accepted only with /srv/my as an allowed root and
// host-1 as this host; the two sides differ in address, data directory and option file because
// sharing one of these is refused.
nlohmann::json doc()
{
  return {{"id", "Pair-1"},
          {"agent", "standby.mysql.mariadb"},
          {"source", {{"id", "s"}, {"host_id", "host-1"}, {"address", "127.0.0.1:3306"}, {"data_dir", "/srv/my/a"}}},
          {"target", {{"id", "t"}, {"host_id", "host-1"}, {"address", "127.0.0.1:3307"}, {"data_dir", "/srv/my/b"}}},
          {"options",
           {{"source_option_file", "/srv/my/a.cnf"}, {"target_option_file", "/srv/my/b.cnf"},
            {"password_file", "/srv/my/passwords"}}},
          {"schedule", {{"type", "on_demand"}}}};
}

// Returns null when the factory or init fails, so a caller can test for refused words. The words
// are taken by value because init gets writable pointers into them; those pointers end with this
// call.
std::shared_ptr<Standby_Creator> creator_of(std::vector<std::string> words)
{
  Standby_Creator_Exterminator destroy = nullptr;
  Standby_Creator* c = make_mariadb_standby_creator(&destroy);
  if (c == nullptr || destroy == nullptr)
    return nullptr;
  // Owned from here on, so the object is also released through the factory's own function when
  // init fails below.
  std::shared_ptr<Standby_Creator> owned(c, [destroy](Standby_Creator* p) { destroy(p); });
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(&w[0]);
  // The closing null is not counted, as in main: {"-r", "/srv/my"} gives a count of 2 and three
  // pointers. No program name goes first.
  argv.push_back(nullptr);
  if (owned->init(static_cast<int>(words.size()), argv.data()) != 0)
    return nullptr;
  return owned;
}

// Returns "" when nothing is refused, otherwise a line "path: message" for each error. An error
// without a path gives a line that begins with ": ".
std::string submit_refusals(Standby_Creator& creator, const nlohmann::json& d)
{
  // The text returned for an unreadable definition is neither empty nor ended by a newline, so no
  // check below can take it for an acceptance or an expected refusal.
  Standby_Def_var def = read_standby_def(d);
  if (!def)
    return "definition not read";
  Standby_Def_Errors errors;
  Standby_Creator::registry_type none;
  creator.check_submit_fields(*def, nullptr, none, errors);
  std::string out;
  for (const Standby_Def_Errors::Entry& e : errors.entries())
    out += e.path + ": " + e.message + "\n";
  return out;
}

}  // namespace

TEST(Mariadb_Checks, SubmitNamesEachRefusedFieldByItsPath)
{
  std::string why;
  Mariadb_Tool_User user;
  if (!Mariadb_Tool_User::lookup("mysql", user, why))
    GTEST_SKIP() << "needs the OS user mysql, the creator's default";
  Temp_Root root;
  // Has to match the host_id in doc(): the case "another host" shows that a resource on a
  // different host is refused.
  Host_Settings::instance()->host_id("host-1");
  std::shared_ptr<Standby_Creator> creator = creator_of({"-r", "/srv/my"});
  ASSERT_TRUE(creator);
  // The unchanged definition must pass first, or a refusal below could not be put down to the
  // change of its case.
  EXPECT_EQ(submit_refusals(*creator, doc()), "");

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* refusal;   // "path: " and the start of the message
  };
  const Case cases[] = {
    {"another host", [](nlohmann::json& d) { d["target"]["host_id"] = "host-2"; },
     "target.host_id: resource t names host 'host-2'"},
    {"address", [](nlohmann::json& d) { d["source"]["address"] = "x', MASTER_HOST='y:3306"; },
     "source.address: source address"},
    {"one address twice", [](nlohmann::json& d) { d["target"]["address"] = "127.0.0.1:3306"; },
     "target.address: source and target addresses are the same"},
    {"data directory outside the roots", [](nlohmann::json& d) { d["source"]["data_dir"] = "/var/lib/other"; },
     "source.data_dir: source data directory '/var/lib/other' is not under an allowed root"},
    {"data directory that needs quoting", [](nlohmann::json& d) { d["target"]["data_dir"] = "/srv/my/b c"; },
     "target.data_dir: target data directory '/srv/my/b c' is not a plain absolute path"},
    {"one data directory twice", [](nlohmann::json& d) { d["target"]["data_dir"] = "/srv/my/a"; },
     "target.data_dir: source and target data directories are the same"},
    {"no option file", [](nlohmann::json& d) { d["options"].erase("target_option_file"); },
     "options.target_option_file: no option file named for the target"},
    {"option file elsewhere", [](nlohmann::json& d) { d["options"]["source_option_file"] = "/etc/mysql/my.cnf"; },
     "options.source_option_file: option file '/etc/mysql/my.cnf' is not a plain absolute path under an allowed root"},
    {"option file in a data directory", [](nlohmann::json& d) { d["options"]["target_option_file"] = "/srv/my/b/x.cnf"; },
     "options.target_option_file: option file '/srv/my/b/x.cnf' lies inside a data directory"},
    {"one option file twice", [](nlohmann::json& d) { d["options"]["target_option_file"] = "/srv/my/a.cnf"; },
     "options.target_option_file: source and target option files are the same"},
    {"replica account that writes through read_only", [](nlohmann::json& d) { d["options"]["replication_user"] = "root"; },
     "options.replication_user: account 'root' holds READ_ONLY ADMIN"},
    {"check account that writes through read_only", [](nlohmann::json& d) { d["options"]["check_user"] = "mysql"; },
     "options.check_user: account 'mysql' holds READ_ONLY ADMIN"},
    {"injecting account", [](nlohmann::json& d) { d["options"]["replication_user"] = "r', MASTER_HOST='x"; },
     "options.replication_user: account"},
    {"injecting database", [](nlohmann::json& d) { d["options"]["check_database"] = "a`; DROP"; },
     "options.check_database: "},
    {"no password file", [](nlohmann::json& d) { d["options"].erase("password_file"); },
     "options.password_file: no password file named"},
    {"tools as root", [](nlohmann::json& d) { d["options"]["os_user"] = "root"; }, "options.os_user: OS user 'root'"},
    {"option of the wrong type", [](nlohmann::json& d) { d["options"]["discard_errant"] = "yes"; },
     "options.discard_errant: "},
    {"server_id out of range", [](nlohmann::json& d) { d["options"]["server_id"] = 0; }, "options.server_id: "},
    {"unknown option", [](nlohmann::json& d) { d["options"]["slot"] = "x"; }, "options.slot: unknown option \"slot\""},
  };
  for (const Case& c : cases)
    {
      // A fresh definition each time, since the change edits it in place and must not reach the
      // next case.
      nlohmann::json d = doc();
      c.change(d);
      const std::string got = submit_refusals(*creator, d);
      // Position 0 means that the expected path and message start open the text; the rest of the
      // message is left free.
      EXPECT_EQ(got.find(c.refusal), 0u) << c.name << ":\n" << got;
      // One newline is one error. Setting the target's data directory to /srv/my/a, for example,
      // must be reported for the target alone, not for the source as well.
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << c.name << ":\n" << got;
    }
  // A creator without any root starts, but then accepts no definition. That error belongs to no
  // field, so its path is empty.
  std::shared_ptr<Standby_Creator> rootless = creator_of({});
  ASSERT_TRUE(rootless);
  EXPECT_EQ(submit_refusals(*rootless, doc()).find(": the creator allows no root"), 0u);
  // Words that init must refuse: a root missing, relative or "/", a zero for -t, a user with a
  // space, and an unknown letter.
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
         {"-r"}, {"-r", "relative"}, {"-r", "/"}, {"-t", "0"}, {"-u", "a b"}, {"-x"}})
    EXPECT_FALSE(creator_of(words)) << words[0];
}

TEST(Mariadb_Checks, OptionFilesAreReadAsTheServerReadsThemAndIncludesRefused)
{
  Temp_Dir dir;
  const std::string file = dir.path() + "/a.cnf";
  // The unnamed stream closes at the end of this statement, so the text is in the file before it
  // is loaded. The port stands in two groups and the server's settings are split over [mysqld] and
  // [mariadbd].
  std::ofstream(file) << "[client]\nport=1\n[mysqld]\ndatadir=/srv/my/a\nport = 3306\n[mariadbd]\n"
                         "pid_file=\"/srv/my/a/p.pid\"\nsocket=/srv/my/a.sock\nserver_id=4\nskip-name-resolve\n";
  Mariadb_Option_File f;
  std::string why;
  ASSERT_TRUE(f.load(file, why)) << why;
  EXPECT_EQ(f.get("port"), "3306") << "the client group is not the server's";
  // Written as pid_file with quotes, asked for as pid-file: the two spellings are one key and the
  // quotes are not part of the value.
  EXPECT_EQ(f.get("pid-file"), "/srv/my/a/p.pid");
  // An option without a value is still present, again under either spelling.
  EXPECT_TRUE(f.has("skip_name_resolve"));
  Mariadb_Side side;
  // The data directory and port are what the definition says; loading compares the file with them
  // and takes the server_id from it.
  side.data_dir = "/srv/my/a";
  side.port = "3306";
  side.option_file = file;
  ASSERT_TRUE(side.load_option_file(why)) << why;
  EXPECT_EQ(side.server_id, 4u);
  side.port = "3307";
  EXPECT_FALSE(side.load_option_file(why));
  EXPECT_NE(why.find("names the port '3306', not 3307"), std::string::npos) << why;
  // The replica's file keeps the primary's settings and replaces its own.
  const std::string text = Mariadb_Option_File::replica_text(f, {{"port", "3307"}, {"server-id", "5"}});
  // The old port has to be gone, not merely followed by the new one.
  EXPECT_EQ(text.find("port=3306"), std::string::npos) << text;
  EXPECT_NE(text.find("port=3307"), std::string::npos) << text;
  EXPECT_NE(text.find("skip-name-resolve"), std::string::npos) << text;
  // Appended to a file that loaded well before, so the include line is the only reason left for a
  // refusal.
  std::ofstream(file, std::ios::app) << "!includedir /etc/mysql/conf.d/\n";
  EXPECT_FALSE(f.load(file, why));
  EXPECT_NE(why.find("includes other files"), std::string::npos) << why;
}
