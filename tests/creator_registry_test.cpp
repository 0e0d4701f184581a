// Loading creator plug-ins from configuration records into the registry.

#include "kort/dll_object_entry_t.h"
#include "kort/json_conf_t.h"
#include "runtime/json_conf.h"
#include "runtime/log_capture.h"
#include "standby/standby.h"
#include "standby/standby_build.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "tests/support/creator_test_support.h"
#include "tests/support/minimal_standby.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class Creator_Registry_Test : public ::testing::Test {
protected:
  void TearDown() override
  {
    Standby_Creator_Map::close_instance();
    Standby_Creator_Map::release_libraries();
  }

  // failure: why the last record did not load, as the loader keeps it.
  int load(const std::vector<Creator_Record>& records, std::string* failure = nullptr)
  {
    std::string file = _dir.write_config("creators.json", records);
    kort::JSON_Conf_T<Standby_Creator_Conf_Traits> conf;
    int loaded = load_json_config(file.c_str(), conf);
    if (failure != nullptr)
      *failure = conf.failure();
    return loaded;
  }

  Standby_Creator* find(const std::string& key)
  {
    return Standby_Creator_Map::instance()->find(key);
  }

  Creator_Temp_Dir _dir;
  Test_Creators_Probe _probe;
  const std::string _lib = plugin_path("test_creators");
};

TEST_F(Creator_Registry_Test, TwoKeysRegisterBothAndOtherKeysFindNothing)
{
  ASSERT_TRUE(_probe.ok());
  Log_Capture log;
  EXPECT_EQ(2, load({{"standby.mssql.test", _lib, "make_test_creator", "one two"},
                     {"standby.mysql.test", _lib, "make_test_creator", "three"}}));

  EXPECT_EQ("2:one|two|", _probe.args(find("standby.mssql.test")));
  EXPECT_EQ("1:three|", _probe.args(find("standby.mysql.test")));
  for (const char* other : {"", "standby.mssql", "standby.mssql.test.x", "STANDBY.MSSQL.TEST"})
    EXPECT_EQ(nullptr, find(other)) << other;
  EXPECT_TRUE(log.contains(LM_DEBUG, "Loaded standby creator handler(uri='standby.mssql.test', dll='" + _lib +
                                         "', init='make_test_creator', params='one two')\n"));
}

TEST_F(Creator_Registry_Test, ParamsBecomeTheArgumentVectorOfInit)
{
  ASSERT_TRUE(_probe.ok());
  ::setenv("CREATOR_TEST_WORD", "from-env", 1);
  struct Case { const char* params; const char* args; };
  const Case cases[] = {
    {"", "0:"},                                   // no program name added
    {"  -x   1 ", "2:-x|1|"},
    {"'a b' \"c d\" e", "3:a b|c d|e|"},          // quotes group and are stripped
    {"-p $CREATOR_TEST_WORD", "2:-p|from-env|"},  // environment substituted
  };
  std::vector<Creator_Record> records;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    records.push_back({"standby.case" + std::to_string(i), _lib, "make_test_creator", cases[i].params});
  EXPECT_EQ(4, load(records));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(cases[i].args, _probe.args(find("standby.case" + std::to_string(i)))) << cases[i].params;
}

// Each failing record is logged with the message of the step it failed at and
// leaves nothing behind: a creator that was made is destroyed again.
TEST_F(Creator_Registry_Test, FailingRecordsAreLoggedAndReleased)
{
  ASSERT_TRUE(_probe.ok());
  const std::string missing = _dir.path() + "/libmissing.so";
  struct Case {
    const char* what;
    Creator_Record record;
    std::string message;
    int destroyed;   // creators destroyed by the failure
    std::string reason;   // what the loader keeps beside the log line
  };
  const Case cases[] = {
    {"no library", {"standby.a", missing, "make_test_creator", ""},
     "Unable to open dll '" + missing + "': ", 0, "cannot load " + missing + ": " + missing},
    {"no symbol", {"standby.b", _lib, "make_nothing", ""},
     "Unable to get symbol 'make_nothing' from dll '" + _lib + "': ", 0, _lib + " has no maker make_nothing"},
    {"null maker", {"standby.c", _lib, "make_null_creator", ""},
     "Failed to create standby creator handler for method 'standby.c': ", 0,
     "make_null_creator of " + _lib + " made nothing: Cannot allocate memory"},
    {"failed init", {"standby.d", _lib, "make_failing_init_creator", "-v"},
     "Failed to init standby creator handler for method 'standby.d': ", 1,
     "standby creator refused its params \"-v\": Invalid argument"},
    // A creator that says why is quoted instead of errno, in the log too.
    {"failed init with its reason", {"standby.e", _lib, "make_reasoned_init_creator", "-v"},
     "Failed to init standby creator handler for method 'standby.e': -v: not an option of this creator", 1,
     "standby creator refused its params \"-v\": -v: not an option of this creator"},
  };
  for (const Case& c : cases)
  {
    Log_Capture log;
    int destroyed = _probe.destroyed();
    std::string failure;
    EXPECT_EQ(0, load({c.record}, &failure)) << c.what;
    EXPECT_EQ(0u, failure.find(c.reason)) << c.what << ": " << failure;
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << c.what;
    EXPECT_EQ(1u, log.count(LM_ERROR, "")) << c.what;
    EXPECT_EQ(destroyed + c.destroyed, _probe.destroyed()) << c.what;
    EXPECT_EQ(nullptr, find(c.record.agent)) << c.what;
  }
  // Every creator made so far has been destroyed.
  EXPECT_EQ(_probe.made(), _probe.destroyed());
}

// A refused record closes the library handle it opened: a plug-in that
// unloads with its last handle is gone again, and after a duplicate key only
// the registered creator's reference is left to release.
TEST_F(Creator_Registry_Test, FailingRecordsCloseTheirLibraryHandle)
{
  const std::string lib = plugin_path("unload_creator");
  ASSERT_FALSE(library_loaded(lib));

  Log_Capture log;
  EXPECT_EQ(0, load({{"standby.mssql.nosym", lib, "make_nothing", ""}}));
  EXPECT_TRUE(log.contains(LM_ERROR, "Unable to get symbol 'make_nothing' from dll '" + lib + "': "));
  EXPECT_FALSE(library_loaded(lib));

  EXPECT_EQ(1, load({{"standby.mssql.dup", lib, "make_unload_creator", ""},
                     {"standby.mssql.dup", lib, "make_unload_creator", ""}}));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load standby creator handelr(uri='standby.mssql.dup', dll='" +
                                         lib + "', init='make_unload_creator', params='')\n"));
  EXPECT_TRUE(library_loaded(lib));
  Standby_Creator_Map::close_instance();
  Standby_Creator_Map::release_libraries();
  EXPECT_FALSE(library_loaded(lib));
}

// A creator compiled with another NDEBUG setting than the module would share
// Statechart code of another layout with it: it is refused before its init,
// naming the library and both settings, and destroyed; the file's other
// records still load.
TEST_F(Creator_Registry_Test, CreatorBuiltWithOtherNdebugIsRefusedBeforeInit)
{
  ASSERT_TRUE(_probe.ok());
  const std::string lib = plugin_path("mismatched_creator");
  void* probe = ::dlopen(lib.c_str(), RTLD_NOW);
  ASSERT_NE(nullptr, probe) << ::dlerror();
  auto counter = [probe](const char* name) { return reinterpret_cast<int (*)()>(::dlsym(probe, name)); };
  int (*ndebug)() = counter("mismatched_creator_ndebug");
  int (*made)() = counter("mismatched_creator_made");
  int (*inits)() = counter("mismatched_creator_inits");
  int (*destroyed)() = counter("mismatched_creator_destroyed");
  ASSERT_TRUE(ndebug != nullptr && made != nullptr && inits != nullptr && destroyed != nullptr);

#ifdef NDEBUG
  const bool module_ndebug = true;
#else
  const bool module_ndebug = false;
#endif
  // This test is compiled as the module is; the plug-in the other way.
  EXPECT_EQ(STANDBY_BUILD_FLAGS, standby_module_build_flags());
  ASSERT_NE(module_ndebug, ndebug() == 1);
  const std::string on = "NDEBUG undefined (assertions on)";
  const std::string off = "NDEBUG defined (assertions off)";
  const std::string why = "it was built with " + (module_ndebug ? on : off) + ", the module with " +
                          (module_ndebug ? off : on);

  Log_Capture log;
  std::string failure;
  EXPECT_EQ(1, load({{"standby.mssql.fine", _lib, "make_test_creator", ""},
                     {"standby.mssql.mismatch", lib, "make_mismatched_creator", "-x"}},
                    &failure));
  EXPECT_TRUE(log.contains(LM_ERROR, "Refused standby creator 'standby.mssql.mismatch' from dll '" + lib + "': " +
                                         why + "; build the plug-in "));
  EXPECT_EQ(1, made());
  EXPECT_EQ(0, inits());
  EXPECT_EQ(1, destroyed());
  EXPECT_EQ(nullptr, find("standby.mssql.mismatch"));
  EXPECT_NE(nullptr, find("standby.mssql.fine"));
  EXPECT_EQ(0u, failure.find(lib + " refused: " + why)) << failure;
  ::dlclose(probe);
}

TEST_F(Creator_Registry_Test, LoaderTextIsLogged)
{
  const std::string missing = _dir.path() + "/libmissing.so";
  Log_Capture log;
  load({{"standby.a", missing, "make_test_creator", ""}});
  EXPECT_TRUE(log.contains(LM_ERROR, "Unable to open dll '" + missing + "': " + missing));
}

TEST_F(Creator_Registry_Test, DuplicateKeyKeepsTheFirstAndDestroysTheSecond)
{
  ASSERT_TRUE(_probe.ok());
  Log_Capture log;
  int destroyed = _probe.destroyed();
  EXPECT_EQ(1, load({{"standby.dup", _lib, "make_test_creator", "first"},
                     {"standby.dup", _lib, "make_test_creator", "second"}}));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load standby creator handelr(uri='standby.dup', dll='" + _lib +
                                         "', init='make_test_creator', params='second')\n"));
  EXPECT_EQ(destroyed + 1, _probe.destroyed());
  EXPECT_EQ("1:first|", _probe.args(find("standby.dup")));
}

TEST_F(Creator_Registry_Test, CloseInstanceDestroysEveryCreator)
{
  ASSERT_TRUE(_probe.ok());
  EXPECT_EQ(2, load({{"standby.x", _lib, "make_test_creator", ""},
                     {"standby.y", _lib, "make_test_creator", ""}}));
  int destroyed = _probe.destroyed();
  Standby_Creator_Map::close_instance();
  EXPECT_EQ(destroyed + 2, _probe.destroyed());
  EXPECT_EQ(nullptr, find("standby.x"));   // a new, empty registry
}

// A standby's code lives in its plug-in; the service closes the registry
// before the manager deletes the standbys. Closing the registry therefore
// must not unmap the plug-in: only release_libraries(), run once the
// standbys are gone, may.
TEST_F(Creator_Registry_Test, PluginStaysMappedUntilLibrariesAreReleased)
{
  Temp_Root root;
  const std::string lib = plugin_path("unload_creator");
  ASSERT_FALSE(library_loaded(lib));

  ASSERT_EQ(1, load({{"standby.mssql.unload", lib, "make_unload_creator", ""}}));
  Standby_Creator* creator = find("standby.mssql.unload");
  ASSERT_NE(nullptr, creator);
  Standby_Def_var def = read_standby_def({{"id", "sb-unload"},
                                          {"agent", "standby.mssql.unload"},
                                          {"source", {{"id", "db-src"}}},
                                          {"target", {{"id", "db-tgt"}}}});
  ASSERT_TRUE(def);
  std::unique_ptr<Standby> standby(creator->create(def));
  ASSERT_NE(nullptr, standby);

  Standby_Creator_Map::close_instance();
  EXPECT_TRUE(library_loaded(lib));
  standby->close();
  standby.reset();                       // runs the plug-in's destructor

  Standby_Creator_Map::release_libraries();
  EXPECT_FALSE(library_loaded(lib));     // the plug-in really unloads
}

// Entries are the sole owners of their objects: a move hands the object over,
// a move-assignment first destroys what the target held.
struct Counted {
  explicit Counted(int* deletes) : _deletes(deletes) {}
  virtual ~Counted() { ++*_deletes; }
  int* _deletes;
};

int gobbled = 0;
void gobble_counted(void* p)
{
  ++gobbled;
  delete static_cast<Counted*>(p);
}

TEST(DLL_Object_Entry_Test, MovesHandOverAndMoveAssignmentDestroysTheTarget)
{
  typedef kort::DLL_Object_Entry_T<Counted, void (*)(void*)> Entry;
  int deletes = 0;
  gobbled = 0;
  Counted* first = new Counted(&deletes);
  {
    Entry a(std::string(), first, gobble_counted);
    Entry b(std::move(a));
    EXPECT_EQ(nullptr, a.object());
    EXPECT_EQ(first, b.object());
    EXPECT_EQ(0, deletes);

    b = Entry(std::string(), new Counted(&deletes), nullptr);   // no destroy function: deleted
    EXPECT_EQ(1, deletes);
    EXPECT_EQ(1, gobbled);
  }
  EXPECT_EQ(2, deletes);
  EXPECT_EQ(1, gobbled);
}

} // namespace
