/*
 * Exercises the process-wide services behind the contracts headers: clock, path expansion,
 * resource states, host identity, listen addresses, job event queue, event JSON and alert spool.
 * Nearly all are reached through singletons, so what one test sets can be seen by the next in the
 * same process; the fixture therefore reopens and empties the queue before a test and takes out an
 * installed clock after it. File paths are expected under the fixture's temporary root. The
 * threaded tests join their producers or writers first and check totals and order afterwards on
 * the test's own thread.
 */
#include "contracts/alert_upstream_writer.h"
#include "contracts/clock.h"
#include "contracts/host_id.h"
#include "contracts/host_settings.h"
#include "contracts/http_options.h"
#include "contracts/job.h"
#include "contracts/job_event_manager.h"
#include "contracts/path_conf.h"
#include "contracts/resource_state.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Private root per test: tests of this program may run in parallel with others.
class Host_Services_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(_temp_root.ok());
    _root = _temp_root.path();
    // The queue test ends by closing the queue, after which putq returns -1, so it is opened again
    // here. The drain drops events left by an earlier test, which would upset the exact counts.
    Job_Event_Manager::instance()->open();
    Job_Event_Manager::instance()->drain();
  }
  void TearDown() override
  {
    // A test left early by a failed ASSERT skips its own Clock::install(previous), and its
    // Manual_Clock is a local that is gone by now. Clearing here keeps the next test from reaching
    // a dead clock.
    Clock::install(nullptr);
  }
  Temp_Root _temp_root{"host-services"};
  std::string _root;
};

// Leaves *mode untouched when p is missing or is no directory. stat follows symbolic links, so a
// link to a directory counts as one.
bool is_dir(const std::string& p, mode_t* mode = nullptr)
{
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  if (mode != nullptr)
    *mode = st.st_mode & 07777;
  return true;
}

TEST_F(Host_Services_Test, ManualClockWakesSleepersAtTheirDeadline)
{
  Manual_Clock clock(1000);
  std::thread sleeper([&] { clock.sleep(5); });
  // Without this wait, advance could run before the thread sleeps; its deadline would then be
  // counted from 1002, and the join would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2);
  EXPECT_EQ(1u, clock.sleepers());     // not due: nothing woke it
  // The deadline is 1000 + 5 = 1005. The first advance reached 1002; this one reaches 1005, and a
  // deadline exactly met counts as due.
  clock.advance(3);
  sleeper.join();
  EXPECT_EQ(0u, clock.sleepers());
  EXPECT_EQ(1005, clock.now());

  // With auto_advance a sleep moves the time itself, 1005 + 10 = 1015. Without it this call would
  // block, as no other thread is left to advance the clock.
  clock.auto_advance(true);
  clock.sleep(10);
  EXPECT_EQ(1015, clock.now());
}

// A wait on a signal ends at the deadline or at the signal, whichever is
// first, on the manual clock as on the real one.
TEST_F(Host_Services_Test, ClockWaitEndsAtTheSignalOrTheDeadline)
{
  Manual_Clock clock(1000);
  Clock* previous = Clock::install(&clock);
  Clock_Signal signal;
  // Starts as true so that the EXPECT_FALSE below proves that wait returned false, not that
  // nothing was written.
  bool signalled = true;
  std::thread waiter([&] { signalled = clock.wait(signal, 3); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3);
  waiter.join();
  EXPECT_FALSE(signalled);

  std::thread early([&] { signalled = clock.wait(signal, 3); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  signal.raise();
  early.join();
  EXPECT_TRUE(signalled);
  // Still 1003, short of this wait's deadline of 1006: only the signal can have ended it.
  EXPECT_EQ(1003, clock.now());
  EXPECT_TRUE(clock.wait(signal, 3));   // already raised: at once
  Clock::install(previous);

  // The real clock: raised from another thread long before the deadline.
  signal.reset();
  // A signal stays raised until reset, so without the reset above the wait would return true
  // before the raiser had done anything. For the same reason it does not matter whether raise or
  // wait comes first.
  std::thread raiser([&] { signal.raise(); });
  EXPECT_TRUE(Clock::instance()->wait(signal, 300));
  raiser.join();
}

TEST_F(Host_Services_Test, InstalledClockIsTheInstance)
{
  Manual_Clock clock(42);
  Clock* previous = Clock::install(&clock);
  EXPECT_EQ(42, Clock::instance()->now());
  // install returns the clock it replaces, so putting the previous one back hands out the manual
  // clock.
  EXPECT_EQ(&clock, Clock::install(previous));
  EXPECT_NE(&clock, Clock::instance());
}

TEST_F(Host_Services_Test, PathConfExpandsUnderTheRootAndCreates)
{
  Host_Settings::instance()->component("comp");
  Path_Conf dir("/var/opt/$COMPONENT/act/", true, nullptr, 0750);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(_root + "/var/opt/comp/act", dir.str());
  mode_t mode = 0;
  ASSERT_TRUE(is_dir(dir.str(), &mode));
  // With a umask of 077 the mode becomes 0700 and passes; a mode of 0755 would leave 05 here and
  // fail.
  EXPECT_EQ(0u, mode & ~0750u);       // never wider than asked (umask may narrow it)
  EXPECT_EQ(0700u, mode & 0700u);

  Path_Conf file("/var/opt/$COMPONENT/act", false, "rec.bin", 0750);
  EXPECT_EQ(_root + "/var/opt/comp/act/rec.bin", file.str());

  // Only the directory part is created; str() also carries the file name, which need not exist.
  Path_Conf sub("/var/opt/$COMPONENT", "standby", true, "d.json", 0750);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(_root + "/var/opt/comp/standby/d.json", sub.str());
  EXPECT_TRUE(is_dir(_root + "/var/opt/comp/standby"));

  Path_Conf not_made("/var/opt/$COMPONENT/none", false, nullptr, 0750);
  // ok() reports a failed creation, not a missing directory: nothing was asked for, so nothing
  // failed.
  EXPECT_TRUE(not_made.ok());
  EXPECT_FALSE(is_dir(not_made.str()));

  // A plain file where a parent directory is needed makes the creation fail for every user, root
  // included, which a permission bit would not.
  std::ofstream(_root + "/blocker") << "x";
  Path_Conf blocked("/blocker/dir", true, nullptr, 0750);
  EXPECT_FALSE(blocked.ok());
}

TEST_F(Host_Services_Test, ResourceStatesDefaultToUnauthorized)
{
  using common::Defines;
  EXPECT_EQ(Defines::RSRC_ST_UNAUTHORIZED, agent_utils::resource_state("db-1", "standby.mssql"));
  Host_Settings::instance()->resource_state("db-1", Defines::RSRC_ST_AUTHORIZED);
  EXPECT_EQ(Defines::RSRC_ST_AUTHORIZED, agent_utils::resource_state("db-1", "standby.mssql"));

  const std::string path = _root + "/states.json";
  std::ofstream(path) << R"({"db-2": "authorized", "db-3": "unauthorized", "db-4": 7, "db-5": []})";
  // Counts the entries taken: two words and the number 7 make 3, while the array of db-5 is passed
  // over.
  EXPECT_EQ(3, Host_Settings::instance()->load_resource_states(path.c_str()));
  EXPECT_EQ(Defines::RSRC_ST_AUTHORIZED, agent_utils::resource_state("db-2", ""));
  EXPECT_EQ(Defines::RSRC_ST_UNAUTHORIZED, agent_utils::resource_state("db-3", ""));
  EXPECT_EQ(7, agent_utils::resource_state("db-4", ""));
  EXPECT_EQ(-1, Host_Settings::instance()->load_resource_states((_root + "/missing").c_str()));

  Host_Settings::instance()->authorize_all(true);
  EXPECT_EQ(Defines::RSRC_ST_AUTHORIZED, agent_utils::resource_state("other", ""));
  // authorize_all changes only the answer for resources without a state of their own; db-3 was
  // loaded as unauthorized and stays so.
  EXPECT_EQ(Defines::RSRC_ST_UNAUTHORIZED, agent_utils::resource_state("db-3", ""));
}

TEST_F(Host_Services_Test, HostIdAndListenAddresses)
{
  Host_Settings::instance()->host_id("host-7");
  EXPECT_STREQ("host-7", Host_ID::instance()->c_str());

  EXPECT_EQ(nullptr, HTTP_Options::instance()->listen_address(0));
  HTTP_Listen_Address https{HTTP_Listen_Address::TYPE_HTTPS, 8443, "0.0.0.0"};
  Host_Settings::instance()->listen_addresses({https});
  const HTTP_Listen_Address* a = HTTP_Options::instance()->listen_address(0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(HTTP_Listen_Address::TYPE_HTTPS, a->get_type());
  EXPECT_EQ(8443, a->get_port());
  // The first index past the end gives null, which is how a caller walking the list finds its end.
  EXPECT_EQ(nullptr, HTTP_Options::instance()->listen_address(1));
}

TEST_F(Host_Services_Test, JobEventsDrainInQueueOrderFromSeveralProducers)
{
  const int producers = 4, per_producer = 500;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([p] {
      Job_Definition def;
      def.id("def-" + std::to_string(p));
      // The percent field serves as a sequence number here, 0 to 499 for each producer.
      for (int i = 0; i < per_producer; ++i)
        ASSERT_EQ(0, Job_Event_Manager::instance()->putq(
                         new Job_Progress_Event(def, JOB_STATE_SYNCING, i)));
    });
  for (auto& t : threads)
    t.join();
  auto events = Job_Event_Manager::instance()->drain();
  ASSERT_EQ(static_cast<size_t>(producers * per_producer), events.size());
  std::map<std::string, int> next;
  for (const auto& ev : events) {
    auto* progress = dynamic_cast<Job_Progress_Event*>(ev.get());
    ASSERT_NE(nullptr, progress);
    // Events of different producers may interleave, so order is checked per definition id. A new
    // map entry starts at 0, the first number expected.
    EXPECT_EQ(next[ev->definition().id()]++, progress->percent());
  }
  EXPECT_EQ(0u, Job_Event_Manager::instance()->size());

  Job_Event_Manager::instance()->close();
  Job_Definition def;
  EXPECT_EQ(-1, Job_Event_Manager::instance()->putq(new Job_Deleted_Event(def)));
  // On a closed, empty queue dequeue returns null instead of waiting for an event.
  EXPECT_EQ(nullptr, Job_Event_Manager::instance()->dequeue(nullptr));
}

TEST_F(Host_Services_Test, JobEventJsonCarriesEveryField)
{
  Job_Definition def;
  def.type(JOB_DEFINITION_STANDBY);
  def.id("d1");
  def.uid("u1");
  def.host_id("h1");
  def.agent("standby.mssql");
  def.name("n1");
  auto* src = new Job_Source;
  src->id("r1");
  def.source(src);
  Job_Definition copy(def);
  // Compares pointers: a copied definition must hold a source object of its own.
  ASSERT_NE(def.source(), copy.source());

  Standby_Event ev(copy, JOB_STATE_COMPLETED, 10, 20, "s", "t", "Primary", "Standby", "ok", "sync", true);
  const nlohmann::json j = nlohmann::json::parse(ev.to_json());
  EXPECT_EQ("standby", j["kind"]);
  // Enumerators go out as plain numbers, here 7 for the state and 3 for the type below, so
  // renumbering them changes what readers of the JSON get.
  EXPECT_EQ(7, j["state"]);
  EXPECT_EQ(10, j["last_run"]);
  EXPECT_EQ(20, j["next_run"]);
  EXPECT_EQ(3, j["definition"]["type"]);
  EXPECT_EQ("r1", j["definition"]["source"]["id"]);
  EXPECT_EQ("standby.mssql", j["definition"]["agent"]);
  EXPECT_EQ("Standby", j["target_role"]);
  EXPECT_EQ("sync", j["standby_status"]);
  EXPECT_EQ(true, j["flag"]);

  EXPECT_EQ("d9", nlohmann::json::parse(Job_Deleted_Event(std::string("d9")).to_json())["definition_id"]);
  EXPECT_EQ(55, nlohmann::json::parse(Job_Progress_Event(def, JOB_STATE_RUNNING, 55).to_json())["percent"]);
  EXPECT_EQ(99, nlohmann::json::parse(Job_Starting_Event(def, 99).to_json())["start_time"]);
}

TEST_F(Host_Services_Test, AlertLinesOfConcurrentWritersAllParse)
{
  const int writers = 8, per_writer = 40;
  std::vector<std::thread> threads;
  const std::string big(3000, 'x');   // several lines larger than a small buffer
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) {
        const ACE_INT64 revision = i;
        // Each write has its own writer object, so lines must be kept apart at the spool, not by a
        // shared instance.
        Alert_Upstream_Writer writer;
        EXPECT_TRUE(writer.write(0x7000106020300013ULL, {{"action", big}}, "h", "r", "s", nullptr,
                                 nullptr, nullptr, &revision, nullptr, w));
      }
    });
  for (auto& t : threads)
    t.join();
  const std::string spool = Host_Settings::instance()->alert_spool();
  EXPECT_EQ(_root + "/var/opt/marvane/orvest/standby/alerts/upstream.jsonl", spool);
  const auto lines = read_alert_spool(spool);
  ASSERT_EQ(static_cast<size_t>(writers * per_writer), lines.size());
  std::ifstream in(spool);
  size_t raw_lines = 0;
  for (std::string l; std::getline(in, l);)
    ++raw_lines;
  // The raw count must match the 8 * 40 = 320 parsed lines; a line torn by another writer would
  // add to one and not to the other.
  EXPECT_EQ(lines.size(), raw_lines);
  EXPECT_EQ(0x7000106020300013ULL, lines[0]["code"].get<ACE_UINT64>());
  EXPECT_TRUE(lines[0]["instance_uuid"].is_null());
  EXPECT_EQ(big, lines[0]["detail"]["action"]);
}

TEST_F(Host_Services_Test, AlertNotStoredIsReported)
{
  std::ofstream(_root + "/file") << "x";
  // The spool's parent would have to lie below a plain file, so it cannot be created, and write
  // must answer false.
  Host_Settings::instance()->alert_spool(_root + "/file/sub/upstream.jsonl");
  Alert_Upstream_Writer writer;
  EXPECT_FALSE(writer.write(1, nlohmann::json::object(), nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, 1));
}

}  // namespace
