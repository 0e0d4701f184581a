// The SQLite plug-in touches files only under the directories its creator
// configuration allows: definitions that name files elsewhere, or reach out
// through ".." or a symbolic link, fail their actions with a clear log and
// change nothing, neither inside nor outside. Also the creator's params and
// the ready configuration of the build.

#include "standby/standby_creator_map.h"
#include "tests/support/sqlite_fixture.h"

#include <unistd.h>

#include <functional>

namespace {

// Gives the plug-in file locations and creator parameters, and checks what it accepts and what it
// says when it refuses. The table of refusals drives one parameterized test: a case's function
// prepares links and builds the definition, the service starts, both directories are recorded, and
// then a create, a removal and a forced removal run against that record. The other tests cover
// links that stay inside, the built configuration and option parsing. This shared fixture makes
// inherited members public so that the case functions, which are lambdas outside the class, can
// use them.
class Sqlite_Paths_Test : public Sqlite_Fixture {
public:
  // For the cases' functions.
  using Sqlite_Fixture::doc;
  using Sqlite_Fixture::primary;
  using Sqlite_Fixture::_data;
  using Sqlite_Fixture::_outside;
  std::string victim() const { return _outside + "/victim.db"; }
};

// One refused definition. The name labels failures and, with its punctuation replaced, becomes
// part of the test's name, so it must stay unique after that replacement.
struct Path_Case {
  const char* name;
  // Prepares the directories; returns the definition to submit.
  std::function<nlohmann::json(Sqlite_Paths_Test&)> doc;
  // A fragment that must appear both in the error log of the create and in the reason the removal
  // returns. It leaves out the start of absolute paths, which depends on where the test's
  // directories are.
  const char* log;
};

// The parameter is added in a derived class so that the plain tests below can use the base fixture
// without one.
class Sqlite_Path_Refusal_Test : public Sqlite_Paths_Test, public ::testing::WithParamInterface<Path_Case> {};

TEST_P(Sqlite_Path_Refusal_Test, CreateAndRemoveFailAndTouchNothing)
{
  const Path_Case& c = GetParam();
  ASSERT_TRUE(make_primary(primary(), 100, false));
  // The row counts differ, 100 against 50, so a copy in either direction would show in the content
  // comparison.
  ASSERT_TRUE(make_primary(victim(), 50, false));
  // Runs before the listings are taken, so links made by the case count as part of the starting
  // state.
  nlohmann::json d = c.doc(*this);
  ASSERT_TRUE(start());
  // Recorded after the start and before the submission, so that a difference at the end comes from
  // the create or from one of the two removals.
  std::string primary_before = content(primary());
  std::string victim_before = content(victim());
  std::vector<std::string> data_before = listing(_data);
  std::vector<std::string> outside_before = listing(_outside);

  EXPECT_EQ(JOB_STATE_ERROR, submit(d)) << c.name;
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby p1: create failed: ")) << c.name;
  EXPECT_TRUE(_log.contains(LM_ERROR, c.log)) << c.name << ": expected \"" << c.log << "\"";
  // The manager's removal deletes the standby file: here its clean-up may
  // not look at the files, says so, and the standby stays until forced.
  std::string why;
  EXPECT_FALSE(Standby_Manager::instance()->remove_standby("p1", false, why));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby p1: clean-up failed: ")) << c.name;
  // A find result of 0 means that the reason begins with this text, not merely that it contains
  // it.
  EXPECT_EQ(0u, why.find("the clean-up failed: ")) << why;
  EXPECT_NE(std::string::npos, why.find(c.log)) << why;
  // The forced removal succeeds, yet still fills in the reason with what was left behind. The
  // comparisons below therefore cover it as well.
  EXPECT_TRUE(Standby_Manager::instance()->remove_standby("p1", true, why));
  EXPECT_EQ(0u, why.find("what the clean-up did not remove (")) << why;

  EXPECT_EQ(primary_before, content(primary())) << c.name;
  EXPECT_EQ(victim_before, content(victim())) << c.name;
  EXPECT_EQ(data_before, listing(_data)) << c.name;
  EXPECT_EQ(outside_before, listing(_outside)) << c.name;
}

const Path_Case PATH_CASES[] = {
  {"target outside", [](Sqlite_Paths_Test& t) { return t.doc("p1", t._data, "primary.db", t._outside, "victim.db"); },
   "/outside/victim.db is outside the allowed directories"},
  {"source outside", [](Sqlite_Paths_Test& t) { return t.doc("p1", t._outside, "victim.db", t._data, "standby.db"); },
   "/outside/victim.db is outside the allowed directories"},
  {"dot dot",
   [](Sqlite_Paths_Test& t) { return t.doc("p1", t._data, "primary.db", t._data + "/../outside", "victim.db"); },
   "/data/../outside' of resource tgt-p1 reaches outside through '..'"},
  {"directory link",
   [](Sqlite_Paths_Test& t) {
     EXPECT_EQ(0, ::symlink(t._outside.c_str(), (t._data + "/link").c_str()));
     return t.doc("p1", t._data, "primary.db", t._data + "/link", "victim.db");
   },
   "/data/link/victim.db is outside the allowed directories (through a symbolic link it is in "},
  {"file link",
   [](Sqlite_Paths_Test& t) {
     EXPECT_EQ(0, ::symlink(t.victim().c_str(), (t._data + "/standby.db").c_str()));
     return t.doc("p1", t._data, "primary.db", t._data, "standby.db");
   },
   "/data/standby.db is a symbolic link"},
  {"relative directory", [](Sqlite_Paths_Test& t) { return t.doc("p1", t._data, "primary.db", "data", "standby.db"); },
   "data_dir 'data' of resource tgt-p1 is not an absolute path"},
  {"name with a slash",
   [](Sqlite_Paths_Test& t) { return t.doc("p1", t._data, "primary.db", t._data, "../outside/victim.db"); },
   "name '../outside/victim.db' of resource tgt-p1 is not a plain file name"},
  {"same file", [](Sqlite_Paths_Test& t) { return t.doc("p1", t._data, "primary.db", t._data, "primary.db"); },
   "source and target are the same file "},
};

INSTANTIATE_TEST_SUITE_P(Refusals, Sqlite_Path_Refusal_Test, ::testing::ValuesIn(PATH_CASES),
                         [](const ::testing::TestParamInfo<Path_Case>& param) {
                           // GoogleTest accepts only letters, digits and underscores here, so "dot
                           // dot" becomes "dot_dot".
                           std::string n = param.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

// A subdirectory of an allowed directory is allowed, also through a link
// that stays inside.
TEST_F(Sqlite_Paths_Test, SubdirectoriesAndLinksThatStayInsideAreAllowed)
{
  ASSERT_EQ(0, ::mkdir((_data + "/sub").c_str(), 0755));
  ASSERT_EQ(0, ::symlink((_data + "/sub").c_str(), (_data + "/alias").c_str()));
  ASSERT_TRUE(make_primary(primary(), 20, false));
  ASSERT_TRUE(start());
  EXPECT_EQ(JOB_STATE_COMPLETED, submit(doc("p1", _data, "primary.db", _data + "/alias", "standby.db")));
  // Read through the real directory, which shows that the copy made by way of the alias landed in
  // sub.
  EXPECT_EQ(20, rows(_data + "/sub/standby.db"));
}

// The configuration the build writes names the library by its absolute
// path and allows nothing until a directory is given.
TEST_F(Sqlite_Paths_Test, TheReadyConfigurationAllowsNoDirectory)
{
  std::string ready = TEST_LIB_DIR "/../etc/creators-sqlite.json";
  // With exceptions turned off, a missing or malformed file gives a discarded value, which the
  // array check below reports together with the path.
  nlohmann::json records = nlohmann::json::parse(content(ready), nullptr, false);
  ASSERT_TRUE(records.is_array()) << ready;
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("standby.sqlite.local", records[0]["agent"]);
  EXPECT_EQ(std::string(TEST_LIB_DIR "/libstandby_sqlite.so"), records[0]["dll"]);
  EXPECT_EQ("", records[0]["params"]);

  ASSERT_TRUE(make_primary(primary(), 10, false));
  ASSERT_TRUE(start_with(ready));
  EXPECT_TRUE(_log.contains(LM_WARNING, "SQLite standby creator: no directory is allowed"));
  EXPECT_EQ(JOB_STATE_ERROR, submit(doc("p1")));
  EXPECT_TRUE(_log.contains(LM_ERROR, "create failed: no directory is allowed (give the creator --allow-dir DIR)"));
  EXPECT_FALSE(exists(standby()));
}

// Params the creator does not understand stop it from loading at all.
TEST_F(Sqlite_Paths_Test, BadParamsRefuseTheCreator)
{
  const struct {
    std::string params;
    std::string log;
  } cases[] = {
    {"--allow-dir data", "allowed directory 'data' is not an absolute path"},
    {"--allow-dir " + _root.path() + "/none", "/none': No such file or directory"},
    {"--allow-dir " + primary(), "is not a directory"},
    {"--allow-dir", "--allow-dir needs a directory"},
    {"--busy-timeout soon", "--busy-timeout needs milliseconds"},
    {"--step-pages=0", "--step-pages needs a number of pages"},
    {"--allow-dirs /tmp", "unknown option '--allow-dirs'"},
  };
  // Must exist before the loop: the case that passes this file as a directory expects "is not a
  // directory", not a missing path.
  ASSERT_TRUE(make_primary(primary(), 1, false));
  for (const auto& c : cases)
    {
      // Cleared for each case, since the common prefix logged by an earlier one would otherwise
      // satisfy the check below.
      _log.clear();
      EXPECT_FALSE(start(c.params)) << c.params;
      EXPECT_TRUE(_log.contains(LM_ERROR, "SQLite standby creator: ")) << c.params;
      EXPECT_TRUE(_log.contains(LM_ERROR, c.log)) << c.params;
      stop();
    }
  // The counterpart to the refusals: a repeated option, values given after "=" or a space, and a
  // step of 1 page, just above the refused 0, all load.
  EXPECT_TRUE(start("--allow-dir=" + _data + " --allow-dir " + _outside + " --busy-timeout=10 --step-pages 1"));
}

} // namespace
