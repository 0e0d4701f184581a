#ifndef HOST_JOB_JOURNAL_H
#define HOST_JOB_JOURNAL_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class Job_Event;

// The consumer of the job event queue: what the job service would receive,
// appended to a journal file in the order queued, one JSON object a line:
//   {"event": "standby", "id": "<job definition id>", "state": 7, ...}
// with every other member of the event under its own name ("flag" of a
// standby event, "percent" of a progress event, ...). Without a file the
// events are consumed and dropped, so the queue never fills.
//
// The last RING_SIZE events are also kept in memory, numbered from 1 in the
// order written, for readers that follow them (events()): the journal line
// plus "seq" and "time" (when it was written, UTC with milliseconds).
class Job_Journal {
public:
  static const size_t RING_SIZE = 10000;

  // What events() found.
  struct Page {
    unsigned long long cursor = 0;   // pass it to the next call
    unsigned long long missed = 0;   // events after the cursor already dropped from memory
    nlohmann::json events = nlohmann::json::array();
  };

  Job_Journal();
  Job_Journal(const Job_Journal&) = delete;
  Job_Journal& operator=(const Job_Journal&) = delete;
  ~Job_Journal();   // stop()

  // Opens path for appending (empty: no file). false with a message.
  // owned: the file is the daemon's own (under its root) and is opened as
  // one: never through a link, owned by this user, one link.
  bool open(const std::string& path, std::string& error, bool owned = false);
  // Starts the consumer thread; re-opens the queue, which a previous run
  // in this process may have closed.
  void start();
  // Closes the queue, lets the consumer write what is left and joins it.
  void stop();

  // The journal line of an event (without its newline).
  static std::string line(const Job_Event& ev);

  // The events after cursor (of the job id when id is not empty), at most
  // limit, oldest first; when there are none yet, waits until one comes,
  // timeout passes or release_waiters() was called. Cursor 0 reads from
  // the oldest kept; a cursor beyond the last event (one of an earlier run
  // of the daemon) as well.
  Page events(unsigned long long cursor, const std::string& id, std::chrono::milliseconds timeout, size_t limit);
  // Ends every wait of events() now and later (at shutdown, so that no
  // reader holds a request open).
  void release_waiters();
  // The cursor of the last event written: where a new reader starts.
  unsigned long long latest();

  // Where the journal stands, for one thread that serves many waits
  // (Events_Waiters) instead of a thread per wait in events().
  struct Mark {
    unsigned long long seq = 0;     // the last event written
    unsigned long long pokes = 0;   // poke() calls so far
    bool released = false;          // release_waiters() was called
  };
  Mark mark();
  // Wakes wait_change(): a wait was added, or its server is stopping.
  void poke();
  // Waits until an event comes after since, poke() or release_waiters()
  // is called after it, or until passes.
  void wait_change(const Mark& since, std::chrono::steady_clock::time_point until);

private:
  void run();
  void write_event(const Job_Event& ev);
  void keep_event(const Job_Event& ev);

  int _fd;               // written by the consumer thread only, once started
  std::thread _thread;

  // A leaf lock: guards the ring and what follows.
  std::mutex _ring_lock;
  std::condition_variable _ring_grew;
  std::deque<nlohmann::json> _ring;      // seq _next_seq - _ring.size() .. _next_seq - 1
  unsigned long long _next_seq = 1;
  unsigned long long _pokes = 0;
  bool _released = false;
};

#endif
