// The plug-in as the daemon runs it, inside one test process: the module's
// service object loads it from a creator configuration record and opens the
// manager in a private root, with the real reactor thread and job queue, on
// a manual clock (no progress tick waits for real seconds). A test submits
// definitions and waits for the standby event that ends each action. Then
// the installed daemon itself runs it, through the test kit. Everything
// used here is in the installed headers.

#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "standby/standby.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def_errors.h"
#include "standby/standby_def_reader.h"
#include "standby/standby_manager.h"
#include "standby/standby_manager_service.h"
#include "testkit/standby_test_daemon.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The creator record, the definitions and the creator lookup in SetUp() all use this one key, so
// they have to agree.
const char AGENT[] = "standby.example.file";
const char HOST[] = "host-1";

class Example_Standby_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp() writes the chosen name over the X's in place, so it is given the string's own
    // writable buffer.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/example-test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&tmpl[0]));
    _root = tmpl;
    _data = _root + "/data";
    std::filesystem::create_directory(_data);
    // Every path of the module (definitions, records, history) lands below
    // the root; the host's identity and resource checks are the test's.
    Host_Settings::instance()->root(_root);
    Host_Settings::instance()->host_id(HOST);
    Host_Settings::instance()->authorize_all(true);
    Job_Event_Manager::instance()->open();
    // finished() takes the first "standby" event it meets, so one left from an earlier test would
    // pass for this test's result.
    Job_Event_Manager::instance()->drain();
    ASSERT_EQ(0, Simple_Reactor::instance()->start());

    const std::string config = _root + "/creators.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the service reads it. Only the data directory is allowed, not the whole root.
    std::ofstream(config) << nlohmann::json::array({{{"agent", AGENT},
                                                     {"dll", EXAMPLE_PLUGIN},
                                                     {"init", "make_example_standby_creator"},
                                                     {"params", "--allow-dir " + _data}}})
                                 .dump();
    std::string f = "-f";
    std::vector<char*> argv{&f[0], const_cast<char*>(config.c_str()), nullptr};
    // The lookup that follows is what shows whether the record was read and the plug-in loaded.
    _service.init(2, argv.data());
    ASSERT_NE(nullptr, Standby_Creator_Map::instance()->find(AGENT));
  }

  void TearDown() override
  {
    // The service ends while the reactor still runs, and the root goes last, once nothing should
    // be using its files.
    _service.fini();
    Simple_Reactor::instance()->stop();
    Simple_Reactor::close_instance();
    Job_Event_Manager::instance()->drain();
    Host_Settings::instance()->reset();
    std::filesystem::remove_all(_root);
  }

  nlohmann::json doc(const nlohmann::json& options = nlohmann::json::object()) const
  {
    return {{"id", "ex-1"},
            {"agent", AGENT},
            {"name", "example"},
            {"enabled", true},
            {"source", {{"id", "src-1"}, {"host_id", HOST}, {"data_dir", _data}, {"name", "primary.txt"}}},
            {"target", {{"id", "tgt-1"}, {"host_id", HOST}, {"data_dir", _data}, {"name", "standby.txt"}}},
            {"schedule", {{"type", "on_demand"}}},
            {"options", options}};
  }

  // Any step that fails gives an empty Standby_Def_var. The whole text goes in as one piece,
  // followed by a null read of size 0 before get().
  static Standby_Def_var read_def(const nlohmann::json& d)
  {
    Standby_Def_Reader reader;
    const std::string text = d.dump();
    if (!reader.open() || !reader.read(text.data(), text.size()) || !reader.read(nullptr, 0))
      return Standby_Def_var();
    return reader.get();
  }

  // Waits for the standby event that ends the next action; its job state.
  static Job_State finished()
  {
    for (;;)
      {
        // Made anew on each pass, so the 60 seconds apply to each event awaited and not to the
        // loop as a whole.
        ACE_Time_Value wait(60);
        std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&wait);
        if (!ev)
          {
            // ADD_FAILURE() does not leave the function; the state returned here also differs from
            // the one each caller expects.
            ADD_FAILURE() << "no standby event";
            return JOB_STATE_NONE;
          }
        if (std::string(ev->kind()) == "standby")
          return ev->state();
      }
  }

  static Standby* find(const std::string& id)
  {
    Standby_Manager::standbys_type& all = Standby_Manager::instance()->standbys();
    auto it = all.find(id);
    return it == all.end() ? nullptr : it->second;
  }

  static std::string content(const std::string& path)
  {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Standby_Test_Clock _clock;
  std::string _root;
  std::string _data;
  Standby_Manager_Service _service;
};

TEST_F(Example_Standby_Test, CreateCopiesAndSyncCopiesAgain)
{
  std::ofstream(_data + "/primary.txt") << "one\n";
  // With chunk_kb 1 the buffer holds 1024 bytes, so the 4 bytes of "one\n" take one read and the
  // next read returns 0. Progress works out as 4 * 100 / 4 = 100 and is reported as 99.
  ASSERT_TRUE(Standby_Manager::instance()->submit_standby(read_def(doc({{"chunk_kb", 1}}))));
  EXPECT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ("one\n", content(_data + "/standby.txt"));

  // A sync copies the whole file, not the added part: all 8 bytes go to a temporary file that
  // replaces standby.txt.
  std::ofstream(_data + "/primary.txt", std::ios::app) << "two\n";
  ASSERT_TRUE(Standby_Manager::instance()->sync_standby("ex-1"));
  EXPECT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ("one\ntwo\n", content(_data + "/standby.txt"));
}

TEST_F(Example_Standby_Test, CreateFailsWithItsReasonOverAFileItDidNotMake)
{
  std::ofstream(_data + "/primary.txt") << "one\n";
  // create_step() finds this file with lstat() and returns before copy() is called, so the content
  // must survive. Its reason travels through run() and fail() to last_action().
  std::ofstream(_data + "/standby.txt") << "someone else's\n";
  ASSERT_TRUE(Standby_Manager::instance()->submit_standby(read_def(doc())));
  EXPECT_EQ(JOB_STATE_ERROR, finished());
  EXPECT_EQ("someone else's\n", content(_data + "/standby.txt"));
  Standby* s = find("ex-1");
  ASSERT_NE(nullptr, s);
  EXPECT_NE(std::string::npos, s->last_action().reason.find("this standby did not make it"))
    << s->last_action().reason;
}

TEST_F(Example_Standby_Test, SubmitCheckNamesEachRefusedField)
{
  // Three faults at once, to show that the check goes on after the first. 0 is just below the
  // smallest chunk_kb, and the name contains a '/', which check_name() refuses.
  nlohmann::json d = doc({{"chunk_kb", 0}, {"colour", "blue"}});
  d["target"]["name"] = "../elsewhere";
  Standby_Def_Errors errors;
  Standby_Manager::instance()->check_standby(read_def(d), errors);
  EXPECT_TRUE(errors.names("target.name")) << errors.reason();
  EXPECT_TRUE(errors.names("options.chunk_kb")) << errors.reason();
  EXPECT_TRUE(errors.names("options.colour")) << errors.reason();
  EXPECT_FALSE(errors.names("source.name")) << errors.reason();
}

// The installed daemon loads the plug-in and runs its actions, driven by
// the installed standbyctl, on a temporary root of its own.
TEST(Example_Standby_Daemon_Test, TheDaemonRunsThePlugin)
{
  Standby_Test_Daemon daemon;
  ASSERT_FALSE(daemon.dir().empty());
  const std::string data = daemon.path("data");
  ASSERT_TRUE(std::filesystem::create_directory(data));
  ASSERT_TRUE(daemon.start(nlohmann::json::array({{{"agent", AGENT},
                                                    {"dll", EXAMPLE_PLUGIN},
                                                    {"init", "make_example_standby_creator"},
                                                    {"params", "--allow-dir " + data}}})))
    << daemon.log();
  std::ofstream(data + "/primary.txt") << "one\n";
  const nlohmann::json d = {
    {"id", "ex-d"},
    {"agent", AGENT},
    {"name", "example"},
    {"enabled", true},
    {"source", {{"id", "src-d"}, {"host_id", Standby_Test_Daemon::HOST_ID}, {"data_dir", data}, {"name", "primary.txt"}}},
    {"target", {{"id", "tgt-d"}, {"host_id", Standby_Test_Daemon::HOST_ID}, {"data_dir", data}, {"name", "standby.txt"}}},
    {"schedule", {{"type", "on_demand"}}}};
  ASSERT_EQ(0, daemon.submit(d)) << daemon.log();
  EXPECT_EQ(0, daemon.wait("ex-d")) << daemon.log();
  std::ifstream in(data + "/standby.txt");
  EXPECT_EQ("one\n", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));

  // Switched, and switched back: the module keeps the roles with the files.
  EXPECT_EQ(0, daemon.ctl({"--timeout", "60", "switch", "ex-d", "--wait"}).status) << daemon.log();
  Standby_Test_Daemon::Result back = daemon.ctl({"--timeout", "60", "switch", "ex-d", "--wait"});
  EXPECT_EQ(0, back.status) << back.out << back.err << daemon.log();
  const nlohmann::json st = daemon.status("ex-d");
  EXPECT_EQ("tgt-d", st["source"].value("id", std::string())) << st;
  EXPECT_EQ("Standby", st["source"].value("role", std::string())) << st;
  EXPECT_EQ(0, daemon.stop());
}

} // namespace
