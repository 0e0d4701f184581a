// The sync scheduler: when a standby's next sync is armed, and what it
// leaves in the standby, its record and the job queue.
#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "runtime/log_capture.h"
#include "runtime/schedule_interval.h"
#include "runtime/time_utils.h"
#include "standby/standby_scheduler.h"
#include "support/minimal_standby.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

const time_t START = 1700000000;        // 2023-11-14 22:13:20 UTC
// One day before START, so that slots counted from the creation time begin in the past. The
// scheduler then has to skip ahead to one after START, which the first test checks.
const time_t CREATED = START - 86400;

// Both times default to midnight. The tests work out their expected times with
// Schedule_Hourly_Interval(n, 0, 0), so these defaults and those zeros have to change together.
nlohmann::json hourly(unsigned interval, const char* start = "00:00:00", const char* end = "00:00:00")
{
  return {{"type", "hourly"}, {"interval", interval}, {"start", start}, {"end", end}};
}

// The expected log text depends on the time zone of the machine running the test, so it is
// converted here instead of being written out as a constant. The buffer starts out empty, so a
// conversion that writes nothing gives an empty string.
std::string local_text(time_t t)
{
  char buf[32] = "";
  POSIX_Time_To_ISO8601_Local(t, buf, sizeof buf);
  return buf;
}

class Standby_Scheduler_Test : public ::testing::Test {
protected:
  // The clock is installed before the reactor starts, so timers are armed and fired on test time
  // from the beginning. The job event manager is shared by all tests in the process, and the drain
  // drops what an earlier test left in its queue.
  void SetUp() override
  {
    ASSERT_FALSE(root_.path().empty());
    Clock::install(&clock_);
    ASSERT_EQ(Simple_Reactor::instance()->start(), 0);
    Job_Event_Manager::instance()->open();
    Job_Event_Manager::instance()->drain();
  }
  // The standbys are closed and destroyed while the reactor and the clock are still in place. The
  // clock is uninstalled here because clock_ is a member: after the fixture is gone, its address
  // must no longer be in use.
  void TearDown() override
  {
    for (auto& sb : standbys_)
      sb->close();
    standbys_.clear();
    Simple_Reactor::instance()->stop();
    Clock::install(nullptr);
    Job_Event_Manager::instance()->drain();
    Standby_Scheduler::close_instance();
  }

  // Goes through read_standby_def(), so a test gets a definition as it would be read from JSON.
  // Returns nullptr when the definition is refused, which callers must check. The fixture owns the
  // standby, and the pointer is good until standbys_ is cleared.
  Minimal_Standby* make(const nlohmann::json& schedule, bool enabled = true, const char* id = "sb-1")
  {
    char created[32] = "";
    POSIX_Time_To_ISO8601(CREATED, created, sizeof created);
    nlohmann::json doc = {{"id", id},
                          {"agent", "standby.mssql.test"},
                          {"creation_time", created},
                          {"enabled", enabled},
                          {"source", {{"id", "db-src"}}},
                          {"target", {{"id", "db-tgt"}}},
                          {"schedule", schedule}};
    Standby_Def_var def = read_standby_def(doc);
    if (!def)
      return nullptr;
    standbys_.emplace_back(new Minimal_Standby(def));
    // Drops whatever construction queued, so a test that counts events sees only those of its own
    // calls.
    Job_Event_Manager::instance()->drain();
    return standbys_.back().get();
  }

  // Asks for the instance on every call instead of keeping a pointer, because close_instance()
  // ends the life of the one handed out before.
  Standby_Scheduler* scheduler() { return Standby_Scheduler::instance(); }
  // Counts the timers of the whole reactor, not those of one standby. A test that expects 1 must
  // therefore have no other standby armed.
  size_t timers() { return Simple_Reactor::instance()->timers(); }

  // Members are destroyed in reverse order, so the standbys go first and the directory holding
  // their records goes last.
  Temp_Root root_;
  Manual_Clock clock_{START};
  std::vector<std::unique_ptr<Minimal_Standby>> standbys_;
};

TEST_F(Standby_Scheduler_Test, never_synced_standby_is_scheduled_from_its_creation_time_and_the_timer_fires)
{
  Minimal_Standby* sb = make(hourly(4));
  ASSERT_NE(sb, nullptr);
  Log_Capture log;
  ASSERT_EQ(scheduler()->schedule(sb), 0);

  // The standby has no last run, so the expected slot is counted from its creation time, with now
  // as the lower bound.
  time_t next = Schedule_Hourly_Interval(4, 0, 0).first_time(CREATED, START);
  ASSERT_GT(next, START);
  EXPECT_EQ(sb->next_run_time(), next);
  EXPECT_EQ(timers(), 1u);
  EXPECT_EQ(log.count(LM_INFO, "Standby sb-1 is scheduled to sync at " + local_text(next) + "\n"), 1u);

  // Stops one second short of the slot, then takes the last second on its own. This pins the timer
  // to the exact second and shows it is neither early nor late.
  clock_.advance(next - START - 1);
  EXPECT_EQ(sb->timeouts(), 0);
  clock_.advance(1);
  EXPECT_EQ(sb->timeouts(), 1);
  EXPECT_EQ(timers(), 0u);  // one-shot
}

TEST_F(Standby_Scheduler_Test, synced_standby_is_scheduled_from_its_last_run_after_now)
{
  Minimal_Standby* sb = make(hourly(2));
  ASSERT_NE(sb, nullptr);
  // A last run exactly on a slot: the next one must come after now, not now.
  time_t last = Schedule_Hourly_Interval(2, 0, 0).first_time(START - 7200, START - 7200);
  // Moves now to exactly one interval after the last run. If last were 800 seconds before START,
  // the clock would advance by 6400. The step cannot be negative, since last is no earlier than
  // START - 7200.
  clock_.advance(last + 7200 - START);
  time_t now = clock_.now();
  sb->last_run(last);
  ASSERT_EQ(scheduler()->schedule(sb), 0);
  // The bound is now + 1 because now is itself a slot. With now as the bound, that slot could be
  // returned and the sync would be due at once.
  time_t next = Schedule_Hourly_Interval(2, 0, 0).next_time(last, now + 1);
  EXPECT_EQ(sb->next_run_time(), next);
  EXPECT_GT(next, now);
  EXPECT_EQ(timers(), 1u);

  // Rescheduling replaces the timer instead of adding one.
  ASSERT_EQ(scheduler()->schedule(sb), 0);
  EXPECT_EQ(timers(), 1u);
  clock_.advance(next - now);
  // Had the first timer survived the second schedule(), both would have been due at this time and
  // the count would be 2.
  EXPECT_EQ(sb->timeouts(), 1);
}

TEST_F(Standby_Scheduler_Test, disabled_standby_gets_0_and_keeps_an_earlier_timer)
{
  Minimal_Standby* sb = make(hourly(1));
  ASSERT_NE(sb, nullptr);
  ASSERT_EQ(scheduler()->schedule(sb), 0);
  time_t next = sb->next_run_time();
  // From here on schedule() returns 0 without arming anything, so a caller cannot tell a disabled
  // standby from a scheduled one by the result. The timer armed before stays until cancel() or
  // reschedule() removes it.
  sb->def()->enabled(false);
  EXPECT_EQ(scheduler()->schedule(sb), 0);
  EXPECT_EQ(timers(), 1u);
  EXPECT_EQ(sb->next_run_time(), next);
}

// schedule() keeps an earlier timer when no interval can be made, and says so
// only for a schedule that should have had one; reschedule(), made after a
// definition changed, withdraws the timer and the next run time.
TEST_F(Standby_Scheduler_Test, schedules_without_an_interval_fail_and_keep_an_earlier_timer)
{
  struct Case {
    const char* what;
    nlohmann::json schedule;
    int unknown_type;  // -1: no "Unknown schedule type" line
  };
  // The last row starts as a valid hourly schedule. Its type is overwritten with 5 further down,
  // after the definition has been read.
  const Case cases[] = {
    {"continuous", {{"type", "continuous"}}, -1},
    {"on demand", {{"type", "on_demand"}}, -1},
    {"hourly with interval 0", hourly(0), -1},
    {"type 5", hourly(1), 5},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      Minimal_Standby* sb = make(hourly(1), true, c.what[0] == 't' ? "sb-t" : "sb-x");
      ASSERT_NE(sb, nullptr);
      ASSERT_EQ(scheduler()->schedule(sb), 0);  // an earlier timer
      time_t next = sb->next_run_time();
      // The definition's schedule is fixed once read; swap in another definition's.
      Minimal_Standby* other = make(c.schedule, true, "sb-o");
      ASSERT_NE(other, nullptr);
      // A reference into the standby's own definition, so the assignment below changes what the
      // scheduler will read. The standby named other only lends its schedule and is never armed,
      // so it does not disturb the timer count.
      Standby_Def::Schedule& s = const_cast<Standby_Def::Schedule&>(sb->def()->schedule());
      s = other->def()->schedule();
      if (c.unknown_type >= 0)
        s.type = static_cast<Standby_Def::Schedule::Type>(c.unknown_type);

      Log_Capture log;
      EXPECT_EQ(scheduler()->schedule(sb), -1);
      // Continuous and on-demand schedules have no interval by nature, so schedule() fails without
      // an error line. The "type 5" row still says "hourly" in its JSON, so it counts as an error
      // and expects both messages.
      const bool by_design = c.schedule.at("type") != "hourly";
      EXPECT_EQ(log.count(LM_ERROR, "Failed to make interval.\n"), by_design ? 0u : 1u);
      EXPECT_EQ(log.count(LM_ERROR, "Unknown schedule type"), c.unknown_type >= 0 ? 1u : 0u);
      if (c.unknown_type >= 0)
        {
          EXPECT_EQ(log.count(LM_ERROR, "Unknown schedule type 5\n"), 1u);
        }
      EXPECT_EQ(sb->next_run_time(), next);
      EXPECT_EQ(timers(), 1u);
      // Called after the log counts, so that any lines it writes cannot change them.
      EXPECT_EQ(scheduler()->make_interval(sb), nullptr);

      // Unlike schedule(), this returns 0 even though no interval can be made: withdrawing the old
      // timer is the wanted outcome.
      EXPECT_EQ(scheduler()->reschedule(sb), 0);
      EXPECT_EQ(timers(), 0u);
      EXPECT_EQ(sb->next_run_time(), 0);

      // Every round expects exactly one timer and uses the same ids again, so nothing may be left
      // armed for the next row.
      for (auto& s2 : standbys_)
        s2->close();
      standbys_.clear();
      EXPECT_EQ(timers(), 0u);
    }
}

TEST_F(Standby_Scheduler_Test, finished_job_states_go_back_to_idle_with_one_idle_event)
{
  struct Case {
    Job_State before;
    bool reset;
  };
  const Case cases[] = {
    {JOB_STATE_COMPLETED, true}, {JOB_STATE_CANCELED, true}, {JOB_STATE_ERROR, true},
    {JOB_STATE_CREATED, true},   {JOB_STATE_UPDATED, true},  {JOB_STATE_IDLE, false},
    {JOB_STATE_NONE, false},     {JOB_STATE_SKIPPED, false}, {JOB_STATE_SYNCING, false},
    {JOB_STATE_DISABLED, false},
  };
  Minimal_Standby* sb = make(hourly(3));
  ASSERT_NE(sb, nullptr);
  ASSERT_NE(sb->activity(), nullptr);
  // A last run other than 0 lets the idle event be checked for carrying the real value.
  sb->last_run(START - 600);
  for (const Case& c : cases)
    {
      SCOPED_TRACE(job_state_name(c.before));
      Job_Event_Manager::instance()->drain();
      // Writes the state straight into the record, so one standby can serve all rows without
      // running a job.
      sb->activity()->state = c.before;
      ASSERT_EQ(scheduler()->schedule(sb), 0);
      auto events = Job_Event_Manager::instance()->drain();
      if (c.reset)
        {
          EXPECT_EQ(sb->activity()->state, JOB_STATE_IDLE);
          ASSERT_EQ(events.size(), 1u);
          EXPECT_STREQ(events[0]->kind(), "job");
          EXPECT_EQ(events[0]->state(), JOB_STATE_IDLE);
          EXPECT_EQ(events[0]->last_run(), START - 600);
          // The event must already carry the new time, so the next run has to be set before the
          // event is built.
          EXPECT_EQ(events[0]->next_run(), sb->next_run_time());
          EXPECT_EQ(events[0]->definition().id(), "sb-1");
        }
      else
        {
          EXPECT_EQ(sb->activity()->state, c.before);
          EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(Standby_Scheduler_Test, standby_without_a_record_is_scheduled_without_touching_it)
{
  // A file where the record directory should be: the record cannot open.
  std::string orvest = root_.path() + "/var/opt/marvane/orvest/standby";
  std::filesystem::create_directories(orvest);
  std::ofstream(orvest + "/act").close();
  Minimal_Standby* sb = make(hourly(1));
  ASSERT_NE(sb, nullptr);
  // Checks that the blocked directory really left the standby without a record; otherwise the rest
  // would prove nothing.
  ASSERT_EQ(sb->activity(), nullptr);
  EXPECT_EQ(scheduler()->schedule(sb), 0);
  EXPECT_EQ(timers(), 1u);
  EXPECT_TRUE(Job_Event_Manager::instance()->drain().empty());
}

TEST_F(Standby_Scheduler_Test, cancel)
{
  Minimal_Standby* sb = make(hourly(1));
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(scheduler()->cancel(sb), 0);  // nothing armed
  ASSERT_EQ(scheduler()->schedule(sb), 0);
  ASSERT_EQ(timers(), 1u);
  EXPECT_EQ(scheduler()->cancel(sb), 0);
  EXPECT_EQ(timers(), 0u);
  // Two days cover many hourly slots, so a timer that was still armed would have fired by now.
  clock_.advance(2 * 86400);
  EXPECT_EQ(sb->timeouts(), 0);
}

TEST_F(Standby_Scheduler_Test, null_standby)
{
  Log_Capture log;
  EXPECT_EQ(scheduler()->schedule(nullptr), -1);
  EXPECT_EQ(scheduler()->cancel(nullptr), -1);
  EXPECT_EQ(scheduler()->make_interval(nullptr), nullptr);
  // Three calls give three "Unexpected error in" lines in total: two name the standby and one the
  // definition.
  EXPECT_EQ(log.count(LM_EMERGENCY, "standby is NULL:\n"), 2u);
  EXPECT_EQ(log.count(LM_EMERGENCY, "def is NULL:\n"), 1u);
  EXPECT_EQ(log.count(LM_EMERGENCY, "Unexpected error in "), 3u);
}

TEST_F(Standby_Scheduler_Test, instance_lives_until_closed)
{
  Standby_Scheduler* a = Standby_Scheduler::instance();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Standby_Scheduler::instance(), a);
  Standby_Scheduler::close_instance();
  // The new pointer is not compared with a, since a new object may be given the address of the
  // closed one.
  EXPECT_NE(Standby_Scheduler::instance(), nullptr);
}

}  // namespace
