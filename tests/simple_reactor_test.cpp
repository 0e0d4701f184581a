/*
 * Drives the Simple_Reactor singleton from the test thread and checks what its own thread does
 * with notifications, timers, cancels and fences. Many tests first park the reactor thread in a
 * Blocker upcall, queue or cancel work while nothing can be dispatched, then open the gate and
 * look at the outcome. Handlers report back through counters or a shared list guarded by a mutex
 * and condition variable, so tests wait for events instead of sleeping. A fence then lets upcalls
 * still in progress finish before the final counts are read. Timers run on real time unless a test
 * installs a Manual_Clock.
 */
#include "contracts/clock.h"
#include "contracts/simple_reactor.h"
#include "tests/support/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records its upcalls and whether they ran on the reactor thread.
class Recorder : public ACE_Event_Handler {
public:
  int handle_exception(ACE_HANDLE) override
  {
    record(exceptions);
    return 0;
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override
  {
    record(timeouts);
    return 0;
  }
  // Waits without a time limit, so an upcall that never comes hangs the test instead of failing
  // it. Returns at n or more; a test that wants an exact count has to fence first and then
  // compare.
  void wait_for(const std::atomic<int>& counter, int n)
  {
    std::unique_lock<std::mutex> g(_m);
    _cv.wait(g, [&] { return counter.load() >= n; });
  }

  std::atomic<int> exceptions{0};
  std::atomic<int> timeouts{0};
  std::atomic<bool> off_thread{false};

private:
  // The thread check comes before the increment, so whoever has seen the counter rise also sees a
  // final off_thread for that upcall.
  void record(std::atomic<int>& counter)
  {
    if (!Simple_Reactor::instance()->is_reactor_thread())
      off_thread = true;
    // The counter is atomic, but it must change under the mutex: otherwise the increment and
    // notify could fall between a waiter's check and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> g(_m);
    ++counter;
    _cv.notify_all();
  }
  std::mutex _m;
  std::condition_variable _cv;
};

// Blocks the reactor thread in handle_exception until its gate opens.
class Blocker : public ACE_Event_Handler {
public:
  int handle_exception(ACE_HANDLE) override
  {
    {
      std::lock_guard<std::mutex> g(_m);
      _entered = true;
      _cv.notify_all();
    }
    // Waiting happens after the lock is released, or wait_entered could never take the mutex to
    // see _entered. The done flag is set only past the gate, so a test can tell whether the upcall
    // had got that far.
    gate.wait();
    done = true;
    return 0;
  }
  // Once this returns the reactor thread is inside the upcall, and whatever is queued next stays
  // pending until the gate opens.
  void wait_entered()
  {
    std::unique_lock<std::mutex> g(_m);
    _cv.wait(g, [&] { return _entered; });
  }

  Gate gate;
  std::atomic<bool> done{false};

private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _entered = false;
};

class Simple_Reactor_Test : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(0, Simple_Reactor::instance()->start()); }
  void TearDown() override
  {
    // A Manual_Clock is a local of the test body and is already destroyed here, so the pointer to
    // it has to go before the reactor is closed.
    Clock::install(nullptr);
    Simple_Reactor::close_instance();
  }
  Simple_Reactor* reactor() { return Simple_Reactor::instance(); }
};

TEST_F(Simple_Reactor_Test, NotifyAndTimerRunOnTheReactorThread)
{
  Recorder r;
  ASSERT_EQ(0, reactor()->notify(&r));
  ASSERT_NE(-1, reactor()->schedule_timer(&r, nullptr, ACE_Time_Value(0, 1000)));
  r.wait_for(r.exceptions, 1);
  r.wait_for(r.timeouts, 1);
  EXPECT_FALSE(r.off_thread);
  // The waits above prove at least one upcall of each kind; after the fence the counts can be
  // compared for exactly one.
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(1, r.exceptions);
  EXPECT_EQ(1, r.timeouts);
  EXPECT_EQ(0u, reactor()->timers());
}

TEST_F(Simple_Reactor_Test, CancelledRealTimerNeverFiresEvenWhenAlreadyDue)
{
  Blocker blocker;
  Recorder cancelled, control;
  ASSERT_EQ(0, reactor()->notify(&blocker));
  blocker.wait_entered();
  // Both fall due while the reactor thread is busy; the control one, due
  // later, proves the reactor went past the cancelled one's expiry.
  ASSERT_NE(-1, reactor()->schedule_timer(&cancelled, nullptr, ACE_Time_Value(0, 0)));
  ASSERT_NE(-1, reactor()->schedule_timer(&control, nullptr, ACE_Time_Value(0, 1000)));
  EXPECT_EQ(1, reactor()->cancel_timer(&cancelled, 1));
  blocker.gate.open();
  control.wait_for(control.timeouts, 1);
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(0, cancelled.timeouts);
  // The return value is the number of timers cancelled, so a second cancel finds none.
  EXPECT_EQ(0, reactor()->cancel_timer(&cancelled, 1));
}

TEST_F(Simple_Reactor_Test, ManualTimersFireOnAdvanceAndCancelledOnesNever)
{
  Manual_Clock clock;
  Clock::install(&clock);
  Recorder fired, cancelled, later;
  ASSERT_NE(-1, reactor()->schedule_timer(&fired, nullptr, ACE_Time_Value(10)));
  ASSERT_NE(-1, reactor()->schedule_timer(&cancelled, nullptr, ACE_Time_Value(10)));
  ASSERT_NE(-1, reactor()->schedule_timer(&later, nullptr, ACE_Time_Value(60)));
  EXPECT_EQ(1, reactor()->cancel_timer(&cancelled));
  clock.advance(9);
  EXPECT_EQ(0, fired.timeouts);
  // The total is now 10, exactly the delay of the first two timers: a timer is due when its time
  // is reached, not only once it has passed.
  clock.advance(1);                  // advance returns after the due upcalls
  EXPECT_EQ(1, fired.timeouts);
  EXPECT_EQ(0, cancelled.timeouts);
  EXPECT_EQ(0, later.timeouts);
  EXPECT_FALSE(fired.off_thread);
  // Only the timer at 60 is left; the fired and the cancelled one no longer count.
  EXPECT_EQ(1u, reactor()->timers());
}

TEST_F(Simple_Reactor_Test, ManualTimerCancelledAfterItsExpiryWasPicked)
{
  Manual_Clock clock;
  Clock::install(&clock);
  Blocker blocker;
  Recorder cancelled, control;
  ASSERT_NE(-1, reactor()->schedule_timer(&cancelled, nullptr, ACE_Time_Value(5)));
  ASSERT_NE(-1, reactor()->schedule_timer(&control, nullptr, ACE_Time_Value(5)));
  ASSERT_EQ(0, reactor()->notify(&blocker));
  blocker.wait_entered();
  // The advance queues the expiry behind the busy upcall and waits for it.
  std::thread advancer([&] { clock.advance(5); });
  // The advancer thread may or may not have queued the expiry by now. In either order the cancel
  // must count one timer and the upcall must not come.
  EXPECT_EQ(1, reactor()->cancel_timer(&cancelled));
  blocker.gate.open();
  advancer.join();
  EXPECT_EQ(1, control.timeouts);
  EXPECT_EQ(0, cancelled.timeouts);
}

TEST_F(Simple_Reactor_Test, PurgeDropsQueuedNotifications)
{
  Blocker blocker;
  Recorder r;
  ASSERT_EQ(0, reactor()->notify(&blocker));
  blocker.wait_entered();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(0, reactor()->notify(&r));
  // The blocker's own notification is already being dispatched, so the five queued here are what
  // the purge removes and counts.
  EXPECT_EQ(5, reactor()->purge_pending_notifications(&r));
  blocker.gate.open();
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(0, r.exceptions);
}

TEST_F(Simple_Reactor_Test, FenceWaitsForTheUpcallInProgress)
{
  Blocker blocker;
  ASSERT_EQ(0, reactor()->notify(&blocker));
  blocker.wait_entered();
  std::atomic<bool> done_at_fence{false};
  // The flag is copied right after fence returns. Had the fence come back while the blocker was
  // still at its gate, the copy would be false.
  std::thread waiter([&] {
    reactor()->fence();
    done_at_fence = blocker.done.load();
  });
  blocker.gate.open();
  waiter.join();
  EXPECT_TRUE(done_at_fence);
}

TEST_F(Simple_Reactor_Test, FenceOnTheReactorThreadReturnsAtOnce)
{
  // The reactor thread can't wait for its own upcall to end, so a fence made there must return 0
  // without blocking. The initial -2 shows whether the upcall ran at all.
  struct Fencer : ACE_Event_Handler {
    int handle_exception(ACE_HANDLE) override
    {
      result = Simple_Reactor::instance()->fence();
      return 0;
    }
    std::atomic<int> result{-2};
  } fencer;
  ASSERT_EQ(0, reactor()->notify(&fencer));
  // Called from the test thread, this one does wait, so the result is set before it is read.
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(0, fencer.result);
}

// Appends its tag to a shared list on each upcall; a handler may also
// cancel another one's timers from inside its upcall.
class Tagger : public ACE_Event_Handler {
public:
  Tagger(int tag, std::vector<int>& order, std::mutex& m, std::condition_variable& cv)
      : _tag(tag), _order(order), _m(m), _cv(cv)
  {
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override
  {
    // The cancel runs before the list's mutex is taken, so no call into the reactor is made with
    // that lock held. Set the pointer before arming the timer, as it is read on the reactor thread
    // without a lock.
    if (cancel != nullptr)
      cancelled = Simple_Reactor::instance()->cancel_timer(cancel, 1);
    std::lock_guard<std::mutex> g(_m);
    _order.push_back(_tag);
    _cv.notify_all();
    return 0;
  }
  ACE_Event_Handler* cancel = nullptr;
  // Stays -1 when no cancel was tried, which keeps that apart from a cancel that found 0 timers.
  std::atomic<int> cancelled{-1};

private:
  int _tag;
  std::vector<int>& _order;
  std::mutex& _m;
  std::condition_variable& _cv;
};

// Holds the list the Taggers share. As fixture members, the list and its lock outlive the handlers
// created in a test body.
class Timer_Order : public Simple_Reactor_Test {
protected:
  void wait_for(size_t n)
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return order.size() >= n; });
  }
  std::vector<int> order;
  std::mutex m;
  std::condition_variable cv;
};

TEST_F(Timer_Order, TimersFireInTheOrderTheyFallDueThenInTheOrderArmed)
{
  Blocker blocker;
  ASSERT_EQ(0, reactor()->notify(&blocker));
  blocker.wait_entered();
  // Armed while the reactor thread is busy, latest first; equal times keep
  // the order in which they were armed.
  std::vector<std::unique_ptr<Tagger>> taggers;
  // Microseconds, indexed by tag. Tags 2 and 4 are due at once, then 3 at 40 ms, 1 and 5 at 80 ms
  // and 0 at 120 ms, which gives 2, 4, 3, 1, 5, 0.
  const long delays_us[] = {120000, 80000, 0, 40000, 0, 80000};
  for (int i = 0; i < 6; ++i) {
    taggers.emplace_back(new Tagger(i, order, m, cv));
    ASSERT_NE(-1, reactor()->schedule_timer(taggers.back().get(), nullptr, ACE_Time_Value(0, delays_us[i])));
  }
  blocker.gate.open();
  wait_for(6);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 3, 1, 5, 0}));
  // No fence comes before this, so a one-shot timer has to leave the count before its upcall runs,
  // not after.
  EXPECT_EQ(0u, reactor()->timers());
}

TEST_F(Timer_Order, ATimerCancelledByAnUpcallOfTheSameRoundNeverFires)
{
  Blocker blocker;
  ASSERT_EQ(0, reactor()->notify(&blocker));
  blocker.wait_entered();
  Tagger first(1, order, m, cv), victim(2, order, m, cv), last(3, order, m, cv);
  first.cancel = &victim;
  // All three are due when the thread comes back: one round fires them.
  ASSERT_NE(-1, reactor()->schedule_timer(&first, nullptr, ACE_Time_Value::zero));
  ASSERT_NE(-1, reactor()->schedule_timer(&victim, nullptr, ACE_Time_Value::zero));
  // Due after the victim, so its tag in the list shows that the reactor went past the victim's
  // turn.
  ASSERT_NE(-1, reactor()->schedule_timer(&last, nullptr, ACE_Time_Value(0, 1000)));
  blocker.gate.open();
  wait_for(2);
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // The victim was already due, but still counted as pending when the first upcall cancelled it.
  EXPECT_EQ(1, first.cancelled);
  EXPECT_EQ(0u, reactor()->timers());
}

TEST_F(Timer_Order, FenceWaitsForATimerUpcallInProgress)
{
  // Does for a timer upcall what Blocker does for a notification: it reports its entry, then waits
  // at the gate with the mutex released.
  struct Slow_Timer : ACE_Event_Handler {
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
      {
        std::lock_guard<std::mutex> g(m);
        entered = true;
        cv.notify_all();
      }
      gate.wait();
      done = true;
      return 0;
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    Gate gate;
    std::atomic<bool> done{false};
  } slow;
  ASSERT_NE(-1, reactor()->schedule_timer(&slow, nullptr, ACE_Time_Value::zero));
  {
    std::unique_lock<std::mutex> g(slow.m);
    slow.cv.wait(g, [&] { return slow.entered; });
  }
  std::atomic<bool> done_at_fence{false};
  std::thread waiter([&] {
    reactor()->fence();
    done_at_fence = slow.done.load();
  });
  slow.gate.open();
  waiter.join();
  EXPECT_TRUE(done_at_fence);
}

// The point of our own heap: timers armed from another thread behind the
// earliest one never reach the ACE reactor, so they never wake its thread.
TEST_F(Timer_Order, ArmingLaterTimersAndCancellingNeverTouchTheReactorTimer)
{
  Recorder early;
  std::vector<std::unique_ptr<Recorder>> later(200);
  ASSERT_NE(-1, reactor()->schedule_timer(&early, nullptr, ACE_Time_Value(3600)));
  // Taken after the first timer is armed, so the checks below measure only what later calls add.
  const unsigned long arms = reactor()->reactor_timer_arms();
  for (size_t i = 0; i < later.size(); ++i) {
    later[i].reset(new Recorder);
    ASSERT_NE(-1, reactor()->schedule_timer(later[i].get(), nullptr, ACE_Time_Value(3600 + static_cast<time_t>(i))));
  }
  // Cancels the 100 even entries. With the earliest gone too, the 100 odd ones remain, and the arm
  // count must not have moved even though the head of the heap was cancelled.
  for (size_t i = 0; i < later.size(); i += 2)
    EXPECT_EQ(1, reactor()->cancel_timer(later[i].get()));
  EXPECT_EQ(1, reactor()->cancel_timer(&early));
  EXPECT_EQ(arms, reactor()->reactor_timer_arms());
  EXPECT_EQ(100u, reactor()->timers());

  // One due before all of them arms it again, and fires; the reactor
  // thread then arms it once more for the earliest left.
  Recorder soon;
  ASSERT_NE(-1, reactor()->schedule_timer(&soon, nullptr, ACE_Time_Value::zero));
  // At least, not exactly: the reactor thread may already have fired this timer and armed the next
  // one, which makes it two.
  EXPECT_GE(reactor()->reactor_timer_arms(), arms + 1);
  soon.wait_for(soon.timeouts, 1);
  // The wait above ends inside the upcall, before the reactor thread has armed again; the fence
  // lets that happen, so exactly two can be expected.
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(arms + 2, reactor()->reactor_timer_arms());
  for (size_t i = 1; i < later.size(); i += 2)
    EXPECT_EQ(0, later[i]->timeouts);
}

TEST_F(Timer_Order, IntervalTimerRepeatsUntilCancelled)
{
  Recorder r;
  ASSERT_NE(-1, reactor()->schedule_timer(&r, nullptr, ACE_Time_Value::zero, ACE_Time_Value(0, 1000)));
  r.wait_for(r.timeouts, 3);
  // An interval timer stays armed between upcalls, so the cancel finds one however often it has
  // fired.
  EXPECT_EQ(1, reactor()->cancel_timer(&r));
  EXPECT_EQ(0, reactor()->fence());
  // Read after a fence, so an upcall that was running during the cancel is included; the second
  // fence gives a stray one the chance to show.
  const int seen = r.timeouts;
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(seen, r.timeouts);
  EXPECT_EQ(0u, reactor()->timers());
}

TEST_F(Simple_Reactor_Test, StopAndRestart)
{
  Recorder r;
  EXPECT_EQ(0, reactor()->stop());
  EXPECT_FALSE(reactor()->running());
  // With the reactor stopped there is no upcall to wait for, and the fence must return 0 instead
  // of hanging.
  EXPECT_EQ(0, reactor()->fence());
  ASSERT_EQ(0, reactor()->start());
  ASSERT_EQ(0, reactor()->notify(&r));
  // The fence comes behind the notification queued just before, so the upcall has run when it
  // returns.
  EXPECT_EQ(0, reactor()->fence());
  EXPECT_EQ(1, r.exceptions);
}

}  // namespace
