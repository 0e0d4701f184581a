#ifndef KORT_THREAD_HELPER_H
#define KORT_THREAD_HELPER_H

#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// Runs one callable on a thread of its own through the process thread
// manager. spawn() returns once the new thread runs; running() turns false
// when the callable has returned, so a caller can watch the work without
// joining it. The destructor joins.
class Thread_Helper
{
public:
  explicit Thread_Helper(long flags = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED,
                         long priority = ACE_DEFAULT_THREAD_PRIORITY)
    : _tid(ACE_OS::NULL_thread), _started(nullptr), _flag(flags), _priority(priority)
  {
  }
  virtual ~Thread_Helper() { join(); }
  Thread_Helper(const Thread_Helper&) = delete;
  Thread_Helper& operator=(const Thread_Helper&) = delete;

  // Binds `f` to `args` (a member function and its object, for example) and
  // starts it; the callable's result is dropped. -1 while a thread exists.
  template <class F, class... Args>
  int spawn(F&& f, Args&&... args)
  {
    if (exists())
      return -1;
    auto bound = std::bind(std::forward<F>(f), std::forward<Args>(args)...);
    _function = [bound]() mutable { bound(); };
    return spawn();
  }

  // Starts the callable bound last. Negative on failure, otherwise what the
  // thread manager returned.
  int spawn()
  {
    Start_Event started;
    _started = &started;
    int result;
    if ((_flag & THR_DETACHED) != 0)
      {
        result = ACE_Thread_Manager::instance()->spawn(&Thread_Helper::thread_fn, this, _flag, nullptr,
                                                       nullptr, _priority);
      }
    else
      {
        if (!_running)
          _running = std::make_shared<std::atomic<bool>>(true);
        else
          *_running = true;
        result = ACE_Thread_Manager::instance()->spawn(&Thread_Helper::thread_fn, this, _flag, &_tid, nullptr,
                                                       _priority);
        if (result < 0)
          *_running = false;
      }
    if (result >= 0)
      started.wait();
    _started = nullptr;
    return result;
  }

  // A joinable thread exists and its callable has not returned yet.
  bool running() const { return exists() && _running && *_running; }

  bool exists() const { return !ACE_OS::thr_equal(_tid, ACE_OS::NULL_thread); }

  void join()
  {
    if (!exists())
      return;
    ACE_Thread_Manager::instance()->join(_tid);
    _tid = ACE_OS::NULL_thread;
  }

protected:
  // Called first on the new thread, while spawn() still waits for it.
  virtual void handle_starting() {}

private:
  // The start handshake. The new thread signals under the mutex and touches
  // the event no more after unlocking it, so spawn() may destroy it as soon
  // as its wait returns (an ACE_Auto_Event's signal may still be inside the
  // event when the waiter wakes).
  struct Start_Event
  {
    std::mutex lock;
    std::condition_variable cond;
    bool signalled = false;

    void signal()
    {
      std::lock_guard<std::mutex> guard(lock);
      signalled = true;
      cond.notify_one();
    }
    void wait()
    {
      std::unique_lock<std::mutex> guard(lock);
      cond.wait(guard, [this] { return signalled; });
    }
  };

  static ACE_THR_FUNC_RETURN thread_fn(void* arg)
  {
    Thread_Helper* self = static_cast<Thread_Helper*>(arg);
    self->handle_starting();
    std::function<void()> function = self->_function;
    std::shared_ptr<std::atomic<bool>> running;
    if ((self->_flag & THR_DETACHED) == 0)
      running = self->_running;
    // After this the helper may be gone (detached) or busy: only copies are used.
    self->_started->signal();
    try
      {
        if (function)
          function();
      }
    catch (...)
      {
        ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, exception left a thread function:\n%?\n")));
      }
    if (running)
      *running = false;
    return 0;
  }

  ACE_thread_t _tid;                            // the null thread id when there is none
  std::function<void()> _function;
  std::shared_ptr<std::atomic<bool>> _running;  // shared with the thread, which outlives spawn()
  Start_Event* _started;                        // set only while a start is under way
  long _flag;
  long _priority;
};

#endif
