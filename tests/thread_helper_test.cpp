// Thread_Helper: start, watch and join one callable.
#include "kort/thread_helper.h"
#include "tests/support/gate.h"

#include <ace/Thread_Manager.h>
#include <gtest/gtest.h>

#include <ace/OS_NS_Thread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

struct Worker {
  bool work(int add)
  {
    gate.wait();
    sum += add;
    thread = ACE_OS::thr_self();
    return true;
  }
  Gate gate;
  std::atomic<int> sum{0};
  ACE_thread_t thread{};
};

class Recording_Helper : public Thread_Helper {
public:
  using Thread_Helper::Thread_Helper;
  ACE_thread_t starting_thread{};
  bool started = false;

protected:
  void handle_starting() override
  {
    starting_thread = ACE_OS::thr_self();
    started = true;
  }
};

TEST(Thread_Helper, new_helper_has_no_thread)
{
  Thread_Helper h;
  EXPECT_FALSE(h.exists());
  EXPECT_FALSE(h.running());
  h.join();  // nothing to join
}

TEST(Thread_Helper, member_function_runs_on_its_own_thread_and_running_follows_it)
{
  Worker w;
  Recording_Helper h;
  ASSERT_GE(h.spawn(&Worker::work, &w, 5), 0);
  // spawn returned after the thread began: handle_starting has run there.
  EXPECT_TRUE(h.started);
  EXPECT_FALSE(ACE_OS::thr_equal(h.starting_thread, ACE_OS::thr_self()));
  EXPECT_TRUE(h.exists());
  EXPECT_TRUE(h.running());
  // A second start while the thread exists is refused.
  EXPECT_EQ(h.spawn(&Worker::work, &w, 100), -1);

  w.gate.open();
  h.join();
  EXPECT_EQ(w.sum, 5);
  EXPECT_TRUE(ACE_OS::thr_equal(w.thread, h.starting_thread));
  EXPECT_FALSE(h.exists());
  EXPECT_FALSE(h.running());

  // After the join the helper starts again, with a flag of its own reused.
  ASSERT_GE(h.spawn(&Worker::work, &w, 2), 0);
  h.join();
  EXPECT_EQ(w.sum, 7);
  EXPECT_FALSE(h.running());
}

TEST(Thread_Helper, running_turns_false_when_the_callable_returns_before_the_join)
{
  Gate done;
  Thread_Helper h;
  ASSERT_GE(h.spawn([&done] { done.open(); }), 0);
  done.wait();
  // The flag is cleared right after the callable; wait for it by condition.
  while (h.running())
    ACE_OS::thr_yield();
  EXPECT_TRUE(h.exists());  // not joined yet
  h.join();
  EXPECT_FALSE(h.exists());
}

TEST(Thread_Helper, destructor_joins)
{
  Worker w;
  {
    Thread_Helper h;
    ASSERT_GE(h.spawn(&Worker::work, &w, 3), 0);
    w.gate.open();
  }
  EXPECT_EQ(w.sum, 3);
}

TEST(Thread_Helper, detached_thread_runs_without_an_id)
{
  Gate done;
  std::atomic<bool> ran{false};
  Thread_Helper h(THR_NEW_LWP | THR_DETACHED);
  ASSERT_GE(h.spawn([&] {
    ran = true;
    done.open();
  }),
            0);
  done.wait();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(h.exists());
  EXPECT_FALSE(h.running());
  // A detached thread cannot be joined; waiting for the thread manager to
  // see it gone keeps its exit from racing the process's own.
  ACE_Thread_Manager::instance()->wait();
}

TEST(Thread_Helper, exception_in_the_callable_does_not_end_the_process)
{
  Thread_Helper h;
  ASSERT_GE(h.spawn([] { throw 1; }), 0);
  h.join();
  EXPECT_FALSE(h.running());
}

}  // namespace
