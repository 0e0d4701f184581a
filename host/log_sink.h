#ifndef HOST_LOG_SINK_H
#define HOST_LOG_SINK_H

#include <ace/Log_Msg_Backend.h>

#include <mutex>
#include <string>

// Where every ACE_Log_Msg message of the process goes: a log file or
// standard error, one line per message with time, priority and thread.
// Installed as ACE's custom backend, which (unlike ACE's stream output)
// sees the messages of every thread, also those not started by ACE.
class Log_Sink : public ACE_Log_Msg_Backend {
public:
  Log_Sink();
  Log_Sink(const Log_Sink&) = delete;
  Log_Sink& operator=(const Log_Sink&) = delete;
  ~Log_Sink() override;   // uninstall() first

  // Opens path for appending (empty: standard error) and routes ACE's
  // output here instead of standard error. false with a message in error.
  bool install(const std::string& path, std::string& error);
  // Gives ACE back its standard error output.
  void uninstall();

  int open(const ACE_TCHAR* logger_key) override;
  int reset() override;
  int close() override;
  ssize_t log(ACE_Log_Record& log_record) override;

private:
  // Guards _fd against install/uninstall while a thread logs; taken inside
  // ACE's own logging lock.
  std::mutex _lock;
  int _fd;
  bool _own_fd;
  bool _installed;
};

#endif
