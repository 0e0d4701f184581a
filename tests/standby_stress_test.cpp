// Standbys destroyed while their actions complete, their notifications wait
// in the reactor's queue and their timers fire: after close() nothing may
// touch them. Run under ThreadSanitizer and AddressSanitizer.

#include "tests/support/scripted_fixture.h"

#include <atomic>
#include <thread>

namespace {

typedef Standby_Script S;

class Standby_Stress_Test : public Scripted_Fixture {};

TEST_F(Standby_Stress_Test, destroy_while_actions_complete_and_timers_fire)
{
  std::atomic<bool> stop{false};
  // Time moves on its own, firing due timers on the reactor thread.
  std::thread ticker([&] {
    while (!stop)
      {
        _clock.advance(1);
        std::this_thread::yield();
      }
  });
  // Status readers run without the standby's lock, against a standby that
  // stays alive and keeps acting.
  Standby* watched = make("watched");
  std::thread reader([&] {
    while (!stop)
      {
        nlohmann::json info = watched->info();
        (void)info;
        watched->scheduled();
        watched->state();
      }
  });

  const int rounds = 300;
  for (int i = 0; i < rounds; ++i)
    {
      Standby* s = make("stress-" + std::to_string(i));
      switch (i % 6)
        {
        case 0: s->sync(); break;
        case 1: s->create(); break;
        case 2: s->enable(); s->sync(); break;
        case 3: s->disable(); break;
        case 4: s->remove(); break;
        case 5: s->switch_(); s->sync(); break;
        }
      Simple_Reactor::instance()->schedule_timer(s, nullptr, ACE_Time_Value(i % 3));
      if (i % 2 == 0)
        watched->sync();
      for (int spin = 0; spin < i % 50; ++spin)
        std::this_thread::yield();
      destroy(s);
      if (i % 20 == 0)
        Job_Event_Manager::instance()->drain();
    }
  stop = true;
  ticker.join();
  reader.join();
  destroy(watched);
  EXPECT_EQ(Simple_Reactor::instance()->timers(), 0u);
}

// The same with hooks that block until released from another thread, so
// destruction waits for a running hook.
TEST_F(Standby_Stress_Test, destroy_waits_for_a_running_hook)
{
  _script.block(S::HOOK_SYNC, true);
  for (int i = 0; i < 50; ++i)
    {
      Standby* s = make("blocked-" + std::to_string(i));
      ASSERT_TRUE(s->sync());
      ASSERT_TRUE(_script.wait_calls(S::HOOK_SYNC, i + 1));
      // The timer fires while the hook still blocks, so it finds the standby
      // busy and arms a retry; once the sync had ended it would start another
      // sync, whose hook nobody releases.
      Simple_Reactor::instance()->schedule_timer(s, nullptr, ACE_Time_Value(1));
      _clock.advance(1);
      std::thread releaser([&] { _script.release(S::HOOK_SYNC); });
      destroy(s);
      releaser.join();
      EXPECT_EQ(_script.done(S::HOOK_SYNC), i + 1);
    }
  Job_Event_Manager::instance()->drain();
}

} // namespace
