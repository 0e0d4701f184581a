// The module loaded through ACE's service configurator, as the host loads it.

#include "runtime/log_capture.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_manager_service.h"
#include "tests/support/creator_test_support.h"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const SERVICE = "Standby_Manager_Service";

class Service_Test : public ::testing::Test {
protected:
  void TearDown() override
  {
    if (loaded())
      ACE_Service_Config::remove(SERVICE);
    Standby_Creator_Map::close_instance();
    Standby_Creator_Map::release_libraries();
  }

  // The configurator returns 0 also for a directive it could not parse:
  // whether the service is there tells.
  bool load(const std::string& args)
  {
    std::string directive = std::string("dynamic ") + SERVICE + " Service_Object * " + plugin_path("standby") +
                            ":_make_Standby_Manager_Service() \"" + args + "\"";
    EXPECT_EQ(0, ACE_Service_Config::process_directive(directive.c_str())) << directive;
    return loaded();
  }

  static bool loaded()
  {
    return ACE_Service_Repository::instance()->find(SERVICE) == 0;
  }

  static Standby_Creator* find(const std::string& key)
  {
    return Standby_Creator_Map::instance()->find(key);
  }

  // init opens the manager over the definition directory: a private root.
  Temp_Root _root{"service-test"};
  Creator_Temp_Dir _dir;
  Test_Creators_Probe _probe;
  const std::string _lib = plugin_path("test_creators");
};

TEST_F(Service_Test, FactoriesAreExportedUnmangled)
{
  void* make = ::dlsym(RTLD_DEFAULT, "_make_Standby_Manager_Service");
  ASSERT_NE(nullptr, make);
  ASSERT_NE(nullptr, ::dlsym(RTLD_DEFAULT, "_gobble_Standby_Manager_Service"));

  ACE_Service_Object_Exterminator gobbler = nullptr;
  ACE_Service_Object* service = _make_Standby_Manager_Service(&gobbler);
  ASSERT_NE(nullptr, service);
  EXPECT_EQ(&_gobble_Standby_Manager_Service, gobbler);
  gobbler(service);
  delete _make_Standby_Manager_Service(nullptr);
}

// Handing the gobbler nothing is a programming error of the host: it stops
// the process rather than going on with a broken caller.
TEST(Service_Gobbler_Death_Test, NullPointerStopsTheProcess)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(_gobble_Standby_Manager_Service(nullptr), "assertion failed");
}

TEST_F(Service_Test, LoadsTheCreatorsOfEveryFileAndReleasesThemAtFini)
{
  ASSERT_TRUE(_probe.ok());
  std::string a = _dir.write_config("a.json", {{"standby.mssql.a", _lib, "make_test_creator", "-a 1"}});
  std::string b = _dir.write_config("b.json", {{"standby.mysql.b", _lib, "make_test_creator", ""},
                                               {"standby.mysql.c", _lib, "make_failing_init_creator", ""}});
  Log_Capture log;
  ASSERT_TRUE(load("-f " + a + " -f " + b));

  EXPECT_EQ("2:-a|1|", _probe.args(find("standby.mssql.a")));
  EXPECT_EQ("0:", _probe.args(find("standby.mysql.b")));
  EXPECT_EQ(nullptr, find("standby.mysql.c"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init standby creator handler for method 'standby.mysql.c': "));

  int destroyed = _probe.destroyed();
  EXPECT_EQ(0, ACE_Service_Config::remove(SERVICE));   // fini, then the gobbler
  EXPECT_FALSE(loaded());
  EXPECT_EQ(destroyed + 2, _probe.destroyed());
  EXPECT_EQ(nullptr, find("standby.mssql.a"));
}

// What init loaded and what it refused, for the host, through ACE's own
// description call: a record whose library loads but whose creator the
// module will not use is known only there.
TEST_F(Service_Test, InfoTellsTheAgentsLoadedAndTheRecordsRefused)
{
  const std::string mismatched = plugin_path("mismatched_creator");
  std::string a = _dir.write_config("a.json", {{"standby.mssql.a", _lib, "make_test_creator", ""},
                                               {"standby.mssql.noinit", _lib, "make_failing_init_creator", "-q"}});
  std::string b = _dir.write_config("b.json", {{"standby.mssql.other", mismatched, "make_mismatched_creator", ""}});
  ASSERT_TRUE(load("-f " + a + " -f " + b));
  const ACE_Service_Type* svc = nullptr;
  ASSERT_EQ(0, ACE_Service_Repository::instance()->find(SERVICE, &svc));
  ASSERT_NE(nullptr, svc->type());

  char* text = nullptr;
  const int n = svc->type()->info(&text, 0);
  ASSERT_NE(nullptr, text);
  const std::string whole(text);
  std::free(text);
  EXPECT_EQ(static_cast<int>(whole.size()), n);
  nlohmann::json doc = nlohmann::json::parse(whole, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << whole;
  EXPECT_EQ(nlohmann::json::array({"standby.mssql.a"}), doc["agents"]) << whole;
  ASSERT_EQ(2u, doc["failed"].size()) << whole;
  EXPECT_EQ("standby.mssql.noinit", doc["failed"][0]["agent"]);
  EXPECT_EQ(a, doc["failed"][0]["file"]);
  EXPECT_EQ(0u, doc["failed"][0]["reason"].get<std::string>().find("standby creator refused its params \"-q\""))
    << whole;
  EXPECT_EQ("standby.mssql.other", doc["failed"][1]["agent"]);
  EXPECT_EQ(b, doc["failed"][1]["file"]);
  EXPECT_EQ(0u, doc["failed"][1]["reason"].get<std::string>().find(mismatched + " refused: it was built with"))
    << whole;
  EXPECT_NE(std::string::npos, doc["failed"][1]["reason"].get<std::string>().find(", the module with NDEBUG"))
    << whole;

  // Into a buffer of the caller's: cut to its length, terminated.
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  char* into = buf;
  EXPECT_EQ(n, svc->type()->info(&into, sizeof buf));
  EXPECT_EQ(whole.substr(0, sizeof buf - 1), std::string(buf));
}

TEST_F(Service_Test, WithoutArgumentsNoCreatorIsLoaded)
{
  ASSERT_TRUE(load(""));
  EXPECT_TRUE(Standby_Creator_Map::instance()->find("standby.mssql") == nullptr);
}

TEST_F(Service_Test, UnknownOptionsAreLoggedAndSkipped)
{
  ASSERT_TRUE(_probe.ok());
  std::string a = _dir.write_config("a.json", {{"standby.mssql.a", _lib, "make_test_creator", ""}});
  Log_Capture log;
  // An unknown letter and -f without its file both come back as '?'.
  ASSERT_TRUE(load("-x -f " + a + " -f"));
  EXPECT_EQ(2u, log.count(LM_ERROR, "Unknown Standby_Manager_Service option ?\n"));
  EXPECT_EQ(2u, log.count(LM_ERROR, ""));   // the option parser reports nothing itself
  EXPECT_NE(nullptr, find("standby.mssql.a"));
}

// The parser permutes: an option after other words is still an option.
TEST_F(Service_Test, OptionsAfterOtherWordsAreRead)
{
  ASSERT_TRUE(_probe.ok());
  std::string a = _dir.write_config("a.json", {{"standby.mssql.a", _lib, "make_test_creator", ""}});
  ASSERT_TRUE(load("stray -f " + a));
  EXPECT_NE(nullptr, find("standby.mssql.a"));
}

TEST_F(Service_Test, FiniReleasesThePluginLibraries)
{
  const std::string lib = plugin_path("unload_creator");
  std::string a = _dir.write_config("a.json", {{"standby.mssql.unload", lib, "make_unload_creator", ""}});
  ASSERT_TRUE(load("-f " + a));
  ASSERT_NE(nullptr, find("standby.mssql.unload"));
  EXPECT_TRUE(library_loaded(lib));

  EXPECT_EQ(0, ACE_Service_Config::remove(SERVICE));
  EXPECT_FALSE(library_loaded(lib));
}

} // namespace
