#ifndef TESTS_SUPPORT_GATE_H
#define TESTS_SUPPORT_GATE_H

#include <condition_variable>
#include <mutex>

// A one-way gate: threads wait() until the test opens it.
class Gate {
public:
  void open()
  {
    std::lock_guard<std::mutex> guard(_lock);
    _open = true;
    _changed.notify_all();
  }
  void wait()
  {
    std::unique_lock<std::mutex> guard(_lock);
    _changed.wait(guard, [this] { return _open; });
  }

private:
  std::mutex _lock;
  std::condition_variable _changed;
  bool _open = false;
};

#endif
