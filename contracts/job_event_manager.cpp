/*
 * Passes job events between threads through a bounded first-in, first-out queue guarded by one
 * mutex. Closing refuses new events and wakes the waiters, but queued events can still be taken.
 */
#include "contracts/job_event_manager.h"

#include <chrono>

Job_Event_Manager* Job_Event_Manager::instance()
{
  static Job_Event_Manager manager;
  return &manager;
}

Job_Event_Manager::Job_Event_Manager() : _capacity(DEFAULT_CAPACITY), _closed(false) {}

int Job_Event_Manager::putq(Job_Event* ev, ACE_Time_Value* /*timeout*/)
{
  // Ownership is taken first, so a refused event is deleted here; the caller must not use ev
  // afterwards, whatever the result.
  std::unique_ptr<Job_Event> owned(ev);
  if (!owned)
    return -1;
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (_closed || _queue.size() >= _capacity)
      return -1;
    try {
      _queue.push_back(std::move(owned));
    } catch (...) {
      return -1;
    }
  }
  _nonempty.notify_one();
  return 0;
}

std::unique_ptr<Job_Event> Job_Event_Manager::dequeue(const ACE_Time_Value* relative_timeout)
{
  std::unique_lock<std::mutex> guard(_lock);
  auto ready = [this] { return _closed || !_queue.empty(); };
  if (relative_timeout == nullptr) {
    _nonempty.wait(guard, ready);
  } else {
    // One second and 500000 microseconds give a wait of 1500000 microseconds.
    const auto wait = std::chrono::microseconds(relative_timeout->sec() * 1000000LL +
                                                relative_timeout->usec());
    _nonempty.wait_for(guard, wait, ready);
  }
  // Null means the wait timed out, or the queue is closed and empty.
  if (_queue.empty())
    return nullptr;
  std::unique_ptr<Job_Event> ev = std::move(_queue.front());
  _queue.pop_front();
  return ev;
}

std::vector<std::unique_ptr<Job_Event>> Job_Event_Manager::drain()
{
  std::deque<std::unique_ptr<Job_Event>> taken;
  {
    std::lock_guard<std::mutex> guard(_lock);
    // Swapping keeps the lock short; the events are moved out after it is released.
    taken.swap(_queue);
  }
  std::vector<std::unique_ptr<Job_Event>> out;
  out.reserve(taken.size());
  for (auto& ev : taken)
    out.push_back(std::move(ev));
  return out;
}

size_t Job_Event_Manager::size() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _queue.size();
}

void Job_Event_Manager::close()
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    _closed = true;
  }
  _nonempty.notify_all();
}

void Job_Event_Manager::open()
{
  std::lock_guard<std::mutex> guard(_lock);
  _closed = false;
}

void Job_Event_Manager::capacity(size_t n)
{
  std::lock_guard<std::mutex> guard(_lock);
  // Lowering the limit drops nothing: putq() just refuses until the size falls below n.
  _capacity = n;
}
