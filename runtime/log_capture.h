#ifndef RUNTIME_LOG_CAPTURE_H
#define RUNTIME_LOG_CAPTURE_H

#include "runtime/runtime_export.h"

#include <ace/Log_Priority.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct RUNTIME_EXPORT Log_Record {
  ACE_Log_Priority priority;
  std::string text;  // the formatted message, with its newline
};

// Collects every message logged through ACE_Log_Msg, from every thread,
// while it lives: it installs a custom logging backend (process-wide, unlike
// ACE's per-thread callbacks) and restores the previous backend and flags on
// destruction. Output to stderr goes on as before. Thread-safe; one capture
// at a time is the expected use (a nested one takes over until it ends).
class RUNTIME_EXPORT Log_Capture {
public:
  Log_Capture();
  Log_Capture(const Log_Capture&) = delete;
  Log_Capture& operator=(const Log_Capture&) = delete;
  ~Log_Capture();

  std::vector<Log_Record> records() const;
  bool contains(ACE_Log_Priority p, const std::string& substring) const;
  size_t count(ACE_Log_Priority p, const std::string& substring) const;
  void clear();

  class Backend;

private:
  std::unique_ptr<Backend> backend_;  // owns the records and their lock
};

#endif
