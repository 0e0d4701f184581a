#ifndef CONTRACTS_JOB_EVENT_MANAGER_H
#define CONTRACTS_JOB_EVENT_MANAGER_H

#include "contracts/contracts_export.h"
#include "contracts/job.h"

#include <ace/Time_Value.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// The queue of job events on their way to the job service. Producers are the
// module's threads (often holding a standby's lock), so putq never waits for
// room: a full queue refuses at once.
class CONTRACTS_EXPORT Job_Event_Manager {
public:
  static const size_t DEFAULT_CAPACITY = 100000;

  static Job_Event_Manager* instance();
  Job_Event_Manager(const Job_Event_Manager&) = delete;
  Job_Event_Manager& operator=(const Job_Event_Manager&) = delete;

  // Takes ownership always (a refused event is deleted); the timeout is
  // accepted for the host's signature and never waited on. 0, or -1 when
  // full or closed.
  int putq(Job_Event* ev, ACE_Time_Value* timeout = nullptr);
  // Consumer: a null timeout blocks; null result on timeout or close.
  std::unique_ptr<Job_Event> dequeue(const ACE_Time_Value* relative_timeout);
  // Takes everything queued, in order, without blocking.
  std::vector<std::unique_ptr<Job_Event>> drain();
  size_t size() const;
  // close wakes consumers and later putq fail; open re-enables (tests).
  void close();
  void open();

  void capacity(size_t n);

private:
  Job_Event_Manager();

  // Guards every member below; a leaf lock.
  mutable std::mutex _lock;
  std::condition_variable _nonempty;
  std::deque<std::unique_ptr<Job_Event>> _queue;
  size_t _capacity;
  bool _closed;
};

#endif
