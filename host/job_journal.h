#ifndef HOST_JOB_JOURNAL_H
#define HOST_JOB_JOURNAL_H

#include <string>
#include <thread>

class Job_Event;

// The consumer of the job event queue: what the job service would receive,
// appended to a journal file in the order queued, one JSON object a line:
//   {"event": "standby", "id": "<job definition id>", "state": 7, ...}
// with every other member of the event under its own name ("flag" of a
// standby event, "percent" of a progress event, ...). Without a file the
// events are consumed and dropped, so the queue never fills.
class Job_Journal {
public:
  Job_Journal();
  Job_Journal(const Job_Journal&) = delete;
  Job_Journal& operator=(const Job_Journal&) = delete;
  ~Job_Journal();   // stop()

  // Opens path for appending (empty: no file). false with a message.
  bool open(const std::string& path, std::string& error);
  // Starts the consumer thread; re-opens the queue, which a previous run
  // in this process may have closed.
  void start();
  // Closes the queue, lets the consumer write what is left and joins it.
  void stop();

  // The journal line of an event (without its newline).
  static std::string line(const Job_Event& ev);

private:
  void run();
  void write_event(const Job_Event& ev);

  int _fd;               // written by the consumer thread only, once started
  std::thread _thread;
};

#endif
