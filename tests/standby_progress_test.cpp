// The progress of a running action: the tick on the injected clock, its
// cap below 100, and an end reported as soon as the hook returns.

#include "tests/support/standby_actions_fixture.h"

#include <string>
#include <vector>

namespace {

typedef Standby_Script S;

TEST_F(Standby_Actions_Test, progress_ticks_every_three_seconds_and_stops_at_99)
{
  _script.report_progress(true);
  _script.block(S::HOOK_SYNC, true);
  Standby* s = make("progress");
  ASSERT_TRUE(s->sync());
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, 1));
  ASSERT_TRUE(_clock.wait_for_sleepers(1));
  nlohmann::json info = s->info();
  EXPECT_EQ(info["state"], "syncing");
  ASSERT_EQ(keys(info).count("progress"), 1u);
  EXPECT_LE(info["progress"].get<int>(), 9);

  ACE_Time_Value wait(30);
  auto starting = Job_Event_Manager::instance()->dequeue(&wait);
  ASSERT_TRUE(starting);
  EXPECT_STREQ(starting->kind(), "starting");

  int last = 0;
  for (int tick = 0; tick < 40; ++tick)
    {
      if (tick == 5)
        s->activity()->progress = 95;   // a long action: the estimate reaches its cap
      _clock.advance(3);
      auto ev = Job_Event_Manager::instance()->dequeue(&wait);
      ASSERT_TRUE(ev);
      ASSERT_STREQ(ev->kind(), "progress");
      int percent = dynamic_cast<Job_Progress_Event&>(*ev).percent();
      EXPECT_EQ(ev->state(), JOB_STATE_SYNCING);
      EXPECT_LE(percent, 99);
      EXPECT_GE(percent, tick == 5 ? 95 : last);
      last = percent;
      ASSERT_TRUE(_clock.wait_for_sleepers(1));
      EXPECT_LE(s->info()["progress"].get<int>(), 99);
    }
  EXPECT_EQ(last, 99);

  // The loop may tick again before it sees the hook's end: let every later
  // sleep return at once instead of racing one advance against it.
  _script.release(S::HOOK_SYNC);
  _clock.auto_advance(true);
  auto events = until_standby_event();
  EXPECT_EQ(kinds(events).back(), "standby");
  EXPECT_EQ(keys(s->info()).count("progress"), 0u);
  EXPECT_EQ(s->activity()->progress, 99);   // not raised to 100 at the end
}

// The progress tick ends when the hook does: the end is reported at once,
// not when the 3-second tick would have run out, with the tick's progress.
TEST_F(Standby_Actions_Test, hook_ending_mid_tick_is_reported_without_the_clock_moving)
{
  _script.report_progress(true);
  _script.block(S::HOOK_SYNC, true);
  Standby* s = make("mid-tick");
  ASSERT_TRUE(s->sync());
  ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, 1));
  ASSERT_TRUE(_clock.wait_for_sleepers(1));
  const time_t at = _clock.now();
  _script.release(S::HOOK_SYNC);
  auto events = until_standby_event();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"starting", "progress", "standby"}));
  EXPECT_EQ(_clock.now(), at);
  EXPECT_EQ(standby_event(events).state(), JOB_STATE_COMPLETED);
  EXPECT_EQ(Standby::state_text(s->state()), "idle");
}

}  // namespace
