#ifndef HOST_LOG_SINK_H
#define HOST_LOG_SINK_H

#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Priority.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Where every ACE_Log_Msg message of the process goes: a log file or
// standard error, one line per message with time, priority and thread.
// Installed as ACE's custom backend, which (unlike ACE's stream output)
// sees the messages of every thread, also those not started by ACE.
//
// Messages below the chosen priority are dropped before ACE formats them.
// Lines are buffered and written together, but never held back long: an
// error-level line (or worse) writes the buffer at once, a flusher thread
// writes it every FLUSH_INTERVAL_MS, and flush(), uninstall(), exit() and
// the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: written from
// the handler, then the signal's earlier action) write what is left.
class Log_Sink : public ACE_Log_Msg_Backend {
public:
  static constexpr int FLUSH_INTERVAL_MS = 100;

  Log_Sink();
  Log_Sink(const Log_Sink&) = delete;
  Log_Sink& operator=(const Log_Sink&) = delete;
  ~Log_Sink() override;   // uninstall() first

  // Opens path for appending (empty: standard error) and routes ACE's
  // output here instead of standard error, from the level named on ("trace",
  // "debug", "info", "warning", "error"). false with a message in error.
  // One sink is installed at a time. owned: the file is the daemon's own
  // (under its root), opened never through a link, owned, with one link.
  bool install(const std::string& path, const std::string& level, std::string& error, bool owned = false);
  // Writes the buffer, flushes no more, gives ACE back its standard error.
  void uninstall();
  // Writes what is buffered now.
  void flush();

  // The ACE priority mask of a level name; false for an unknown name.
  static bool priority_mask(const std::string& level, unsigned long& mask);

  int open(const ACE_TCHAR* logger_key) override;
  int reset() override;
  int close() override;
  ssize_t log(ACE_Log_Record& log_record) override;

private:
  static constexpr size_t BUFFER_SIZE = 64 * 1024;

  void flusher();
  void write_buffer_i();                       // _lock held
  static void on_fatal_signal(int sig, siginfo_t* info, void* context);
  void catch_fatal_signals();
  void release_fatal_signals();

  // Guards the buffer and _fd against install/uninstall while a thread
  // logs; taken inside ACE's own logging lock. The fatal-signal handler
  // reads the buffer without it (a thread that crashed may hold it).
  std::mutex _lock;
  std::condition_variable _wake;
  int _fd;
  bool _own_fd;
  bool _installed;
  bool _stopping;
  std::atomic<unsigned long> _mask;            // priorities logged
  std::atomic<size_t> _used;                   // bytes of _buffer not yet written
  std::thread _flusher;
  char _buffer[BUFFER_SIZE];
};

#endif
